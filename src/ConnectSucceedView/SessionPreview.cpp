#include "ConnectSucceedView/SessionPreview.h"

#include <QTimer>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "Global/KelvraGlobal.h"
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"

namespace kelvra {

std::optional<bool> portraitPreview(int64_t rotation) {
    if (rotation == 90 || rotation == 270) return true;
    if (rotation == 0 || rotation == 180) return false;
    return std::nullopt;
}

SessionPreview::SessionPreview(ConnectedSessionUi& ui, int rotationDelayMs, QObject* parent)
    : QObject(parent), ui_(ui), rotationDelayMs_(rotationDelayMs) {}

bool SessionPreview::sayWhenPreviewKeyMissing() {
    // The screen view of a receiver that mirrors its screen back shows it through the built-in
    // mirror receiver, which cannot take a connection without its private key: without one, the
    // user is told at once which setting is missing and where it goes, instead of a window that
    // waits in vain. A receiver whose screen comes as polled snapshots needs no key.
    if (!KelvraGlobal::getIsSupportHostPreviewV2() || !MirrorReceiverHost::keyMissing())
        return false;
    KLOG_WARN("the screen view needs the setting {}", MirrorReceiverHost::kPrivateKeySetting);
    ui_.creatWarnWindow(KLocalized("PreviewNeedsKey")
                            .arg(QLatin1String(MirrorReceiverHost::kPrivateKeySetting),
                                 Settings::standard().filePath()),
                        KLocalized("ConfirmButton"), QStringLiteral("preview_noKey"));
    return true;
}

void SessionPreview::startIfpOperator() {
    const DeviceRef device = receiver_;
    if (!device) return;
    if (sayWhenPreviewKeyMissing()) return;
    const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation());
    if (!portrait) {
        KLOG_INFO("server rotation error!");
        return;
    }
    ui_.openPreviewWindow(*portrait, device->mHostIp());
}

void SessionPreview::serverRotationChangedOperatePack(int64_t rotation) {
    KCONSOLE("here enter server rotation change:{}", rotation);
    if (!KelvraGlobal::getIsHostPreview()) return;
    const std::optional<bool> portrait = portraitPreview(rotation);
    if (!portrait) {
        KLOG_INFO("get server rotation error!");
        return;
    }
    // The window of the other orientation goes; half a second later the matching one is opened,
    // or brought back when it is hidden.
    ui_.closeAndDropPreviewWindow(!*portrait);
    QTimer::singleShot(rotationDelayMs_, this, [this, p = *portrait] { changeToPreview(p); });
}

void SessionPreview::changeToPreview(bool portrait) {
    if (!ui_.previewWindowExists(portrait))
        startIfpOperator();
    else if (!ui_.previewWindowVisible(portrait))
        ui_.frontPreviewWindow(portrait);
}

void SessionPreview::judgeIfpReconnect() {
    if (!KelvraGlobal::getIsHostPreview()) return;
    if (const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation()))
        ui_.frontPreviewWindow(*portrait);
    else
        KLOG_INFO("judgeIfpReconnect get server rotation error!");
    if (KelvraGlobal::getIsSupportHostPreviewV2() && receiver_)
        ui_.reconnectPreviewWindow(receiver_->mHostIp());
}

void SessionPreview::frontOpenPreview() {
    if (const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation()))
        ui_.frontPreviewWindow(*portrait);
    else
        KLOG_INFO("get server rotation error!");
}

}  // namespace kelvra
