#pragma once
// The history view, which fills the main window when the user opens the history from the device
// list. Above: the receivers used before that its own search does not find now (at most five, the
// newest last, each with the age of its last use and an offline mark, or an empty hint). Below:
// the receivers the search finds now, each with its last use and a connect button, which hands
// the receiver to the device list (HistoryDeviceOperator) for the probe-and-connect road. The back
// button posts "backToShowDeviceView"; "historyDeviceStopSearch" stops this view's search.
//
// Main thread only: the search's replies arrive on the main thread.
#include <QTimer>
#include <QWidget>

#include <vector>

#include "Discovery/LiveDeviceList.h"
#include "Global/DeviceRecords.h"
#include "HistoryDeviceView/HistoryDeviceOperator.h"
#include "Others/WeakDelegate.h"

class QFrame;
class QLabel;
class QListWidget;
class QPushButton;

namespace Ui {
class HistoryDeviceViewController;
}

namespace kelvra {

class DevicesManager;

class HistoryDeviceViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCompareIntervalMs = 9000;
    static constexpr double kHistoryRowHeight = 60.5;
    static constexpr double kLiveRowHeight = 58.0;

    explicit HistoryDeviceViewController(QWidget* parent = nullptr);
    ~HistoryDeviceViewController() override;

    void setHistoryDeviceDelegate(HistoryDeviceOperator* delegate) { delegate_.reset(delegate); }
    DevicesManager* deviceManager() const { return deviceManager_; }

    // ---- Search ---------------------------------------------------------------------------------
    void startSearchDevices();
    void stopDeviceSearch();
    void compareDeviceList();
    void didFindDevice(const Device& device);

    // ---- Tables ---------------------------------------------------------------------------------
    // Both tables from the stored records and the live list.
    void reloadData();
    const std::vector<HistoryDeviceList>& showHistoryDeviceArray() const { return historyRows_; }
    const LiveDeviceList& liveList() const { return list_; }

    // ---- Buttons --------------------------------------------------------------------------------
    void historyDevice_historyListAboveButtonClickAction();
    void historyDevice_listRefreshButtonClickAction();
    void historyDevice_connectButtonClickAction(int row);

    // Outlets.
    QFrame* historyDevice_historyDeviceBox() const;
    QListWidget* historyDevice_historyDeviceTableView() const;
    QLabel* historyDevice_historyDeviceEmptyLabel() const;
    QListWidget* historyDevice_showDeviceTableView() const;
    QPushButton* historyDevice_historyListAboveButton() const;
    QPushButton* historyDevice_listRefreshButton() const;

private:
    void reloadHistoryTable();
    void reloadLiveTable();

    Ui::HistoryDeviceViewController* ui_;
    WeakDelegate<HistoryDeviceOperator> delegate_;
    DevicesManager* deviceManager_ = nullptr;
    LiveDeviceList list_;
    QTimer updateDeviceListTimer_;
    std::vector<HistoryDeviceList> historyRows_;
};

}  // namespace kelvra
