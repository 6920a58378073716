/*
 * Feeds a completer's pop-up from a list the owner supplies. items_ keeps the full list, while
 * showAll and refreshForText pass all or some of it to show(), which rebuilds the model and opens
 * or closes the pop-up. Choosing a row emits chosen with the address stored in that row.
 */
#include "Others/AddressSuggestions.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QStandardItemModel>

#include <algorithm>

#include "Global/KelvraGlobal.h"
#include "Global/PeerText.h"
#include "Others/WindowLevel.h"

namespace kelvra {

namespace {
// The address has a role of its own because the visible title may also contain the name.
constexpr int kAddressRole = Qt::UserRole + 1;
}

AddressSuggestions::AddressSuggestions(QLineEdit* field, QObject* parent)
    : QObject(parent),
      field_(field),
      completer_(new QCompleter(this)),
      model_(new QStandardItemModel(this)) {
    completer_->setModel(model_);
    // The rows are filtered before they reach the model, so the completer must not filter them
    // again.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    // Attached with setWidget, not QLineEdit::setCompleter, which would write the chosen title
    // into the field by itself.
    completer_->setWidget(field);
    setLightColours(completer_->popup());
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) { emit chosen(index.data(kAddressRole).toString()); });
}

std::vector<DeviceInformation> AddressSuggestions::connectByIpSuggestions() {
    std::vector<ConnectByIpDeviceList> records = KelvraGlobal::record_selectAll_connectByIp();
    // The larger timeInterval comes first; records with equal values keep the order they were read
    // in.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.timeInterval > b.timeInterval; });
    std::vector<DeviceInformation> items;
    for (const auto& r : records) items.emplace_back(r.deviceIp, r.deviceName);
    return items;
}

QString AddressSuggestions::titleFor(const DeviceInformation& item) {
    const QString& name = item.deviceName();
    if (name.isEmpty() || name == QLatin1String(" ")) return item.deviceIP();
    // The two-argument arg() fills both places in one pass, so a "%1" inside a receiver's name is
    // not replaced.
    return QStringLiteral("%1  (%2)").arg(item.deviceIP(), peertext::shown(name));
}

void AddressSuggestions::showAll() { show(items_); }

void AddressSuggestions::refreshForText(const QString& text) {
    std::vector<DeviceInformation> kept;
    // Empty text matches every item. items_ itself is not reduced, so deleting characters brings
    // suggestions back.
    for (const DeviceInformation& item : items_)
        if (item.deviceIP().startsWith(text)) kept.push_back(item);
    show(kept);
}

void AddressSuggestions::show(const std::vector<DeviceInformation>& items) {
    model_->clear();
    for (const DeviceInformation& item : items) {
        auto* row = new QStandardItem(titleFor(item));
        row->setData(item.deviceIP(), kAddressRole);
        row->setEditable(false);
        // The model takes ownership of the row, and clear() deletes it at the next rebuild.
        model_->appendRow(row);
    }
    // The model is filled before this check, so shownTitles() returns the new rows even when the
    // field is hidden and no pop-up opens.
    if (items.empty() || !field_->isVisible()) {
        close();
        return;
    }
    completer_->complete(field_->rect());
}

void AddressSuggestions::close() {
    if (completer_->popup()) completer_->popup()->hide();
}

QStringList AddressSuggestions::shownTitles() const {
    QStringList titles;
    for (int i = 0; i < model_->rowCount(); ++i) titles << model_->item(i)->text();
    return titles;
}

}  // namespace kelvra
