#pragma once
// Where and how the receiver records are stored: the database file, its tables and the migration
// from older files.
#include "Platform/ObjectStore.h"

namespace kelvra {

// The record database file under the XDG data folder.
QString recordStorePath();
// The configuration of the record store at `schemaVersion`, with the migration from older files.
ObjectStore::Configuration recordStoreConfiguration(int64_t schemaVersion);

}  // namespace kelvra
