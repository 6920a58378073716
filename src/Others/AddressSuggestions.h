#pragma once
// The address suggestions of a discovery entry field: the receivers connected to by a typed
// address (the connect-by-IP records, newest first), shown in a pop-up under the field, filtered by
// the prefix of their address. Each suggestion reads "ADDRESS  (NAME)", or the address alone when
// the name is empty or a single blank. Choosing one reports its address.
#include <QObject>
#include <QStringList>

#include <vector>

#include "Global/Device.h"

class QCompleter;
class QLineEdit;
class QStandardItemModel;

namespace kelvra {

class AddressSuggestions : public QObject {
    Q_OBJECT
public:
    explicit AddressSuggestions(QLineEdit* field, QObject* parent = nullptr);

    // The connect-by-IP records, newest first.
    static std::vector<DeviceInformation> connectByIpSuggestions();
    // The title of a suggestion.
    static QString titleFor(const DeviceInformation& item);

    // fiveConnectedIP: the list the pop-up chooses from.
    void setItems(std::vector<DeviceInformation> items) { items_ = std::move(items); }
    const std::vector<DeviceInformation>& items() const { return items_; }

    // Shows every item.
    void showAll();
    // Keeps the items whose address begins with `text` (in their order) and shows them.
    void refreshForText(const QString& text);
    void close();
    // The titles the pop-up shows now.
    QStringList shownTitles() const;

signals:
    void chosen(const QString& address);

private:
    void show(const std::vector<DeviceInformation>& items);

    QLineEdit* field_;
    QCompleter* completer_;
    QStandardItemModel* model_;
    std::vector<DeviceInformation> items_;
};

}  // namespace kelvra
