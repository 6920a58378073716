// File sharing of a connection on its own: the share server serves the connection's receiver the
// files offered to it and nothing after the end; a cancelled chooser offers nothing. Against a fake
// receiver's control port on 127.0.0.1 and a stand-in for the views.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/SessionFileShare.h"
#include "FileTransfer/ShareOffer.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Platform/Settings.h"
#include "support/FakeReceiver.h"
#include "support/HttpGet.h"
#include "support/SilentSessionViews.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

// Plays the views for SessionFileShare and records what it asks of them. The chooser answers at
// once, inside the call, so a test can check the results right after shareFileItemsPack returns,
// without pumping events.
class ViewsStandIn : public test::SilentSessionViews {
public:
    // Left empty, it plays a chooser closed without a choice, as the second test does.
    QString fileToChoose;  // what the chooser answers
    int panelsRun = 0;
    bool overlay = false;
    QStringList receiveShown;

    void setIgnoreWindowMouseEvent(bool on) override { overlay = on; }
    void runFileSharePanel(const QStringList&, std::function<void(const QString&)> done) override {
        ++panelsRun;
        EXPECT_TRUE(overlay);  // the main window takes no clicks while the chooser is open
        done(fileToChoose);
    }
    void showReceiveFileWindow(const QString& server, const QString& file,
                               const QString& url) override {
        receiveShown = {server, file, url};
    }
};

class SessionFileShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        test::FakeReceiverConfig control;
        control.udp = false;
        control_ = std::make_unique<test::FakeReceiver>(control);
        ASSERT_TRUE(control_->start());
        // The port is known only once the fake receiver has started, so this has to follow
        // start().
        test::changeConfig([&](RuntimeConfig& c) { c.control.mainControl = control_->tcpPort(); });
        FileShareServer::Config config = FileShareServer::defaultConfig();
        config.bindAddress = QStringLiteral("127.0.0.1");
        // Port 0 lets the system pick a free port; the test reads the real one from
        // fileShareServer()->port() after initHttpServer.
        config.port = 0;
        config.publish = false;
        share_ = std::make_unique<SessionFileShare>(ui_, config);
        Device d;
        d.setMDevicename(QStringLiteral("Room 4"));
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        receiver_ = makeDevice(d);
    }
    void TearDown() override {
        // The share goes first, while the views, the control port and the configuration it was
        // built with are still in place.
        share_.reset();
        setRuntimeConfig({});
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    // Searches each connection's bytes on their own, so a command split over two connections does
    // not count.
    bool controlSaw(const QByteArray& bytes) const {
        for (const QByteArray& c : control_->connections())
            if (c.contains(bytes)) return true;
        return false;
    }

    test::ScopedHome home_;
    std::unique_ptr<test::FakeReceiver> control_;
    ViewsStandIn ui_;
    std::unique_ptr<SessionFileShare> share_;
    DeviceRef receiver_;
};

}  // namespace

TEST_F(SessionFileShareTest, AnOfferedFileIsServedToTheReceiverUntilTheEnd) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("notes.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("shared notes");
    // Closing flushes QFile's buffer; without it the 12 bytes might not be on disk when the server
    // reads the file.
    f.close();

    share_->initHttpServer(receiver_);
    ASSERT_NE(share_->fileShareServer(), nullptr);
    // Kept in a variable because the last request below still needs the port after
    // connectionEnded.
    const quint16 port = share_->fileShareServer()->port();
    ui_.fileToChoose = file;
    share_->shareFileItemsPack(receiver_, {});
    EXPECT_EQ(ui_.panelsRun, 1);
    EXPECT_FALSE(ui_.overlay);

    const shareoffer::OfferPath path = shareoffer::offerPathForFile(file, QString());
    const QString mime = shareoffer::mimeTypeForFile(file, KelvraGlobal::getAllMimeType());
    const QByteArray offer =
        "Openfile\r\nOpen " + path.wire.toUtf8() + " " + mime.toUtf8() + "\r\n\r\n";
    // The offer travels over TCP, so the event loop has to run until the fake receiver has it.
    ASSERT_TRUE(pumpUntil([&] { return controlSaw(offer); }));
    EXPECT_EQ(share_->fileShareCommand().toUtf8(), offer);
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8()).body, "shared notes");
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8(), {}, "127.0.0.2").status, 0);

    share_->connectionEnded();
    // This request succeeded above with the same port and path, so only the end of the connection
    // can account for the 0.
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8()).status, 0);
}

TEST_F(SessionFileShareTest, ACancelledChooserOffersNothing) {
    share_->initHttpServer(receiver_);
    share_->shareFileItemsPack(receiver_, {});
    EXPECT_EQ(ui_.panelsRun, 1);
    EXPECT_FALSE(ui_.overlay);
    EXPECT_TRUE(share_->fileShareCommand().isEmpty());

    // Without a receiver there is no one to offer to: no chooser.
    share_->shareFileItemsPack(nullptr, {});
    // Still 1 from the first call: the count would be 2 if the null receiver had opened a chooser.
    EXPECT_EQ(ui_.panelsRun, 1);
}
