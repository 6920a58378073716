#pragma once
// The device-list view: the receivers the search finds, an entry for a typed address or PIN with
// suggestions from the connect-by-IP records, the refresh, history and settings buttons. It decides
// which discovery view fills the main window: the address-or-PIN view while no receiver answers,
// this list as soon as one does, and one of them again when a connection ends. The connection road
// that starts here (ProbeConnect, device-list road) ends in the hand-off to the connected view.
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "Discovery/LiveDeviceList.h"
#include "Discovery/ProbeConnect.h"
#include "Global/WifiMonitor.h"
#include "Others/TextFieldExpand/ButtonExpandOperator.h"
#include "Others/TextFieldExpand/TextFieldExpandOperator.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "ConnectSucceedView/ConnectSucceedOperator.h"
#include "HistoryDeviceView/HistoryDeviceOperator.h"
#include "DiscoveryWindows/DiscoveryWindows.h"
#include "DiscoveryWindows/DiscoveryWindowsUi.h"

class QLabel;
class QListWidget;
class QPushButton;
class QScrollBar;

namespace Ui {
class ShowDeviceViewController;
}

namespace kelvra {

class AddressSuggestions;
class ConnectSucceedViewController;
class H264Decoder;
class HistoryDeviceViewController;
class ButtonExpand;
class DevicesManager;
class PinOrIpFormatter;
class TextFieldExpand;

class ShowDeviceViewController : public QWidget,
                                 public TextFieldExpandOperator,
                                 public ButtonExpandOperator,
                                 public DiscoveryWindowsUi,
                                 public ConnectSucceedOperator,
                                 public HistoryDeviceOperator {
    Q_OBJECT
public:
    static constexpr int kCompareIntervalMs = 9000;  // the compare of the live list
    static constexpr int kRowHeight = 57;
    // The table is rebuilt at most once in this time, however fast replies come.
    static constexpr int kRebuildIntervalMs = 250;
    // New rows are made for at most this long in one pass of the event loop (at least one row;
    // a row is a few widgets, a few milliseconds on a busy machine).
    static constexpr int kNewRowsSliceMs = 8;

    explicit ShowDeviceViewController(QWidget* parent = nullptr);
    ~ShowDeviceViewController() override;

    // The view; its set-up (viewDidLoad) runs the first time it is asked for.
    QWidget* view();

    void setSearchDeviceViewController(SearchDeviceViewController* v);
    SearchDeviceViewController* searchDeviceViewController() const {
        return searchDeviceViewController_;
    }

    // ---- Search and list ----------------------------------------------------------------------
    // The application is ending: the search stops and does not start again (the end of the
    // connection that quitting brings hands back here without searching).
    void applicationWillEnd();
    void startSearchDevices();
    void stopDeviceSearch();
    void startDeviceTimer();
    void stopDeviceTimer();
    void compareDeviceList();
    // The search's result handler, on the main thread: `device` from a reply that arrived on the
    // interface with index `arrivalInterface` (0: not known).
    void didFindDevice(const Device& device, unsigned arrivalInterface = 0);
    void judgeDeviceListIsEmpty();
    void theLastDeviceIsClose();
    // The automatic connect, tried on the first result of the run (`device`, which came in on
    // `arrivalInterface`): the one row is connected only on its own network (it is the gateway
    // of that interface); an address known from the history counts for nothing. The decision is
    // logged with its reason.
    void oneDeviceAutoConnect(const Device& device, unsigned arrivalInterface);
    // Rebuilds the table from the rows.
    void reloadData();
    // Table rebuilds so far (a flood of replies must not rebuild it per reply).
    int reloadCount() const { return reloadCount_; }

    // ---- Buttons, entry, window ---------------------------------------------------------------
    void showDevice_historyListAboveButtonClickAction();
    void showDevice_historyListBelowButtonClickAction() {}
    // Shows the arrow below the list only while it has an image or a title.
    void syncBelowButtonShown();
    void showDevice_listRefreshButtonClickAction();
    void showDevice_ipOrPinButtonClickAction();
    void controlTextDidChange(const QString& text);
    void backToShowDeviceView();
    void locationAuthorizeChanged();
    // The network tip: "SearchDevice_CurrentNetTip" followed by the Wi-Fi name.
    void showDevice_currentNetTip();

    // Wi-Fi monitor delegate: the network changed.
    void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName);
    std::shared_ptr<WifiEventDelegate> wifiEventDelegate() const { return wifiDelegate_; }

    // ---- Connection road ----------------------------------------------------------------------
    ProbeConnect& road() { return *road_; }
    // A row's connect button.
    void showDevice_connectButtonClickAction(int row);
    // The history view's choice (HistoryDeviceOperator).
    void connectOperator(const Device& device, DevicesManager* deviceManager) override;
    // The end of a connection (ConnectSucceedOperator).
    void disConnectOperator() override;
    ConnectSucceedViewController* connectSucceedViewController() const;
    // The run's preview decoder, handed to every connected view this list makes.
    void setPreviewDecoder(std::shared_ptr<H264Decoder> decoder);

    // ---- Delegate protocols -------------------------------------------------------------------
    void show_EnterKeyIsUpOperator(quint16 keyCode) override;
    void show_becomeFirstResponderOperator() override;
    void show_resignFirstResponderOperator() override;
    void show_TextFieldMouseDownOperator(const QMouseEvent& event) override;
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showDev_cancelButtonClickOperator(bool byIp) override;

    // ProbeConnectUi (its windows: DiscoveryWindowsUi)
    QString entryText() override;
    void setEntryText(const QString& text) override;
    void clearIpTextField() override;
    void showEmptyInputTip() override;
    void hideEmptyInputTip() override;
    void closeSuggestions() override;
    bool isMainContent() override;
    void presentConnectedView(const DeviceRef& receiver) override;
    void stopSearchForHandOff(bool fromHistory) override;

    // Outlets.
    QPushButton* showDevice_historyListBelowButton() const;
    QPushButton* showDevice_historyListAboveButton() const;
    QPushButton* showDevice_listRefreshButton() const;
    QLabel* showDevice_listTittle() const;
    QListWidget* showDevice_listTableView() const;
    TextFieldExpand* showDevice_ipOrPinEdit() const;
    ButtonExpand* showDevice_ipOrPinButton() const;
    QWidget* showDevice_ipOrPinLine() const;
    QLabel* showDevice_currentNetTipLabel() const;
    ButtonExpand* showDevice_setButton() const;
    QLabel* showDevice_InputEmptyTip() const;
    QScrollBar* showDevice_verticalScroller() const;

    const LiveDeviceList& liveList() const { return list_; }
    AddressSuggestions* suggestions() const { return suggestions_; }
    const QString& tmpEditVal() const { return tmpEditVal_; }
    bool isSearching() const { return updateDeviceListTimer_.isActive(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<H264Decoder> previewDecoder_;
    void viewDidLoad();
    void showDevice_initViewLabel();
    void showDevice_initValue();
    void showDevice_addListen();
    QWidget* makeRow(int row, const DeviceInformation& info);
    // Rebuilds the rows now, or once the rebuild interval is over when one ran within it.
    void rebuildRowsSoon();
    void rebuildRows();
    // Shows the rows in the table: in place where a row is there, new ones a batch at a time.
    void fillRows();

    Ui::ShowDeviceViewController* ui_;
    bool loaded_ = false;
    bool applicationEnding_ = false;
    std::unique_ptr<ProbeConnect> road_;
    LiveDeviceList list_;
    DevicesManager* deviceManager_ = nullptr;
    QTimer updateDeviceListTimer_;
    QTimer rebuildTimer_;         // a rebuild held back by the interval
    QTimer rowFillTimer_;         // the next batch of new rows
    QElapsedTimer sinceRebuild_;  // since the last rebuild of the rows
    int reloadCount_ = 0;
    QString tmpEditVal_;
    bool isEditFirstResponser_ = false;
    PinOrIpFormatter* pinOrIpFormatter_ = nullptr;
    AddressSuggestions* suggestions_ = nullptr;
    QPointer<SearchDeviceViewController> searchDeviceViewController_;
    QPointer<ConnectSucceedViewController> connectSucceedViewController_;
    QPointer<HistoryDeviceViewController> historyDeviceViewController_;
    std::shared_ptr<WifiEventDelegate> wifiDelegate_;
    discovery_windows::ClickCounter clicks_;
};

}  // namespace kelvra
