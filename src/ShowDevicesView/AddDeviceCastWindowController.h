#pragma once
// A window for adding a receiver by hand that nothing in the application opens; its two actions do
// nothing.
#include <QWidget>

namespace Ui {
class AddDeviceCastWindowController;
}

namespace kelvra {

class AddDeviceCastWindowController : public QWidget {
    Q_OBJECT
public:
    explicit AddDeviceCastWindowController(QWidget* parent = nullptr);
    ~AddDeviceCastWindowController() override;

public slots:
    void addDevice_addDeviceButtonClickAction() {}
    void addDevice_deleteEnterDeviceButtonClickAction() {}

private:
    Ui::AddDeviceCastWindowController* ui_;
};

}  // namespace kelvra
