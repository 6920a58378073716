/*
 * Builds the rows of a live receiver list and refreshes them in place. makeLiveDeviceRow lays
 * three cells side by side as children of the row: name and address, usage text, connect button.
 * updateLiveDeviceRow finds the first two again by type and by object name, so the two functions
 * must agree on both. The usage text comes from usageText in either case, which looks the address
 * up among the recorded devices.
 */
#include "Others/DeviceInformationCellView.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Global/Device.h"
#include "Global/KelvraGlobal.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Others/TableRowView.h"
#include "Platform/Resources.h"
#include "ui_ConnectCellView.h"
#include "ui_DeviceInformationCellView.h"

namespace kelvra {

DeviceInformationCellView::DeviceInformationCellView(QWidget* parent)
    : QWidget(parent), ui_(new Ui::DeviceInformationCellView) {
    ui_->setupUi(this);
    // Set after setupUi, so that this name replaces one the form may have given the widget.
    setObjectName(QStringLiteral("deviceInformationCellView"));
}

// This frees the form's set of pointers; the labels are children of the widget and go with it.
DeviceInformationCellView::~DeviceInformationCellView() { delete ui_; }
QLabel* DeviceInformationCellView::deviceName() const { return ui_->deviceName; }
QLabel* DeviceInformationCellView::deviceIp() const { return ui_->deviceIp; }

void DeviceInformationCellView::showDevice(const QString& name, const QString& address) {
    showPeerText(ui_->deviceName, name);
    showPeerText(ui_->deviceIp, address);
}
QString DeviceInformationCellView::shownName() const { return peerText(ui_->deviceName); }
QString DeviceInformationCellView::shownAddress() const { return peerText(ui_->deviceIp); }

ConnectCellView::ConnectCellView(QWidget* parent) : QWidget(parent), ui_(new Ui::ConnectCellView) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("connectCellView"));
}

ConnectCellView::~ConnectCellView() { delete ui_; }
FlatButton* ConnectCellView::connectButton() const { return ui_->connectButton; }

namespace {

QString usageText(const QString& address) {
    const std::optional<HistoryDeviceList> used = KelvraGlobal::record_selectByIp(address);
    return used ? KelvraGlobal::usageHistory(used->timeInterval) : KLocalized("Timestamp_nil");
}

}  // namespace

bool updateLiveDeviceRow(QWidget* rowView, const DeviceInformation& info) {
    auto* information = rowView ? rowView->findChild<DeviceInformationCellView*>() : nullptr;
    auto* history =
        rowView ? rowView->findChild<QLabel*>(QStringLiteral("tableCellView")) : nullptr;
    if (!information || !history) return false;
    if (information->shownName() == info.deviceName() &&
        information->shownAddress() == info.deviceIP())
        return true;
    // Taken before showDevice overwrites the shown address, as afterwards there is no old address
    // left to compare with. A new name at the same address changes the labels and leaves the usage
    // text alone.
    const bool newAddress = information->shownAddress() != info.deviceIP();
    information->showDevice(info.deviceName(), info.deviceIP());
    if (newAddress) history->setText(usageText(info.deviceIP()));
    return true;
}

QWidget* makeLiveDeviceRow(int row, const DeviceInformation& info,
                           std::function<void(int)> connectClicked) {
    auto* rowView = new TableRowView(row);
    auto* layout = new QHBoxLayout(rowView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // "deviceInformationColumn"
    auto* information = new DeviceInformationCellView(rowView);
    information->showDevice(info.deviceName(), info.deviceIP());
    // Stretch 1 against 0 for the other two cells: this one takes the width left over.
    layout->addWidget(information, 1);

    // "historyInformationColumn"
    auto* history = new QLabel(rowView);
    history->setObjectName(QStringLiteral("tableCellView"));
    history->setText(usageText(info.deviceIP()));
    history->setStyleSheet(QStringLiteral("color: rgb(125, 125, 125);"));
    layout->addWidget(history, 0);

    // "connectColumn"
    auto* connectCell = new ConnectCellView(rowView);
    FlatButton* button = connectCell->connectButton();
    // FlatButton compares this identifier when the pointer enters or leaves, and changes the
    // border colours for it.
    button->setIdentifier(QStringLiteral("connectButton"));
    button->setText(KLocalized("ShowDevice_ConnectButton"));
    // The row number is copied into the slot, so the button reports the number given here even
    // after updateLiveDeviceRow has put another receiver in the row. With rowView as context, the
    // connection ends with the row.
    QObject::connect(button, &QAbstractButton::clicked, rowView,
                     [row, connectClicked = std::move(connectClicked)] { connectClicked(row); });
    layout->addWidget(connectCell, 0);
    return rowView;
}

}  // namespace kelvra
