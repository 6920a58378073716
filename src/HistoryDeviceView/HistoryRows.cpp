/*
 * Turns the stored records into the history table's rows in three steps, each relying on the order
 * left by the one before: sort, drop the online ones, cut and reverse.
 */
#include "HistoryDeviceView/HistoryRows.h"

#include <algorithm>

namespace kelvra::history_rows {

std::vector<HistoryDeviceList> sortedRecords(std::vector<HistoryDeviceList> records) {
    // Stable, so records with equal times keep their incoming order.
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryDeviceList& a, const HistoryDeviceList& b) {
                         return a.timeInterval > b.timeInterval;
                     });
    return records;
}

std::vector<HistoryDeviceList> offlineRecords(const std::vector<HistoryDeviceList>& newestFirst,
                                              const std::vector<QString>& onlineAddresses) {
    std::vector<HistoryDeviceList> out;
    for (const HistoryDeviceList& r : newestFirst)
        if (std::find(onlineAddresses.begin(), onlineAddresses.end(), r.deviceIp) ==
            onlineAddresses.end())
            out.push_back(r);
    return out;
}

std::vector<HistoryDeviceList> tableRows(const std::vector<HistoryDeviceList>& offlineNewestFirst) {
    const size_t n = std::min<size_t>(offlineNewestFirst.size(), kMaximumRows);
    // Reverses the first n records: for A to G, newest first, n is 5 and the result is E, D, C, B,
    // A. An empty input gives an empty range.
    return std::vector<HistoryDeviceList>(offlineNewestFirst.rend() - n, offlineNewestFirst.rend());
}

double panelHeight(size_t offline) {
    static constexpr double kHeights[] = {312, 62, 124.5, 185, 245.5};
    return offline < 5 ? kHeights[offline] : kHeights[0];
}

}  // namespace kelvra::history_rows
