// The registry's file, vessa_registry.json in the data directory: one compact JSON array
// of peer entries, so that a restarted node knows its storage peers before the network has
// told it anything. Reading is strict (one bad entry refuses the whole file) and keeps only
// the entries that are still alive; writing stages the text under "<name>.tmp" and renames
// it over the file. Blocking file I/O; safe from any thread for distinct paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/vessa/registry.h"

namespace qb::core::vessa {

inline constexpr const char* kRegistryFile = "vessa_registry.json";
inline constexpr const char* kRegistryLogTarget = "quillbeam::vessa::registry";

// The file's text: the entries in order, each an object with the keys peer_id,
// shard_prefixes, shard_bits, capacity_gb, used_gb, multiaddrs, last_seen, reachability.
std::string encode_registry_json(std::span<const VessaPeer> peers);

// The entries of a whole file text. Keys may come in any order and unknown keys are
// skipped; an entry may also be the array of its values in key order (the reachability
// may then be left out). A missing or repeated key, a wrong type or range, a peer id that
// does not parse, an unknown reachability or trailing text refuses the whole text.
Result<std::vector<VessaPeer>> parse_registry_json(std::string_view text);

// The registry from the file at `path`, keeping the entries seen at most the entry
// lifetime before `now_unix` in their order. Never fails: a missing file gives an empty
// registry silently; an unreadable or invalid one gives an empty registry and a WARN line.
VessaRegistry load_vessa_registry(const std::filesystem::path& path, std::uint64_t now_unix);
// The same at the wall clock's time.
VessaRegistry load_vessa_registry(const std::filesystem::path& path);

// Writes the entries to `path` (creating its folder) through "<path>.tmp" and a rename; on
// failure the previous file is untouched.
Result<void> save_vessa_registry(const std::filesystem::path& path, std::span<const VessaPeer> peers);

}  // namespace qb::core::vessa
