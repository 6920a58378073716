// The real executable against a local HTTPS update server: a copy of the application folder (the
// program, its relaunch tool and its network module) offers the update at start-up; Return on the
// offer ("Update_Now" is the dialog's default button) downloads and verifies the package, the application quits, and the relaunch tool puts
// the new folder in place and starts the new build, which checks for updates in its turn. A
// tampered package is refused with nothing unpacked, and the application keeps running.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "support/AppProcess.h"
#include "support/PrivateXvfb.h"
#include "support/TestPki.h"
#include "support/TestUpdateServer.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;
using test::TestUpdateServer;

namespace {

// Presses Return on the display, as a user at its keyboard would.
class Keyboard {
public:
    explicit Keyboard(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        if (!map) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int i = 0; i < count * map->keysyms_per_keycode; ++i)
            if (syms[i] == 0xff0d /* Return */) {
                returnKey_ = xcb_keycode_t(setup->min_keycode + i / map->keysyms_per_keycode);
                break;
            }
        free(map);
    }
    ~Keyboard() { xcb_disconnect(c_); }
    bool usable() const { return returnKey_ != 0; }
    void pressReturn() {
        xcb_test_fake_input(c_, XCB_KEY_PRESS, returnKey_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, returnKey_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_keycode_t returnKey_ = 0;
};

QByteArray readFile(const QString& path) { return kelvra::test::readFileBytes(path).trimmed(); }

class UpdateAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.isRunning());
        ASSERT_TRUE(xvfb_.start()) << xvfb_.errorString();
        home_ = dir_.path() + "/home";
        app_ = dir_.path() + "/Kelvra";
        QDir().mkpath(app_);
        ASSERT_TRUE(QFile::copy(KELVRA_TESTHOOKS_BINARY, app_ + "/kelvra"));
        ASSERT_TRUE(QFile::copy(RELAUNCH_BINARY, app_ + "/kelvra-relaunch"));
        ASSERT_TRUE(QFile::copy(KELVRA_HTTP_MODULE, app_ + "/kelvra-http.so"));
        QFile manifest(app_ + "/kelvra.manifest");
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        manifest.write("version " KELVRA_VERSION "\nkelvra\nkelvra-relaunch\nkelvra-http.so\n");
        manifest.close();
        QDir().mkpath(home_ + "/config/kelvra");
        ASSERT_TRUE(pki_.writeCaFile(dir_.path() + "/ca.pem"));
        QSettings ini(home_ + "/config/kelvra/kelvra.ini", QSettings::IniFormat);
        ini.setValue("UpdateServerHost", server_.host());
        ini.setValue("UpdateAppKey", "0123456789abcdefABCDEF0123456789");
        ini.setValue("UpdateCaFile", dir_.path() + "/ca.pem");
        ini.setValue("UpdatePublicKey", pki_.publicKeyBase64());
        ini.setValue("MacClientName", "Update test");
        ini.sync();

        TestUpdateServer::Reply offer;
        offer.contentType = "application/json";
        offer.body =
            "{\"needUpdate\": true, \"updateFlag\": 1, \"updateInfo\": \"New build\", "
            "\"packageUrl\": \"" +
            server_.url("/Kelvra-2.0.zip").toUtf8() + "\"}";
        server_.setReply("/app_update.php", offer);
        package_ = test::makeZip({
            {"Kelvra/", {}, 040755},
            {"Kelvra/kelvra", "#!/bin/sh\n", 0100755},
            {"Kelvra/VERSION", "2.0", 0100644},
        });
    }
    void TearDown() override {
        test::stopProcess(app);
        // The new build, started by the relaunch tool: found by the pid in its lock.
        const qint64 pid = runningPid();
        if (pid > 0 && pid != oldPid_) {
            ::kill(pid_t(pid), SIGTERM);
            pumpUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 10000);
        }
    }

    // The pid in the single-instance lock of the home, or 0.
    qint64 runningPid() const {
        QLockFile lock(home_ + "/data/kelvra/kelvra.lock");  // beside the user's data
        qint64 pid = 0;
        QString host, appName;
        return lock.getLockInfo(&pid, &host, &appName) && ::kill(pid_t(pid), 0) == 0 ? pid : 0;
    }
    QString cache() const { return home_ + "/cache/com.kelvra.Kelvra"; }

    void serve(const QByteArray& signature) {
        server_.setReply("/Kelvra-2.0.zip", {200, package_});
        server_.setReply("/Kelvra-2.0.zip.sig", {200, signature});
    }

    // Starts the copy, waits for its offer and answers it with Return.
    void startAndAcceptTheOffer() {
        QProcessEnvironment env = test::appEnvironment(home_, xvfb_.display());
        env.insert("KELVRA_TEST_SEARCH_TARGET", "127.0.0.1:9");  // the search stays on loopback
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(app_ + "/kelvra");
        ASSERT_TRUE(app.waitForStarted(10000));
        oldPid_ = app.processId();
        ASSERT_TRUE(pumpUntil([&] { return server_.count("/app_update.php") > 0; }, 60000))
            << "no update check at start-up";
        Keyboard keyboard(xvfb_.display());
        ASSERT_TRUE(keyboard.usable());
        // The offer shows as soon as the reply is in; Return goes to it once it has the focus.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (server_.count("/Kelvra-2.0.zip") > 0) return true;
                keyboard.pressReturn();
                test::pumpFor(200);
                return false;
            },
            60000))
            << "the offer was not accepted";
    }

    QString logText() {
        QString all;
        QDirIterator it(cache(), {"*.log"}, QDir::Files);
        while (it.hasNext()) all += QString::fromUtf8(readFile(it.next()));
        return all;
    }

    test::PrivateXvfb xvfb_;
    QTemporaryDir dir_;
    QString home_, app_;
    test::TestPki pki_;
    TestUpdateServer server_{pki_};
    QByteArray package_;
    QProcess app;
    qint64 oldPid_ = 0;
};

TEST_F(UpdateAppTest, OfferedAtStartUpInstalledAndRestartedAfterUpdateNow) {
    // The new build: this build's executable and relaunch tool, marked by a file of its own.
    auto bytes = [](const char* path) { return test::readFileBytes(QString::fromUtf8(path)); };
    package_ = test::makeZip({
        {"Kelvra/", {}, 040755},
        {"Kelvra/kelvra", bytes(KELVRA_TESTHOOKS_BINARY), 0100755},
        {"Kelvra/kelvra-relaunch", bytes(RELAUNCH_BINARY), 0100755},
        {"Kelvra/kelvra-http.so", bytes(KELVRA_HTTP_MODULE), 0100644},
        {"Kelvra/VERSION", "2.0", 0100644},
        {"Kelvra/kelvra.manifest",
         "version 99.0\nkelvra\nkelvra-relaunch\nkelvra-http.so\nVERSION\n", 0100644},
    });
    serve(pki_.sign(package_));
    startAndAcceptTheOffer();
    // The new build asks again at its start-up; it is told that it is the newest.
    server_.setReply("/app_update.php", {200, R"({"needUpdate": false})", "application/json"});
    ASSERT_TRUE(app.state() == QProcess::NotRunning || app.waitForFinished(60000))
        << "the application did not quit for the update";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    ASSERT_TRUE(pumpUntil([&] { return server_.count("/app_update.php") >= 2; }, 60000))
        << "the new build did not ask: " << logText().toStdString();
    EXPECT_EQ(readFile(app_ + "/VERSION"), "2.0");
    EXPECT_TRUE(QFileInfo(app_ + "/kelvra").isExecutable());
    EXPECT_TRUE(QFileInfo(app_ + "/kelvra-relaunch").isExecutable());
    const qint64 newPid = runningPid();
    EXPECT_GT(newPid, 0);
    EXPECT_NE(newPid, oldPid_);
    // Nothing of the old folder is left beside the new one.
    EXPECT_EQ(QDir(dir_.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
                  .join(' ')
                  .toStdString(),
              "Kelvra ca.pem home");
}

TEST_F(UpdateAppTest, TamperedPackageIsRefusedWithNothingUnpacked) {
    QByteArray tampered = package_;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x20);
    server_.setReply("/Kelvra-2.0.zip", {200, tampered});
    server_.setReply("/Kelvra-2.0.zip.sig", {200, pki_.sign(package_)});
    startAndAcceptTheOffer();
    ASSERT_TRUE(pumpUntil([&] { return logText().contains("signature does not verify"); }, 60000))
        << logText().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_FALSE(QFileInfo::exists(cache() + "/Kelvra 1"));
    EXPECT_FALSE(QFileInfo::exists(cache() + "/Kelvra (Autoupdate)"));
    EXPECT_TRUE(QFileInfo(app_ + "/kelvra-relaunch").isExecutable());
    EXPECT_FALSE(QFile::exists(app_ + "/VERSION"));
}

TEST_F(UpdateAppTest, FolderWithAForeignFileIsNotReplacedAndThePackageStays) {
    // A program of someone else's beside the executable, as in ~/.local/bin.
    QFile foreign(app_ + "/other-program");
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write("#!/bin/sh\n");
    foreign.close();
    package_ = test::makeZip({
        {"Kelvra/", {}, 040755},
        {"Kelvra/kelvra", "#!/bin/sh\n", 0100755},
        {"Kelvra/kelvra.manifest", "version 99.0\nkelvra\n", 0100644},
    });
    serve(pki_.sign(package_));
    const QStringList before = QDir(app_).entryList(QDir::Files, QDir::Name);
    startAndAcceptTheOffer();
    ASSERT_TRUE(pumpUntil([&] { return logText().contains("cannot update itself"); }, 60000))
        << logText().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_EQ(QDir(app_).entryList(QDir::Files, QDir::Name), before);
    EXPECT_EQ(test::readFileBytes(cache() + "/Kelvra 1/Kelvra-2.0.zip"), package_);
    EXPECT_FALSE(QFileInfo::exists(cache() + "/Kelvra (Autoupdate)"));
}

}  // namespace
