// Small free functions that commands and tasks of several areas share. Stateless, safe
// from any thread; none logs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {

// Every byte is an ASCII hex digit (either case); the empty text is true.
bool is_hex_string(std::string_view text);

// A signing failure worded for the page: "Sign error: " and the signer's own text.
std::expected<Bytes, std::string> sign_error_to_string(Result<Bytes> signed_bytes);

// Finishes moving the side file "<cid>.mime" after a rename attempt: when the rename
// failed, copies `source` to `target_dir`/"<cid>.mime" (replacing it) and deletes the
// source. The first failure of copy or deletion is returned; the rename's own is dropped.
std::error_code mime_side_file_move_fallback(std::error_code rename_result,
                                             const std::filesystem::path& source,
                                             const std::filesystem::path& target_dir, std::string_view cid);

// The Nostr status text when no relay is connected.
std::string_view no_relays_error();

// Whether two storage paths name the same folder, compared lexically by component: "/"
// separates, repeated and trailing separators do not count, nothing is resolved on disk.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The local IPv4 address the system would use towards `destination`; none for an IPv6
// destination or on any socket failure. Sends nothing.
std::optional<std::string> bind_any_udp_socket(std::string_view destination_ip, std::uint16_t port);

// Whether this node offers itself as a bootstrap node: the NAT status is exactly
// "Peer abierto" and the setting `bootstrap:volunteer` is exactly "true".
bool is_bootstrap_volunteer_open(std::string_view nat_status, const core::SqliteStore& store);

// What names this node in the files it exports: the last 8 characters of its peer id text
// when that is longer than 12 characters, else the whole text.
std::string export_peer_suffix(std::string_view peer_text);

}  // namespace qb::desktop
