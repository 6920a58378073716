/*
 * Builds the process-wide tip widget from its form and switches its progress bar between a busy
 * and an idle range. That range is also the record of whether the tip is animating.
 */
#include "UpdateMain/UpdatingTipsWindowController.h"

#include <QLabel>
#include <QProgressBar>

#include "Platform/Resources.h"
#include "Others/WindowLevel.h"
#include "UpdateMain/UpdateSettings.h"
#include "ui_UpdatingTipsWindowController.h"

namespace kelvra {

UpdatingTipsWindowController* UpdatingTipsWindowController::sharedUpdatingTipsWindow() {
    static UpdatingTipsWindowController* const shared = new UpdatingTipsWindowController();
    return shared;
}

UpdatingTipsWindowController::UpdatingTipsWindowController()
    : QWidget(nullptr), ui_(new Ui::UpdatingTipsWindowController) {
    ui_->setupUi(this);
    tipsLabel_ = ui_->updatingTips_tipsLabel;
    indicator_ = ui_->updatingTips_tipsCircularIndicator;
    windowDidLoad();
}

UpdatingTipsWindowController::~UpdatingTipsWindowController() { delete ui_; }

void UpdatingTipsWindowController::windowDidLoad() {
    setWindowTitle(update::kApplicationName);
    setWhiteBackground(this);
    tipsLabel_->setText(KLocalized("Update_UpdatingTips"));
    stopAnimation();
}

void UpdatingTipsWindowController::setTipText(const QString& text) { tipsLabel_->setText(text); }

void UpdatingTipsWindowController::startAnimation() { indicator_->setRange(0, 0); }
// QProgressBar shows a busy indicator while minimum and maximum are both 0. A range of 0 to 1 ends
// that, so isAnimating() can go by the maximum: 0 after a start, 1 after a stop.
void UpdatingTipsWindowController::stopAnimation() { indicator_->setRange(0, 1); }
bool UpdatingTipsWindowController::isAnimating() const { return indicator_->maximum() == 0; }

}  // namespace kelvra
