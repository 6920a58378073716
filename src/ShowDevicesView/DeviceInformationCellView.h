#pragma once
// The cells of the device and history lists. They hold their outlets only; drawing is the base's.
#include <QWidget>

class QLabel;

namespace Ui {
class DeviceInformationCellView;
class ConnectCellView;
}  // namespace Ui

namespace kelvra {

class FlatButton;

// Identifier "deviceInformationCellView": the row's name and address.
class DeviceInformationCellView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceInformationCellView(QWidget* parent = nullptr);
    ~DeviceInformationCellView() override;
    QLabel* deviceName() const;
    QLabel* deviceIp() const;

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
