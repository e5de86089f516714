#include "core/src/storage/legacy_import.h"

#include "core/src/storage/sqlite_store.h"

namespace qb::core {

// No reader of the previous generation's files exists yet; nothing is imported.
StoreResult<void> import_previous_store(const SqliteStore&, const std::filesystem::path&) { return {}; }

}  // namespace qb::core
