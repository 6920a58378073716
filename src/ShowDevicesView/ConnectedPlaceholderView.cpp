/*
 * Shows the name and address of the chosen receiver, centred on a white background.
 */
#include "ShowDevicesView/ConnectedPlaceholderView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Global/KelvraGlobal.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "ShowDevicesView/WindowLevel.h"

namespace kelvra {

ConnectedPlaceholderView::ConnectedPlaceholderView(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    setWhiteBackground(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_, 0, Qt::AlignCenter);
    // Read once, at construction, so a later choice does not change the label. Without a chosen
    // receiver the label stays empty.
    const DeviceRef chosen = KelvraGlobal::getChoseDevice();
    // Placeholder text (the connected view will show the receiver its own way).
    label_->setText(chosen ? QStringLiteral("%1\n%2").arg(chosen->mDevicename(), chosen->mHostIp()) : QString());
    label_->setAlignment(Qt::AlignCenter);
}

}  // namespace kelvra
