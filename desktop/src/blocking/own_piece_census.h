// The census of this node's own media that the replication task watches for backup: every
// item the node sent that a storage peer confirmed within the last week, or whose file the
// node still holds whole (or nearly so). A blocking work unit: store reads and file
// metadata only, nothing written, nothing logged; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/encoding.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::blocking {

// A confirmation this recent still vouches for a piece without looking at the disk.
inline constexpr std::uint64_t kConfirmationWindowSecs = 604'800;
// A file this close to its recorded size counts as whole: sizes recorded by other
// versions may differ slightly from what ended up on disk.
inline constexpr double kCompleteRatio = 0.98;

struct WatchedPiece {
  std::string cid;
  std::string media_type;
  std::uint64_t size = 0;  // the recorded size when confirmed, else the size on disk
  bool own = true;
  bool operator==(const WatchedPiece&) const = default;
};

// The pieces, in the order the store lists the node's sent media. `own_peer_id` is the
// byte form the messages table keeps. Store failures read as empty answers; with no sent
// media only that one query runs. "Now" is the store's clock.
std::vector<WatchedPiece> census_own_pieces(Bytes own_peer_id, std::filesystem::path data_dir,
                                            std::shared_ptr<core::SqliteStore> store);

// The piece of `cid` when its file is whole (or nearly so) under `data_dir` or `media_root`
// (the store's media folder), with the size on disk; none when the file is missing or
// short. `recorded` is the size the message gives, 0 when unknown.
std::optional<WatchedPiece> whole_piece_on_disk(const core::SqliteStore& store,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& media_root, std::string cid,
                                                std::string media_type, std::uint64_t recorded);

}  // namespace qb::desktop::blocking
