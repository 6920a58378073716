/*
 * Shows the view of one connection and stands between the user and its ConnectedSession: clicks go
 * down to the session, and the session calls back through ConnectedSessionUi to switch the main
 * window's content, open windows and set labels. The constructor builds the form, the wiring and
 * the cast-source menu before viewDidLoad starts the session; the destructor ends the session
 * before the views go. The casting view and the preview windows are made on demand, so their
 * pointers are checked before use, while the tip, request, permission and reconnecting windows are
 * shared instances reused from one showing to the next.
 */
#include "ConnectSucceedView/ConnectSucceedViewController.h"

#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"

#include <QAction>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSlider>
#include <QSystemTrayIcon>

#include "CastView/CastViewController.h"
#include "Others/ConnectedViewParts.h"
#include "Others/DialogWindow.h"
#include "Global/KelvraGlobal.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "HostPreview/PreviewVideoView.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "Global/RuntimeConfig.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/UnflippedFrame.h"
#include "Permission/GetPermissionWindowController.h"
#include "Platform/DesktopNotification.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Others/MainWindowContent.h"
#include "Others/OtherTipWindowController.h"
#include "Others/WindowLevel.h"
#include "ui_ConnectSucceedViewController.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra {

// The bus name is copied from options before options is moved into the session. Members are
// initialised in the order of their declaration, not of this list, so notificationBus_ has to stay
// declared ahead of session_. The session also receives *this while the widget is still being
// built; it is started only by viewDidLoad, at the end of the body.
ConnectSucceedViewController::ConnectSucceedViewController(DeviceRef receiver, QWidget* parent,
                                                           ConnectedSession::Options options)
    : QWidget(parent),
      ui_(new Ui::ConnectSucceedViewController),
      receiver_(std::move(receiver)),
      notificationBus_(options.notificationBus),
      session_(std::make_unique<ConnectedSession>(*this, std::move(options))) {
    // Creates the widgets that all the wiring below refers to, so it comes first.
    ui_->setupUi(this);
    // The handler is given as a string that spells the method's name, which the compiler does not
    // check: a handler that is renamed needs its string changed too.
    wireImageButton(ui_->connectSucceed_castSourceButton, this,
                    "connectSucceed_castSourceButtonClickAction");
    wireImageButton(ui_->connectSucceed_castSourceImgButton, this,
                    "connectSucceed_castSourceImgButtonClickAction");
    wireImageButton(ui_->connectSucceed_fileShareButton, this,
                    "connectSucceed_fileShareButtonClickAction");
    wireImageButton(ui_->connectSucceed_disconnectButton, this,
                    "connectSucceed_disconnectButtonClickAction");
    wireImageButton(ui_->connectSucceed_fullScreenButton, this,
                    "connectSucceed_fullScreenButtonClickAction");
    wireImageButton(ui_->connectSucceed_masterControlButton, this,
                    "connectSucceed_masterControlButtonClickAction");
    wireImageButton(ui_->connectSucceed_volumeAdjustButton, this,
                    "connectSucceed_volumeAdjustButtonClickAction");
    connect(ui_->connectSucceed_castButton, &QAbstractButton::clicked, this,
            [this] { connectSucceed_castButtonClickAction(ui_->connectSucceed_castButton); });
    connect(ui_->connectSucceed_ifpButton, &QAbstractButton::clicked, this,
            [this] { connectSucceed_ifpButtonClickAction(ui_->connectSucceed_ifpButton); });

    // The cast-source menu and its three entries.
    castSourceMenu_ = new QMenu(this);
    // The menu is a child of this view, which deletes it.
    setLightColours(castSourceMenu_);
    castFromMainScreen_ = castSourceMenu_->addAction(QString());
    castFromExpandScreen_ = castSourceMenu_->addAction(QString());
    castFromAppWindow_ = castSourceMenu_->addAction(QString());
    // The entries are checkable but share no action group, so Qt does not make them exclusive: the
    // click handlers set and clear the marks themselves.
    for (QAction* a : {castFromMainScreen_, castFromExpandScreen_, castFromAppWindow_})
        a->setCheckable(true);
    // A QMenu hides the tips of its actions by default; without this the reason for a disabled
    // entry would never be seen.
    castSourceMenu_->setToolTipsVisible(true);
    updateExpandScreenEntry();
    connect(castFromMainScreen_, &QAction::triggered, this,
            [this] { connectSucceed_castFromMainScreenItemClickAction(); });
    connect(castFromExpandScreen_, &QAction::triggered, this,
            [this] { connectSucceed_castFromExpandScreenItemClickAction(); });
    connect(castFromAppWindow_, &QAction::triggered, this,
            [this] { connectSucceed_castFromAppWindowItemClickAction(); });
    // The keyboard starts at Cast.
    setFirstControl(this, ui_->connectSucceed_castButton);

    // Last, because it writes the texts and marks of the menu entries made above and then starts
    // the session, which may call back into this view.
    viewDidLoad();
}

// Tears down in the reverse direction of control: the session first, then the windows it drives,
// then the form.
ConnectSucceedViewController::~ConnectSucceedViewController() {
    // The session goes first: nothing it stops may reach the views on its way out.
    session_.reset();
    // The casting view and the preview windows are made without this view as parent, so they are
    // deleted here. A window that is already gone reads as null, and deleting null does nothing.
    delete castViewController_.data();
    delete hostPreviewWindowController_.data();
    delete verticalHostPreviewWindowController_.data();
    // Frees only the structure of pointers; the widgets themselves are children of this view and
    // go with the QWidget base.
    delete ui_;
}

// ---- Outlets ------------------------------------------------------------------------------------------

QFrame* ConnectSucceedViewController::connectSucceed_boxView() const {
    // The widgets handed out by these accessors belong to the form: callers use them while this
    // view lives and do not delete them.
    return ui_->connectSucceed_boxView;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectToLable() const {
    return ui_->connectSucceed_connectToLable;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectDeviceName() const {
    return ui_->connectSucceed_connectDeviceName;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectDeviceIp() const {
    return ui_->connectSucceed_connectDeviceIp;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_fullScreenButton() const {
    return ui_->connectSucceed_fullScreenButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_fullScreenLabel() const {
    return ui_->connectSucceed_fullScreenLabel;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_disconnectButton() const {
    return ui_->connectSucceed_disconnectButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_disconnectLabel() const {
    return ui_->connectSucceed_disconnectLabel;
}
QLabel* ConnectSucceedViewController::connectSucceed_signalImage() const {
    return ui_->connectSucceed_signalImage;
}
QLabel* ConnectSucceedViewController::connectSucceed_imageView() const {
    return ui_->connectSucceed_imageView;
}
QLabel* ConnectSucceedViewController::connectSucceed_imageViewLabel() const {
    return ui_->connectSucceed_imageViewLabel;
}
FlatButton* ConnectSucceedViewController::connectSucceed_castButton() const {
    return ui_->connectSucceed_castButton;
}
FlatButton* ConnectSucceedViewController::connectSucceed_ifpButton() const {
    return ui_->connectSucceed_ifpButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_castSourceLabel() const {
    return ui_->connectSucceed_castSourceLabel;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_castSourceButton() const {
    return ui_->connectSucceed_castSourceButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_castSourceImgButton() const {
    return ui_->connectSucceed_castSourceImgButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_masterControlButton() const {
    return ui_->connectSucceed_masterControlButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_fileShareButton() const {
    return ui_->connectSucceed_fileShareButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_volumeAdjustButton() const {
    return ui_->connectSucceed_volumeAdjustButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_volumeBackGroundImage() const {
    return ui_->connectSucceed_volumeBackGroundImage;
}
QSlider* ConnectSucceedViewController::connectSucceed_volumeAdjustSlider() const {
    return ui_->connectSucceed_volumeAdjustSlider;
}
ButtonExpand* ConnectSucceedViewController::connectSucceed_setButton() const {
    return ui_->connectSucceed_setButton;
}

CastViewController* ConnectSucceedViewController::castViewController() const {
    // Null until the first casting view is made.
    return castViewController_;
}

// ---- Start of a connection ------------------------------------------------------------------------------

void ConnectSucceedViewController::viewDidLoad() {
    // The view first, then the session's work.
    connectSucceed_initViewLabel();
    // Comes after the labels and images have their starting values, so that these cannot overwrite
    // what the session shows from here on.
    session_->start(receiver_);
    // The three callbacks are cast, file share and preview, in this order. They go through the
    // click handlers, so a start by the observer takes the same path as a click by the user.
    if (const std::shared_ptr<AppObserver> observer = appObserver())
        observer->sessionStarted(
            this, [this] { connectSucceed_castButtonClickAction(ui_->connectSucceed_castButton); },
            [this] {
                connectSucceed_fileShareButtonClickAction(ui_->connectSucceed_fileShareButton);
            },
            [this] { connectSucceed_ifpButtonClickAction(ui_->connectSucceed_ifpButton); });
}

// ---- Buttons of the connected view ------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_castButtonClickAction(QObject*) {
    session_->castButtonClicked();
}

void ConnectSucceedViewController::connectSucceed_ifpButtonClickAction(QObject*) {
    session_->previewButtonClicked();
}

void ConnectSucceedViewController::connectSucceed_castSourceButtonClickAction(QObject*) {
    showCastSourceChoseMenuPack();
}
void ConnectSucceedViewController::connectSucceed_castSourceImgButtonClickAction(QObject*) {
    showCastSourceChoseMenuPack();
}

void ConnectSucceedViewController::connectSucceed_castFromMainScreenItemClickAction(QObject*) {
    // The factory of the cast's parts reads this value when it makes a video sender, so the choice
    // counts for senders made from now on; it does not reach into one that already exists.
    KelvraGlobal::setCastSourceType(0);
    ui_->connectSucceed_castSourceButton->setDefaultTitle(
        KLocalized("ConnectSucceed_CastSourceButton"));
    // After the new title, because the row is laid out from the width of that title.
    updateCastSourceUIPosPack();
    // Qt toggles a checkable entry before it reports the click, so choosing the entry that is
    // already marked would clear its mark; setting it here puts it back.
    castFromMainScreen_->setChecked(true);
    castFromExpandScreen_->setChecked(false);
}

void ConnectSucceedViewController::connectSucceed_castFromExpandScreenItemClickAction(QObject*) {
    // Type 1 makes the parts factory ask for the extended screen in both kinds of video sender and
    // in the reverse control.
    KelvraGlobal::setCastSourceType(1);
    ui_->connectSucceed_castSourceButton->setDefaultTitle(
        KLocalized("ConnectSucceed_CastFromExpandScreen"));
    updateCastSourceUIPosPack();
    // Both marks are written on every choice, which keeps exactly one of the two screens marked
    // whatever the click toggled.
    castFromExpandScreen_->setChecked(true);
    castFromMainScreen_->setChecked(false);
}

void ConnectSucceedViewController::connectSucceed_castFromAppWindowItemClickAction(QObject*) {
    // Takes back the mark that Qt set on the click; the source type and the marks of the two
    // screens stay as they were.
    castFromAppWindow_->setChecked(false);  // changes nothing
}

void ConnectSucceedViewController::connectSucceed_fileShareButtonClickAction(QObject*) {
    fileShareButtonClickPack();
}

void ConnectSucceedViewController::connectSucceed_disconnectButtonClickAction(QObject*) {
    session_->disconnectButtonClicked();
}

void ConnectSucceedViewController::connectSucceed_fullScreenButtonClickAction(QObject*) {}
void ConnectSucceedViewController::connectSucceed_masterControlButtonClickAction(QObject*) {}
void ConnectSucceedViewController::connectSucceed_volumeAdjustButtonClickAction(QObject*) {}

void ConnectSucceedViewController::connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    // The menu is remembered so that stopSettingsMenuTracking can close it when the session needs
    // it out of the way.
    setButtonMenu_ =
        SettingsMenu::popUp(SettingsMenu::Source::Connected, ui_->connectSucceed_setButton);
}

// ---- The connected view -----------------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_initViewLabel() {
    // Language-dependent frames, white view and grey-green panel, the receiver.
    showReceiverHeader(this,
                       {ui_->connectSucceed_boxView, ui_->connectSucceed_connectToLable,
                        ui_->connectSucceed_connectDeviceName, ui_->connectSucceed_connectDeviceIp,
                        ui_->connectSucceed_fullScreenButton, ui_->connectSucceed_fullScreenLabel});
    // French takes a smaller font on the two big buttons.
    if (KelvraGlobal::getLanguage() == QLatin1String("fr-CN")) {
        // Starts from the application's font so that only the size differs, 13 points, and the
        // family stays that of the other controls.
        QFont f = QApplication::font();
        f.setPointSizeF(13.0);
        ui_->connectSucceed_castButton->setFont(f);
        ui_->connectSucceed_ifpButton->setFont(f);
    }
    // Texts.
    ui_->connectSucceed_fullScreenLabel->setText(KLocalized("ConnectSucceed_FullScreenLabel"));
    ui_->connectSucceed_disconnectLabel->setText(KLocalized("ConnectSucceed_DisconnectLabel"));
    ui_->connectSucceed_imageViewLabel->setText(KLocalized("ConnectSucceed_imageViewLabel"));
    ui_->connectSucceed_castButton->setText(KLocalized("ConnectSucceed_CastButton"));
    ui_->connectSucceed_ifpButton->setText(KLocalized("ConnectSucceed_IfpButton"));
    ui_->connectSucceed_castSourceLabel->setText(KLocalized("ConnectSucceed_CastSourceLabel"));
    // Title and font are set before updateCastSourceUIPosPack runs below, which measures exactly
    // these two to size the button.
    QDCustomBtn* source = ui_->connectSucceed_castSourceButton;
    source->setDefaultTitle(KLocalized("ConnectSucceed_CastSourceButton"));
    source->setDefaultTitleColor(QColor(47, 123, 245));
    source->setSelectedTitleColor(QColor(31, 95, 204));
    // The button borrows the caption's font for both of its states, so the two read as one line
    // and the width does not change while it is selected.
    source->setDefaultFont(ui_->connectSucceed_castSourceLabel->font());
    source->setSelectedFont(ui_->connectSucceed_castSourceLabel->font());
    ui_->connectSucceed_castSourceImgButton->setDefaultBackgroundImage(
        namedImage(QStringLiteral("ic_cast_source_arrow")));
    // The cast-source controls.
    ui_->connectSucceed_castSourceLabel->show();
    source->show();
    ui_->connectSucceed_castSourceImgButton->show();
    // Only now are the caption's text and the button's title and font all in place to be measured.
    updateCastSourceUIPosPack();
    // Each connection starts with the main screen.
    KelvraGlobal::setCastSourceType(0);
    // No volume panel.
    ui_->connectSucceed_volumeBackGroundImage->hide();
    ui_->connectSucceed_volumeAdjustSlider->hide();
    // The menu entries.
    castFromMainScreen_->setText(KLocalized("ConnectSucceed_CastSourceButton"));
    // The marks agree with source type 0 set above: main screen on, extended screen off.
    castFromMainScreen_->setChecked(true);
    castFromExpandScreen_->setText(KLocalized("ConnectSucceed_CastFromExpandScreen"));
    castFromExpandScreen_->setChecked(false);
    castFromAppWindow_->setText(KLocalized("ConnectSucceed_CastFromAppWindow"));
    castFromAppWindow_->setChecked(false);
    // The settings button.
    ui_->connectSucceed_setButton->setButtonExpandDelegate(this);
    ui_->connectSucceed_setButton->setIcon(
        QIcon(namedImage(QStringLiteral("ic_main_setting_normal"))));

    // Images of the layout. The link-quality indicator keeps its neutral image until the link is measured.
    ui_->connectSucceed_imageView->setPixmap(namedImage(QStringLiteral("img_connected_screen")));
    // Set directly and not through showLinkQuality, so linkImage_ records measured images only and
    // this neutral one is not passed on to a new casting view.
    ui_->connectSucceed_signalImage->setPixmap(namedImage(QStringLiteral("ic_signal_unknown")));
    setButtonImages(ui_->connectSucceed_disconnectButton, "ic_main_control_disconnect_normal",
                    "ic_main_control_disconnect_pressed");
    setButtonImages(ui_->connectSucceed_fileShareButton, "ic_main_control_file_normal",
                    "ic_main_control_file_pressed");
    setButtonImages(ui_->connectSucceed_fullScreenButton, "ic_main_control_screen_full_normal",
                    "ic_main_control_screen_full_pressed");
    // Full screen belongs to the casting view: its control here does nothing and is not shown.
    ui_->connectSucceed_fullScreenButton->hide();
    ui_->connectSucceed_fullScreenLabel->hide();
}

// Lays out the caption, the source button and the arrow as one row that hangs on the Cast button.
// It has to run again whenever the title, a font or the place of the Cast button changes, as the
// choice handlers and showPreviewOffered do.
void ConnectSucceedViewController::updateCastSourceUIPosPack() {
    QLabel* caption = ui_->connectSucceed_castSourceLabel;
    QDCustomBtn* source = ui_->connectSucceed_castSourceButton;
    QDCustomBtn* arrow = ui_->connectSucceed_castSourceImgButton;
    // Sized to fit their texts.
    const int textHeight = 17;
    // The extra 4 pixels leave the text a little room inside its frame.
    const int wC = QFontMetrics(caption->font()).horizontalAdvance(caption->text()) + 4;
    const int wB =
        QFontMetrics(source->defaultFont()).horizontalAdvance(source->defaultTitle()) + 4;
    // These frames count y upwards from the bottom of the view, so subtracting moves down. With
    // the Cast button at x 350 and y 167 the row starts at X 360 and Y 143.
    const QRect cast = unflippedFrame(ui_->connectSucceed_castButton);
    const int X = cast.x() + 10;
    const int Y = cast.y() - 24;
    setUnflippedFrame(caption, X, Y, wC, textHeight);
    setUnflippedFrame(source, X + wC + 5, Y, wB, textHeight);
    // For widths wC 64 and wB 84 from X 360, the button spans 429 to 513 and the arrow starts at
    // 511: it reaches 2 pixels into the button's spare room, so that it sits close to the text.
    setUnflippedFrame(arrow, X + wC + wB + 3, Y - 3, 12, 12);
}

void ConnectSucceedViewController::updateExpandScreenEntry() {
    // The extended screen needs an X server that can add the virtual display; where it cannot the
    // entry stays disabled and its tip says why.
    QString why;
    // On failure the reason is written into why, which then becomes the entry's tip.
    const bool supported =
        KRVirtualExtendDisplay::isSupported(runtimeConfig().captureDisplay, &why);
    castFromExpandScreen_->setEnabled(supported);
    // An empty tip wipes the reason left by an earlier check; Qt then falls back to the entry's
    // own text.
    castFromExpandScreen_->setToolTip(supported ? QString() : why);
}

void ConnectSucceedViewController::showCastSourceChoseMenuPack() {
    // Checked again at every opening, because what the X server can do may have changed since the
    // view was built.
    updateExpandScreenEntry();
    const QRect source = unflippedFrame(ui_->connectSucceed_castSourceButton);
    // Turns the upward y into Qt's downward one: with the button at y 143 the menu opens at
    // height() - 133, which is 10 pixels below that line.
    const QPoint at(source.x(), height() - (source.y() - 10));
    // Returns at once; the choice arrives later through the triggered connections made in the
    // constructor.
    castSourceMenu_->popup(mapToGlobal(at));
}

// ---- What the session shows (ConnectedSessionUi) ---------------------------------------------------------------

void ConnectSucceedViewController::showContent(QWidget* view) {
    // A repeated request for the view already shown ends here, so the observer is told of real
    // changes only.
    if (!view || mainContentView() == view) return;
    setMainContentView(view);
    if (const std::shared_ptr<AppObserver> observer = appObserver())
        observer->viewShown(view == this ? "connected" : "casting");
}

void ConnectSucceedViewController::showConnectedView() { showContent(this); }

// Replaces the casting view, if there is one, by a fresh one. It does not show the new view:
// showCastingView does.
void ConnectSucceedViewController::newCastViewController() {
    if (castViewController_) {
        CastViewController* old = castViewController_;
        // The connected view steps in first, so the main window never holds a view that is about
        // to be deleted.
        if (mainContentView() == old) setMainContentView(this);
        // Deferred to the event loop, since the call may have come out of one of the old view's
        // own handlers, which must still return into a living object.
        old->deleteLater();
    }
    // Made without a parent, hence the explicit delete in the destructor.
    castViewController_ = new CastViewController();
    castViewController_->setCastDelegate(this);
    // A new casting view shows the link as measured so far.
    if (!linkImage_.isEmpty())
        castViewController_->cast_signalImage()->setPixmap(namedImage(linkImage_));
}

void ConnectSucceedViewController::showCastingView() {
    // One casting view serves the casts that follow each other. A re-establishment calls this as
    // well and finds the view in place, so nothing is switched.
    if (!castViewController_) newCastViewController();
    showContent(castViewController_);
}

void ConnectSucceedViewController::miniaturizeMainWindow() {
    if (QWidget* w = KelvraGlobal::getOnlyWindow()) w->showMinimized();
}

void ConnectSucceedViewController::frontAndKeyMainWindow() {
    QWidget* w = KelvraGlobal::getOnlyWindow();
    if (!w) return;
    // show() alone would leave a minimised window minimised. showNormal() is kept for that case
    // because it would also undo a maximised state.
    if (w->isMinimized())
        w->showNormal();
    else
        w->show();
    // Raising changes the stacking order and activating asks for the keyboard focus; a window
    // brought to the front needs both.
    w->raise();
    w->activateWindow();
}

void ConnectSucceedViewController::setIgnoreWindowMouseEvent(bool ignore) {
    KelvraGlobal::setIgnoreWindowMouseEvent(ignore);
}

void ConnectSucceedViewController::showDeviceName(const QString& name) {
    showPeerText(ui_->connectSucceed_connectDeviceName, name);
    // The name goes to both views, as either may be the one on show; there is no casting view
    // before the first cast asks for one.
    if (castViewController_) castViewController_->setDeviceName(name);
}

void ConnectSucceedViewController::showPreviewOffered(bool offered) {
    // The Cast button moves to the middle when it is alone.
    ui_->connectSucceed_ifpButton->setVisible(offered);
    // With the preview offered the button spans x 198 to 358 and leaves room for its neighbour;
    // alone it spans 350 to 510.
    setUnflippedFrame(ui_->connectSucceed_castButton, offered ? 198 : 350, 167, 160, 50);
    // The source row takes its place from the Cast button, so it follows: its X becomes 208 or
    // 360.
    updateCastSourceUIPosPack();
}

void ConnectSucceedViewController::showLinkQuality(const QString& imageName) {
    // A label draws itself again on every new pixmap, the same image or not, and both views lie
    // on the screen being cast, where every drawing is a picture to grab and encode: the image
    // is set only when it changes, not on every echo.
    if (imageName == linkImage_) return;
    // Also kept for newCastViewController, which gives the last measured image to a casting view
    // made later.
    linkImage_ = imageName;
    const QPixmap image = namedImage(imageName);
    ui_->connectSucceed_signalImage->setPixmap(image);
    if (castViewController_) castViewController_->cast_signalImage()->setPixmap(image);
}

void ConnectSucceedViewController::showCastingFullScreenControl(bool shown) {
    CastViewController* cast = castViewController_;
    // The full-screen control lives in the casting view, so without one there is nothing to
    // change.
    if (!cast) return;
    cast->cast_fullScreenButton()->setVisible(shown);
    cast->cast_fullScreenLabel()->setVisible(shown);
}

void ConnectSucceedViewController::updateFullScreenControl(CastState castState) {
    if (CastViewController* cast = castViewController_) cast->updateFullScreenControl(castState);
}

void ConnectSucceedViewController::updateWaitingRoomRelateUI(bool waiting, bool fullScreenOffered) {
    CastViewController* cast = castViewController_;
    if (!cast) return;
    cast->showWaitingRoom(waiting);
    // Waiting outranks the offer: the full-screen control shows only when full screen is offered
    // and the user is not in the waiting room. Button and label change together.
    cast->cast_fullScreenLabel()->setVisible(!waiting && fullScreenOffered);
    cast->cast_fullScreenButton()->setVisible(!waiting && fullScreenOffered);
}

void ConnectSucceedViewController::showTip(const QString& text) {
    // There is a single tip window, so a new text takes the place of the one before it.
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    // A tip can carry a command, as the one about a cast without sound does; the user has to be
    // able to select and copy it.
    tip->otherTipWindow_textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tip->setTip(text, KLocalized("ConfirmButton"));
    tip->otherTipWindow_button()->setIdentifier(QStringLiteral("tip"));
    tip->show();
    setFloatingWindowLevel(tip);
    tip->raise();
}

void ConnectSucceedViewController::notifyOutsideTheWindow(const QString& summary,
                                                          const QString& body) {
    // The outcome comes through the callback. It holds its own copies of both texts and does not
    // capture this view, so it stays usable however late it is called.
    showDesktopNotification(
        summary, body,
        [summary, body](bool shown) {
            if (shown) return;
            // No notification service: the tray's own message, where a tray shows the icon.
            QSystemTrayIcon* tray = KelvraGlobal::statusItem();
            // All of these must hold: the program has an icon, it is shown, the desktop has a
            // tray, and that tray can display messages. Otherwise only the log records it.
            if (tray && tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() &&
                QSystemTrayIcon::supportsMessages()) {
                // The 15000 is in milliseconds, a wish of 15 seconds that the desktop may shorten
                // or ignore.
                tray->showMessage(summary, body, QSystemTrayIcon::Warning, 15000);
                return;
            }
            KLOG_INFO("neither a notification service nor a tray: only the tip says it");
        },
        notificationBus_);
}

void ConnectSucceedViewController::creatWarnWindow(const QString& text, const QString& buttonTitle,
                                                   const QString& identifier) {
    MasterControlWarnWindowController::showNotice(text, buttonTitle, identifier);
}

bool ConnectSucceedViewController::warnWindowVisible() {
    return MasterControlWarnWindowController::sharedInteractionTipWindow()->isVisible();
}

void ConnectSucceedViewController::closeWarnWindow() {
    MasterControlWarnWindowController::sharedInteractionTipWindow()->close();
}

void ConnectSucceedViewController::creatReconnectingWindow(int64_t attempt, int64_t attempts) {
    // Every attempt of a re-establishment comes through here and reuses the one shared window, so
    // the count changes in place instead of windows piling up.
    ReconnectingWindowController* window = ReconnectingWindowController::sharedReconnectingWindow();
    window->show();
    window->raise();
    window->reconnecting_tipContext()->setText(
        localizedString(QStringLiteral("Reconnect_tipContext")).arg(attempt).arg(attempts));
    window->reconnecting_cancelButton()->setText(KLocalized("CancelButton"));
    // The attempt is part of the identifier: the second attempt gives "2_reconnect".
    window->reconnecting_cancelButton()->setIdentifier(QStringLiteral("%1_reconnect").arg(attempt));
    window->setReconnectingWindowDelegate(this);
    if (const std::shared_ptr<AppObserver> observer = appObserver())
        observer->reconnecting(attempt);
}

void ConnectSucceedViewController::closeReconnectingWindow() {
    ReconnectingWindowController::sharedReconnectingWindow()->close();
}

void ConnectSucceedViewController::creatGetPermissionWindow(const QString& title,
                                                            const QString& text,
                                                            const QString& identifier) {
    // The identifier tells the kinds of question apart in the one shared window, for instance
    // "getPermission_captureScreen" and "getPermission_remoteControl" from CastLifecycle.
    GetPermissionWindowController::sharedGetPermissionWindow()->showPermission(title, text,
                                                                               identifier);
    if (const std::shared_ptr<AppObserver> observer = appObserver())
        observer->permissionWindowShown(title, text);
}

void ConnectSucceedViewController::closeGetPermissionWindow() {
    GetPermissionWindowController::sharedGetPermissionWindow()->close();
}

QString ConnectSucceedViewController::warnWindowIdentifier() {
    return MasterControlWarnWindowController::sharedInteractionTipWindow()
        ->masterConWarn_button()
        ->identifier();
}

void ConnectSucceedViewController::creatRequestWindow(const QString& text,
                                                      const QString& identifier) {
    // Requests share one window: a new request replaces the text and identifier of the one before,
    // which is why an answer has to be matched to its identifier.
    MasterControlRequestWindowController* window =
        MasterControlRequestWindowController::sharedInteractionTipWindow();
    window->show();
    window->setRequest(text, identifier);
    window->raise();
    if (const std::shared_ptr<AppObserver> observer = appObserver()) {
        // The observer may answer long after this call, so the window is held by a pointer that
        // becomes null if the window is destroyed.
        QPointer<MasterControlRequestWindowController> open(window);
        observer->requestWindowShown(identifier, text, [open, identifier](bool yes) {
            // An answer counts only while the same request is still open. If the window was
            // closed, or shows another request by now, the late answer is dropped instead of
            // deciding the wrong question.
            if (!open || !open->isVisible() ||
                open->masterConReq_confirmButton()->identifier() != identifier)
                return;
            // The answer runs the same action as the matching button, so it has the same effects
            // as a user's click.
            if (yes)
                open->masterConReq_confirmButtonClickAction();
            else
                open->masterConReq_cancelButtonClickAction();
        });
    }
}

QString ConnectSucceedViewController::requestWindowIdentifier() {
    // The confirm button carries the identifier of the request, so this names the request set
    // last; requestWindowShows also checks that the window is visible.
    return MasterControlRequestWindowController::sharedInteractionTipWindow()
        ->masterConReq_confirmButton()
        ->identifier();
}

bool ConnectSucceedViewController::requestWindowShows(const QString& text,
                                                      const QString& identifier) {
    MasterControlRequestWindowController* window =
        MasterControlRequestWindowController::sharedInteractionTipWindow();
    // An empty text matches whatever the window says, so a caller can ask by identifier alone; a
    // text that is given has to match exactly.
    return window->isVisible() && (text.isEmpty() || window->requestText() == text) &&
           window->masterConReq_confirmButton()->identifier() == identifier;
}

void ConnectSucceedViewController::closeRequestWindow() {
    MasterControlRequestWindowController::sharedInteractionTipWindow()->close();
}

void ConnectSucceedViewController::stopSettingsMenuTracking() {
    if (setButtonMenu_ && setButtonMenu_->isVisible()) setButtonMenu_->close();
}

void ConnectSucceedViewController::resetRequestWindowTitles() {
    MasterControlRequestWindowController::sharedInteractionTipWindow()->resetButtonTitles();
}

// Gets one file from the user without blocking and hands its path to done. Cancelling gives an
// empty path, so a caller can always tell that the choice is over.
void ConnectSucceedViewController::runFileSharePanel(
    const QStringList& extensions, std::function<void(const QString& file)> done) {
    // At most one chooser is open. Rejecting an earlier one makes it report an empty path to its
    // own callback before the new one appears.
    closeFileSharePanel();
    const std::shared_ptr<AppObserver> observer = appObserver();
    // A file named by the observer replaces the chooser altogether; done then runs before this
    // method returns, unlike with the panel.
    if (const QString file = observer ? observer->fileToShare() : QString(); !file.isEmpty()) {
        done(file);
        return;
    }
    // The shareable types, as they are written and in capitals (file names are case-sensitive).
    QStringList patterns;
    // "pdf" gives "*.pdf" and "*.PDF". The check for duplicates matters for extensions without
    // letters, whose two forms are the same, and for lists that repeat an entry.
    for (const QString& e : extensions)
        for (const QString& form : {e.toLower(), e.toUpper()})
            if (!patterns.contains(QStringLiteral("*.") + form))
                patterns << QStringLiteral("*.") + form;
    QFileDialog* panel = new QFileDialog(KelvraGlobal::getOnlyWindow());
    shareFilePanel_ = panel;
    // The chooser is used once and frees itself as it closes; the next call makes a new one.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setWindowTitle(KLocalized("FileShare_ChooserTitle"));
    // Qt reads the patterns from the parentheses, separated by spaces, as in "Name (*.pdf *.PDF)".
    panel->setNameFilter(QStringLiteral("%1 (%2)").arg(KLocalized("FileShare_ChooserFilter"),
                                                       patterns.join(QLatin1Char(' '))));
    setFloatingWindowLevel(panel);
    // finished comes for acceptance and rejection alike, so one handler covers both ends. With
    // this view as context the connection is cut when the view is destroyed, and done is then not
    // called.
    connect(panel, &QDialog::finished, this, [panel, done = std::move(done)](int result) {
        const QStringList chosen = panel->selectedFiles();
        done(result == QDialog::Accepted && !chosen.isEmpty() ? chosen.first() : QString());
    });
    // Opens modal to the main window and returns at once, so the event loop and a running cast go
    // on while the user chooses.
    panel->open();
}

bool ConnectSucceedViewController::fileSharePanelVisible() {
    return shareFilePanel_ && shareFilePanel_->isVisible();
}

void ConnectSucceedViewController::closeFileSharePanel() {
    // Rejecting, rather than just hiding, makes the panel emit finished, so the waiting callback
    // gets its empty path.
    if (shareFilePanel_) shareFilePanel_->reject();
}

void ConnectSucceedViewController::setReceiveFileDelegate(ReceiveFileWinOperator* delegate) {
    ReceiveFileWindowController::sharedReceiveFileWindow()->setDelegate(delegate);
}

void ConnectSucceedViewController::showReceiveFileWindow(const QString& serverName,
                                                         const QString& fileName,
                                                         const QString& url) {
    ReceiveFileWindowController* window = ReceiveFileWindowController::sharedReceiveFileWindow();
    window->showWindow();
    window->updateUI(serverName, fileName, url);
    setFloatingWindowLevel(window);
}

bool ConnectSucceedViewController::receiveFileWindowOffers(const QString& fileName,
                                                           const QString& url) {
    return ReceiveFileWindowController::sharedReceiveFileWindow()->offers(fileName, url);
}

// ---- Host preview --------------------------------------------------------------------------------

void ConnectSucceedViewController::openPreviewWindow(bool portrait, const QString& address) {
    // There is one window per orientation: an old one of this orientation goes first, the other
    // orientation is left alone.
    closeAndDropPreviewWindow(portrait);
    // A reference, so the assignments below fill the member itself.
    QPointer<HostPreviewWindowController>& slot =
        portrait ? verticalHostPreviewWindowController_ : hostPreviewWindowController_;
    if (portrait)
        slot = new VerticalHostPreviewWindowController(previewDecoder_);
    else
        slot = new HostPreviewWindowController(previewDecoder_);
    // Over the main window, where the user asked for it.
    centreOnMainWindow(slot, true);
    slot->show();
    slot->startPreview(address);
    // An observer hears when the window painted its first picture, and where.
    if (const std::shared_ptr<AppObserver> observer = appObserver()) {
        HostPreviewWindowController* window = slot;
        // The handler needs the connection in order to cut it, but connect returns it only after
        // the handler is made. The shared holder is captured empty and filled by the assignment.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(window->videoView(), &PreviewVideoView::picturePainted, window,
                        [window, once, observer] {
                            // picturePainted can come for every picture; cutting the connection at
                            // the first one makes the report a single one.
                            QObject::disconnect(*once);
                            QWidget* view = window->videoView();
                            // Qt gives logical pixels while the observer gets device pixels. At
                            // ratio 2 a view at (100, 50) of 400 by 300 is reported as (200, 100)
                            // and 800 by 600; fractions are cut off.
                            const qreal ratio = view->devicePixelRatioF();
                            const QPoint at = view->mapToGlobal(QPoint(0, 0));
                            observer->previewPainted(
                                window,
                                QRect(int(at.x() * ratio), int(at.y() * ratio),
                                      int(view->width() * ratio), int(view->height() * ratio)),
                                [window] { window->close(); });
                        });
    }
}

void ConnectSucceedViewController::frontPreviewWindow(bool portrait) {
    HostPreviewWindowController* window =
        portrait ? verticalHostPreviewWindowController_ : hostPreviewWindowController_;
    if (!window) return;
    window->raise();
    window->activateWindow();
}

void ConnectSucceedViewController::reconnectPreviewWindow(const QString& address) {
    // The landscape window is taken only if it is visible; otherwise the portrait one is, visible
    // or not, and it may be null.
    HostPreviewWindowController* window =
        hostPreviewWindowController_ && hostPreviewWindowController_->isVisible()
            ? hostPreviewWindowController_.data()
            : verticalHostPreviewWindowController_.data();
    // A window that already has its connection to this address is left alone, so a repeated call
    // does not interrupt a running preview.
    if (!window || window->isSocketConnected(address)) return;
    window->initSocket();
    window->sendTvMirrorCommand(1);
}

void ConnectSucceedViewController::dropPreviewWindows() {
    // Both slots are emptied at once although the windows live until the event loop deletes them,
    // so previewWindowExists says no straight away. Unlike closeAndDropPreviewWindow this does not
    // call closeWindow.
    for (QPointer<HostPreviewWindowController>* slot :
         {&hostPreviewWindowController_, &verticalHostPreviewWindowController_}) {
        if (*slot) (*slot)->deleteLater();
        *slot = nullptr;
    }
}

void ConnectSucceedViewController::closeAndDropPreviewWindow(bool portrait) {
    QPointer<HostPreviewWindowController>& slot =
        portrait ? verticalHostPreviewWindowController_ : hostPreviewWindowController_;
    if (!slot) return;
    // Closed while it is still whole, then deleted from the event loop, so a call that came from
    // the window itself can finish.
    slot->closeWindow();
    slot->deleteLater();
    slot = nullptr;
}

bool ConnectSucceedViewController::previewWindowExists(bool portrait) {
    // Asks only whether the window object exists; a hidden one counts too. previewWindowVisible is
    // the stricter question.
    return portrait ? !verticalHostPreviewWindowController_.isNull()
                    : !hostPreviewWindowController_.isNull();
}

bool ConnectSucceedViewController::previewWindowVisible(bool portrait) {
    HostPreviewWindowController* window =
        portrait ? verticalHostPreviewWindowController_ : hostPreviewWindowController_;
    return window && window->isVisible();
}

void ConnectSucceedViewController::closePreviewWindows() {
    // Closes both windows but leaves the slots as they are; dropPreviewWindows is the call that
    // empties them.
    if (hostPreviewWindowController_) hostPreviewWindowController_->closeWindow();
    if (verticalHostPreviewWindowController_) verticalHostPreviewWindowController_->closeWindow();
}

}  // namespace kelvra
