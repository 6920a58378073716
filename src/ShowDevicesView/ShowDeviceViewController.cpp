/*
 * Drives the list of found receivers and picks the view that fills the main window. Search results
 * are posted to the main queue, added to the live list and turned into table rows at a limited
 * rate; a periodic compare of the same list decides when to go back to the search view. Row
 * buttons, the entry, suggestions and the history choice pass to the connection road, which calls
 * back here to present the connected view. When a connection ends, its flags are reset and the
 * search resumes. Set-up must come before use: view() runs it once and starts the search.
 */
#include "ShowDevicesView/ShowDeviceViewController.h"

#include <QApplication>
#include <algorithm>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

#include "Discovery/AutoConnectRule.h"
#include "Discovery/DevicesManager.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Global/settings.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Others/TableRowView.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/DefaultGateway.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "Others/AddressSuggestions.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Others/DeviceInformationCellView.h"
#include "Others/MainWindowContent.h"
#include "Others/PinOrIpFormatter.h"
#include "Others/WindowLevel.h"
#include "ui_ShowDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra {

namespace {

// Hands the Wi-Fi monitor's report to the view while it lives.
class WifiDelegate : public WifiEventDelegate {
public:
    explicit WifiDelegate(ShowDeviceViewController* view) : view_(view) {}
    void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override {
        if (view_) view_->ssidDidChangeForWiFiInterfaceWithName(name);
    }

private:
    // The delegate is handed out as a shared pointer and can outlive the view. This pointer turns
    // null when the view is destroyed, so a late report is dropped.
    QPointer<ShowDeviceViewController> view_;
};

// A missing image leaves the button with the icon it already has, instead of blanking it.
void setIconIfPresent(QAbstractButton* button, const char* imageName) {
    const QPixmap image = namedImage(QString::fromLatin1(imageName));
    if (button && !image.isNull()) button->setIcon(image);
}

}  // namespace

// The road gets this view as its interface and the address of list_, so both work on the same
// receivers. Texts, button connections and observers are not set here but in viewDidLoad, on the
// first call of view().
ShowDeviceViewController::ShowDeviceViewController(QWidget* parent)
    : QWidget(parent),
      ui_(new Ui::ShowDeviceViewController),
      road_(std::make_unique<ProbeConnect>(ProbeConnect::Road::DeviceList, *this)) {
    ui_->setupUi(this);
    road_->setLiveList(&list_);
    wifiDelegate_ = std::make_shared<WifiDelegate>(this);
    updateDeviceListTimer_.setInterval(kCompareIntervalMs);
    updateDeviceListTimer_.setTimerType(Qt::CoarseTimer);  // a tolerance of a tenth of the period
    connect(&updateDeviceListTimer_, &QTimer::timeout, this,
            &ShowDeviceViewController::compareDeviceList);
    // Single shot: one start gives one rebuild, and isActive() then tells rebuildRowsSoon whether
    // a rebuild is already waiting.
    rebuildTimer_.setSingleShot(true);
    connect(&rebuildTimer_, &QTimer::timeout, this, &ShowDeviceViewController::rebuildRows);
    rowFillTimer_.setSingleShot(true);
    connect(&rowFillTimer_, &QTimer::timeout, this, &ShowDeviceViewController::fillRows);
}

ShowDeviceViewController::~ShowDeviceViewController() {
    // The observers added in showDevice_addListen capture a plain `this`; left registered, a later
    // notification would call into a destroyed view.
    NotificationCenter::defaultCenter().removeObserver(this);
    // This frees only the struct of widget pointers. The widgets are children of the view and go
    // with it.
    delete ui_;
}

QWidget* ShowDeviceViewController::view() {
    if (!loaded_) {
        // Set before the set-up runs, so a call of view() from within viewDidLoad returns at once
        // instead of starting it a second time.
        loaded_ = true;
        viewDidLoad();
    }
    return this;
}

void ShowDeviceViewController::setSearchDeviceViewController(SearchDeviceViewController* v) {
    searchDeviceViewController_ = v;
    // The two roads are tied together here. A null view also removes the peer, so the road keeps
    // no pointer to a road that is gone.
    road_->setPeer(v ? &v->road() : nullptr);
}

// ---- Outlets --------------------------------------------------------------------------------------

QPushButton* ShowDeviceViewController::showDevice_historyListBelowButton() const {
    return ui_->showDevice_historyListBelowButton;
}
QPushButton* ShowDeviceViewController::showDevice_historyListAboveButton() const {
    return ui_->showDevice_historyListAboveButton;
}
QPushButton* ShowDeviceViewController::showDevice_listRefreshButton() const {
    return ui_->showDevice_listRefreshButton;
}
QLabel* ShowDeviceViewController::showDevice_listTittle() const {
    return ui_->showDevice_listTittle;
}
QListWidget* ShowDeviceViewController::showDevice_listTableView() const {
    return ui_->showDevice_listTableView;
}
TextFieldExpand* ShowDeviceViewController::showDevice_ipOrPinEdit() const {
    return ui_->showDevice_ipOrPinEdit;
}
ButtonExpand* ShowDeviceViewController::showDevice_ipOrPinButton() const {
    return ui_->showDevice_ipOrPinButton;
}
QWidget* ShowDeviceViewController::showDevice_ipOrPinLine() const {
    return ui_->showDevice_ipOrPinLine;
}
QLabel* ShowDeviceViewController::showDevice_currentNetTipLabel() const {
    return ui_->showDevice_currentNetTip;
}
ButtonExpand* ShowDeviceViewController::showDevice_setButton() const {
    return ui_->showDevice_setButton;
}
QLabel* ShowDeviceViewController::showDevice_InputEmptyTip() const {
    return ui_->showDevice_InputEmptyTip;
}
QScrollBar* ShowDeviceViewController::showDevice_verticalScroller() const {
    return ui_->showDevice_listTableView->verticalScrollBar();
}

// ---- Start-up -------------------------------------------------------------------------------------

void ShowDeviceViewController::viewDidLoad() {
    QWidget* searchView = KelvraGlobal::getSearchView();
    // If the search view already fills the window, its entry and tip are reset before it is set as
    // the content again.
    if (searchView && searchDeviceViewController_ && mainContentView() == searchView) {
        searchDeviceViewController_->hideEmptyInputTip();
        searchDeviceViewController_->clearIpTextField();
        setMainContentView(searchView);
    }
    // The order matters: the labels step creates the formatter and the suggestions that the
    // entry's handlers use, the values step empties the list and takes over the socket delegate,
    // and the search comes last, when all that a result touches is ready.
    showDevice_initViewLabel();
    showDevice_initValue();
    showDevice_addListen();
    startSearchDevices();
}

void ShowDeviceViewController::showDevice_initViewLabel() {
    setWhiteBackground(this);
    setWhiteBackground(ui_->showDevice_listTableView->viewport());
    ui_->showDevice_historyListAboveButton->setText(KLocalized("ShowDevice_HistoryAboveButton"));
    ui_->showDevice_listTittle->setText(KLocalized("ShowDevice_ListTittle"));
    TextFieldExpand* edit = ui_->showDevice_ipOrPinEdit;
    edit->setPlaceholderText(KLocalized("SearchDevice_IPOrPinEdit"));
    pinOrIpFormatter_ = new PinOrIpFormatter(this);
    // 15 characters hold the longest dotted IPv4 address: four groups of three digits and three
    // dots, 4 x 3 + 3. controlTextDidChange cuts at the same length, so the two must change
    // together.
    pinOrIpFormatter_->setInputMaxLength(15);
    edit->setValidator(pinOrIpFormatter_);
    edit->setTextFieldExpandDelegate(this);
    edit->setIdentifier(QStringLiteral("showDeviceIpOrPinEdit"));
    // textEdited is sent for the user's edits, not for setText. The handler can therefore correct
    // the field itself without being called again, and code that sets the text must update
    // tmpEditVal_ on its own.
    connect(edit, &QLineEdit::textEdited, this, &ShowDeviceViewController::controlTextDidChange);
    ui_->showDevice_ipOrPinButton->setText(KLocalized("ShowDevice_ConnectButton"));
    // The expanding button hands no click to its own action: the view takes the click itself.
    ui_->showDevice_ipOrPinButton->installEventFilter(this);
    // From the keyboard the button clicks (the mouse reaches the action through the filter).
    connect(ui_->showDevice_ipOrPinButton, &QAbstractButton::clicked, this, [this] { showDevice_ipOrPinButtonClickAction(); });
    ui_->showDevice_setButton->setButtonExpandDelegate(this);
    suggestions_ = new AddressSuggestions(edit, this);
    connect(suggestions_, &AddressSuggestions::chosen, this,
            [this](const QString& address) { road_->suggestionChosen(address); });
    showDevice_currentNetTip();
    ui_->showDevice_InputEmptyTip->setText(KLocalized("InputEmptyTipContext"));
    ui_->showDevice_InputEmptyTip->hide();
    connect(ui_->showDevice_historyListAboveButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_historyListAboveButtonClickAction);
    connect(ui_->showDevice_historyListBelowButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_historyListBelowButtonClickAction);
    // The arrow below the list does nothing and has no image: while it shows nothing it is hidden,
    // keeping its place, so that neither Tab nor a screen reader stops at an empty button.
    syncBelowButtonShown();
    connect(ui_->showDevice_listRefreshButton, &QAbstractButton::clicked, this,
            &ShowDeviceViewController::showDevice_listRefreshButtonClickAction);
}

void ShowDeviceViewController::showDevice_initValue() {
    list_.clear();
    deviceManager_ = DevicesManager::defaultManager();
    road_->clearHistoryMarker();
    // Socket events go to this road from here on. disConnectOperator puts an empty delegate in its
    // place when a connection ends.
    KelvraGlobal::setSocketDelegate(road_->socketDelegate());
    tmpEditVal_ = QString();
    isEditFirstResponser_ = false;
}

void ShowDeviceViewController::showDevice_addListen() {
    // The callbacks capture the view unguarded and rely on the destructor to remove them. Closing
    // either the connect tip or the PIN window takes the same way out: the road drops its socket.
    auto& center = NotificationCenter::defaultCenter();
    center.addObserver(this, QStringLiteral("backToShowDeviceView"),
                       [this](const Notification&) { backToShowDeviceView(); });
    center.addObserver(this, QStringLiteral("locationAuthorizeChanged"),
                       [this](const Notification&) { locationAuthorizeChanged(); });
    center.addObserver(this, QStringLiteral("disConnectOperator"),
                       [this](const Notification&) { disConnectOperator(); });
    center.addObserver(this, QStringLiteral("connectActionForConfirm"),
                       [this](const Notification&) { road_->connectActionForConfirm(); });
    center.addObserver(this, QStringLiteral("showDev_connectTipWindowIsClose"),
                       [this](const Notification&) { road_->disconnect_8121Socket(); });
    center.addObserver(this, QStringLiteral("showDev_enterPinWindowIsClose"),
                       [this](const Notification&) { road_->disconnect_8121Socket(); });
}

void ShowDeviceViewController::showDevice_currentNetTip() {
    // The network's name is whatever its access point announces: shown as text.
    showPeerText(ui_->showDevice_currentNetTip,
                 KLocalized("SearchDevice_CurrentNetTip") + KelvraGlobal::currentNetworkName(),
                 PeerTextFit::Short);
}

void ShowDeviceViewController::locationAuthorizeChanged() {
    // Both discovery views show the network's name, so both tips are written again when the
    // permission changes.
    showDevice_currentNetTip();
    if (searchDeviceViewController_) searchDeviceViewController_->refreshCurrentNetTip();
}

// ---- Search and list ------------------------------------------------------------------------------

void ShowDeviceViewController::applicationWillEnd() {
    // Nothing clears this flag again. It is set before the search stops, so any later
    // startSearchDevices, such as the one in disConnectOperator, returns at once.
    applicationEnding_ = true;
    stopDeviceSearch();
}

void ShowDeviceViewController::startSearchDevices() {
    if (applicationEnding_) return;
    // isSelectingDev is cleared by every row choice as it ends; a search that starts finds it clear.
    if (!deviceManager_) deviceManager_ = DevicesManager::defaultManager();
    // The guarded pointer is tested when the queued block runs, not when the result comes in, so a
    // result still waiting when the view is destroyed is dropped.
    QPointer<ShowDeviceViewController> self(this);
    deviceManager_->StartSearch([self](const Device& device, unsigned arrivalInterface) {
        // The block runs after this callback may have returned, so it carries its own copy of the
        // device rather than the reference.
        const Device copy = device;
        MainQueue::runAsync([self, copy, arrivalInterface] {
            if (self) self->didFindDevice(copy, arrivalInterface);
        });
    });
    // The timer is also the mark of a running search: isSearching() reads it, and didFindDevice
    // turns replies away while it is stopped.
    startDeviceTimer();
}

void ShowDeviceViewController::stopDeviceSearch() {
    if (deviceManager_) deviceManager_->StopSearch();
    // A rebuild still held back belongs to the list that is about to be emptied. Reloading the
    // empty list then removes the table's rows and, through fillRows, cancels a batch of new rows
    // that was waiting.
    rebuildTimer_.stop();
    list_.clear();
    reloadData();
    // With the timer stopped isSearching() is false, so results already queued on the main thread
    // cannot refill the list that was just cleared.
    stopDeviceTimer();
}

void ShowDeviceViewController::startDeviceTimer() {
    // Starting an active QTimer begins its period anew. Without the test, repeated search starts
    // could keep pushing the 9 second compare back.
    if (!updateDeviceListTimer_.isActive()) updateDeviceListTimer_.start();
}

void ShowDeviceViewController::stopDeviceTimer() { updateDeviceListTimer_.stop(); }

void ShowDeviceViewController::didFindDevice(const Device& device, unsigned arrivalInterface) {
    // Nothing compares the list while the search is stopped (a connection is up): a reply then
    // would only be kept for good.
    if (!isSearching()) return;
    // While a row choice is in progress the list stays as it is, so the rows do not move under the
    // choice. The steps below still run for the reply.
    if (!road_->isSelectingDev()) {
        list_.addDevices(device);
        rebuildRowsSoon();
    }
    judgeDeviceListIsEmpty();
    // The flag is cleared whatever the outcome, so the automatic connect gets one try. On the very
    // first reply rebuildRowsSoon has no earlier rebuild to wait for and runs at once, so the rows
    // are up to date when they are counted.
    if (KelvraGlobal::getIsFirstSearchDevice()) {
        oneDeviceAutoConnect(device, arrivalInterface);
        KelvraGlobal::setIsFirstSearchDevice(false);
    }
    const std::shared_ptr<AppObserver> observer = appObserver();
    // An observer may supply an entry once there is at least one row. It is put in the field and
    // sent as if Return had been pressed, so it takes the same path as typed text.
    const QString typed = list_.rows().empty() || !observer ? QString() : observer->entryToType();
    if (!typed.isEmpty()) {
        ui_->showDevice_ipOrPinEdit->setText(typed);
        tmpEditVal_ = ui_->showDevice_ipOrPinEdit->text();
        show_EnterKeyIsUpOperator(TextFieldExpand::kReturnKeyCode);
    }
}

void ShowDeviceViewController::rebuildRowsSoon() {
    // A waiting rebuild will show the replies that arrive before it fires, so they need no timer
    // of their own.
    if (rebuildTimer_.isActive()) return;
    // With no rebuild yet the full interval counts as over and the rows are built at once. After
    // one 100 ms ago the timer is set to 250 - 100 = 150 ms; after one 300 ms ago the rebuild runs
    // now.
    const qint64 since = sinceRebuild_.isValid() ? sinceRebuild_.elapsed() : kRebuildIntervalMs;
    if (since >= kRebuildIntervalMs)
        rebuildRows();
    else
        rebuildTimer_.start(static_cast<int>(kRebuildIntervalMs - since));
}

void ShowDeviceViewController::rebuildRows() {
    sinceRebuild_.start();
    // The rows are made from the live devices first and compared afterwards. When
    // compareDeviceArray() answers true the table is left alone, so repeated replies from the same
    // receivers cost no reload.
    list_.deviceListConverToInformationDevice();
    if (!list_.compareDeviceArray()) reloadData();
}

void ShowDeviceViewController::compareDeviceList() {
    // A true result means more than a redraw: after the reload the main window is also handed back
    // to the search view.
    if (list_.compareDeviceList()) {
        reloadData();
        theLastDeviceIsClose();
    }
}

void ShowDeviceViewController::theLastDeviceIsClose() {
    SearchDeviceViewController* search = searchDeviceViewController_;
    if (!search) return;
    if (KelvraGlobal::isConnectWIFI()) {
        search->setNetTipTitle(KLocalized("SearchDevice_NetTipTitle"),
                               SearchDeviceViewController::netTitleGrey());
        search->setCurrentNetVisible(true);
        search->refreshCurrentNetTip();
        // A search view that is already showing keeps its entry, so an address being typed is not
        // wiped by this timed check.
        if (mainContentView() != search) {
            search->hideEmptyInputTip();
            search->clearIpTextField();
            setMainContentView(search);
        }
        // Stopping before starting empties the list and begins a fresh search; the next reply
        // brings the list view back through judgeDeviceListIsEmpty.
        stopDeviceSearch();
        startSearchDevices();
    } else {
        // Without Wi-Fi the search is neither stopped nor restarted here, so a receiver that
        // answers later can still bring the list back.
        search->setCurrentNetVisible(false);
        search->setNetTipTitle(KLocalized("NoWifi"), SearchDeviceViewController::netTitleRed());
        search->hideEmptyInputTip();
        search->clearIpTextField();
        setMainContentView(search);
    }
}

void ShowDeviceViewController::judgeDeviceListIsEmpty() {
    // Despite the method's name no row is counted: it is called with a reply in hand, which is
    // reason enough to show the list. The entry is cleared on the way, so nothing typed earlier
    // reappears.
    auto swapIn = [this] {
        showDevice_currentNetTip();
        hideEmptyInputTip();
        clearIpTextField();
        setMainContentView(this);
    };
    // A registered search view is replaced and then forgotten, so this branch does not repeat for
    // later replies. The second test covers a search view that is showing without being
    // registered. A history or connected view is not touched by that second test.
    if (KelvraGlobal::getSearchView()) {
        swapIn();
        KelvraGlobal::setSearchView(nullptr);
    }
    if (searchDeviceViewController_ && mainContentView() == searchDeviceViewController_) swapIn();
}

void ShowDeviceViewController::oneDeviceAutoConnect(const Device& device,
                                                    unsigned arrivalInterface) {
    AutoConnectFacts facts;
    facts.firstRun = Settings::standard().stringForKey(defaults_key::ClientFirstTimeInstall) ==
                     QLatin1String("isFirstTimeInstall");
    facts.rows = list_.rows().size();
    // Anything but exactly one row ends the attempt here: with none there is nothing to connect,
    // and with two or more the choice is the user's.
    if (facts.rows != 1) {
        KLOG_INFO("automatic connect not tried: {} rows", facts.rows);
        return;
    }
    const DeviceInformation& row = list_.rows().front();
    facts.rowAddress = row.deviceIP();
    // The interface is known for the row only when the row is the receiver of this very reply.
    if (facts.rowAddress == device.mHostIp())
        facts.arrivalGateways = defaultGatewaysOfInterface(arrivalInterface);
    // The facts are gathered first and judged in one call. Gateways are looked up only when this
    // reply came from the row's own receiver; otherwise that field keeps its default, since the
    // interface would say nothing about the row.
    AutoConnectDecision decision = decideAutoConnect(facts);
    // The road connects the first receiver of the live list: it must be the row decided on.
    if (decision.connect &&
        (list_.devices().empty() || list_.devices().front().mHostIp() != facts.rowAddress))
        decision = {false, AutoConnectReason::NotOneRow};
    // The interface name serves the log line alone; the decision is already made, and an unknown
    // name does not change it.
    const QString interfaceName = interfaceNameOfIndex(arrivalInterface);
    KLOG_INFO(
        "automatic connect of \"{}\" at {} (reply on {}): {}, {}", row.deviceName().toStdString(),
        facts.rowAddress.toStdString(),
        interfaceName.isEmpty() ? std::string("an unknown interface") : interfaceName.toStdString(),
        decision.connect ? "connects" : "left to the user", autoConnectReasonText(decision.reason));
    if (decision.connect) road_->autoConnectFirstDevice();
}

void ShowDeviceViewController::reloadData() {
    // Counts reloads asked for, not passes over the table: the batches that the fill timer runs
    // call fillRows directly and leave the count as it is.
    ++reloadCount_;
    fillRows();
}

void ShowDeviceViewController::fillRows() {
    QListWidget* table = ui_->showDevice_listTableView;
    const std::vector<DeviceInformation>& rows = list_.rows();
    const int count = static_cast<int>(rows.size());
    // Rows already there show their new receiver in place: a list that changes often (a flood
    // of replies) costs no new widgets.
    while (table->count() > count) delete table->takeItem(table->count() - 1);
    for (int row = 0; row < table->count(); ++row) {
        QListWidgetItem* item = table->item(row);
        // A row that cannot be updated in place gets a new widget; the item itself stays, so the
        // row count does not change.
        if (!updateLiveDeviceRow(table->itemWidget(item), rows[row]))
            table->setItemWidget(item, makeRow(row, rows[row]));
    }
    // New rows come a few at a time, the loop answering in between.
    QElapsedTimer slice;
    slice.start();
    while (table->count() < count) {
        // The index is read before the item is made, because an item constructed with the table as
        // parent appends itself and raises count() at once.
        const int row = table->count();
        auto* item = new QListWidgetItem(table);
        item->setSizeHint(QSize(0, kRowHeight));
        // Enabled but not selectable: a receiver is chosen by the button inside the row, not by
        // selecting the row.
        item->setFlags(Qt::ItemIsEnabled);
        table->setItemWidget(item, makeRow(row, rows[row]));
        // The time is checked after a row is made, so each pass adds at least one and the fill
        // cannot stall. If rows took 3 ms each, the checks at 3 and 6 ms would go on and the one
        // at 9 ms would stop, giving three rows in that pass.
        if (slice.elapsed() >= kNewRowsSliceMs) break;
    }
    if (table->count() < count) {
        // A zero timeout fires once the event loop has dealt with what is waiting. The next pass
        // starts from the top and reads the list afresh, so a list that shrank or changed in
        // between is handled too.
        rowFillTimer_.start(0);
    } else {
        rowFillTimer_.stop();
        // The rows' buttons take their place in the Tab order.
        if (isVisible()) readyForKeyboard(this);
    }
    if (const std::shared_ptr<AppObserver> observer = appObserver()) {
        observer->deviceListShown(rows);
        // This runs on partial passes as well. An index outside the rows made so far gives no row
        // view and does nothing; the observer is asked again on the next pass.
        const int chosen = observer->rowToChoose(rows);
        QWidget* rowView = chosen >= 0 && chosen < table->count()
                               ? table->itemWidget(table->item(chosen))
                               : nullptr;
        // The click is posted, not made here, because it can lead to a stopped search and so to
        // another fillRows while this one is still running. The button is the timer's context, so
        // a row removed before then cancels the click.
        for (FlatButton* button :
             rowView ? rowView->findChildren<FlatButton*>() : QList<FlatButton*>())
            if (button->identifier() == QLatin1String("connectButton"))
                QTimer::singleShot(0, button, &QAbstractButton::click);
    }
}

QWidget* ShowDeviceViewController::makeRow(int row, const DeviceInformation& info) {
    // The callback carries the row's index, not its receiver. A row that was updated in place
    // therefore connects whichever receiver stands at that index when it is clicked.
    return makeLiveDeviceRow(row, info, [this](int r) { showDevice_connectButtonClickAction(r); });
}

// ---- Buttons --------------------------------------------------------------------------------------

void ShowDeviceViewController::syncBelowButtonShown() {
    QPushButton* below = ui_->showDevice_historyListBelowButton;
    QSizePolicy policy = below->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    below->setSizePolicy(policy);
    // The icon and title must be set before this runs, which is why the history button's action
    // sets the icon first and then calls here.
    below->setVisible(!below->icon().isNull() || !below->text().isEmpty());
}

void ShowDeviceViewController::showDevice_historyListAboveButtonClickAction() {
    setIconIfPresent(ui_->showDevice_historyListBelowButton, "ic_historyDevice_down_pressed");
    syncBelowButtonShown();
    // A new history view each time; the one opened before (no longer shown) goes.
    if (historyDeviceViewController_) historyDeviceViewController_->deleteLater();
    historyDeviceViewController_ = new HistoryDeviceViewController(this);
    historyDeviceViewController_->setHistoryDeviceDelegate(this);
    setMainContentView(historyDeviceViewController_);
    // With the search stopped, replies are ignored while the history shows, so none of them can
    // swap the list back in. backToShowDeviceView starts the search again.
    stopDeviceSearch();
}

void ShowDeviceViewController::backToShowDeviceView() {
    showDevice_currentNetTip();
    hideEmptyInputTip();
    clearIpTextField();
    setMainContentView(this);
    startSearchDevices();
    road_->clearHistoryMarker();
}

void ShowDeviceViewController::showDevice_listRefreshButtonClickAction() {
    setIconIfPresent(ui_->showDevice_listRefreshButton, "ic_list_refresh_normal");
    // Stopping empties the table, so receivers that no longer answer disappear at once. Neither
    // call changes the main content: this view stays up, empty, until replies arrive.
    stopDeviceSearch();
    startSearchDevices();
}

void ShowDeviceViewController::showView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    SettingsMenu::popUp(SettingsMenu::Source::DeviceList, ui_->showDevice_setButton);
}

void ShowDeviceViewController::showDevice_ipOrPinButtonClickAction() {
    road_->packIpOrPinConnect();
}

bool ShowDeviceViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->showDevice_ipOrPinButton && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A press that is dragged off the button and released outside its rectangle counts as
        // cancelled, as with an ordinary button.
        if (mouse->button() == Qt::LeftButton &&
            ui_->showDevice_ipOrPinButton->rect().contains(mouse->position().toPoint()))
            showDevice_ipOrPinButtonClickAction();
    }
    // The release is passed on, not consumed, so the button can still finish its own handling of
    // the press.
    return QWidget::eventFilter(watched, event);
}

// ---- Entry and suggestions ------------------------------------------------------------------------

void ShowDeviceViewController::controlTextDidChange(const QString& text) {
    TextFieldExpand* edit = ui_->showDevice_ipOrPinEdit;
    if (discovery_windows::isConnectTipVisible()) {
        edit->setText(tmpEditVal_);  // no edits while connecting
        return;
    }
    hideEmptyInputTip();
    // The suggestions follow the text as it was typed, before the checks below cut it or put the
    // earlier text back.
    if (text.isEmpty()) {
        suggestions_->showAll();
    } else {
        suggestions_->refreshForText(text);
    }
    // tmpEditVal_ holds the last accepted text. A false answer from removeChinese restores it,
    // undoing the edit; otherwise a text of 16 or more characters is cut to its first 15, and what
    // the field then holds becomes the new accepted text.
    if (KelvraGlobal::removeChinese(text)) {
        if (text.size() >= 16) edit->setText(text.left(15));
        tmpEditVal_ = edit->text();
    } else {
        edit->setText(tmpEditVal_);
    }
}

void ShowDeviceViewController::show_EnterKeyIsUpOperator(quint16 keyCode) {
    if (keyCode == TextFieldExpand::kReturnKeyCode) road_->packIpOrPinConnect();
}

void ShowDeviceViewController::show_becomeFirstResponderOperator() { isEditFirstResponser_ = true; }

void ShowDeviceViewController::show_resignFirstResponderOperator() {
    isEditFirstResponser_ = false;
    // Leaving the field empty keeps the tip in view; it goes only when there is some text.
    if (!ui_->showDevice_ipOrPinEdit->text().isEmpty()) hideEmptyInputTip();
}

void ShowDeviceViewController::show_TextFieldMouseDownOperator(const QMouseEvent&) {
    // Gaining the focus arms the flag and the first mouse press in the field uses it up. Further
    // presses do not reopen the suggestions until the field has lost the focus and gained it
    // again.
    if (!isEditFirstResponser_) return;
    suggestions_->setItems(AddressSuggestions::connectByIpSuggestions());
    suggestions_->showAll();
    isEditFirstResponser_ = false;
}

// ---- Window ---------------------------------------------------------------------------------------

void ShowDeviceViewController::mousePressEvent(QMouseEvent* event) {
    const int clicks = clicks_.click(QDateTime::currentMSecsSinceEpoch());
    if (clicks >= discovery_windows::kLogFolderClicks) discovery_windows::revealLogFolder();
    if (!discovery_windows::isConnectTipVisible()) {
        // Pressing on the view's background ends typing by taking the focus from the entry. While
        // the connect tip is up the focus is left where it is.
        if (QWidget* focused = window()->focusWidget()) focused->clearFocus();
    }
    QWidget::mousePressEvent(event);
}

void ShowDeviceViewController::ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) {
    KLOG_INFO("network changed on {}", interfaceName.toStdString());
    QPointer<ShowDeviceViewController> self(this);
    // The report may come from another thread, and views must be touched on the main one. The
    // state is read inside the block, so it is the network as it stands then, not as it was when
    // the report came.
    MainQueue::runAsync([self] {
        // While casting, a network report changes nothing here.
        if (!self || KelvraGlobal::getIsCasting()) return;
        SearchDeviceViewController* search = self->searchDeviceViewController_;
        if (!search) return;
        // A network that cannot be read now (no descriptor left, an error) is no news: only a
        // reading that shows no usable network ends a connection.
        const std::optional<host::NetworkState> network = KelvraGlobal::readNetworkState();
        if (!network) {
            KLOG_WARN("network changed, but it cannot be read now; nothing changes");
            return;
        }
        if (network->usable) {
            // Receivers found earlier may belong to another network, so the search view shows, the
            // list is emptied and the search begins anew. The first reply brings this view back.
            search->showNetworkState(true);
            search->setEntryControlsVisible(true);
            search->hideEmptyInputTip();
            search->clearIpTextField();
            setMainContentView(search);
            self->stopDeviceSearch();
            self->startSearchDevices();
            return;
        }
        QWidget* content = mainContentView();
        if (content && content != self && content != search) {
            // The connected view shows: the connection ends, and hands back through disConnectOperator.
            if (ConnectSucceedViewController* connected = self->connectSucceedViewController_)
                connected->cast_disConnectOperator();
            else
                self->disConnectOperator();
        }
        // These steps come after the connection is ended, because disConnectOperator chooses a
        // main view of its own. The search view, without its entry controls, must have the last
        // word.
        search->showNetworkState(false);
        search->setEntryControlsVisible(false);
        search->hideEmptyInputTip();
        search->clearIpTextField();
        setMainContentView(search);
    });
}

// ---- Connection road ------------------------------------------------------------------------------

void ShowDeviceViewController::showDevice_connectButtonClickAction(int row) {
    // The index was fixed when the row's button was made, and the list may have shrunk since. The
    // address is passed on, so the road does not depend on the row order.
    if (row < 0 || row >= static_cast<int>(list_.rows().size())) return;
    road_->showDevice_connectButtonClickAction(list_.rows()[row].deviceIP());
}

void ShowDeviceViewController::connectOperator(const Device& device,
                                               DevicesManager* deviceManager) {
    road_->connectOperator(device, deviceManager);
}

void ShowDeviceViewController::showDev_cancelButtonClickOperator(bool byIp) {
    road_->cancelButtonClickOperator(byIp);
}

void ShowDeviceViewController::disConnectOperator() {
    // The end of a connection arrives by notification, as the connected view's delegate call, or
    // from a lost network. The connection flags go first, so the search and the views below start
    // from an unconnected state.
    KelvraGlobal::setIsPauseCast(false);
    KelvraGlobal::setIsConnectByIp(false);
    KelvraGlobal::setIsConnectByPin(false);
    KelvraGlobal::setConnectPin(QString());
    KelvraGlobal::setIsConnecting(false);
    hideEmptyInputTip();
    // Both roads are reset, since the connection may have been started from either view.
    road_->setIsSocketConnectSucceed(false);
    if (searchDeviceViewController_)
        searchDeviceViewController_->road().setIsSocketConnectSucceed(false);
    KelvraGlobal::setSocketDelegate({});
    showDevice_currentNetTip();
    startSearchDevices();
    road_->clearHistoryMarker();
    road_->recordEndedConnection();
    SearchDeviceViewController* search = searchDeviceViewController_;
    // A hand-off that stopped the search also emptied the list, so the search view comes back
    // until a reply arrives. Without a search view this one shows, even when empty.
    if (!list_.devices().empty() || !search) {
        hideEmptyInputTip();
        clearIpTextField();
        setMainContentView(this);
    } else {
        search->hideEmptyInputTip();
        search->clearIpTextField();
        setMainContentView(search);
    }
    if (KelvraGlobal::isConnectWIFI()) {
        // On Wi-Fi the search begins again from an empty list. Otherwise the branch below
        // overrides the choice made above and shows the search view as having no network.
        stopDeviceSearch();
        startSearchDevices();
    } else if (search) {
        search->showNetworkState(false);
        search->setEntryControlsVisible(false);
        setMainContentView(search);
    }
}

// ---- ProbeConnectUi -------------------------------------------------------------------------------

QString ShowDeviceViewController::entryText() { return ui_->showDevice_ipOrPinEdit->text(); }

void ShowDeviceViewController::setEntryText(const QString& text) {
    ui_->showDevice_ipOrPinEdit->setText(text);
    // setText does not reach controlTextDidChange, so the accepted text is updated by hand.
    // Otherwise the next rejected edit would bring back an older entry.
    tmpEditVal_ = ui_->showDevice_ipOrPinEdit->text();
}

void ShowDeviceViewController::clearIpTextField() {
    ui_->showDevice_ipOrPinEdit->setText(QString());
    tmpEditVal_ = QString();
}

void ShowDeviceViewController::showEmptyInputTip() { ui_->showDevice_InputEmptyTip->show(); }
void ShowDeviceViewController::hideEmptyInputTip() { ui_->showDevice_InputEmptyTip->hide(); }
void ShowDeviceViewController::closeSuggestions() { suggestions_->close(); }
bool ShowDeviceViewController::isMainContent() { return mainContentView() == this; }

ConnectSucceedViewController* ShowDeviceViewController::connectSucceedViewController() const {
    return connectSucceedViewController_;
}

void ShowDeviceViewController::setPreviewDecoder(std::shared_ptr<H264Decoder> decoder) {
    previewDecoder_ = std::move(decoder);
    // The member is passed on because the argument is empty after the move. It is also kept for
    // connected views made later.
    if (connectSucceedViewController_) connectSucceedViewController_->setPreviewDecoder(previewDecoder_);
}

void ShowDeviceViewController::presentConnectedView(const DeviceRef& receiver) {
    // Making the connected view starts the connected session for the receiver.
    auto* connected = new ConnectSucceedViewController(receiver);
    connected->setPreviewDecoder(previewDecoder_);
    // The earlier view is deleted from the event loop rather than here, so calls of its own that
    // are still running can finish.
    if (connectSucceedViewController_) connectSucceedViewController_->deleteLater();
    connectSucceedViewController_ = connected;
    setMainContentView(connected);
    connected->setConnectSucceedDelegate(this);
    const std::shared_ptr<AppObserver> observer = appObserver();
    if (receiver && observer) observer->connected(receiver->mDevicename(), receiver->mHostIp());
}

void ShowDeviceViewController::stopSearchForHandOff(bool fromHistory) {
    // Opening the history view has already stopped the search, so a connection from there has
    // nothing left to stop.
    if (!fromHistory) stopDeviceSearch();
}

}  // namespace kelvra
