/*
 * Runs the view where the user types an address or a PIN, and passes each connect request to
 * road_, which calls back through the ProbeConnectUi methods at the end to read and change the
 * entry. User edits go through controlTextDidChange, which keeps the last accepted text in
 * tmpEditVal_ so that a refused edit can be undone. Any code that sets the entry must therefore
 * keep tmpEditVal_ in step. The mouse, the Return key and a keyboard click all end in
 * road_->packIpOrPinConnect(), while a chosen suggestion goes to the road by its own call.
 */
#include "SearchDevicesView/SearchDeviceViewController.h"

#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "Global/KelvraGlobal.h"
#include "Others/PeerTextLabel.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Others/AddressSuggestions.h"
#include "Others/MainWindowContent.h"
#include "Others/PinOrIpFormatter.h"
#include "Others/WindowLevel.h"
#include "ui_SearchDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra {

// road_ receives this view while it is still being built: ui_ is allocated by then, because it is
// declared first, but its widgets do not exist until setupUi has run. A callback from the road's
// constructor would find no entry to work on.
SearchDeviceViewController::SearchDeviceViewController(QWidget* parent)
    : QWidget(parent),
      ui_(new Ui::SearchDeviceViewController),
      road_(std::make_unique<ProbeConnect>(ProbeConnect::Road::AddressOrPin, *this)) {
    ui_->setupUi(this);
    // Values: the road starts with every flag clear and its own PinCode.
    tmpEditVal_ = QString();
    // The view.
    setWhiteBackground(this);
    // Sets the title and the caption from the network state at construction; nothing in this class
    // watches for later changes of the network, so the owner calls showNetworkState or the single
    // setters again.
    showNetworkState(KelvraGlobal::isConnectWIFI());
    ui_->searchDev_castGuideButton->setStyleSheet(QStringLiteral("color: rgb(125, 125, 125);"));
    ui_->searchDev_castGuideButton->setText(KLocalized("SearchDevice_CastGuideButton"));
    connect(ui_->searchDev_castGuideButton, &QAbstractButton::clicked, this,
            &SearchDeviceViewController::guideButtonClickAction);
    TextFieldExpand* edit = ui_->searchDev_ipOrPinEdit;
    edit->setPlaceholderText(KLocalized("SearchDevice_IPOrPinEdit"));
    pinOrIpFormatter_ = new PinOrIpFormatter(this);
    pinOrIpFormatter_->setInputMaxLength(15);
    edit->setValidator(pinOrIpFormatter_);
    suggestions_ = new AddressSuggestions(edit, this);
    connect(suggestions_, &AddressSuggestions::chosen, this,
            [this](const QString& address) { road_->suggestionChosen(address); });
    edit->setTextFieldExpandDelegate(this);
    edit->setIdentifier(QStringLiteral("searchDeviceIpOrPinEdit"));
    // textEdited fires for the user's edits only, unlike textChanged. The handler and the road
    // both call setText on this entry, and with textChanged each such call would run the handler
    // again.
    connect(edit, &QLineEdit::textEdited, this, &SearchDeviceViewController::controlTextDidChange);
    ui_->searchDev_ipOrPinButton->setText(KLocalized("ShowDevice_ConnectButton"));
    ui_->searchDev_ipOrPinButton->installEventFilter(this);
    // From the keyboard the button clicks (the mouse reaches the action through the filter).
    connect(ui_->searchDev_ipOrPinButton, &QAbstractButton::clicked, this, [this] { ipOrPinButtonClickAction(); });
    ui_->searchDev_setButton->setButtonExpandDelegate(this);
    ui_->searchDev_InputEmptyTip->setText(KLocalized("InputEmptyTipContext"));
    ui_->searchDev_InputEmptyTip->hide();
    // Observers.
    auto& center = NotificationCenter::defaultCenter();
    // Closing either the connect tip or the PIN window gives up the attempt in progress, so both
    // notifications drop the road's socket.
    center.addObserver(this, QStringLiteral("searchDev_connectTipWindowIsClose"),
                       [this](const Notification&) { road_->disconnect_8121Socket(); });
    center.addObserver(this, QStringLiteral("searchDev_enterPinWindowIsClose"),
                       [this](const Notification&) { road_->disconnect_8121Socket(); });
    center.addObserver(this, QStringLiteral("locationAuthorizeChanged"),
                       [this](const Notification&) { locationAuthorizeChanged(); });
}

SearchDeviceViewController::~SearchDeviceViewController() {
    // The observer callbacks capture this view, so they must be gone before it is; a notification
    // posted afterwards would call into a destroyed object.
    NotificationCenter::defaultCenter().removeObserver(this);
    // Frees only the struct of pointers; the widgets are children in the view's tree and are
    // deleted by the QWidget base.
    delete ui_;
}

// The outlets belong to the view's widget tree: callers may change them but must not delete them
// or keep them longer than the view.
QLabel* SearchDeviceViewController::searchDev_gif() const { return ui_->searchDev_gif; }
QLabel* SearchDeviceViewController::searchDev_netTipTitle() const {
    return ui_->searchDev_netTipTitle;
}
QLabel* SearchDeviceViewController::searchDev_currentNetTip() const {
    return ui_->searchDev_currentNetTip;
}
QLabel* SearchDeviceViewController::searchDev_currentNet() const {
    return ui_->searchDev_currentNet;
}
QPushButton* SearchDeviceViewController::searchDev_castGuideButton() const {
    return ui_->searchDev_castGuideButton;
}
TextFieldExpand* SearchDeviceViewController::searchDev_ipOrPinEdit() const {
    return ui_->searchDev_ipOrPinEdit;
}
ButtonExpand* SearchDeviceViewController::searchDev_ipOrPinButton() const {
    return ui_->searchDev_ipOrPinButton;
}
QWidget* SearchDeviceViewController::searchDev_ipOrPinLine() const {
    return ui_->searchDev_ipOrPinLine;
}
QLabel* SearchDeviceViewController::searchDev_InputEmptyTip() const {
    return ui_->searchDev_InputEmptyTip;
}
ButtonExpand* SearchDeviceViewController::searchDev_setButton() const {
    return ui_->searchDev_setButton;
}

// ---- Network line ---------------------------------------------------------------------------------

void SearchDeviceViewController::setNetTipTitle(const QString& text, const QColor& color) {
    ui_->searchDev_netTipTitle->setText(text);
    // HexRgb drops any alpha, so red becomes "color: #ff0000;". The call replaces the label's
    // whole style sheet, so other rules set on it are lost.
    ui_->searchDev_netTipTitle->setStyleSheet(
        QStringLiteral("color: %1;").arg(color.name(QColor::HexRgb)));
}

void SearchDeviceViewController::setCurrentNetVisible(bool visible) {
    ui_->searchDev_currentNetTip->setVisible(visible);
    ui_->searchDev_currentNet->setVisible(visible);
}

void SearchDeviceViewController::refreshCurrentNetTip() {
    // The network's name is whatever its access point announces: shown as text.
    showPeerText(ui_->searchDev_currentNetTip,
                 KLocalized("SearchDevice_CurrentNetTip") + KelvraGlobal::currentNetworkName(),
                 PeerTextFit::Short);
}

void SearchDeviceViewController::setEntryControlsVisible(bool visible) {
    ui_->searchDev_ipOrPinEdit->setVisible(visible);
    ui_->searchDev_ipOrPinLine->setVisible(visible);
    ui_->searchDev_ipOrPinButton->setVisible(visible);
}

void SearchDeviceViewController::showNetworkState(bool usable) {
    if (usable) {
        setNetTipTitle(KLocalized("SearchDevice_NetTipTitle"), netTitleGrey());
        setCurrentNetVisible(true);
        refreshCurrentNetTip();
    } else {
        setCurrentNetVisible(false);
        setNetTipTitle(KLocalized("NoWifi"), netTitleRed());
    }
}

// The network's name can depend on the location permission, so it is read again here. The
// caption's text is refreshed even while the caption is hidden; its visibility does not change.
void SearchDeviceViewController::locationAuthorizeChanged() { refreshCurrentNetTip(); }

// ---- Entry --------------------------------------------------------------------------------------

void SearchDeviceViewController::ipOrPinButtonClickAction() { road_->packIpOrPinConnect(); }

// Acts on the release rather than the press, and only if it is a left release still inside the
// button, so dragging off the button before letting go cancels. The event is then handed to the
// base class instead of being swallowed here.
bool SearchDeviceViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->searchDev_ipOrPinButton && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            ui_->searchDev_ipOrPinButton->rect().contains(mouse->position().toPoint()))
            ipOrPinButtonClickAction();
    }
    return QWidget::eventFilter(watched, event);
}

void SearchDeviceViewController::controlTextDidChange(const QString& text) {
    TextFieldExpand* edit = ui_->searchDev_ipOrPinEdit;
    // While the connect tip is up the entry is frozen: the edit is undone and neither the
    // suggestions nor the empty-input tip change.
    if (discovery_windows::isConnectTipVisible()) {
        edit->setText(tmpEditVal_);
        return;
    }
    hideEmptyInputTip();
    if (text.isEmpty())
        suggestions_->showAll();
    else
        suggestions_->refreshForText(text);
    // removeChinese decides whether the edit stands. With "192.1" accepted before, an edit for
    // which it returns false puts "192.1" back, and tmpEditVal_ stays as it was. The suggestions
    // have by then been filtered with the text as typed.
    if (KelvraGlobal::removeChinese(text))
        tmpEditVal_ = text;
    else
        edit->setText(tmpEditVal_);
}

// Return starts the same attempt as the connect button; other keys are ignored.
void SearchDeviceViewController::search_EnterKeyIsUpOperator(quint16 keyCode) {
    if (keyCode == TextFieldExpand::kReturnKeyCode) road_->packIpOrPinConnect();
}

void SearchDeviceViewController::search_becomeFirstResponderOperator() {
    isEditFirstResponser_ = true;
}

void SearchDeviceViewController::search_resignFirstResponderOperator() {
    isEditFirstResponser_ = false;
    // The tip stays if the entry is left empty, since its message still applies.
    if (!ui_->searchDev_ipOrPinEdit->text().isEmpty()) hideEmptyInputTip();
}

void SearchDeviceViewController::search_TextFieldMouseDownOperator(const QMouseEvent&) {
    // The flag is set when the entry gains focus and cleared below, so the records are loaded and
    // listed on the first press after that, and further presses in the same focus do nothing here.
    if (!isEditFirstResponser_) return;
    suggestions_->setItems(AddressSuggestions::connectByIpSuggestions());
    suggestions_->showAll();
    isEditFirstResponser_ = false;
}

void SearchDeviceViewController::searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    SettingsMenu::popUp(SettingsMenu::Source::AddressOrPin, ui_->searchDev_setButton);
}

void SearchDeviceViewController::searchDev_cancelButtonClickOperator(bool byIp) {
    road_->cancelButtonClickOperator(byIp);
}

void SearchDeviceViewController::mousePressEvent(QMouseEvent* event) {
    // Counts presses on the view by their time in milliseconds. The comparison is "at least", so a
    // count beyond the threshold reveals the folder again.
    const int clicks = clicks_.click(QDateTime::currentMSecsSinceEpoch());
    if (clicks >= discovery_windows::kLogFolderClicks) discovery_windows::revealLogFolder();
    // A press on the bare view takes the focus from the entry, which Qt would otherwise leave
    // there.
    if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    QWidget::mousePressEvent(event);
}

// ---- ProbeConnectUi -------------------------------------------------------------------------------

QString SearchDeviceViewController::entryText() { return ui_->searchDev_ipOrPinEdit->text(); }

void SearchDeviceViewController::setEntryText(const QString& text) {
    ui_->searchDev_ipOrPinEdit->setText(text);
    // Reads the text back instead of copying the argument, so that tmpEditVal_ matches what the
    // field really holds, for example if a maximum length cut it. setText does not emit
    // textEdited, so nothing else would update it.
    tmpEditVal_ = ui_->searchDev_ipOrPinEdit->text();
}

void SearchDeviceViewController::clearIpTextField() {
    ui_->searchDev_ipOrPinEdit->setText(QString());
    // Must be emptied with the field, or the next refused edit would bring the cleared text back.
    tmpEditVal_ = QString();
}

void SearchDeviceViewController::showEmptyInputTip() { ui_->searchDev_InputEmptyTip->show(); }
void SearchDeviceViewController::hideEmptyInputTip() { ui_->searchDev_InputEmptyTip->hide(); }
void SearchDeviceViewController::closeSuggestions() { suggestions_->close(); }
bool SearchDeviceViewController::isMainContent() { return mainContentView() == this; }

}  // namespace kelvra
