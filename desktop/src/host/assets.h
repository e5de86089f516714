// The page's files as the build compiled them in: a table of paths, each with its
// brotli-compressed bytes and content type, and the lookup the window and the test bridge
// share (a table path from the table, "/" and every other path index.html, the query
// ignored). Nothing is read from disk. Tables are constant; lookups are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qb::desktop::host {

struct AssetEntry {
  std::string_view path;  // from the build output's root, beginning with "/"
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // after decompression
  std::string_view content_type;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The application's page, generated from frontend/'s build.
const AssetTable& app_assets();

// The entry that answers `request_path` (query and fragment ignored); null only when the
// table has no "/index.html".
const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path);

// The entry's bytes; an error when its stream is damaged (a build fault).
std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry);

// The content type served for a file of this name; empty for kinds the table never holds.
std::string_view asset_content_type(std::string_view path);

}  // namespace qb::desktop::host
