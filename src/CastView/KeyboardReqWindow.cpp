/*
 * Builds the keyboard tip and answers its two buttons. The box's state is stored only on
 * confirming; CastViewController reads it back before it shows another tip.
 */
#include "CastView/KeyboardReqWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "Others/OnScreenKeyboard.h"
#include "Global/settings.h"
#include "Others/DialogWindow.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "ui_KeyboardReqWindow.h"

namespace kelvra {

KeyboardReqWindow::KeyboardReqWindow() : QWidget(nullptr) {
    Ui::KeyboardReqWindow ui;
    ui.setupUi(this);
    makeDialogOfMainWindow(this, [this] { closeWin(); });
    // The Ui object is a local that ends with the constructor; the widgets are children of the
    // window, so these pointers stay valid.
    tvContent_ = ui.tvContent;
    cbShow_ = ui.cbShow;
    btnOpen_ = ui.btnOpen;
    btnClose_ = ui.btnClose;
    // CastViewController owns the window through a unique_ptr; if closing deleted it, that pointer
    // would be left dangling and delete it again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    connect(btnOpen_, &QPushButton::clicked, this, &KeyboardReqWindow::openSys);
    connect(btnClose_, &QPushButton::clicked, this, &KeyboardReqWindow::closeWin);
    windowDidLoad();
}

KeyboardReqWindow::~KeyboardReqWindow() = default;

void KeyboardReqWindow::windowDidLoad() {
    setWindowTitle(KLocalized("app_name"));
    setAutoFillBackground(true);  // the platform's control background colour
    tvContent_->setText(KLocalized("KdbTipContent"));
    cbShow_->setText(KLocalized("KdbTipNeverShow"));
    btnOpen_->setText(KLocalized("ConfirmButton"));
    btnClose_->setText(KLocalized("CancelButton"));
    btnOpen_->setFocus();
}

void KeyboardReqWindow::openSys() {
    // Stores 1 to stop later tips or 0 to let them come.
    Settings::standard().setInteger(cbShow_->isChecked() ? 1 : 0, defaults_key::krShowKbodTip);
    openKeyboardSettings();
    close();
}

void KeyboardReqWindow::closeWin() { close(); }

}  // namespace kelvra
