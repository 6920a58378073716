#pragma once
// The cells of the device and history lists. They hold their outlets only; drawing is the base's.
#include <QWidget>

#include <functional>

class QLabel;

namespace Ui {
class DeviceInformationCellView;
class ConnectCellView;
}  // namespace Ui

namespace kelvra {

class DeviceInformation;
class FlatButton;

// A row of a live receiver list (the device list's, the history view's): the receiver's name and
// address, the age of its last use ("Timestamp_nil" when never used) and a connect button, whose
// click calls `connectClicked` with `row`.
QWidget* makeLiveDeviceRow(int row, const DeviceInformation& info,
                           std::function<void(int)> connectClicked);
// Shows `info` in a row made by makeLiveDeviceRow (its place, and so its connect button's row,
// stay). False when `rowView` is not such a row.
bool updateLiveDeviceRow(QWidget* rowView, const DeviceInformation& info);

// Identifier "deviceInformationCellView": the row's name and address.
class DeviceInformationCellView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceInformationCellView(QWidget* parent = nullptr);
    ~DeviceInformationCellView() override;
    QLabel* deviceName() const;
    QLabel* deviceIp() const;
    // Shows a receiver's name and address, both as the receiver gave them: plain text, each cut
    // to the cell's width (Others/PeerTextLabel.h).
    void showDevice(const QString& name, const QString& address);
    QString shownName() const;
    QString shownAddress() const;

private:
    Ui::DeviceInformationCellView* ui_;
};

// Identifier "connectCellView": the row's connect button.
class ConnectCellView : public QWidget {
    Q_OBJECT
public:
    explicit ConnectCellView(QWidget* parent = nullptr);
    ~ConnectCellView() override;
    FlatButton* connectButton() const;

private:
    Ui::ConnectCellView* ui_;
};

}  // namespace kelvra
