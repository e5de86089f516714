// The database schema, the migrations that bring older files up to date, and the
// network-generation reset. All run on the writer connection while the store opens.
#pragma once

#include <filesystem>

#include "core/src/storage/sqlite.h"

namespace qb::core::schema {

inline constexpr const char* kNetworkGeneration = "3";

// Every table and index that the first release created (create-if-missing).
StoreResult<void> create_base_schema(Connection& c);
// Column probes, reputation floor, legacy drops, statistics and storage-role tables, the
// fragment-table rename, and the network-generation check with its reset. `dir` is the
// store folder; its parent is the data directory.
StoreResult<void> migrate(Connection& c, const std::filesystem::path& dir);

// Removes from `folder` what the media store or the storage role put there: content files
// named by content id with their side files and partial downloads, shard folders and the
// stores' own subfolders. Other entries and the folder itself stay. Failures are ignored.
void clear_generation_content(const std::filesystem::path& folder);

}  // namespace qb::core::schema
