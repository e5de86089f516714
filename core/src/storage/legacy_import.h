// The one-time import of the previous storage generation's key-value store into a freshly
// opened SqliteStore. Runs at every open; does nothing once the database is marked imported.
#pragma once

#include <filesystem>

#include "core/src/storage/sqlite.h"

namespace qb::core {

class SqliteStore;

StoreResult<void> import_previous_store(const SqliteStore& store, const std::filesystem::path& dir);

}  // namespace qb::core
