/*
 * Shows a notice with one button and, when that button or Return is used, withdraws the request
 * the notice stands for. The button's identifier is the shared state: setNotice() stores it,
 * enterConfirmButtonClickAction() looks it up in a table to find the notification to post, and
 * closeEvent() clears it. runModal() adds a nested event loop, which stopModalAction() ends from
 * this window's closeEvent() or from the application-wide event filter that watches other windows.
 */
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLayout>
#include <QKeyEvent>

#include "Others/DialogWindow.h"
#include "Others/WindowLevel.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "ui_MasterControlWarnWindowController.h"

namespace kelvra {

namespace {
// The identifiers of a pending request, with the notification that withdraws it.
struct RequestCancel {
    const char* identifier;
    const char* notification;
};
// Both strings are compared and posted exactly as spelled here, so a changed spelling must be
// matched wherever the identifier is set or the notification observed. An identifier outside the
// table only closes the window.
constexpr RequestCancel kRequestCancels[] = {
    {"cast_initiativeRequest", "iniativeCancelRequestCast"},
    {"ifp_initiativeRequest", "iniativeCancelRequestIfp"},
    {"cast_initiativeFullScreen", "iniativeCancelFullScreen"},
    {"fileShare_initiativeRequest", "iniativeCancelRequestFileShare"},
};
// Only logged, in place of the native key code, for Return and Enter alike; it does not decide
// what the key does.
constexpr int kReturnKeyCode = 36;
}  // namespace

MasterControlWarnWindowController* MasterControlWarnWindowController::sharedInteractionTipWindow() {
    static MasterControlWarnWindowController* const shared =
        new MasterControlWarnWindowController();
    return shared;
}

MasterControlWarnWindowController::MasterControlWarnWindowController()
    : QWidget(nullptr), ui_(new Ui::MasterControlWarnWindowController) {
    ui_->setupUi(this);
    makeDialogOfMainWindow(this, [this] { masterConWarn_buttonClickAction(); });
    connect(ui_->masterConWarn_button, &QAbstractButton::clicked, this,
            &MasterControlWarnWindowController::masterConWarn_buttonClickAction);
    windowDidLoad();
}

MasterControlWarnWindowController::~MasterControlWarnWindowController() {
    qApp->removeEventFilter(this);
    delete ui_;
}

void MasterControlWarnWindowController::windowDidLoad() {
    // Runs once from the constructor, after setupUi(), because it needs the label to exist.
    setWhiteBackground(this);
    // The notice wraps at words, and inside a word wider than the line (see setNotice).
    ui_->masterConWarn_multiText->setWordWrap(true);
    ui_->masterConWarn_multiText->setTextInteractionFlags(Qt::NoTextInteraction);
    // Every window that closes ends a modal run of this one.
    qApp->installEventFilter(this);
}

QFrame* MasterControlWarnWindowController::masterConWarn_box() const {
    return ui_->masterConWarn_box;
}
QLabel* MasterControlWarnWindowController::masterConWarn_multiText() const {
    return ui_->masterConWarn_multiText;
}
FlatButton* MasterControlWarnWindowController::masterConWarn_button() const {
    return ui_->masterConWarn_button;
}

void MasterControlWarnWindowController::showNotice(const QString& text, const QString& buttonTitle,
                                                   const QString& identifier) {
    MasterControlWarnWindowController* warn = sharedInteractionTipWindow();
    // Shown before it is filled, so setNotice() measures the text against the width of the window
    // on screen. The call does not wait for the user; runModal() does.
    warn->show();
    setFloatingWindowLevel(warn);
    warn->setNotice(text, buttonTitle, identifier);
    warn->raise();
}

void MasterControlWarnWindowController::setNotice(const QString& text, const QString& buttonTitle,
                                                  const QString& identifier) {
    // Notices carry receivers' names: plain text, a bounded number of lines.
    showPeerText(ui_->masterConWarn_multiText, text, PeerTextFit::Paragraph);
    ui_->masterConWarn_button->setText(buttonTitle);
    ui_->masterConWarn_button->setIdentifier(identifier);
    // A notice longer than the window makes it taller rather than being cut off.
    if (QLayout* l = layout(); l && l->hasHeightForWidth()) {
        // The window only grows: if the text needs 180 at the current width and the height is 140,
        // it becomes 180, and a shorter notice later keeps that height.
        const int needed = l->totalHeightForWidth(width());
        if (needed > height()) resize(width(), needed);
    }
}

void MasterControlWarnWindowController::runModal() {
    // A nested call returns at once without waiting, since one loop already serves the window.
    if (modalLoop_) return;  // already running modally
    // Must precede show(): Qt does not apply a new modality to a window that is already visible.
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    // The loop lives on this stack frame. The pointer lets stopModalAction() reach it and marks
    // the window as modal until exec() returns.
    modalLoop_ = &loop;
    loop.exec();
    modalLoop_ = nullptr;
    // Put back so that a later showNotice() does not block the other windows.
    setWindowModality(Qt::NonModal);
}

void MasterControlWarnWindowController::masterConWarn_buttonClickAction() {
    enterConfirmButtonClickAction();
}

void MasterControlWarnWindowController::enterConfirmButtonClickAction() {
    // Copied before close(), because closeEvent() clears the button's identifier.
    const QString id = ui_->masterConWarn_button->identifier();
    // The identifiers in the table differ, so at most one notification goes out:
    // "ifp_initiativeRequest" posts "iniativeCancelRequestIfp" and nothing else.
    for (const RequestCancel& r : kRequestCancels) {
        if (id == QLatin1String(r.identifier))
            NotificationCenter::defaultCenter().post(QString::fromLatin1(r.notification));
    }
    close();
    KLOG_INFO("<masterConWarn_buttonClickAction> masterConWarnWindow close!");
}

void MasterControlWarnWindowController::stopModalAction() {
    // Does nothing outside a modal run, so every closing window may call it. quit() only asks the
    // loop to end; runModal() continues once control is back in exec().
    if (!modalLoop_) return;
    KCONSOLE("here enter masterControlWarnWindow stop modal");
    modalLoop_->quit();
}

void MasterControlWarnWindowController::keyReleaseEvent(QKeyEvent* event) {
    // The keypad's Enter is Return too.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const int code = returnKey ? kReturnKeyCode : static_cast<int>(event->nativeVirtualKey());
    KLOG_INFO("MasterControlWarnWindowController enterKey:{}", code);
    // A held key can deliver repeated releases; only the real one counts, so one press confirms
    // once.
    if (returnKey && !event->isAutoRepeat()) enterConfirmButtonClickAction();
}

void MasterControlWarnWindowController::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // A closed notice stands for no pending request: an answer that comes later finds nothing.
    ui_->masterConWarn_button->setIdentifier(QString());
    stopModalAction();
}

bool MasterControlWarnWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the application and sees the events of all its objects, so it narrows
    // them to Close events of top-level widgets. This window is left out because its own
    // closeEvent() ends the run. The filter runs before the watched window handles the event, so
    // the modal run ends even if that window then refuses to close.
    if (event->type() == QEvent::Close && watched != this && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow())
        stopModalAction();
    return QObject::eventFilter(watched, event);
}

}  // namespace kelvra
