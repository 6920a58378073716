/*
 * Runs a device search of its own and draws two tables from the result: replies go into list_,
 * whose rows fill the live table and also decide which stored records count as offline in the
 * history table. A reply redraws both tables through reloadData(), and so does the compare timer
 * when it finds a change. A live row's number is an index into list_.rows(), so a change to the
 * list has to be followed by a redraw. stopDeviceSearch() empties the list, which lets the refresh
 * button start again from nothing.
 */
#include "HistoryDeviceView/HistoryDeviceViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <cmath>

#include "Discovery/DevicesManager.h"
#include "Global/KelvraGlobal.h"
#include "HistoryDeviceView/HistoryRows.h"
#include "Others/WindowLevel.h"
#include "Others/MainWindowContent.h"
#include "Others/TableRowView.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Others/DeviceInformationCellView.h"
#include "ui_HistoryDeviceViewController.h"

namespace kelvra {

namespace {

void setIconIfPresent(QAbstractButton* button, const char* imageName) {
    const QPixmap image = namedImage(QString::fromLatin1(imageName));
    // A missing image leaves the button's present icon or text alone; setting a null pixmap would
    // blank the icon.
    if (!image.isNull()) button->setIcon(image);
}

void fill(QWidget* box, const QColor& color) {
    QPalette p = box->palette();
    p.setColor(QPalette::Window, color);
    box->setPalette(p);
    // Qt does not paint a child widget's own Window colour by itself; without this the palette set
    // above would not show.
    box->setAutoFillBackground(true);
}

}  // namespace

HistoryDeviceViewController::HistoryDeviceViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::HistoryDeviceViewController) {
    // Creates the widgets behind ui_, so it has to come before every use of an outlet, including
    // the table reloads that a search reply leads to.
    ui_->setupUi(this);
    setWhiteBackground(this);
    list_.setRowsSortedByName(false);
    // A child of this view: Qt deletes it after the destructor's body has run, so the destructor
    // can still stop the search through it.
    deviceManager_ = new DevicesManager(this);
    updateDeviceListTimer_.setInterval(kCompareIntervalMs);
    connect(&updateDeviceListTimer_, &QTimer::timeout, this,
            &HistoryDeviceViewController::compareDeviceList);
    connect(ui_->historyDevice_historyListAboveButton, &QAbstractButton::clicked, this,
            &HistoryDeviceViewController::historyDevice_historyListAboveButtonClickAction);
    connect(ui_->historyDevice_listRefreshButton, &QAbstractButton::clicked, this,
            &HistoryDeviceViewController::historyDevice_listRefreshButtonClickAction);
    connect(ui_->historyDevice_historyListBelowButton, &QAbstractButton::clicked, this,
            [] { KCONSOLE("below"); });

    // Needs the manager, the timer's interval and its connection, which are set up above.
    startSearchDevices();

    ui_->historyDevice_historyDeviceEmptyLabel->setText(
        KLocalized("HistoryDevice_HistoryDeviceEmptyLabel"));
    fill(ui_->historyDevice_historyDeviceBox,
         QColor::fromRgbF(244 / 255.0, 246 / 255.0, 246 / 255.0));
    fill(ui_->historyDevice_showDeviceBox, Qt::white);
    ui_->historyDevice_historyListAboveButton->setText(KLocalized("ShowDevice_HistoryAboveButton"));
    ui_->historyDevice_listTittle->setText(KLocalized("ShowDevice_ListTittle"));
    // Without the picture the button would have neither icon nor text, so it gets a word instead.
    if (namedImage(QStringLiteral("ic_list_refresh_normal")).isNull())
        ui_->historyDevice_listRefreshButton->setText(KLocalized("ToolTip_Refresh"));
    reloadData();

    NotificationCenter::defaultCenter().addObserver(
        this, QStringLiteral("historyDeviceStopSearch"),
        [this](const Notification&) { stopDeviceSearch(); });
}

HistoryDeviceViewController::~HistoryDeviceViewController() {
    // The observer's lambda holds a bare pointer to this view, so it has to be removed before the
    // view is gone.
    NotificationCenter::defaultCenter().removeObserver(this);
    deviceManager_->StopSearch();
    // Frees only the struct of pointers; the widgets are children of this view and are deleted by
    // Qt afterwards.
    delete ui_;
}

QFrame* HistoryDeviceViewController::historyDevice_historyDeviceBox() const {
    return ui_->historyDevice_historyDeviceBox;
}
QListWidget* HistoryDeviceViewController::historyDevice_historyDeviceTableView() const {
    return ui_->historyDevice_historyDeviceTableView;
}
QLabel* HistoryDeviceViewController::historyDevice_historyDeviceEmptyLabel() const {
    return ui_->historyDevice_historyDeviceEmptyLabel;
}
QListWidget* HistoryDeviceViewController::historyDevice_showDeviceTableView() const {
    return ui_->historyDevice_showDeviceTableView;
}
QPushButton* HistoryDeviceViewController::historyDevice_historyListAboveButton() const {
    return ui_->historyDevice_historyListAboveButton;
}
QPushButton* HistoryDeviceViewController::historyDevice_listRefreshButton() const {
    return ui_->historyDevice_listRefreshButton;
}

// ---- Search ------------------------------------------------------------------------------------

void HistoryDeviceViewController::startSearchDevices() {
    KCONSOLE("HistoryDeviceView:startSearch");
    // The callback may outlive the view. The QPointer turns null when the view is destroyed, and a
    // late reply is then dropped.
    QPointer<HistoryDeviceViewController> self(this);
    deviceManager_->StartSearch([self](const Device& device, unsigned) {
        if (self) self->didFindDevice(device);
    });
    // QTimer::start() on a running timer would begin the interval anew, so a second call to this
    // method leaves the running period as it is.
    if (!updateDeviceListTimer_.isActive()) updateDeviceListTimer_.start();
}

void HistoryDeviceViewController::stopDeviceSearch() {
    KCONSOLE("HistoryDeviceView:stopSearch");
    // Only the live table is emptied here; the history table keeps its rows until the next
    // reloadData().
    deviceManager_->StopSearch();
    list_.clear();
    reloadLiveTable();
    updateDeviceListTimer_.stop();
}

void HistoryDeviceViewController::didFindDevice(const Device& device) {
    list_.addDevices(device);
    // The tables are drawn from list_.rows(), not from devices(), so this step stands between
    // adding the reply and reloading. The history table is reloaded too, because a receiver just
    // found must leave the offline records.
    list_.deviceListConverToInformationDevice();
    reloadData();
}

void HistoryDeviceViewController::compareDeviceList() {
    // The rows follow the list whenever it changes, so that a row's connect button is for the
    // receiver the row shows.
    const size_t before = list_.devices().size();
    // The size is taken before this call because the comparison can shorten the list. With 3
    // receivers before and 3 after, nothing is redrawn; going from 3 to 2, or a result of true,
    // rebuilds the rows and both tables.
    const bool emptied = list_.compareDeviceList();
    if (!emptied && list_.devices().size() == before) return;
    list_.rebuildRows();
    reloadData();
}

// ---- Tables ------------------------------------------------------------------------------------

void HistoryDeviceViewController::reloadData() {
    reloadHistoryTable();
    reloadLiveTable();
}

void HistoryDeviceViewController::reloadHistoryTable() {
    std::vector<QString> online;
    for (const DeviceInformation& row : list_.rows()) online.push_back(row.deviceIP());
    // Sorting comes first: offlineRecords() keeps the order it is given, and tableRows() relies on
    // newest first to pick the right five.
    const std::vector<HistoryDeviceList> offline = history_rows::offlineRecords(
        history_rows::sortedRecords(KelvraGlobal::record_selectAll()), online);
    KCONSOLE("count:{}", offline.size());
    // Holds at most five rows, while `offline` keeps the full number for the panel's height and
    // the empty hint.
    historyRows_ = history_rows::tableRows(offline);

    // The panel's height follows the number of offline records; the live panel takes the rest.
    ui_->historyDevice_historyDeviceBox->setFixedHeight(
        static_cast<int>(std::lround(history_rows::panelHeight(offline.size()))));
    // The hint's image and label and the table exclude each other: either the hint or the table is
    // shown.
    const bool empty = offline.empty();
    ui_->historyDevice_historyDeviceEmptyImage->setVisible(empty);
    ui_->historyDevice_historyDeviceEmptyLabel->setVisible(empty);
    ui_->historyDevice_historyDeviceTableView->setVisible(!empty);

    QListWidget* table = ui_->historyDevice_historyDeviceTableView;
    // This table is rebuilt from nothing each time, unlike the live one, since its rows get no
    // connect button whose focus would have to survive.
    table->clear();
    for (int row = 0; row < static_cast<int>(historyRows_.size()); ++row) {
        const HistoryDeviceList& record = historyRows_[row];
        auto* rowView = new TableRowView(row);
        auto* layout = new QHBoxLayout(rowView);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // "deviceInformationColumn"
        auto* information = new DeviceInformationCellView(rowView);
        information->showDevice(record.deviceName, record.deviceIp);
        // The stretch of 1 takes the spare width, which pushes the age and the offline mark to the
        // right edge.
        layout->addWidget(information, 1);
        // "historyInformationColumn"
        auto* age = new QLabel(KelvraGlobal::usageHistory(record.timeInterval), rowView);
        age->setObjectName(QStringLiteral("historyTableCellView"));
        age->setStyleSheet(QStringLiteral("color: rgb(125, 125, 125);"));
        layout->addWidget(age, 0);
        // "offLineColumn"
        auto* offline = new QLabel(KLocalized("Timestamp_offLine"), rowView);
        offline->setObjectName(QStringLiteral("OffLineTableCellView"));
        offline->setStyleSheet(QStringLiteral("color: rgb(125, 125, 125); padding: 0 16px;"));
        layout->addWidget(offline, 0);

        auto* item = new QListWidgetItem(table);
        // The list does not take a row's height from its widget, so the item has to state it.
        // lround() rounds halves away from zero: 60.5 becomes 61.
        item->setSizeHint(QSize(0, static_cast<int>(std::lround(kHistoryRowHeight))));
        // Without the selectable flag a click does not mark the row as selected.
        item->setFlags(Qt::ItemIsEnabled);
        table->setItemWidget(item, rowView);
    }
}

void HistoryDeviceViewController::reloadLiveTable() {
    QListWidget* table = ui_->historyDevice_showDeviceTableView;
    const std::vector<DeviceInformation>& rows = list_.rows();
    const int count = static_cast<int>(rows.size());
    // Rows already there show their receiver in place: a reply that changes nothing leaves the
    // keyboard's focus on the row's connect button.
    while (table->count() > count) delete table->takeItem(table->count() - 1);
    // The button's callback carries only the row number; the receiver is looked up in list_ at the
    // time of the click.
    auto makeRow = [this](int row, const DeviceInformation& info) {
        return makeLiveDeviceRow(row, info,
                                 [this](int r) { historyDevice_connectButtonClickAction(r); });
    };
    // After the trimming above the table has no more items than there are rows, so rows[row] is in
    // range. With 2 items and 4 rows, rows 0 and 1 are updated here and rows 2 and 3 are made
    // below.
    for (int row = 0; row < table->count(); ++row) {
        QListWidgetItem* item = table->item(row);
        // A row widget that cannot be updated in place is replaced by a new one; Qt deletes the
        // old widget.
        if (!updateLiveDeviceRow(table->itemWidget(item), rows[row]))
            table->setItemWidget(item, makeRow(row, rows[row]));
    }
    for (int row = table->count(); row < count; ++row) {
        // Constructing the item with the table as parent appends it, so the table's count grows in
        // step with `row`; the loop's end is the fixed `count`.
        auto* item = new QListWidgetItem(table);
        item->setSizeHint(QSize(0, static_cast<int>(std::lround(kLiveRowHeight))));
        item->setFlags(Qt::ItemIsEnabled);
        table->setItemWidget(item, makeRow(row, rows[row]));
    }
    // The rows' connect buttons take their place in the Tab order.
    if (isVisible()) readyForKeyboard(this);
}

// ---- Buttons -----------------------------------------------------------------------------------

void HistoryDeviceViewController::historyDevice_historyListAboveButtonClickAction() {
    setIconIfPresent(ui_->historyDevice_historyListAboveButton, "ic_historyDevice_up_pressed");
    NotificationCenter::defaultCenter().post(QStringLiteral("backToShowDeviceView"));
    // Empties the live table and halts the compare timer; the view finds nothing more until
    // startSearchDevices() is called again.
    stopDeviceSearch();
}

void HistoryDeviceViewController::historyDevice_listRefreshButtonClickAction() {
    setIconIfPresent(ui_->historyDevice_listRefreshButton, "ic_list_refresh_normal");
    // Stopping first clears the old receivers at once, and because it also stops the timer, the
    // compare interval starts afresh with the new search.
    stopDeviceSearch();
    startSearchDevices();
}

void HistoryDeviceViewController::historyDevice_connectButtonClickAction(int row) {
    // The receiver the row shows, found by its address.
    const std::vector<DeviceInformation>& rows = list_.rows();
    // The number was fixed when the row was made and the method is public, so it is checked
    // against the present rows.
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    const std::optional<Device> found =
        list_.deviceWithAddress(rows[static_cast<size_t>(row)].deviceIP());
    if (!found) return;
    // A copy independent of list_: the hand-off can lead to "historyDeviceStopSearch", which
    // clears the list while the delegate still uses the receiver.
    const Device chosen = *found;
    KelvraGlobal::setTempChoseDevice(makeDevice(chosen));
    // The choice is already stored when the delegate is called. Without a delegate the click stops
    // there. The manager passed along still belongs to this view.
    if (HistoryDeviceOperator* d = delegate_.get()) d->connectOperator(chosen, deviceManager_);
}

}  // namespace kelvra
