// Requests, invitations and the waiting room on their own: what a grant carries out, what the
// answer limits do, what an invitation starts, against a stand-in for the rest of the session and
// for the views. (What goes over the wire is checked with the whole session in
// meeting_control_test.)
#include <gtest/gtest.h>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/SessionRequests.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Settings.h"
#include "support/SilentSessionViews.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

constexpr int kLimitMs = 100;  // the answer limits in these tests

// The rest of the session: records what the requests start.
class SessionStandIn : public SessionRequestsActions {
public:
    bool casting = false, starting = false, mayRecord = true;
    // An RTSP client left "busy" by a connection that timed out, after its cast ended.
    bool staleClient = false;
    QStringList started;
    bool isCast() const override { return casting; }
    bool isCastStarting() const override { return starting; }
    bool isMirroring() const override { return casting || staleClient; }
    bool screenRecordingJudgePack() override { return mayRecord; }
    void startCastOperator(int64_t) override { started << "cast"; }
    void startCastUnlessCasting() override { started << "cast unless casting"; }
    void startIfpOperator() override { started << "preview"; }
    void shareFileItemsPack() override { started << "file share"; }
};

class ViewsStandIn : public test::SilentSessionViews {
public:
    enum class Content { Connected, Casting };
    Content content = Content::Connected;
    bool waiting = false;
    QString notice, noticeText;  // the notice's identifier (kept after it closes, as the real one)
    bool noticeVisible = false;
    QString request, requestText;
    bool requestVisible = false;
    int castViews = 0, titleResets = 0, requestWindowsMade = 0;

    void showConnectedView() override { content = Content::Connected; }
    void newCastViewController() override { ++castViews; }
    void showCastingView() override { content = Content::Casting; }
    void updateWaitingRoomRelateUI(bool w, bool) override { waiting = w; }
    void creatWarnWindow(const QString& text, const QString&, const QString& identifier) override {
        noticeText = text;
        notice = identifier;
        noticeVisible = true;
    }
    bool warnWindowVisible() override { return noticeVisible; }
    void closeWarnWindow() override { noticeVisible = false; }
    QString warnWindowIdentifier() override { return notice; }
    void creatRequestWindow(const QString& text, const QString& identifier) override {
        ++requestWindowsMade;
        requestText = text;
        request = identifier;
        requestVisible = true;
    }
    QString requestWindowIdentifier() override { return request; }
    bool requestWindowShows(const QString& text, const QString& identifier) override {
        return requestVisible && (text.isEmpty() || text == requestText) && identifier == request;
    }
    void closeRequestWindow() override { requestVisible = false; }
    void resetRequestWindowTitles() override { ++titleResets; }
};

class SessionRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        make();
    }
    void TearDown() override {
        requests_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    void make() {
        requests_.reset();
        ui_ = ViewsStandIn();
        session_ = SessionStandIn();
        requests_ = std::make_unique<SessionRequests>(
            ui_, session_, SessionRequests::Options{kLimitMs, kLimitMs});
        requests_->connectSucceed_initValue();
    }

    test::ScopedHome home_;
    ViewsStandIn ui_;
    SessionStandIn session_;
    std::unique_ptr<SessionRequests> requests_;
};

}  // namespace

// A grant carries out the request the notice still holds, and nothing when the notice holds no
// request any more.
TEST_F(SessionRequestsTest, AGrantCarriesOutWhatTheNoticeHolds) {
    struct Case {
        gate::Request request;
        bool noticeReplaced;
        QStringList started;
    };
    const Case cases[] = {
        {gate::Request::Cast, false, {"cast unless casting"}},
        {gate::Request::Preview, false, {"preview"}},
        {gate::Request::FileShare, false, {"file share"}},
        {gate::Request::FullScreen, false, {}},  // asked already; the notice only closes
        {gate::Request::Cast, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.request));
        make();
        requests_->requestPack(c.request);
        EXPECT_EQ(ui_.notice, gate::identifierOfRequest(c.request));
        EXPECT_TRUE(requests_->requestTimerRunning());
        if (c.noticeReplaced)
            requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_forbid"));
        requests_->castRequestAnswered(CastRequestAnswer::Granted);
        EXPECT_FALSE(requests_->requestTimerRunning());
        EXPECT_EQ(session_.started, c.started);
        EXPECT_EQ(ui_.noticeVisible, c.noticeReplaced);
    }
}

// An unanswered request times out with a notice; a withdrawn one stays silent, also for the next
// request of its kind, until the receiver answers any request.
TEST_F(SessionRequestsTest, AnswerLimitAndWithdrawal) {
    requests_->requestPack(gate::Request::Cast);
    ASSERT_TRUE(pumpUntil([&] { return ui_.notice == "cast_timeout"; }));
    EXPECT_FALSE(requests_->requestTimerRunning());

    requests_->requestPack(gate::Request::FileShare);
    requests_->iniativeCancelRequestFileShare();
    EXPECT_FALSE(requests_->requestTimerRunning());
    requests_->requestPack(gate::Request::FileShare);
    ASSERT_TRUE(pumpUntil([&] { return !requests_->requestTimerRunning(); }));
    EXPECT_EQ(ui_.notice, "fileShare_initiativeRequest");  // no time-out notice

    requests_->castRequestAnswered(CastRequestAnswer::Rejected);
    EXPECT_EQ(ui_.notice, "cast_rejected");
    requests_->requestPack(gate::Request::FileShare);
    ASSERT_TRUE(pumpUntil([&] { return ui_.notice == "fileShare_timeout"; }));
}

// An invitation by the auto-accept setting and the screen-recording check.
TEST_F(SessionRequestsTest, InvitationsByTheAutoAcceptSetting) {
    struct Case {
        const char* autoAccept;
        bool mayRecord;
        bool casting;
        QStringList started;
        bool window;
    };
    const Case cases[] = {
        {"true", true, false, {"cast"}, false},
        {"true", true, true, {}, false},  // accepted during a cast: the cast goes on
        {"true", false, false, {}, false},  // refused: no screen to cast
        {"false", true, false, {}, true},
        {"maybe", true, false, {}, false},  // ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoAccept) + (c.mayRecord ? "" : " no screen") +
                     (c.casting ? " casting" : ""));
        make();
        Settings::standard().setString(QString::fromLatin1(c.autoAccept),
                                       defaults_key::MacClientAutoAccept);
        session_.mayRecord = c.mayRecord;
        session_.casting = c.casting;
        requests_->inviteCast(QStringLiteral("Alice invites you"));
        EXPECT_EQ(session_.started, c.started);
        EXPECT_EQ(ui_.requestVisible, c.window);
        EXPECT_EQ(requests_->invitationTimerRunning(), c.window);
        EXPECT_EQ(requests_->isInviteCast(), QString(c.autoAccept) == "true" && c.mayRecord);
    }
}

// A cast that ended is over, whatever its RTSP client still says: the next invitation under
// auto-accept starts a cast, rather than being answered as if one ran.
TEST_F(SessionRequestsTest, AnInvitationAfterACastEndedStartsACast) {
    make();
    Settings::standard().setString(QStringLiteral("true"), defaults_key::MacClientAutoAccept);
    session_.staleClient = true;
    requests_->inviteCast(QStringLiteral("Alice invites you"));
    EXPECT_EQ(session_.started, QStringList{"cast"});
}

// An invitation asked in the window: it closes with its titles back when its time runs out or the
// receiver withdraws it; accepted, it starts a cast in a new casting view.
TEST_F(SessionRequestsTest, TheInvitationWindowCloses) {
    Settings::standard().setString(QStringLiteral("false"), defaults_key::MacClientAutoAccept);
    requests_->inviteCast(QStringLiteral("Alice invites you"));
    ASSERT_TRUE(pumpUntil([&] { return !ui_.requestVisible; }));
    EXPECT_EQ(ui_.titleResets, 1);

    requests_->inviteCast(QStringLiteral("Alice invites you"));
    requests_->cancelCastInvite();
    EXPECT_FALSE(ui_.requestVisible);
    EXPECT_FALSE(requests_->invitationTimerRunning());
    EXPECT_EQ(ui_.titleResets, 2);

    requests_->inviteCast(QStringLiteral("Alice invites you"));
    requests_->confirmInviteCast();
    EXPECT_FALSE(requests_->invitationTimerRunning());
    EXPECT_EQ(ui_.castViews, 1);
    EXPECT_EQ(session_.started, QStringList{"cast"});
    EXPECT_TRUE(requests_->isInviteCast());
    requests_->clearInviteCast();
    EXPECT_FALSE(requests_->isInviteCast());
}

// The waiting room: entered with the casting view and its tip, left silently by a cast or with
// the connected view by the user.
TEST_F(SessionRequestsTest, WaitingRoom) {
    requests_->enterWaitingRoomStatePack();
    EXPECT_TRUE(KelvraGlobal::getIsWaitingRoomState());
    ASSERT_TRUE(pumpUntil([&] { return ui_.content == ViewsStandIn::Content::Casting; }));
    EXPECT_TRUE(ui_.waiting);

    requests_->exitWaitingRoomStatePack(1);
    EXPECT_FALSE(KelvraGlobal::getIsWaitingRoomState());

    requests_->enterWaitingRoomStatePack();
    ASSERT_TRUE(pumpUntil([&] { return ui_.waiting; }));
    requests_->exitWaitingRoomStatePack(0);
    EXPECT_FALSE(KelvraGlobal::getIsWaitingRoomState());
    ASSERT_TRUE(pumpUntil([&] { return ui_.content == ViewsStandIn::Content::Connected; }));
}

// The receiver's start command obeys the cast-request setting: a cast at once, the question first,
// or nothing; and nothing new while a cast starts or runs.
TEST_F(SessionRequestsTest, TheReceiversStartCommandByTheAutoAcceptSetting) {
    struct Case {
        const char* autoAccept;
        bool casting, starting;
        QStringList started;
        bool asked;
    };
    const Case cases[] = {
        {"true", false, false, {"cast"}, false},
        {"false", false, false, {}, true},
        {"maybe", false, false, {}, false},
        {"true", true, false, {}, false},   // the running cast goes on
        {"false", true, false, {}, false},  // nothing is asked during a cast
        {"true", false, true, {}, false},   // nor while one starts
        {"false", false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.autoAccept) + (c.casting ? " casting" : "") +
                     (c.starting ? " starting" : ""));
        make();
        Settings::standard().setString(QString::fromLatin1(c.autoAccept),
                                       defaults_key::MacClientAutoAccept);
        session_.casting = c.casting;
        session_.starting = c.starting;
        requests_->receiverStartCommand(QStringLiteral("Room 4"));
        EXPECT_EQ(session_.started, c.started);
        EXPECT_EQ(ui_.castViews, c.started.size());
        EXPECT_EQ(ui_.requestVisible, c.asked);
        EXPECT_EQ(requests_->invitationTimerRunning(), c.asked);
        if (c.asked) {
            EXPECT_EQ(ui_.request, gate::kReceiverStartIdentifier);
            EXPECT_TRUE(ui_.requestText.contains("Room 4"));
        }
    }
}

// The start question: a yes casts; a no, the answer limit or the receiver's stop command closes it
// and starts nothing. While it is open, further start commands and invitations ask nothing new.
TEST_F(SessionRequestsTest, TheStartQuestionCastsOnlyAfterYes) {
    enum class End { Yes, No, Timeout, ReceiverStops };
    for (End end : {End::Yes, End::No, End::Timeout, End::ReceiverStops}) {
        SCOPED_TRACE(int(end));
        make();
        Settings::standard().setString(QStringLiteral("false"), defaults_key::MacClientAutoAccept);
        requests_->receiverStartCommand(QStringLiteral("Room 4"));
        ASSERT_TRUE(ui_.requestVisible);
        for (int i = 0; i < 50; ++i) {
            requests_->receiverStartCommand(QStringLiteral("Room 4"));
            requests_->inviteCast(QStringLiteral("Room %1 invites you").arg(i));
        }
        requests_->cancelCastInvite();  // an invitation's withdrawal leaves this question alone
        EXPECT_EQ(ui_.requestWindowsMade, 1);
        EXPECT_EQ(ui_.request, gate::kReceiverStartIdentifier);
        EXPECT_TRUE(session_.started.isEmpty());
        switch (end) {
        case End::Yes:  // the window's confirm button posts, then closes
            requests_->confirmReceiverStart();
            ui_.closeRequestWindow();
            break;
        case End::No:
            requests_->cancelReceiverStart();
            ui_.closeRequestWindow();
            break;
        case End::Timeout:
            ASSERT_TRUE(pumpUntil([&] { return !ui_.requestVisible; }));
            EXPECT_EQ(ui_.titleResets, 1);
            break;
        case End::ReceiverStops:
            requests_->receiverStopCommand();
            EXPECT_FALSE(ui_.requestVisible);
            EXPECT_EQ(ui_.titleResets, 1);
            break;
        }
        EXPECT_FALSE(requests_->invitationTimerRunning());
        EXPECT_EQ(session_.started, end == End::Yes ? QStringList{"cast"} : QStringList{});
        EXPECT_EQ(ui_.castViews, end == End::Yes ? 1 : 0);
    }
}

// A flood of invitations while one is asked or a cast starts or runs: one window, no cast.
TEST_F(SessionRequestsTest, AFloodOfInvitationsAsksOnceAndStartsNothingNew) {
    Settings::standard().setString(QStringLiteral("false"), defaults_key::MacClientAutoAccept);
    for (int i = 0; i < 200; ++i) requests_->inviteCast(QStringLiteral("Room %1").arg(i % 7));
    EXPECT_EQ(ui_.requestWindowsMade, 1);
    EXPECT_EQ(ui_.requestText, "Room 0");
    requests_->cancelCastInvite();

    for (bool autoAccept : {true, false}) {
        make();
        Settings::standard().setString(autoAccept ? "true" : "false",
                                       defaults_key::MacClientAutoAccept);
        session_.starting = true;  // the desktop is asked for the screen
        for (int i = 0; i < 200; ++i) requests_->inviteCast(QStringLiteral("Room %1").arg(i % 7));
        EXPECT_TRUE(session_.started.isEmpty());
        EXPECT_EQ(ui_.requestWindowsMade, 0);
        EXPECT_EQ(ui_.castViews, 0);
    }
}
