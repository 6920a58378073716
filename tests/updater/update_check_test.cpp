// The update check against a local HTTPS update server: the exact form it sends, the reply table
// for both kinds of check, and every failure becoming "update_requestFail".
#include <gtest/gtest.h>

#include <QDir>
#include <QTimer>
#include <QTemporaryDir>

#include "Platform/HostInfo.h"
#include "Platform/HostSystem.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "UpdateMain/UpdateCheck.h"
#include "UpdateMain/UpdateController.h"
#include "UpdateMain/UpdateSettings.h"
#include "support/TestPki.h"
#include "support/TestUpdateServer.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;
using test::TestUpdateServer;

namespace {

// Thirty-two letters and digits, which the checks take as a well-formed key; the failure cases put
// "short" in its place to get "Update_NotSetUp".
const QString kAppKey = QStringLiteral("0123456789abcdefABCDEF0123456789");

// Describes the same host on every machine, so that the tests can compare whole form bodies. The
// default route names the interface that carries the one address. The hardware address has colons
// and lower-case letters, which the form is expected to turn into AABBCC0D0E0F.
class FixedHost : public HostInfoProvider {
public:
    WifiNetwork wifiNetwork() override { return {}; }
    std::vector<InterfaceAddress> ipv4Addresses() override {
        return {{QStringLiteral("en0"), QStringLiteral("192.168.7.20"), false}};
    }
    QString defaultRouteInterface() override { return QStringLiteral("en0"); }
    QString hardwareAddressText(const QString&) override {
        return QStringLiteral("aa:bb:cc:0d:0e:0f");
    }
    QString machineModel() override { return QStringLiteral("Mac14,2"); }
};

// Every notification of the updater, in order.
class Recorder {
public:
    // The observers capture `this`, so a recorder must stay where it was built for as long as its
    // tokens live.
    Recorder() {
        for (const char* name : {"app_popUpdateDialog", "popUpdateDialog", "noNeedUpdate",
                                 "update_requestFail", "TerminateSelfForUpdate"})
            tokens_.push_back(NotificationCenter::defaultCenter().observe(
                QString::fromLatin1(name), [this](const Notification& n) {
                    seen.push_back({n.name, n.object.toString()});
                }));
    }
    std::vector<std::pair<QString, QString>> seen;

private:
    // Declared after `seen`, so that the tokens are destroyed before the list the observers write
    // to.
    std::vector<NotificationCenter::Token> tokens_;
};

class UpdateCheckTest : public ::testing::Test {
protected:
    // Besides the framework's own call, the failure test calls this again before each of its runs.
    // It therefore writes anew every setting that a case may have emptied, removed or replaced,
    // and puts a new controller in place of the old one.
    void SetUp() override {
        ASSERT_TRUE(server_.isRunning());
        // The settings live in the temporary folder, so a test neither reads nor changes the
        // user's own.
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setHostInfoProvider(std::make_shared<FixedHost>());
        setLocalizationLanguage("en");
        ASSERT_TRUE(pki_.writeCaFile(home_.path() + "/ca.pem"));
        Settings& s = Settings::standard();
        s.setString(server_.host(), update::kServerHostKey);
        s.setString(kAppKey, update::kAppKeyKey);
        s.setString(home_.path() + "/ca.pem", update::kCaFileKey);
        s.setString(pki_.publicKeyBase64(), update::kPublicKeyKey);
        controller_ = std::make_unique<UpdateController>();
        UpdateInstallPlace place;
        place.cacheFolder = home_.path() + "/cache";
        place.applicationFolder = home_.path() + "/app";
        place.relaunchToolSource = home_.path() + "/no-tool";
        place.processId = 1;
        controller_->setInstallPlace(place);
    }
    void TearDown() override {
        // The controller goes first, while the host provider and settings it worked with are still
        // in place. The settings then leave the temporary folder before `home_` is destroyed with
        // the other members.
        controller_.reset();
        setHostInfoProvider(nullptr);
        Settings::reopenStandard();
    }

    // Sets what the server says to the next check. The defaults describe a well-formed answer, so
    // that a caller can spoil one property at a time: status, type or body.
    void answer(const QByteArray& json, const QByteArray& type = "application/json",
                int status = 200) {
        TestUpdateServer::Reply reply;
        reply.status = status;
        reply.body = json;
        reply.contentType = type;
        server_.setReply("/app_update.php", reply);
    }
    // Runs one check of `fromType` and returns what it posted once its reply has been handled
    // (and, with `notice`, once it posted something: the handling of a refused reply may post its
    // notice after the network reply's own signal).
    std::vector<std::pair<QString, QString>> check(int fromType, bool notice = false) {
        // Observing starts before the check, so that a notice posted from within getSoftwareUpdate
        // is caught too.
        Recorder recorder;
        bool handled = false;
        QMetaObject::Connection c = QObject::connect(
            controller_.get(), &UpdateController::checkAnswered, [&] { handled = true; });
        controller_->getSoftwareUpdate(fromType);
        // Either event ends the wait: a check that has nothing to ask may post its failure without
        // any reply to handle.
        EXPECT_TRUE(pumpUntil([&] { return handled || !recorder.seen.empty(); }, 20000));
        if (notice) {
            EXPECT_TRUE(pumpUntil([&] { return !recorder.seen.empty(); }, 20000));
        }
        // The slot writes to the local `handled` and the controller outlives this call, so a later
        // check would write to a dead variable if the connection stayed.
        QObject::disconnect(c);
        return recorder.seen;
    }

    QTemporaryDir home_;
    test::TestPki pki_;
    // Built from `pki_`, which must therefore be declared above it.
    TestUpdateServer server_{pki_};
    std::unique_ptr<UpdateController> controller_;
};

TEST(UpdateCheckBody, FieldsInKeyOrderPercentEscaped) {
    UpdateCheckFields f;
    f.appKey = "0123456789abcdefABCDEF0123456789";
    f.locale = "pt-BR";
    f.macAddress = "aabbcc0d0e0f";
    // The comma is expected to become a space, which is then escaped: Mac14,2 turns into "Mac14 2"
    // and is sent as Mac14%202.
    f.model = "Mac14,2";
    f.platform = "linux";
    f.serial = "105114981119997115116";
    f.signature = "oknlzgizycnneyowilpas";
    f.versionCode = "1.0.0";
    EXPECT_EQ(updateCheckBody(f),
              "app_key=0123456789abcdefABCDEF0123456789&locale=pt-BR&mac_address=AABBCC0D0E0F"
              "&model=Mac14%202&platform=linux&serial=105114981119997115116"
              "&signature=oknlzgizycnneyowilpas&version_code=1.0.0");
    f.model = "Laptop & Co=1/2?";
    f.locale = QString::fromUtf8("zh-Hans-中");
    const QByteArray body = updateCheckBody(f);
    // A raw & or = would split the field or change its meaning, so both are escaped, while / and ?
    // stay as they are. The ampersands around the pattern make sure that the whole value is
    // matched.
    EXPECT_TRUE(body.contains("&model=Laptop%20%26%20Co%3D1/2?&")) << body.constData();
    // The last character goes out as its three UTF-8 bytes, E4 B8 AD.
    EXPECT_TRUE(body.contains("&locale=zh-Hans-%E4%B8%AD&")) << body.constData();
}

TEST_F(UpdateCheckTest, SendsTheFormOfThisHostOverHttps) {
    answer(R"({"needUpdate": false})");
    check(1);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    // The language depends on the machine that runs the test, so the expected value is worked out
    // here, with / and ? exempt from escaping as in the form. An empty list gives an empty field,
    // not a missing one.
    const QStringList languages = preferredLanguages();
    const QByteArray locale =
        QUrl::toPercentEncoding(languages.isEmpty() ? QString() : languages.first(), "/?");
    EXPECT_EQ(requests[0].body, "app_key=" + kAppKey.toLatin1() + "&locale=" + locale +
                                    "&mac_address=AABBCC0D0E0F&model=Mac14%202&platform=linux"
                                    "&serial=105114981119997115116&signature=oknlzgizycnneyowilpas"
                                    "&version_code=" KELVRA_VERSION);
}

TEST_F(UpdateCheckTest, ReplyTableForBothKinds) {
    const QString pkg = server_.url("/pkg.zip");
    const QString defaultNotes = localizedString("DefaultUpdateLog");
    using Seen = std::vector<std::pair<QString, QString>>;
    struct Row {
        const char* name;
        QByteArray json;
        Seen startUp;   // fromType 0
        Seen aboutBox;  // fromType 1
        bool installs;  // the package is fetched at once
    };
    // Has no braces, so that each row can add its own flag and notes. A missing flag, 0 and 1 all
    // lead to a question to the user; 2 fetches the package without posting anything.
    const QByteArray offer = "\"needUpdate\": true, \"packageUrl\": \"" + pkg.toUtf8() + "\"";
    const std::vector<Row> rows = {
        {"offer, notes null",
         "{" + offer + ", \"updateFlag\": 1, \"updateInfo\": null}",
         {{"app_popUpdateDialog", defaultNotes}},
         {{"popUpdateDialog", defaultNotes}},
         false},
        {"offer, notes given",
         "{" + offer + ", \"updateInfo\": \"Faster casting\"}",
         {{"app_popUpdateDialog", "Faster casting"}},
         {{"popUpdateDialog", "Faster casting"}},
         false},
        {"offer, empty notes",
         "{" + offer + ", \"updateFlag\": 0, \"updateInfo\": \"\"}",
         {{"app_popUpdateDialog", defaultNotes}},
         {{"popUpdateDialog", defaultNotes}},
         false},
        {"install at once", "{" + offer + ", \"updateFlag\": 2}", {}, {}, true},
        {"no update",
         R"({"needUpdate": false, "packageUrl": "https://x/y.zip"})",
         {},
         {{"noNeedUpdate", ""}},
         false},
        {"update without package",
         R"({"needUpdate": true, "updateFlag": 1})",
         {},
         {{"noNeedUpdate", ""}},
         false},
    };
    for (const Row& row : rows) {
        for (int fromType : {0, 1}) {
            SCOPED_TRACE(std::string(row.name) + ", fromType " + std::to_string(fromType));
            // One controller and one server serve all rows, so the address and the fetch count are
            // compared with their values just before this run.
            const QUrl before = controller_->updateURL();
            const int fetched = server_.count("/pkg.zip");
            answer(row.json);
            // What is to be posted is waited for: on a busy machine it may come well after the
            // reply's own signal.
            const auto& expected = fromType == 0 ? row.startUp : row.aboutBox;
            EXPECT_EQ(check(fromType, !expected.empty()), expected);
            if (row.installs) {
                // Waiting for the fetch also keeps it from arriving late and being counted against
                // the next run.
                EXPECT_TRUE(pumpUntil([&] { return server_.count("/pkg.zip") > fetched; }, 20000));
            } else {
                EXPECT_EQ(server_.count("/pkg.zip"), fetched);
            }
            // Turned into a QByteArray so that the text is compared and not the pointers.
            if (QByteArray(row.name) == "update without package") {
                EXPECT_EQ(controller_->updateURL(), before);
            }
        }
    }
    EXPECT_EQ(controller_->updateURL(), QUrl(pkg));
    EXPECT_TRUE(controller_->bootCheck());
}

// Every failure is one "update_requestFail"; when nothing could be asked because the update
// service is not set up, it says so (object "Update_NotSetUp").
TEST_F(UpdateCheckTest, EveryFailureIsOneRequestFail) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString reason;
    };
    // The first three cases spoil one thing each: a good type with status 500, valid JSON sent as
    // text/html, and a JSON type on a body that is not JSON.
    const std::vector<Case> cases = {
        {"server error", [&] { answer(R"({"needUpdate": true})", "application/json", 500); }, ""},
        {"not a JSON type", [&] { answer(R"({"needUpdate": false})", "text/html"); }, ""},
        {"not JSON", [&] { answer("<html>", "application/json"); }, ""},
        {"untrusted certificate",
         [&] {
             // The answer itself is good, so only the certificate, no longer backed by the test's
             // CA file, can make the check fail.
             answer(R"({"needUpdate": false})");
             Settings::standard().removeObjectForKey(update::kCaFileKey);
         },
         ""},
        {"no host set", [&] { Settings::standard().setString(QString(), update::kServerHostKey); },
         "Update_NotSetUp"},
        {"malformed app key", [&] { Settings::standard().setString("short", update::kAppKeyKey); },
         "Update_NotSetUp"},
    };
    for (const auto& [name, arrange, reason] : cases) {
        for (int fromType : {0, 1}) {
            SCOPED_TRACE(std::string(name) + ", fromType " + std::to_string(fromType));
            // Must come before `arrange`, since it would write back the very settings that a case
            // changes.
            SetUp();
            arrange();
            // The whole list is compared, so a second notice or a dialog beside the failure would
            // show up as well.
            EXPECT_EQ(check(fromType, true),
                      (std::vector<std::pair<QString, QString>>{{"update_requestFail", reason}}));
            EXPECT_FALSE(controller_->bootCheck());
        }
    }
}

}  // namespace
