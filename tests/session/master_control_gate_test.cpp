// What a click does under master control, and what a grant or a time-out of a request means.
#include "ConnectSucceedView/MasterControlGate.h"

#include <gtest/gtest.h>

using namespace kelvra;
using namespace kelvra::gate;

// One number feeds two functions, as a CastMode for the cast button and as a MirrorMode for the
// preview button, and its meaning differs: 2 makes the cast button ask but starts the preview,
// while 3 does nothing for the cast button and makes the preview ask.
TEST(MasterControlGate, CastAndPreviewButtons) {
    struct Case {
        bool master;
        int64_t mode;
        bool previewOpen;
        // An open preview decides the cast verdict before the mode does: mode 1 gives Start
        // without a preview and ForbidWithPreview with one, and the same holds without master
        // control. previewButton() is not told about the open preview. Modes outside 0 to 4, here
        // 5 and -1, do nothing.
        Verdict cast, preview;
    } cases[] = {
        {false, 0, false, Verdict::Start, Verdict::Start},  // no master control: modes do not count
        {false, 0, true, Verdict::ForbidWithPreview, Verdict::Start},
        {true, 0, false, Verdict::Forbid, Verdict::Forbid},
        {true, 1, false, Verdict::Start, Verdict::Start},
        {true, 2, false, Verdict::Request, Verdict::Start},  // mirror mode 2: view only, no asking
        {true, 3, false, Verdict::Nothing, Verdict::Request},
        {true, 4, false, Verdict::WaitingRoom, Verdict::Nothing},
        {true, 5, false, Verdict::Nothing, Verdict::Nothing},
        {true, -1, false, Verdict::Nothing, Verdict::Nothing},
        {true, 1, true, Verdict::ForbidWithPreview, Verdict::Start},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the two checks are shared by all rows.
        SCOPED_TRACE(testing::Message()
                     << c.master << " mode " << c.mode << " preview " << c.previewOpen);
        EXPECT_EQ(castButton(c.master, CastMode(c.mode), c.previewOpen), c.cast);
        EXPECT_EQ(previewButton(c.master, MirrorMode(c.mode)), c.preview);
    }
}

// Mode 0 forbids full screen whatever the state. In modes 1, 2 and 4 state 1 enters it, by request
// in mode 2, and state 2 leaves it without asking. Modes 3 and 5 do nothing, even in state 2.
TEST(MasterControlGate, FullScreenByCastModeAndState) {
    // Each value equals its index, so column i of byState is the verdict for state i. A reordered
    // list would need its columns moved too.
    const int64_t states[] = {0, 1, 2, 3};
    struct Row {
        int64_t mode;
        Verdict byState[4];
    } rows[] = {
        {0, {Verdict::Forbid, Verdict::Forbid, Verdict::Forbid, Verdict::Forbid}},
        {1, {Verdict::Nothing, Verdict::Start, Verdict::Stop, Verdict::Nothing}},
        {2, {Verdict::Nothing, Verdict::Request, Verdict::Stop, Verdict::Nothing}},
        {3, {Verdict::Nothing, Verdict::Nothing, Verdict::Nothing, Verdict::Nothing}},
        {4, {Verdict::Nothing, Verdict::Start, Verdict::Stop, Verdict::Nothing}},
        {5, {Verdict::Nothing, Verdict::Nothing, Verdict::Nothing, Verdict::Nothing}},
    };
    for (const Row& r : rows)
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << "mode " << r.mode << " state " << states[i]);
            EXPECT_EQ(fullScreen(CastMode(r.mode), CastState(states[i])), r.byState[i]);
        }
}

// The two views agree in each row where nobody waits. Waiting matters to the casting view alone,
// and there it comes before the mode: mode 1 would allow sharing, yet the verdict is
// ForbidInWaitingRoom.
TEST(MasterControlGate, FileShareInBothViews) {
    struct Case {
        bool master;
        int64_t mode;
        bool waiting;
        Verdict connected, casting;
    } cases[] = {
        {false, 0, false, Verdict::Start, Verdict::Start},
        {true, 0, false, Verdict::Forbid, Verdict::Forbid},
        {true, 1, false, Verdict::Start, Verdict::Start},
        {true, 2, false, Verdict::Request, Verdict::Request},
        {true, 3, false, Verdict::Nothing, Verdict::Nothing},
        {true, 4, false, Verdict::Nothing, Verdict::Nothing},
        {true, 4, true, Verdict::Nothing, Verdict::ForbidInWaitingRoom},
        {true, 1, true, Verdict::Start, Verdict::ForbidInWaitingRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.master << " mode " << c.mode << " waiting " << c.waiting);
        // fileShare() takes no waiting flag, so the two waiting rows expect the plain verdict of
        // their mode here: Nothing for 4 and Start for 1.
        EXPECT_EQ(fileShare(c.master, CastMode(c.mode)), c.connected);
        EXPECT_EQ(castViewFileShare(c.master, CastMode(c.mode), c.waiting), c.casting);
    }
}

// The way back works only if the four identifiers differ: if two requests shared one, at least one
// of them would come back as the other.
TEST(MasterControlGate, RequestIdentifiersRoundTrip) {
    for (Request r : {Request::Cast, Request::Preview, Request::FullScreen, Request::FileShare}) {
        EXPECT_EQ(requestOfIdentifier(identifierOfRequest(r)), r);
        EXPECT_FALSE(cancelNotificationOfRequest(r).isEmpty());
    }
    // A notice name such as the one timeoutNotice() returns is not a request and must not be taken
    // for one.
    EXPECT_EQ(requestOfIdentifier(QStringLiteral("cast_timeout")), Request::None);
    EXPECT_EQ(requestOfIdentifier(QString()), Request::None);
    // The loop accepts any text that is not empty; this pins one name letter by letter, so
    // changing it on one side shows up here.
    EXPECT_EQ(cancelNotificationOfRequest(Request::FileShare),
              QStringLiteral("iniativeCancelRequestFileShare"));
}

// The identifier selects which flags count. A request that was cancelled or has come about gets no
// notice, but another request's flag does not silence it: isCancelIfp leaves the cast request with
// its cast_timeout. File sharing has a notice of its own.
TEST(MasterControlGate, TimeoutNotice) {
    const QString cast = QStringLiteral("cast_initiativeRequest");
    const QString ifp = QStringLiteral("ifp_initiativeRequest");
    const QString full = QStringLiteral("cast_initiativeFullScreen");
    const QString file = QStringLiteral("fileShare_initiativeRequest");
    // Builds a row's state from a common start. The parameter is auto because each lambda in the
    // table has a different type.
    auto state = [](auto change) {
        TimeoutState s;
        // Set before change() runs, so a row can override it, as the full-screen row does. The
        // start value must not be FullScreen, or the plain full-screen row would count as
        // fulfilled.
        s.castState = kelvra::CastState::Shown;
        change(s);
        return s;
    };
    struct Case {
        QString identifier;
        TimeoutState s;
        const char* expected;
    } cases[] = {
        {cast, state([](TimeoutState&) {}), "cast_timeout"},
        {cast, state([](TimeoutState& s) { s.isCast = true; }), ""},
        {cast, state([](TimeoutState& s) { s.isCancelCast = true; }), ""},
        {cast, state([](TimeoutState& s) { s.isCancelIfp = true; }), "cast_timeout"},
        {ifp, state([](TimeoutState&) {}), "cast_timeout"},
        {ifp, state([](TimeoutState& s) { s.previewOpen = true; }), ""},
        {ifp, state([](TimeoutState& s) { s.isCancelIfp = true; }), ""},
        {full, state([](TimeoutState&) {}), "cast_timeout"},
        {full, state([](TimeoutState& s) { s.castState = kelvra::CastState::FullScreen; }),
         ""},  // full screen came about
        {full, state([](TimeoutState& s) { s.isCancelFullScreen = true; }), ""},
        {file, state([](TimeoutState&) {}), "fileShare_timeout"},
        {file, state([](TimeoutState& s) { s.isCancelShareFile = true; }), ""},
        {QStringLiteral("cast_rejected"), state([](TimeoutState&) {}), ""},  // replaced notice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.toStdString());
        EXPECT_EQ(timeoutNotice(c.identifier, c.s), QString::fromLatin1(c.expected));
    }
}

// An open question wins over everything, even over a screen that cannot be recorded. When idle, a
// missing screen refuses even with the setting "true". After that the setting decides, and its
// spelling must match exactly: "TRUE" is ignored, not accepted.
TEST(MasterControlGate, Invitation) {
    // The two values are questionOpen and castStartingOrRunning, in that order. A running cast
    // blocks a new question, so "false" turns from Ask into Ignore, while "true" still accepts.
    const Busy idle, question{true, false}, casting{false, true};
    struct Case {
        bool canRecord;
        const char* setting;
        Busy busy;
        Invitation expected;
    } cases[] = {
        {false, "true", idle, Invitation::Refuse},
        {true, "true", idle, Invitation::Accept},
        {true, "false", idle, Invitation::Ask},
        {true, "TRUE", idle, Invitation::Ignore},
        {true, "", idle, Invitation::Ignore},
        // Busy: nothing new starts, nothing more is asked.
        {true, "false", question, Invitation::Ignore},
        {true, "true", question, Invitation::Ignore},
        {false, "true", question, Invitation::Ignore},
        {true, "false", casting, Invitation::Ignore},
        {true, "true", casting, Invitation::Accept},  // answered; the running cast goes on
    };
    for (const Case& c : cases) {
        // The std::string is needed for joining: the setting and the literals are plain character
        // pointers, which + cannot add to each other.
        SCOPED_TRACE(std::string(c.setting) + (c.canRecord ? "" : " no screen") +
                     (c.busy.questionOpen ? " question open" : "") +
                     (c.busy.castStartingOrRunning ? " casting" : ""));
        EXPECT_EQ(invitation(c.canRecord, QString::fromLatin1(c.setting), c.busy), c.expected);
    }
}
