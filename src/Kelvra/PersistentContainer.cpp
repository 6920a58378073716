/*
 * Opens one object store on the first request and hands the same one to later callers.
 */
#include "Kelvra/PersistentContainer.h"

#include <QStandardPaths>

#include <cstdlib>
#include <mutex>

#include "Platform/Log.h"
#include "Platform/ObjectStore.h"

namespace kelvra {

QString PersistentContainer::path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvra/Kelvra.sqlite3");
}

std::shared_ptr<ObjectStore> PersistentContainer::persistentContainer() {
    static std::mutex mutex;
    static std::shared_ptr<ObjectStore> container;
    // Held while the store opens, so two first callers cannot both open the file: the second waits
    // and gets the first one's store.
    std::lock_guard lock(mutex);
    if (container) return container;
    ObjectStore::Configuration config;
    config.path = path();
    config.schemaVersion = 1;
    config.createSchema = [](ObjectStore&) { return true; };  // no entities yet
    QString error;
    container = ObjectStore::open(config, &error);
    if (!container) {
        KCONSOLE("Unresolved error {}, {}", "the data container \"Kelvra\" cannot be opened",
                 error.toStdString());
        // abort() runs no destructors or exit handlers, so the log is flushed before it.
        log::flush();
        std::abort();
    }
    return container;
}

}  // namespace kelvra
