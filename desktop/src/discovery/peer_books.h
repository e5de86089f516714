// The peer books: plain-text lists in the data directory through which the node remembers
// peer addresses across restarts (known_peers.txt: "unix seconds|multiaddr" lines;
// bootstrap_nodes.txt and bootstrap_known_alive.txt: one address a line), and the one
// reader of every list file there. Oldest line first; an upsert moves a peer's line to the
// end and the bound drops lines from the start. A line damaged by bytes that were not
// UTF-8 (it holds U+FFFD) cannot be an address: every rewrite leaves it behind.
//
// Every operation blocks on file I/O (callers on the runtime go through run_blocking) and
// is safe from any thread: each rewrite holds the file's lock from list_file_lock for its
// whole read-edit-write, and goes through a temporary file and a rename, so a reader sees
// the old list or the new one, never a torn one. No operation reports a failure: a list
// that cannot be read reads as empty and a failed write leaves the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"

namespace qb::desktop::discovery {

inline constexpr std::size_t kKnownPeersBound = 50;
inline constexpr std::size_t kBootstrapBookBound = 10;
// Known-peer lines older than this (in seconds) are dropped by normalisation.
inline constexpr std::int64_t kKnownPeerMaxAgeSeconds = 604'800;

// The process-wide lock of one list file. Every writer of a list file in the data
// directory (these books, hubra_nodes.txt, the commands that edit them) holds it across its
// read-edit-write so that no rewrite overwrites another. Paths that name the same file
// lexically ("dir/./a.txt", "dir/a.txt") share one lock. The lock is not recursive.
std::mutex& list_file_lock(const std::filesystem::path& path);

// The lines of a list file: split at "\n" (a "\r" before it dropped), each trimmed of
// Unicode white space, empty lines left out, in file order. Bytes that are not UTF-8 are
// read as U+FFFD, so one damaged line does not cost the others. A missing or unreadable
// file gives an empty list. Takes no lock.
std::vector<std::string> read_lines_file(const std::filesystem::path& path);

// The one writer of a whole list file: `lines` joined by "\n", without a line break after
// the last, through a temporary file and a rename. False when it could not be written (the
// old file then stays). A caller that read the file first holds list_file_lock across both.
bool write_lines_file(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The peer id that a book line names: the text after its last "/p2p/" up to the next "/".
// A relayed line ".../p2p/R/p2p-circuit/p2p/X" names X. None without "/p2p/" or when the
// id is empty.
std::optional<std::string_view> named_peer(std::string_view line);

// The timestamped upsert of known_peers.txt: ignores a private address (is_private_addr);
// otherwise drops the lines of the same peer and the private ones, appends
// "{unix seconds}|{address}" and keeps the newest kKnownPeersBound lines. The file is
// rewritten on every call. An empty address or one holding a line break is ignored.
void remember_peer_address(const std::filesystem::path& path, std::string_view address,
                           Clock& clock = Clock::real());

// The bare upsert of the bootstrap books: as remember_peer_address with the address line
// alone and a bound of kBootstrapBookBound lines.
void append_peer_address(const std::filesystem::path& path, std::string_view address);

// Removes every line that names `peer_id` and logs "[GHOST] ..." with the count. Writes
// nothing when no line names it; the rewritten file ends with a line break.
void purge_peer_from_file(const std::filesystem::path& path, std::string_view peer_id);

// Cleans known_peers.txt: drops lines older than kKnownPeerMaxAgeSeconds, private ones,
// addresses relayed through two hops and damaged lines (U+FFFD), collapses a repeated
// trailing "/p2p/<id>"; rewrites and logs "[PEER-TTL] ..." only when something changed.
// Returns the surviving entry addresses (without their timestamps), in file order.
std::vector<std::string> normalize_peer_file(const std::filesystem::path& path, Clock& clock = Clock::real());

}  // namespace qb::desktop::discovery
