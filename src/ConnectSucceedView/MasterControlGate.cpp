/*
 * Each rule for a click is a switch over the receiver's mode, and a mode no case names falls out
 * of the switch to Nothing. The two file-share rules are layered on castButton, so a change there
 * changes them too. The lookups for pending requests share one table, kRequests, and timeoutNotice
 * uses it to get from a notice's identifier to the kind of request whose flags it tests.
 */
#include "ConnectSucceedView/MasterControlGate.h"

namespace kelvra::gate {

namespace {

struct RequestName {
    Request request;
    const char* identifier;
    const char* cancelNotification;
};
// One row for each kind except None. A kind added without a row gets empty texts from the lookups,
// and timeoutNotice never sees it. Identifiers are compared exactly, so the spelling here is part
// of the value.
constexpr RequestName kRequests[] = {
    {Request::Cast, "cast_initiativeRequest", "iniativeCancelRequestCast"},
    {Request::Preview, "ifp_initiativeRequest", "iniativeCancelRequestIfp"},
    {Request::FullScreen, "cast_initiativeFullScreen", "iniativeCancelFullScreen"},
    {Request::FileShare, "fileShare_initiativeRequest", "iniativeCancelRequestFileShare"},
};

}  // namespace

Verdict castButton(bool masterControl, CastMode castMode, bool previewOpen) {
    // This test stands before the one for master control, so an open preview refuses a cast even
    // where the mode would not matter.
    if (previewOpen) return Verdict::ForbidWithPreview;
    if (!masterControl) return Verdict::Start;
    switch (castMode) {
    case CastMode::Forbidden:
        return Verdict::Forbid;
    case CastMode::Free:
        return Verdict::Start;
    case CastMode::NeedsPermission:
        return Verdict::Request;
    case CastMode::WaitingRoom:
        return Verdict::WaitingRoom;
    case CastMode::Inactive:
        break;
    }
    // Also reached by a number without a name, as CastMode holds whatever integer came: mode 7
    // does nothing.
    return Verdict::Nothing;
}

Verdict previewButton(bool masterControl, MirrorMode mirrorMode) {
    if (!masterControl) return Verdict::Start;
    switch (mirrorMode) {
    case MirrorMode::Forbidden:
        return Verdict::Forbid;
    case MirrorMode::Free:
    case MirrorMode::ViewOnly:
        return Verdict::Start;
    case MirrorMode::NeedsPermission:
        return Verdict::Request;
    }
    return Verdict::Nothing;
}

Verdict fullScreen(CastMode castMode, CastState castState) {
    const bool shown = castState == CastState::Shown, full = castState == CastState::FullScreen;
    switch (castMode) {
    case CastMode::Forbidden:
        return Verdict::Forbid;
    case CastMode::Free:
    case CastMode::WaitingRoom:
        return shown ? Verdict::Start : full ? Verdict::Stop : Verdict::Nothing;
    case CastMode::NeedsPermission:
        // Only entering full screen is asked for: in mode 2, state 1 gives Request but state 2
        // gives Stop at once. State 0 gives Nothing.
        return shown ? Verdict::Request : full ? Verdict::Stop : Verdict::Nothing;
    case CastMode::Inactive:
        break;
    }
    return Verdict::Nothing;
}

// Passing false for the preview means that an open preview does not block a file share.
Verdict fileShare(bool masterControl, CastMode castMode) {
    // As the cast button, except that a file share has no waiting room.
    const Verdict v = castButton(masterControl, castMode, false);
    return v == Verdict::WaitingRoom ? Verdict::Nothing : v;
}

Verdict castViewFileShare(bool masterControl, CastMode castMode, bool waitingRoom) {
    // The waiting room refuses first, even when the mode is Free or there is no master control.
    if (waitingRoom) return Verdict::ForbidInWaitingRoom;
    return fileShare(masterControl, castMode);
}

Request requestOfIdentifier(const QString& identifier) {
    for (const RequestName& r : kRequests)
        if (identifier == QLatin1String(r.identifier)) return r.request;
    return Request::None;
}

QString identifierOfRequest(Request request) {
    for (const RequestName& r : kRequests)
        if (r.request == request) return QString::fromLatin1(r.identifier);
    return {};
}

QString cancelNotificationOfRequest(Request request) {
    for (const RequestName& r : kRequests)
        if (r.request == request) return QString::fromLatin1(r.cancelNotification);
    return {};
}

QString timeoutNotice(const QString& identifier, const TimeoutState& s) {
    // Identifiers outside the table, such as kInviteIdentifier, become None and get no notice.
    switch (requestOfIdentifier(identifier)) {
    case Request::Cast:
        return !s.isCast && !s.isCancelCast ? QStringLiteral("cast_timeout") : QString();
    case Request::Preview:
        return !s.previewOpen && !s.isCancelIfp ? QStringLiteral("cast_timeout") : QString();
    // State 2 means the wish came true; any other state but Shown also stays silent.
    case Request::FullScreen:
        return s.castState == CastState::Shown && !s.isCancelFullScreen
                   ? QStringLiteral("cast_timeout")
                   : QString();
    case Request::FileShare:
        return !s.isCancelShareFile ? QStringLiteral("fileShare_timeout") : QString();
    case Request::None:
        break;
    }
    return {};
}

Invitation invitation(bool canRecordScreen, const QString& autoAcceptSetting, Busy busy) {
    // The order matters: with a question open, even a sender that cannot record its screen ignores
    // the invitation instead of refusing it.
    if (busy.questionOpen) return Invitation::Ignore;
    if (!canRecordScreen) return Invitation::Refuse;
    // The match is exact, so "True" is neither setting and ends in Ignore.
    if (autoAcceptSetting == QLatin1String("true")) return Invitation::Accept;
    if (autoAcceptSetting == QLatin1String("false"))
        return busy.castStartingOrRunning ? Invitation::Ignore : Invitation::Ask;
    return Invitation::Ignore;
}

}  // namespace kelvra::gate
