#pragma once
// The application's data container "Kelvra": an object store of its own (the file
// "Kelvra.sqlite3" beside the receiver records in $XDG_DATA_HOME/kelvra/), made on first request.
// Nothing in the running application asks for it (see README, "What the application does not
// start"); the receiver records live in their own store.
//
// A container that cannot be opened at all ends the process after writing
// "Unresolved error ERROR, DETAILS" to the console, as a store that the program cannot do without.
//
// Thread contract: callable from any thread; the first call makes the container under a lock.
#include <QString>

#include <memory>

namespace kelvra {

class ObjectStore;

class PersistentContainer {
public:
    PersistentContainer() = delete;

    static std::shared_ptr<ObjectStore> persistentContainer();
    // The container's file.
    static QString path();
};

}  // namespace kelvra
