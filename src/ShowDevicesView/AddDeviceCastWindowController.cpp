/*
 * Builds the window from its form and connects its two buttons to the slots, which are empty in
 * the header.
 */
#include "ShowDevicesView/AddDeviceCastWindowController.h"

#include "Others/FlatButton.h"
#include "ui_AddDeviceCastWindowController.h"

namespace kelvra {

AddDeviceCastWindowController::AddDeviceCastWindowController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::AddDeviceCastWindowController) {
    ui_->setupUi(this);
    connect(ui_->addDevice_addDeviceButton, &QAbstractButton::clicked, this,
            &AddDeviceCastWindowController::addDevice_addDeviceButtonClickAction);
    connect(ui_->addDevice_deleteEnterDeviceButton, &QAbstractButton::clicked, this,
            &AddDeviceCastWindowController::addDevice_deleteEnterDeviceButtonClickAction);
}

// Frees the struct of pointers; the widgets themselves go with the window that is their parent.
AddDeviceCastWindowController::~AddDeviceCastWindowController() { delete ui_; }

}  // namespace kelvra
