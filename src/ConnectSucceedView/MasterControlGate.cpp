#include "ConnectSucceedView/MasterControlGate.h"

namespace kelvra::gate {

namespace {

struct RequestName {
    Request request;
    const char* identifier;
    const char* cancelNotification;
};
constexpr RequestName kRequests[] = {
    {Request::Cast, "cast_initiativeRequest", "iniativeCancelRequestCast"},
    {Request::Preview, "ifp_initiativeRequest", "iniativeCancelRequestIfp"},
    {Request::FullScreen, "cast_initiativeFullScreen", "iniativeCancelFullScreen"},
    {Request::FileShare, "fileShare_initiativeRequest", "iniativeCancelRequestFileShare"},
};

}  // namespace

Verdict castButton(bool masterControl, int64_t castMode, bool previewOpen) {
    if (previewOpen) return Verdict::ForbidWithPreview;
    if (!masterControl) return Verdict::Start;
    switch (castMode) {
    case 0:
        return Verdict::Forbid;
    case 1:
        return Verdict::Start;
    case 2:
        return Verdict::Request;
    case 4:
        return Verdict::WaitingRoom;
    default:
        return Verdict::Nothing;
    }
}

Verdict previewButton(bool masterControl, int64_t mirrorMode) {
    if (!masterControl) return Verdict::Start;
    switch (mirrorMode) {
    case 0:
        return Verdict::Forbid;
    case 1:
    case 2:
        return Verdict::Start;
    case 3:
        return Verdict::Request;
    default:
        return Verdict::Nothing;
    }
}

Verdict fullScreen(int64_t castMode, int64_t castState) {
    if (castMode == 0) return Verdict::Forbid;
    if (castMode == 1 || castMode == 4) {
        if (castState == 1) return Verdict::Start;
        if (castState == 2) return Verdict::Stop;
        return Verdict::Nothing;
    }
    if (castMode == 2) {
        if (castState == 1) return Verdict::Request;
        if (castState == 2) return Verdict::Stop;
    }
    return Verdict::Nothing;
}

Verdict fileShare(bool masterControl, int64_t castMode) {
    if (!masterControl) return Verdict::Start;
    switch (castMode) {
    case 0:
        return Verdict::Forbid;
    case 1:
        return Verdict::Start;
    case 2:
        return Verdict::Request;
    default:
        return Verdict::Nothing;
    }
}

Verdict castViewFileShare(bool masterControl, int64_t castMode, bool waitingRoom) {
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
    switch (requestOfIdentifier(identifier)) {
    case Request::Cast:
        return !s.isCast && !s.isCancelCast ? QStringLiteral("cast_timeout") : QString();
    case Request::Preview:
        return !s.previewOpen && !s.isCancelIfp ? QStringLiteral("cast_timeout") : QString();
    case Request::FullScreen:
        return s.castState == 1 && !s.isCancelFullScreen ? QStringLiteral("cast_timeout")
                                                         : QString();
    case Request::FileShare:
        return !s.isCancelShareFile ? QStringLiteral("fileShare_timeout") : QString();
    case Request::None:
        break;
    }
    return {};
}

Invitation invitation(bool canRecordScreen, const QString& autoAcceptSetting) {
    if (!canRecordScreen) return Invitation::Refuse;
    if (autoAcceptSetting == QLatin1String("true")) return Invitation::Accept;
    if (autoAcceptSetting == QLatin1String("false")) return Invitation::Ask;
    return Invitation::Ignore;
}

}  // namespace kelvra::gate
