// Meeting control in the connected session, against the fake master-control receiver, with a fake
// of the session's views: what each button does under each cast mode, the request notice with its
// answers, its time-out and its withdrawal, invitations, the waiting room, full screen, and file
// sharing in both directions (the offer on the control port, the share server, the answers about a
// file the receiver offers).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>

#include "Global/RuntimeConfig.h"
#include "ConnectSucceedView/ConnectedSession.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "FileTransfer/ShareOffer.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/FakeDirectCastReceiver.h"
#include "support/FakeMasterControl.h"
#include "support/FakeReceiver.h"
#include "support/HttpGet.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"

using namespace kelvra;
using test::FakeMasterControl;
using test::pumpFor;
using test::pumpUntil;

namespace {

constexpr int64_t kMasterControlBit = 0x100000;
constexpr int kLimitMs = 300;  // the answer limits of requests and invitations in these tests

class ScriptedCast : public CastClient {
public:
    bool busy = false, paused = false;
    void setMonitorCallback(MonitorCallback) override {}
    void startMrror() override { busy = true; }
    void stopMirror() override { busy = false; }
    bool isBusy() const override { return busy; }
    void setMirrorPause(bool p) override { paused = p; }
    bool getPauseMark() const override { return paused; }
    void sendScreenChange() override {}
};

// The session's views as a user would see them.
class FakeUi : public ConnectedSessionUi {
public:
    enum class Content { Connected, Casting };
    Content content = Content::Connected;
    bool waitingTip = false, fullScreenShown = true;
    // The notice: visible or not; its identifier goes when it closes, as the real one's does.
    bool noticeVisible = false;
    QString noticeIdentifier, noticeText;
    QString deviceNameShown;  // the receiver's name as the connected view shows it
    bool requestVisible = false;
    QString requestIdentifier, requestText;
    int titleResets = 0, menuStops = 0;
    QString fileToChoose;  // what the file chooser answers
    int panelsRun = 0;
    ReceiveFileWinOperator* receiveDelegate = nullptr;
    QStringList receiveShown;
    bool receiveVisible = false;
    // Windows made for the user (each costs the main thread what a real one costs).
    int requestWindowsMade = 0, receiveWindowsMade = 0;
    std::chrono::microseconds windowCost{0};
    bool realReceiveWindow = false;  // offers go to the real receive-file window

    void showConnectedView() override { content = Content::Connected; }
    void newCastViewController() override {}
    void showCastingView() override { content = Content::Casting; }
    void miniaturizeMainWindow() override {}
    void frontAndKeyMainWindow() override {}
    void setIgnoreWindowMouseEvent(bool) override {}
    void showDeviceName(const QString& name) override { deviceNameShown = name; }
    void showPreviewOffered(bool) override {}
    void showLinkQuality(const QString&) override {}
    void showCastingFullScreenControl(bool) override {}
    void updateFullScreenControl(CastState) override {}
    void updateWaitingRoomRelateUI(bool waiting, bool offered) override {
        waitingTip = waiting;
        fullScreenShown = !waiting && offered;
    }
    void showTip(const QString&) override {}
    void creatWarnWindow(const QString& text, const QString&, const QString& identifier) override {
        noticeVisible = true;
        noticeText = text;
        noticeIdentifier = identifier;
    }
    bool warnWindowVisible() override { return noticeVisible; }
    void closeWarnWindow() override {
        noticeVisible = false;
        noticeIdentifier.clear();
    }
    QString warnWindowIdentifier() override { return noticeIdentifier; }
    void creatReconnectingWindow(int64_t, int64_t) override {}
    void closeReconnectingWindow() override {}
    void creatRequestWindow(const QString& text, const QString& identifier) override {
        ++requestWindowsMade;
        spend(windowCost);
        requestVisible = true;
        requestText = text;
        requestIdentifier = identifier;
    }
    QString requestWindowIdentifier() override { return requestIdentifier; }
    bool requestWindowShows(const QString& text, const QString& identifier) override {
        return requestVisible && (text.isEmpty() || requestText == text) &&
               requestIdentifier == identifier;
    }
    void closeRequestWindow() override { requestVisible = false; }
    void resetRequestWindowTitles() override { ++titleResets; }
    void stopSettingsMenuTracking() override { ++menuStops; }
    void runFileSharePanel(const QStringList&, std::function<void(const QString&)> done) override {
        ++panelsRun;
        done(fileToChoose);
    }
    bool fileSharePanelVisible() override { return false; }
    void closeFileSharePanel() override {}
    void setReceiveFileDelegate(ReceiveFileWinOperator* d) override { receiveDelegate = d; }
    void showReceiveFileWindow(const QString& server, const QString& file,
                               const QString& url) override {
        ++receiveWindowsMade;
        spend(windowCost);
        receiveShown = {server, file, url};
        receiveVisible = true;
        if (!realReceiveWindow) return;
        ReceiveFileWindowController* window = ReceiveFileWindowController::sharedReceiveFileWindow();
        window->showWindow();
        window->updateUI(server, file, url);
    }
    bool receiveFileWindowOffers(const QString& file, const QString& url) override {
        if (realReceiveWindow)
            return ReceiveFileWindowController::sharedReceiveFileWindow()->offers(file, url);
        return receiveVisible && receiveShown.value(1) == file && receiveShown.value(2) == url;
    }
    static void spend(std::chrono::microseconds cost) {
        const auto until = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < until) {}
    }
};

class MeetingControlTest : public testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        ASSERT_TRUE(master_.start());
        test::FakeReceiverConfig control;
        control.udp = false;
        control_ = std::make_unique<test::FakeReceiver>(control);
        ASSERT_TRUE(control_->start());
        Device d;
        d.setMDevicename("Room 4");
        d.setMHostIp("127.0.0.1");
        d.setMServer_features(0x100 | kMasterControlBit);
        KelvraGlobal::setChoseDevice(makeDevice(d));
        KelvraGlobal::setIsWindowReceiver(true);  // no direct-cast heartbeat in these tests
        KelvraGlobal::setIsConnecting(true);
        ControlPorts ports;
        ports.masterControl = master_.port();
        ports.mainControl = control_->tcpPort();
        ports.directCast = control_->tcpPort();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
        options_.masterControl.heartbeatIntervalMs = 50;
        options_.requestTimeoutMs = kLimitMs;
        options_.invitationTimeoutMs = kLimitMs;
        options_.fileShare.bindAddress = QStringLiteral("127.0.0.1");
        options_.fileShare.port = 0;
        options_.fileShare.publish = false;
        options_.castClientFactory = [this](const DeviceRef&) {
            casts_.push_back(std::make_shared<ScriptedCast>());
            return casts_.back();
        };
    }
    void TearDown() override {
        session_.reset();
        master_.stop();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }

    // A new connection to a receiver in this master-control state.
    void connect(CastMode mode, int answer = -1, CastState state = CastState::Shown) {
        session_.reset();
        ui_ = FakeUi();
        casts_.clear();
        test::FakeMasterControlConfig c;
        c.castMode = int64_t(mode);
        c.castState = int64_t(state);
        c.castRequestAnswer = answer;
        master_.setConfig(c);
        KelvraGlobal::setCastMode(-1);
        session_ = std::make_unique<ConnectedSession>(ui_, options_);
        session_->start(KelvraGlobal::getChoseDevice());
        // Connected once both answers to the channel's first lines are in: the heartbeat's (the
        // cast mode) and the client information's (the receiver's own name). A line pushed as soon
        // as the first is in can reach the session before the second.
        ASSERT_TRUE(pumpUntil([&] {
            return KelvraGlobal::getCastMode() == int64_t(mode) &&
                   KelvraGlobal::getCastState() == int64_t(state) &&
                   ui_.deviceNameShown == c.deviceName;
        }));
    }
    size_t count(const char* key) const {
        return master_.linesWithKey(QString::fromLatin1(key)).size();
    }
    int64_t last(const char* key) const {
        const auto lines = master_.linesWithKey(QString::fromLatin1(key));
        return lines.empty() ? -1 : lines.back().json().value(QString::fromLatin1(key)).toInteger();
    }
    bool casting() const { return !casts_.empty() && casts_.back()->busy; }
    // Waits until two more heartbeats reach the receiver: the channel keeps its order, so
    // anything the session sent before them has arrived by then (for checks that nothing was).
    void heartbeatsPass() {
        const size_t seen = count("heartbeat");
        ASSERT_TRUE(pumpUntil([&] { return count("heartbeat") >= seen + 2; }));
    }

    test::ScopedHome home_;
    FakeMasterControl master_;
    std::unique_ptr<test::FakeReceiver> control_;
    FakeUi ui_;
    ConnectedSession::Options options_;
    std::unique_ptr<ConnectedSession> session_;
    std::vector<std::shared_ptr<ScriptedCast>> casts_;
};

}  // namespace

TEST_F(MeetingControlTest, CastButtonUnderEachCastMode) {
    struct Case {
        CastMode mode;
        const char* notice;  // the notice shown, "" for none
        bool requested, cast, waiting;
    } cases[] = {
        {CastMode::Forbidden, "cast_forbid", false, false, false},
        {CastMode::Free, "", false, true, false},
        {CastMode::NeedsPermission, "cast_initiativeRequest", true, false, false},
        {CastMode::Inactive, "", false, false, false},
        {CastMode::WaitingRoom, "", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        connect(c.mode);
        const size_t before = count("requestCast");
        session_->castButtonClicked();
        EXPECT_EQ(ui_.noticeVisible ? ui_.noticeIdentifier : QString(),
                  QString::fromLatin1(c.notice));
        EXPECT_EQ(casting(), c.cast);
        if (c.requested) {
            ASSERT_TRUE(pumpUntil([&] { return count("requestCast") > before; }));
            EXPECT_EQ(last("requestCast"), 7);
        }
        if (c.waiting) {
            ASSERT_TRUE(pumpUntil([&] { return ui_.content == FakeUi::Content::Casting; }));
            EXPECT_TRUE(KelvraGlobal::getIsWaitingRoomState());
            EXPECT_TRUE(ui_.waitingTip);
            EXPECT_FALSE(ui_.fullScreenShown);
        }
        heartbeatsPass();
        if (!c.requested) {
            EXPECT_EQ(count("requestCast"), before);
        }
    }
}

TEST_F(MeetingControlTest, TheReceiversAnswerToACastRequest) {
    struct Case {
        int answer;
        bool cast;
        const char* notice;  // the visible notice afterwards, "" for none
    } cases[] = {
        {1, true, ""},
        {0, false, "cast_rejected"},
        {2, false, "cast_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        connect(CastMode::NeedsPermission, c.answer);
        session_->castButtonClicked();
        ASSERT_TRUE(pumpUntil([&] {
            return !ui_.noticeVisible || ui_.noticeIdentifier != "cast_initiativeRequest";
        }));
        EXPECT_EQ(casting(), c.cast);
        EXPECT_EQ(ui_.noticeVisible ? ui_.noticeIdentifier : QString(),
                  QString::fromLatin1(c.notice));
        EXPECT_FALSE(session_->requestTimerRunning());
    }
}

TEST_F(MeetingControlTest, AnUnansweredRequestTimesOutAndAWithdrawnOneIsSilent) {
    connect(CastMode::NeedsPermission);
    session_->castButtonClicked();
    EXPECT_TRUE(session_->requestTimerRunning());
    ASSERT_TRUE(pumpUntil([&] { return ui_.noticeIdentifier == "cast_timeout"; }, 5000));
    EXPECT_TRUE(ui_.noticeVisible);
    EXPECT_EQ(ui_.noticeText, KLocalized("Master_Timeout"));
    EXPECT_EQ(count("cancelCastRequest"), 0u);  // nothing is sent on a time-out

    // Asked again and withdrawn with the notice's cancel button.
    ui_.closeWarnWindow();
    session_->castButtonClicked();
    ASSERT_EQ(ui_.noticeIdentifier, "cast_initiativeRequest");
    ui_.closeWarnWindow();
    NotificationCenter::defaultCenter().post(QStringLiteral("iniativeCancelRequestCast"));
    ASSERT_TRUE(pumpUntil([&] { return count("cancelCastRequest") == 1; }));
    EXPECT_EQ(master_.linesWithKey("cancelCastRequest").back().json().value("cancelCastRequest"),
              QJsonValue("N"));
    EXPECT_FALSE(session_->requestTimerRunning());
    pumpFor(2 * kLimitMs);
    EXPECT_FALSE(ui_.noticeVisible);  // no time-out notice
    EXPECT_FALSE(casting());
}

TEST_F(MeetingControlTest, Invitations) {
    struct Case {
        const char* autoAccept;
        bool push;      // what happens next: the receiver withdraws it (else the time runs out)
        int64_t reply;  // the last replyCastInvite, -1 for none
        bool cast;
    } cases[] = {
        {"true", false, 1, true},
        {"false", false, 2, false},
        {"false", true, -1, false},
        {"maybe", false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoAccept) + (c.push ? " withdrawn" : ""));
        Settings::standard().setString(QString::fromLatin1(c.autoAccept),
                                       defaults_key::MacClientAutoAccept);
        connect(CastMode::Free);
        const size_t before = count("replyCastInvite");
        master_.push(R"({"inviteCast": "Room 9"})");
        if (QLatin1String(c.autoAccept) == QLatin1String("false")) {
            ASSERT_TRUE(pumpUntil([&] { return ui_.requestVisible; }));
            EXPECT_EQ(ui_.requestIdentifier, "cast_serverInviteCast");
            EXPECT_TRUE(ui_.requestText.contains("Room 9"));
            EXPECT_TRUE(session_->invitationTimerRunning());
            if (c.push) master_.push(R"({"cancelCastInvite": "N"})");
            ASSERT_TRUE(pumpUntil([&] { return !ui_.requestVisible; }, 5000));
            EXPECT_EQ(ui_.titleResets, 1);
            EXPECT_FALSE(session_->invitationTimerRunning());
        }
        if (c.reply >= 0) {
            ASSERT_TRUE(pumpUntil([&] { return count("replyCastInvite") > before; }));
            EXPECT_EQ(last("replyCastInvite"), c.reply);
        }
        pumpFor(2 * kLimitMs);
        EXPECT_EQ(count("replyCastInvite"), before + (c.reply >= 0 ? 1 : 0));
        EXPECT_EQ(casting(), c.cast);
        EXPECT_EQ(session_->isInviteCast(), c.cast);
        EXPECT_EQ(ui_.menuStops, c.cast ? 1 : 0);  // accepted at once: the settings menu closes
    }
}

TEST_F(MeetingControlTest, InvitationAnsweredInTheWindowStartsTheCast) {
    Settings::standard().setString("false", defaults_key::MacClientAutoAccept);
    connect(CastMode::Free);
    master_.push(R"({"inviteCast": "Room 9"})");
    ASSERT_TRUE(pumpUntil([&] { return ui_.requestVisible; }));
    // The window's confirm button answers 1 itself and posts "confirmInviteCast".
    NotificationCenter::defaultCenter().post(QStringLiteral("confirmInviteCast"));
    EXPECT_TRUE(casting());
    EXPECT_FALSE(session_->invitationTimerRunning());
    pumpFor(2 * kLimitMs);
    EXPECT_EQ(count("replyCastInvite"), 0u);  // the running cast silences the time-out
}

// A flood of mixed invitations (changing inviters, every fourth withdrawn at once) starts at most
// one cast and asks at most once, whatever the cast-request setting: the first invitation is
// accepted or asked, and the rest find a cast running or a question open.
TEST_F(MeetingControlTest, AFloodOfMixedInvitationsStartsOneCast) {
    for (const char* autoAccept : {"true", "false"}) {
        SCOPED_TRACE(autoAccept);
        Settings::standard().setString(QString::fromLatin1(autoAccept),
                                       defaults_key::MacClientAutoAccept);
        options_.invitationTimeoutMs = 600000;  // a question stays open for the whole flood
        connect(CastMode::Free);
        const size_t replies = count("replyCastInvite");
        QByteArray lines;
        constexpr int kInvitations = 1000;
        for (int i = 0; i < kInvitations; ++i) {
            lines += R"({"inviteCast": "Room )" + QByteArray::number(i % 97) + "\"}\n";
            if (i % 4 == 3) lines += R"({"cancelCastInvite": "N"})" "\n";
        }
        // The last line shows once everything before it was handled.
        lines += R"({"reportInfo": "N", "deviceName": "Flood End", "rotation": 0})" "\n";
        master_.flood(lines);
        ASSERT_TRUE(pumpUntil(
            [&] { return master_.floodLeft() == 0 && ui_.deviceNameShown == "Flood End"; },
            60000));
        if (QLatin1String(autoAccept) == QLatin1String("true")) {
            EXPECT_EQ(casts_.size(), 1u);
            EXPECT_TRUE(casting());
            EXPECT_EQ(ui_.requestWindowsMade, 0);
            // Each is answered "accepted": the cast the receiver asked for runs.
            ASSERT_TRUE(pumpUntil(
                [&] { return count("replyCastInvite") == replies + kInvitations; }, 60000));
            EXPECT_EQ(last("replyCastInvite"), 1);
        } else {
            // An invitation is asked until it is withdrawn; the next one then asks again.
            EXPECT_TRUE(casts_.empty());
            EXPECT_EQ(ui_.requestWindowsMade, kInvitations / 4);
            EXPECT_EQ(count("replyCastInvite"), replies);
        }
    }
}

// The receiver's start command (768 on the direct-cast heartbeat) obeys the cast-request setting,
// whatever the cast mode: under auto-accept it casts; under "ask me first" the request window asks
// (once, however often the command comes), and only a yes casts; a no, no answer or the
// receiver's stop command (769) starts nothing, and the heartbeat goes on on its connection.
TEST_F(MeetingControlTest, TheReceiversStartCommandObeysTheUsersChoice) {
    enum class Then { Nothing, Yes, No, ReceiverStops };
    const struct Case {
        const char* autoAccept;
        Then then;
        bool cast;
    } cases[] = {
        {"true", Then::Nothing, true},
        {"false", Then::Yes, true},
        {"false", Then::No, false},
        {"false", Then::Nothing, false},  // the answer limit runs out
        {"false", Then::ReceiverStops, false},
    };
    test::FakeDirectCastReceiver direct;
    test::changeConfig([&](RuntimeConfig& c) { c.control.directCast = direct.port(); });
    KelvraGlobal::setIsWindowReceiver(false);
    options_.directCastPeriodSeconds = 0.05;
    auto commandTaken = [&](int64_t command) {
        direct.queueCommand(command);
        return pumpUntil([&] { return !direct.hasQueuedCommand(); });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoAccept) + " then " + std::to_string(int(c.then)));
        Settings::standard().setString(QString::fromLatin1(c.autoAccept),
                                       defaults_key::MacClientAutoAccept);
        KelvraGlobal::setIsCasting(false);
        const int connections = direct.connectionCount();
        connect(CastMode::Forbidden);
        ASSERT_TRUE(pumpUntil([&] { return direct.connectionCount() == connections + 1; }));
        ASSERT_TRUE(commandTaken(768));
        if (QLatin1String(c.autoAccept) == QLatin1String("false")) {
            ASSERT_TRUE(pumpUntil([&] { return ui_.requestVisible; }));
            EXPECT_EQ(ui_.requestIdentifier, gate::kReceiverStartIdentifier);
            EXPECT_TRUE(ui_.requestText.contains("Fake Receiver"));
            ASSERT_TRUE(commandTaken(768));  // asked already
            EXPECT_EQ(ui_.requestWindowsMade, 1);
            EXPECT_FALSE(casting());
            switch (c.then) {
            case Then::Yes:  // the window's buttons post, then close it
                NotificationCenter::defaultCenter().post(QStringLiteral("confirmReceiverStartCast"));
                ui_.closeRequestWindow();
                break;
            case Then::No:
                NotificationCenter::defaultCenter().post(QStringLiteral("cancelReceiverStartCast"));
                ui_.closeRequestWindow();
                break;
            case Then::ReceiverStops:
                ASSERT_TRUE(commandTaken(769));
                break;
            case Then::Nothing:
                break;
            }
            ASSERT_TRUE(pumpUntil([&] { return !ui_.requestVisible; }));
            EXPECT_FALSE(session_->invitationTimerRunning());
        } else {
            ASSERT_TRUE(pumpUntil([&] { return casting(); }));
            EXPECT_EQ(ui_.requestWindowsMade, 0);
        }
        // The heartbeat goes on on the same connection, and nothing more starts.
        const int connection = direct.connectionCount() - 1;
        const size_t seen = direct.requestsOn(connection).size();
        ASSERT_TRUE(pumpUntil([&] { return direct.requestsOn(connection).size() >= seen + 3; }));
        EXPECT_EQ(direct.connectionCount(), connections + 1);
        EXPECT_EQ(casting(), c.cast);
        EXPECT_EQ(casts_.size(), c.cast ? 1u : 0u);
        EXPECT_EQ(count("replyCastInvite"), 0u);  // no answer goes over master control
    }
}

TEST_F(MeetingControlTest, FullScreenByCastModeAndState) {
    struct Case {
        CastMode mode;
        CastState state;
        const char* sent;    // "requestCast", "exitFullscreen" or ""
        const char* notice;  // "" for none
    } cases[] = {
        {CastMode::Free, CastState::FullScreen, "exitFullscreen", ""},
        {CastMode::Free, CastState::Shown, "requestCast", ""},
        {CastMode::NeedsPermission, CastState::Shown, "requestCast", "cast_initiativeFullScreen"},
        {CastMode::NeedsPermission, CastState::FullScreen, "exitFullscreen", ""},
        {CastMode::Forbidden, CastState::Shown, "", "fullScreen_forbid"},
        {CastMode::Free, CastState(0), "", ""},
        {CastMode::Inactive, CastState::Shown, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " " << int(c.state));
        connect(c.mode, -1, c.state);
        const size_t requests = count("requestCast"), exits = count("exitFullscreen");
        session_->cast_fullScreenOperator();
        EXPECT_EQ(ui_.noticeVisible ? ui_.noticeIdentifier : QString(),
                  QString::fromLatin1(c.notice));
        const std::string sent = c.sent;
        if (sent == "requestCast") {
            ASSERT_TRUE(pumpUntil([&] { return count("requestCast") > requests; }));
            EXPECT_EQ(last("requestCast"), 8);
        } else if (sent == "exitFullscreen") {
            ASSERT_TRUE(pumpUntil([&] { return count("exitFullscreen") > exits; }));
        }
        heartbeatsPass();
        EXPECT_EQ(count("requestCast"), requests + (sent == "requestCast"));
        EXPECT_EQ(count("exitFullscreen"), exits + (sent == "exitFullscreen"));
    }
}

TEST_F(MeetingControlTest, TheWaitingRoomRefusesPauseAndFileShareAndIsLeftByStop) {
    connect(CastMode::WaitingRoom);
    session_->castButtonClicked();
    ASSERT_TRUE(pumpUntil([&] { return ui_.content == FakeUi::Content::Casting; }));
    session_->cast_pauseCastOperator();
    EXPECT_EQ(ui_.noticeIdentifier, "pauseCast_waitingRoom_forbid");
    ui_.closeWarnWindow();
    session_->cast_fileShareOperator();
    EXPECT_EQ(ui_.noticeIdentifier, "fileShare_waitingRoom_forbid");
    EXPECT_EQ(ui_.panelsRun, 0);
    session_->cast_stopCastOperator();
    ASSERT_TRUE(pumpUntil([&] { return count("exitWait") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return ui_.content == FakeUi::Content::Connected; }));
    EXPECT_FALSE(KelvraGlobal::getIsWaitingRoomState());
}

TEST_F(MeetingControlTest, AGrantedFileShareOffersTheFileWhichOnlyTheReceiverCanFetch) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Team plan.pdf"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray content = QByteArray("%PDF-1.4 ") + QByteArray(200000, 'p');
    f.write(content);
    f.close();

    connect(CastMode::NeedsPermission, 1);
    ui_.fileToChoose = file;
    session_->fileShareButtonClickPack();
    ASSERT_TRUE(pumpUntil([&] { return ui_.panelsRun == 1; }));
    EXPECT_EQ(last("requestCast"), 7);
    EXPECT_FALSE(ui_.noticeVisible);  // the grant closed the request's notice

    // The offer on the control port, after the auth command.
    const shareoffer::OfferPath path = shareoffer::offerPathForFile(file, QString());
    const QByteArray offer = "Openfile\r\nOpen " + path.wire.toUtf8() + " application/pdf\r\n\r\n";
    ASSERT_TRUE(pumpUntil([&] {
        for (const QByteArray& c : control_->connections())
            if (c.contains(offer)) return true;
        return false;
    }));
    EXPECT_EQ(session_->fileShareCommand().toUtf8(), offer);

    // The receiver fetches it; anyone else is closed without an answer, any other path refused.
    const quint16 port = session_->fileShareServer()->port();
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8()).body, content);
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8(), {}, "127.0.0.2").status, 0);
    EXPECT_EQ(test::httpRequest(port, "GET", "/File%20System/etc/passwd").status, 404);

    // After the end of the connection nothing answers.
    session_->cast_disConnectOperator();
    EXPECT_EQ(test::httpRequest(port, "GET", path.wire.toUtf8()).status, 0);
}

TEST_F(MeetingControlTest, FileShareButtonUnderEachCastMode) {
    struct Case {
        CastMode mode;
        const char* notice;
        bool requested;
        int panels;
    } cases[] = {
        {CastMode::Forbidden, "fileShare_forbid", false, 0},
        {CastMode::Free, "", false, 1},
        {CastMode::NeedsPermission, "fileShare_initiativeRequest", true, 0},
        {CastMode::Inactive, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        connect(c.mode);
        session_->fileShareButtonClickPack();
        EXPECT_EQ(ui_.noticeVisible ? ui_.noticeIdentifier : QString(),
                  QString::fromLatin1(c.notice));
        EXPECT_EQ(ui_.panelsRun, c.panels);
        if (c.requested) {
            // Unanswered, it times out with its own notice.
            ASSERT_TRUE(pumpUntil([&] { return ui_.noticeIdentifier == "fileShare_timeout"; }));
        }
    }
}

TEST_F(MeetingControlTest, AFileTheReceiverOffersIsShownAndItsAnswersGoBack) {
    connect(CastMode::Free);
    EXPECT_EQ(ui_.receiveDelegate, session_.get());
    master_.push(
        R"({"requestShareFile": "http://127.0.0.9:8080/a.pdf", "mime": "application/pdf", "name": "a.pdf"})");
    ASSERT_TRUE(pumpUntil([&] { return !ui_.receiveShown.isEmpty(); }));
    EXPECT_EQ(ui_.receiveShown,
              (QStringList{"Fake Receiver", "a.pdf", "http://127.0.0.9:8080/a.pdf"}));
    session_->buttonClickEvent(1);
    session_->downloadStatChanged(1);
    ASSERT_TRUE(pumpUntil([&] { return count("shareFileStatus") == 1; }));
    EXPECT_EQ(last("replyShareFile"), 1);
    EXPECT_EQ(last("shareFileStatus"), 1);
}

// The notice window forgets the request it stood for when it closes, whichever way it closes: its
// button, Return, or the session closing it. A grant that comes later finds no pending request.
TEST(NoticeWindow, ClosingForgetsThePendingRequest) {
    MasterControlWarnWindowController* w =
        MasterControlWarnWindowController::sharedInteractionTipWindow();
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"button", [w] { w->masterConWarn_button()->click(); }},
        {"Return",
         [w] {
             QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
             QCoreApplication::sendEvent(w, &release);
         }},
        {"closed", [w] { w->close(); }},
    };
    for (const auto& [name, close] : ways) {
        SCOPED_TRACE(name);
        MasterControlWarnWindowController::showNotice(KLocalized("Master_Request"),
                                                      KLocalized("CancelButton"),
                                                      QStringLiteral("cast_initiativeRequest"));
        ASSERT_EQ(w->masterConWarn_button()->identifier(), "cast_initiativeRequest");
        close();
        EXPECT_FALSE(w->isVisible());
        EXPECT_TRUE(w->masterConWarn_button()->identifier().isEmpty());
    }
}

TEST_F(MeetingControlTest, EachFileOfferedAtOneAddressIsSavedWithItsOwnLength) {
    connect(CastMode::Free);
    ui_.realReceiveWindow = true;
    ReceiveFileWindowController* window = ReceiveFileWindowController::sharedReceiveFileWindow();
    window->setDelegate(session_.get());
    QTemporaryDir dir;
    test::TinyHttpServer server{QByteArray()};
    // The same address offers 5,000 bytes, then 3,000; then a file that announces a million bytes,
    // sends fewer and fails; the next offer there is saved whole again.
    struct Case {
        qsizetype size;
        qint64 announce;
        int64_t status;
    } cases[] = {{5000, -1, 1}, {3000, -1, 1}, {4000, 1000000, 0}, {2000, -1, 1}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ++n;
        const QByteArray body(c.size, char('a' + n));
        server.setBody(body);
        server.setBehaviour({0, false, -1, false, c.announce});
        master_.push(QStringLiteral(R"({"requestShareFile": "%1", "mime": "*/*", "name": "report.bin"})")
                         .arg(server.url())
                         .toUtf8());
        ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
        window->saveBtn()->click();
        ASSERT_TRUE(pumpUntil([&] { return window->savePanel() && window->savePanel()->isVisible(); }));
        const QString dest = dir.filePath(QStringLiteral("report-%1.bin").arg(n));
        window->savePanel()->selectFile(dest);
        static_cast<QDialog*>(window->savePanel())->accept();
        ASSERT_TRUE(pumpUntil([&] { return count("shareFileStatus") == n; }, 20000));
        EXPECT_EQ(last("shareFileStatus"), c.status);
        EXPECT_EQ(count("replyShareFile"), n);
        EXPECT_EQ(last("replyShareFile"), 1);
        QFile saved(dest);
        if (c.status == 1) {
            ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
            EXPECT_EQ(saved.readAll(), body);
        } else {
            EXPECT_FALSE(saved.exists());
        }
        window->close();
    }
    window->setDelegate(nullptr);
}

// A receiver that floods the channel with valid lines (here the same invitation and the same offer
// over and over, heartbeat answers between them, and at the end a new invitation and a new offer)
// neither holds the window nor stops the heartbeat: the main thread keeps answering, the heartbeat
// keeps reaching the receiver, the invitation's window is made once (the first invitation's
// question stays open, and asks for all of them) and the offer's once per distinct offer, the
// last one showing. Each window costs the main thread a millisecond, as a real one may: a window
// made for every line would hold it for minutes.
TEST_F(MeetingControlTest, AFloodOfValidLinesNeitherHoldsTheWindowNorTheHeartbeat) {
    Settings::standard().setString("false", defaults_key::MacClientAutoAccept);
    options_.invitationTimeoutMs = 600000;  // the windows stay up for the whole flood
    connect(CastMode::Free);
    ui_.windowCost = std::chrono::milliseconds(1);
    const QByteArray invite = R"({"inviteCast": "Room 9"})";
    const QByteArray offer =
        R"({"requestShareFile": "http://127.0.0.9:8080/a.pdf", "mime": "application/pdf", "name": "a.pdf"})";
    const QByteArray heartbeat =
        R"({"replyHeartbeat": 1, "castMode": 1, "multiScreen": 0, "mirrorMode": 1, "castState": 1})";
    QByteArray lines;
    const QByteArray round = invite + '\n' + offer + '\n' + invite + '\n' + heartbeat + '\n';
    constexpr qsizetype kFloodBytes = 8 * 1024 * 1024;
    lines.reserve(kFloodBytes + 1024);
    while (lines.size() < kFloodBytes) lines += round;
    lines += R"({"inviteCast": "Room 10"})" "\n";
    lines += R"({"requestShareFile": "http://127.0.0.9:8080/b.pdf", "mime": "application/pdf", "name": "b.pdf"})" "\n";

    // The main thread's answer time: how late a 10 ms timer fires, at worst.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.elapsed(), worstTickMs = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        worstTickMs = std::max(worstTickMs, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    tick.start(10);
    // The heartbeat as the receiver sees it: the longest time without a new one.
    size_t heartbeats = count("heartbeat");
    qint64 lastHeartbeat = clock.elapsed(), worstHeartbeatMs = 0;
    auto watchHeartbeat = [&] {
        const size_t now = count("heartbeat");
        if (now == heartbeats) return;
        heartbeats = now;
        worstHeartbeatMs = std::max(worstHeartbeatMs, clock.elapsed() - lastHeartbeat);
        lastHeartbeat = clock.elapsed();
    };

    master_.flood(lines);
    ASSERT_TRUE(pumpUntil(
        [&] {
            watchHeartbeat();
            return master_.floodLeft() == 0 && ui_.receiveShown.value(1) == "b.pdf";
        },
        120000))
        << master_.floodLeft() << " flood bytes left, " << master_.connectionCount()
        << " connections, showing " << ui_.requestText.toStdString() << " and "
        << ui_.receiveShown.join(' ').toStdString();
    tick.stop();

    // Bounds for a machine whose every processor is busy; before, the window was held for as long
    // as the flood lasted.
    EXPECT_LT(worstTickMs, 1000);
    EXPECT_LT(worstHeartbeatMs, 2000);  // a heartbeat every 50 ms
    EXPECT_EQ(ui_.requestWindowsMade, 1);
    EXPECT_TRUE(ui_.requestText.contains("Room 9"));
    EXPECT_EQ(ui_.receiveWindowsMade, 2);
    EXPECT_EQ(master_.connectionCount(), 1);  // the channel was never given up for lost
    std::printf("flood of %lld bytes: main thread late by %lld ms at worst, longest time between "
                "heartbeats %lld ms\n",
                static_cast<long long>(lines.size()), static_cast<long long>(worstTickMs),
                static_cast<long long>(worstHeartbeatMs));
}
