/*
 * Builds the tip window from its form and adapts it to each text it is given. The button and the
 * action handed to makeDialogOfMainWindow both lead to the same slot, which closes the window. As
 * one instance serves every caller, a tip stays set until the next setTip.
 */
#include "Others/OtherTipWindowController.h"

#include <QLabel>
#include <QLayout>

#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "ui_OtherTipWindowController.h"
#include "Others/WindowLevel.h"

namespace kelvra {

OtherTipWindowController* OtherTipWindowController::sharedOtherTipWindow() {
    // Made once (thread-safe initialisation) and kept for the whole run.
    static OtherTipWindowController* const shared = new OtherTipWindowController();
    return shared;
}

OtherTipWindowController::OtherTipWindowController()
    : QWidget(nullptr), ui_(new Ui::OtherTipWindowController) {
    ui_->setupUi(this);
    makeDialogOfMainWindow(this, [this] { otherTipWindow_buttonClickAction(); });
    textLabel_ = ui_->otherTipWindow_textLabel;
    button_ = ui_->otherTipWindow_button;
    connect(button_, &QAbstractButton::clicked, this,
            &OtherTipWindowController::otherTipWindow_buttonClickAction);
    windowDidLoad();
}

OtherTipWindowController::~OtherTipWindowController() { delete ui_; }

void OtherTipWindowController::windowDidLoad() {
    setWhiteBackground(this);
    // Markup in a tip is shown as typed, not interpreted.
    textLabel_->setTextFormat(Qt::PlainText);
}

void OtherTipWindowController::setTip(const QString& text, const QString& buttonTitle) {
    textLabel_->setText(text);
    button_->setText(buttonTitle);
    if (QLayout* l = layout(); l && l->hasHeightForWidth()) {
        const int needed = l->totalHeightForWidth(width());
        // The window only grows: at 400x200, a text needing 260 makes it 400x260, and a shorter
        // one later leaves it so.
        if (needed > height()) resize(width(), needed);
    }
}

void OtherTipWindowController::otherTipWindow_buttonClickAction() { close(); }

}  // namespace kelvra
