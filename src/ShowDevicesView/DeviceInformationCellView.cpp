/*
 * Builds two list cells, one for a receiver's name and address and one for its connect button,
 * each from its own form. The list fills and connects them through the outlets, which stay owned
 * by the cell.
 */
#include "ShowDevicesView/DeviceInformationCellView.h"

#include "Others/FlatButton.h"
#include "ui_ConnectCellView.h"
#include "ui_DeviceInformationCellView.h"

namespace kelvra {

DeviceInformationCellView::DeviceInformationCellView(QWidget* parent)
    : QWidget(parent), ui_(new Ui::DeviceInformationCellView) {
    ui_->setupUi(this);
    // Set after setupUi, so that this identifier stands whatever name the form gives.
    setObjectName(QStringLiteral("deviceInformationCellView"));
}

DeviceInformationCellView::~DeviceInformationCellView() { delete ui_; }
QLabel* DeviceInformationCellView::deviceName() const { return ui_->deviceName; }
QLabel* DeviceInformationCellView::deviceIp() const { return ui_->deviceIp; }

ConnectCellView::ConnectCellView(QWidget* parent) : QWidget(parent), ui_(new Ui::ConnectCellView) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("connectCellView"));
}

ConnectCellView::~ConnectCellView() { delete ui_; }
FlatButton* ConnectCellView::connectButton() const { return ui_->connectButton; }

}  // namespace kelvra
