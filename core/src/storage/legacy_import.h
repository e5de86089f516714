// The one-time import of the previous storage generation's key-value store into a freshly
// opened SqliteStore. Runs at every open; does nothing once the database is marked imported.
//
// The previous store is reached only through the small reader interface below (named
// trees of byte keys and values beside one default tree), so the import logic does not
// depend on that store's file format. Readers are used by the opening thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/storage/sqlite.h"

namespace qb::core {

class SqliteStore;

// The file at the root of the store folder whose presence marks a previous store.
inline constexpr const char* kLegacyStoreMarkerFile = "conf";
// The setting that marks a database as imported.
inline constexpr const char* kSchemaVersionKey = "_schema_version";
// The folder of the data directory that receives the previous store's files.
inline constexpr const char* kLegacyBackupFolder = "db_legacy_backup";

struct LegacyEntry {
  Bytes key;
  Bytes value;
};

// One tree of the previous store.
class LegacyTree {
 public:
  virtual ~LegacyTree() = default;
  // Delivers every entry once, in the tree's order; an entry the store could not read
  // arrives as its error text.
  virtual void walk(const std::function<void(std::expected<LegacyEntry, std::string>)>& visit) = 0;
};

// An opened previous store.
class LegacyStore {
 public:
  virtual ~LegacyStore() = default;
  // The named tree, or the store's error text.
  virtual std::expected<std::unique_ptr<LegacyTree>, std::string> open_tree(ByteSpan name) = 0;
  // Every tree name, in the store's order.
  virtual std::vector<Bytes> tree_names() = 0;
  // The unnamed default tree.
  virtual LegacyTree& default_tree() = 0;
  // Releases every file of the store so that they can be moved.
  virtual void close() = 0;
};

// Opens the previous store kept in a store folder, or gives the store's error text.
using LegacyStoreOpener =
    std::function<std::expected<std::unique_ptr<LegacyStore>, std::string>(const std::filesystem::path& dir)>;

// Copies the previous store in `dir` into `store` inside one transaction, marks the
// database imported and moves the previous store's files into the backup folder. With no
// opener (no reader for that format on this platform) a present previous store is left in
// place, unimported, with a warning. Errors: the marker lookup, the open of the previous
// store, BEGIN, the marker write or COMMIT failing; nothing of the import then stays.
StoreResult<void> import_previous_store(const SqliteStore& store, const std::filesystem::path& dir,
                                        const LegacyStoreOpener& opener);

}  // namespace qb::core
