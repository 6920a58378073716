#pragma once
// Which stored receivers the history view lists, without widgets. A receiver is online when its
// address is among the rows of the view's own search; the history table shows the others:
// all of them up to five, else the five most recently used, always oldest first and newest last.
// The table's height follows the number of offline records (the history panel's heights below).
#include <QString>

#include <vector>

#include "Global/DeviceRecords.h"

namespace kelvra::history_rows {

inline constexpr int kMaximumRows = 5;

// Every history record, most recently used first.
std::vector<HistoryDeviceList> sortedRecords(std::vector<HistoryDeviceList> records);
// generateUpdateHistoryDeviceArr: the records (newest first) whose address is not online.
std::vector<HistoryDeviceList> offlineRecords(const std::vector<HistoryDeviceList>& newestFirst,
                                              const std::vector<QString>& onlineAddresses);
// The rows of the history table: at most five offline records, from the oldest of them to the
// newest.
std::vector<HistoryDeviceList> tableRows(const std::vector<HistoryDeviceList>& offlineNewestFirst);
// The history panel's height for `offline` records (0 to 4); from 5 on the panel keeps the height
// of 0, in which five rows fit.
double panelHeight(size_t offline);

}  // namespace kelvra::history_rows
