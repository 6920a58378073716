/*
 * Puts a receiver's preview into a Qt window and carries calls between the widgets and a session
 * object that holds the rules. A constructor makes the session first, then loads the landscape or
 * portrait layout and hands its widgets to windowDidLoad, which wires them and starts the session.
 * From then on toolbar clicks, filtered mouse and key events, typed text and canvas strokes go to
 * the session, which calls back to change the tip, the picture, the Pen icon or the canvas.
 * Closing goes through closeEvent, where one flag tells the program's own close from the user's.
 */
#include "HostPreview/HostPreviewWindowController.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>

#include "Global/PeerText.h"
#include "Global/KelvraGlobal.h"
#include "HostPreview/Annotation/DrawView.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/PreviewVideoView.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/DialogWindow.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "ui_HostPreviewWindowController.h"
#include "ui_VerticalHostPreviewWindowController.h"

namespace kelvra {

HostPreviewWindowController::HostPreviewWindowController(std::shared_ptr<H264Decoder> decoder,
                                                         QWidget* parent)
    : HostPreviewWindowController(std::move(decoder), parent, NoLayout{}) {
    ui_ = new Ui::HostPreviewWindowController;
    ui_->setupUi(this);
    windowDidLoad({ui_->contentView, ui_->videoView, ui_->loadingTipTextField, ui_->annotationView,
                   ui_->btnTVBack, ui_->btnTVHome, ui_->btnTVPen, ui_->btnTVDelete});
    // The picture area keeps the layout's 16:9 size under the toolbar.
    resize(960, 540 + ui_->toolbar->sizeHint().height());
}

HostPreviewWindowController::HostPreviewWindowController(std::shared_ptr<H264Decoder> decoder,
                                                         QWidget* parent, NoLayout)
    : QMainWindow(parent, Qt::Window) {
    // The session receives a reference to this window while the widget pointers are still null, so
    // a constructor that delegates here must go on to windowDidLoad before the window is asked to
    // show anything.
    session_ = HostPreviewSession::create(*this, std::move(decoder));
}

HostPreviewWindowController::~HostPreviewWindowController() {
    // The session outlives nothing it reports to: no further callbacks reach this window.
    session_.reset();
    // Null in the portrait window, which keeps its layout in layout_; deleting null does nothing.
    delete ui_;
}

void HostPreviewWindowController::windowDidLoad(const Outlets& o) {
    contentView_ = o.contentView;
    videoView_ = o.videoView;
    loadingTip_ = o.loadingTip;
    annotationView_ = o.annotationView;
    back_ = o.back;
    home_ = o.home;
    pen_ = o.pen;
    delete_ = o.del;
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    // The receiver's name as it gave it: one line of text, of a length a title bar can hold.
    QString title = device ? peertext::shown(device->mDevicename()) : QString();
    // A name of 128 UTF-16 units stays whole; one of 129 keeps its first 127 and gets the
    // ellipsis.
    if (title.size() > 128) title = title.left(127) + peertext::kEllipsis;
    setWindowTitle(title.isEmpty() ? KLocalized("app_name") : title);
    // The mouse over the picture; moves without a button only while the pointer is inside.
    videoView_->installEventFilter(this);
    // The toolbar: the receiver's Back (4) and Home (3), the pen and the eraser.
    back_->setText(KLocalized("Back"));
    home_->setText(KLocalized("Home"));
    pen_->setText(KLocalized("Pen"));
    pen_->setIcon(QIcon(namedImage(QStringLiteral("icon_pen"))));
    delete_->setText(KLocalized("Delete"));
    connect(back_, &QAction::triggered, this,
            [this] { session_->toolbarAction(HostPreviewSession::Tool::Back); });
    connect(home_, &QAction::triggered, this,
            [this] { session_->toolbarAction(HostPreviewSession::Tool::Home); });
    connect(pen_, &QAction::triggered, this,
            [this] { session_->toolbarAction(HostPreviewSession::Tool::Pen); });
    connect(delete_, &QAction::triggered, this,
            [this] { session_->toolbarAction(HostPreviewSession::Tool::Delete); });
    // The annotation canvas over the picture: transparent, and hidden until annotating.
    annotationView_->setMDelegate(this);
    annotationView_->hide();
    // The hidden field that collects the typing: out of sight, and the keyboard's focus.
    input_ = new QLineEdit(contentView_);
    input_->setObjectName(QStringLiteral("input_touch_textField"));
    input_->setFrame(false);
    // Placed outside the content view instead of hidden, because a hidden widget cannot hold the
    // keyboard focus.
    input_->setGeometry(-10, -10, 1, 1);
    input_->installEventFilter(this);
    // Typing "a" and then "b" gives the session "a" and "b", not "a" and "ab", because the field
    // is emptied after each change. clear() emits textChanged once more with empty text, and the
    // check for empty text ends that nested call.
    connect(input_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty()) return;
        session_->textChanged(text);
        input_->clear();
    });
    setFocusProxy(input_);
    input_->setFocus();
    // Escape and Ctrl+W close the window as its close button does.
    closeByKeyboard(this);
    // The loading tip: over the picture, never in the way of the mouse.
    loadingTip_->setText(KLocalized("LoadPreviewV2Tips"));
    loadingTip_->setAttribute(Qt::WA_TransparentForMouseEvents);
    loadingTip_->hide();
    // Comes last: the session shows the loading tip from here, so the label must be wired already,
    // and a hide() after this call would take the tip away again.
    session_->windowDidLoad();
}

// ---- What the connected view calls --------------------------------------------------------------

void HostPreviewWindowController::startPreview(const QString& address) {
    session_->startPreview(address);
}

bool HostPreviewWindowController::isSocketConnected(const QString& address) const {
    const bool connected = session_->isSocketConnected(address);
    if (!isPortrait()) {
        const std::shared_ptr<AsyncSocket> socket = session_->socket();
        KCONSOLE("ip = {},connectedIp = {}", address.toStdString(),
                 socket ? socket->connectedHost().toStdString() : std::string());
    }
    return connected;
}

void HostPreviewWindowController::initSocket() { session_->initSocket(); }

void HostPreviewWindowController::sendTvMirrorCommand(int64_t command) {
    session_->sendTvMirrorCommand(command);
}

void HostPreviewWindowController::closeWindow() {
    // close() delivers closeEvent before it returns, so the flag has to be up only around this
    // call. Lowering it lets a later close by the user count as one.
    closingByProgram_ = true;
    close();
    closingByProgram_ = false;
}

void HostPreviewWindowController::closeEvent(QCloseEvent* event) {
    if (!closingByProgram_) session_->closeWindowAction();  // the title bar's close button
    session_->windowWillClose();
    event->accept();
}

// ---- HostPreviewUi ------------------------------------------------------------------------------

void HostPreviewWindowController::showLoadingTip(bool shown) { loadingTip_->setVisible(shown); }

// Asks for isHidden, not isVisible: a tip switched on before the window itself is shown counts as
// shown here, while isVisible would still be false.
bool HostPreviewWindowController::loadingTipShown() const { return !loadingTip_->isHidden(); }

void HostPreviewWindowController::showNoAnswerTip() {
    loadingTip_->setText(KLocalized("PreviewNoAnswer"));
    loadingTip_->setWordWrap(true);  // the narrow portrait window too
    loadingTip_->show();
}

void HostPreviewWindowController::showPicture(const std::shared_ptr<const BgraPicture>& picture) {
    videoView_->setPicture(picture);
}

void HostPreviewWindowController::unSetupVideoLayer() { videoView_->clear(); }

void HostPreviewWindowController::creatWarnWindow(const QString& text, const QString& buttonTitle,
                                                  const QString& identifier) {
    MasterControlWarnWindowController::showNotice(text, buttonTitle, identifier);
}

void HostPreviewWindowController::annotationSwitchedOff() {
    pen_->setIcon(QIcon(namedImage(QStringLiteral("icon_pen"))));
    annotationView_->hide();
}

void HostPreviewWindowController::annotationSwitchedOn() {
    annotationView_->show();
    pen_->setIcon(QIcon(namedImage(QStringLiteral("icon_penSelected"))));
}

void HostPreviewWindowController::showAnnotationCanvas(bool shown) {
    // Leaves the Pen icon as it is, unlike annotationSwitchedOn and annotationSwitchedOff.
    annotationView_->setVisible(shown);
}

// ---- The canvas's strokes ----------------------------------------------------------------------

void HostPreviewWindowController::mouseDidTouchDown(QPointF point, int32_t color, int32_t size) {
    // The point goes on unscaled and without a view size, unlike the mouse input below, because
    // strokes are expected at receiver coordinates.
    session_->mouseDidTouchDown(point.x(), point.y(), color, size);
}

void HostPreviewWindowController::mouseDidMoved(QPointF point) {
    session_->mouseDidMoved(point.x(), point.y());
}

void HostPreviewWindowController::mouseDidTouchUp(QPointF point) {
    session_->mouseDidTouchUp(point.x(), point.y());
}

void HostPreviewWindowController::clearAllAnnotation() { session_->clearAllAnnotation(); }

void HostPreviewWindowController::cursorControl() { session_->cursorControl(); }

void HostPreviewWindowController::drawOperator() { session_->drawOperator(); }

// ---- Input ----------------------------------------------------------------------------------------

void HostPreviewWindowController::stopWhenMouseOut() {
    // Looks at where the pointer is now, not at the event's position, since Qt keeps sending
    // events to the pressed view after the pointer has left it. Any widget of this window, the
    // toolbar included, counts as inside. Once tracking is off, moves arrive only with a button
    // held, until the next Enter turns it on again.
    QWidget* under = QApplication::widgetAt(QCursor::pos());
    if (under && under->window() == this) return;
    KCONSOLE("mouse outside");
    videoView_->setMouseTracking(false);
}

bool HostPreviewWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == videoView_) return handleMouse(event);
    if (watched == input_) return handleKey(event);
    return QMainWindow::eventFilter(watched, event);
}

bool HostPreviewWindowController::handleMouse(QEvent* event) {
    // The current size goes along with each position, so a point keeps its meaning after a resize:
    // 480, 270 is the middle of a 960 x 540 view.
    const double w = videoView_->width(), h = videoView_->height();
    switch (event->type()) {
    case QEvent::Enter:
        videoView_->setMouseTracking(true);
        return false;
    case QEvent::Leave:
        videoView_->setMouseTracking(false);
        return false;
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        stopWhenMouseOut();
        if (e->button() == Qt::LeftButton)
            session_->leftMouseDown(e->position().x(), e->position().y(), w, h);
        // The press is swallowed below, so the focus is given back to the typing field by hand;
        // otherwise keys could stay with another widget.
        input_->setFocus();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        stopWhenMouseOut();
        if (e->button() == Qt::LeftButton)
            session_->leftMouseUp(e->position().x(), e->position().y(), w, h);
        else if (e->button() == Qt::RightButton)
            session_->rightMouseUp(e->position().x(), e->position().y(), w, h);
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        // Hovering and left drags move; a drag with another button does not.
        if (e->buttons() != Qt::NoButton && !(e->buttons() & Qt::LeftButton)) return true;
        // During a left drag the pointer may be outside the view, so the coordinates can be
        // negative or larger than w and h.
        session_->mouseMoved(double(QDateTime::currentMSecsSinceEpoch()), e->position().x(),
                             e->position().y(), w, h);
        return true;
    }
    default:
        return false;
    }
}

// Sees the field's key events before the field does. Qt sends ShortcutOverride ahead of a key
// press to ask whether the focus widget wants the key; accepting it keeps a matching shortcut from
// firing, and the KeyPress that follows is swallowed here too. The beep is tied to KeyPress alone,
// so the override and the release of the same key stay silent.
bool HostPreviewWindowController::handleKey(QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    auto* e = static_cast<QKeyEvent*>(event);
    // Key equivalents are swallowed while a mouse button is held (with a beep for the press).
    const bool equivalent =
        e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (equivalent && session_->isBeingManipulated()) {
        if (type == QEvent::KeyPress) QApplication::beep();
        e->accept();
        return true;
    }
    // Auto-repeat also produces release events; skipping them means a key held down is reported
    // once, when it is really let go. Returning false lets the field handle the key as well, which
    // is how typed characters reach textChanged.
    if (type == QEvent::KeyRelease && !e->isAutoRepeat()) session_->normal_inputKey(e->key());
    return false;
}

// ---- The portrait window ------------------------------------------------------------------------

struct VerticalHostPreviewWindowController::Layout {
    Ui::VerticalHostPreviewWindowController ui;
};

VerticalHostPreviewWindowController::VerticalHostPreviewWindowController(
    std::shared_ptr<H264Decoder> decoder, QWidget* parent)
    : HostPreviewWindowController(std::move(decoder), parent, NoLayout{}),
      layout_(std::make_unique<Layout>()) {
    // The layout can be loaded only here, not in the base constructor, because layout_ does not
    // exist until the base part is built.
    Ui::VerticalHostPreviewWindowController& ui = layout_->ui;
    ui.setupUi(this);
    windowDidLoad({ui.contentView, ui.videoView, ui.loadingTipTextField, ui.annotationView,
                   ui.btnTVBack, ui.btnTVHome, ui.btnTVPen, ui.btnTVDelete});
    // The size rule, at the window's current origin; no zoom button.
    const preview_input::WindowSize size =
        preview_input::portraitWindowSize(screenRect().height(), mainMenuBarHeight());
    KCONSOLE("height = {}, width = {}", size.height, size.width);
    // CustomizeWindowHint drops the default title bar hints, so each one that is wanted is listed.
    // Changing flags hides a window that is already visible, so this belongs before the first
    // show.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    resize(size.width, size.height);
}

// Defined where Layout is complete, because unique_ptr cannot delete an incomplete type.
VerticalHostPreviewWindowController::~VerticalHostPreviewWindowController() = default;

QRect VerticalHostPreviewWindowController::screenRect() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.isEmpty() ? QRect() : screens.first()->geometry();
}

int VerticalHostPreviewWindowController::mainMenuBarHeight() {
    QWidget* window = KelvraGlobal::getOnlyWindow();
    auto* main = qobject_cast<QMainWindow*>(window);
    if (!main) return 0;
    // Searches for an existing bar because QMainWindow::menuBar() would create one when there is
    // none. The size hint is usable even before the bar has been laid out.
    QMenuBar* bar = main->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    return bar && !bar->isHidden() ? bar->sizeHint().height() : 0;
}

}  // namespace kelvra
