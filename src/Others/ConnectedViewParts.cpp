/*
 * Stateless helpers that set up image buttons and fill the receiver header. showReceiverHeader
 * works in a fixed order: frames for the language, colours, the receiver's texts, and last the
 * address-only layout, which overrides an earlier frame.
 */
#include "Others/ConnectedViewParts.h"

#include <QFrame>
#include <QLabel>
#include <QPalette>

#include "Global/KelvraGlobal.h"
#include "Others/PeerTextLabel.h"
#include "Others/QDCustomBtn.h"
#include "Others/UnflippedFrame.h"
#include "Platform/Resources.h"
#include "Others/WindowLevel.h"

namespace kelvra {

void setButtonImages(QDCustomBtn* button, const char* normal, const char* pressed) {
    button->setDefaultBackgroundImage(namedImage(QString::fromLatin1(normal)));
    button->setSelectedBackgroundImage(namedImage(QString::fromLatin1(pressed)));
}

void wireImageButton(QDCustomBtn* button, QObject* target, const char* action) {
    button->setTarget(target);
    button->setAction(action);
    button->setDefaultTitle(QLatin1String(""));
}

void showReceiverHeader(QWidget* view, const ReceiverHeader& header) {
    // Language-dependent frames (exact comparison).
    const QString language = KelvraGlobal::getLanguage();
    // Languages other than these two keep the frames the widgets already have; nothing here puts
    // them back.
    if (language == QLatin1String("ru-CN")) {
        setUnflippedFrame(header.fullScreenButton, 674, 21, 40, 40);
        setUnflippedFrame(header.fullScreenLabel, 620, 6, 142, 17);
    } else if (language == QLatin1String("ja-CN")) {
        // The caption ends at 3 + 198 = 201, which leaves 8 before the name and the address, both
        // starting at 209.
        setUnflippedFrame(header.connectTo, 3, 23, 198, 19);
        setUnflippedFrame(header.deviceName, 209, 29, 426, 24);
        setUnflippedFrame(header.deviceIp, 209, 13, 220, 17);
    }
    // White view, grey-green panel.
    setWhiteBackground(view);
    // Starts from a copy of the panel's palette, so that only the window colour changes.
    QPalette boxPalette = header.box->palette();
    boxPalette.setColor(QPalette::Window, QColor(244, 246, 246));
    header.box->setPalette(boxPalette);
    // The receiver.
    header.connectTo->setText(KLocalized("ConnectSucceed_ConnectToLable"));
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    // Without a chosen receiver both the name and the address are shown as empty text.
    const QString name = device ? device->mDevicename() : QString();
    showPeerText(header.deviceName, name);
    showPeerText(header.deviceIp, device ? device->mHostIp() : QString());
    // Must follow the language step, since it replaces the address frame set for "ja-CN". The name
    // label is hidden and not shown again here, so a view reused for a named receiver would have
    // to show it itself.
    if (KelvraGlobal::getIsConnectByIp() && (name.isEmpty() || name == QLatin1String(" "))) {
        header.deviceName->hide();
        setUnflippedFrame(header.deviceIp, 120, 23, 95, 17);
    }
}

}  // namespace kelvra
