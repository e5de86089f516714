// The album document: the JSON text that names an album and lists its files by CID. Its
// indented form, with a thumbnail per file where one can be had, is the album's manifest;
// its compact form, without thumbnails, is the text of an album-share message. Members are
// written in ascending key order. Reading accepts either form from anyone, so every fault
// of an element leads to a default or to skipping it. Pure functions, except that the
// manifest reads and caches high-quality thumbnails; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/store_records.h"
#include "desktop/src/state/media_records.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::albums {

// A `thumb` longer than this is not decoded: no thumbnail of the document's own making is
// anywhere near it, and a reader need not hold a second copy of a hostile one.
inline constexpr std::size_t kMaxThumbText = 4u << 20;

struct AlbumDocument {
  std::string name;
  std::vector<AlbumShareEntry> entries;
};

// The document text of `entries` under `name`: indented by two spaces per level, no newline
// at the end, when `indented`; else compact. A `thumb` is written for each entry that has one.
std::string album_document_text(std::string_view name, std::span<const AlbumShareEntry> entries,
                                bool indented);

// The manifest form: each file with its high-quality thumbnail (read from thumbs_hq, or made
// from locally held image media and cached there).
std::string build_album_manifest(std::string_view name, std::span<const core::SharedFile> files,
                                 const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, const core::SqliteStore& store);

// The message form: the same entries without any thumbnail, compact.
std::string build_album_message_text(std::string_view name, std::span<const core::SharedFile> files);

// Reads either form. Errors: "JSON inválido: " with the parser's description, or "No files
// array". A missing or non-text name is "Album importado"; elements without a text cid are
// skipped; a thumb that is not strict Base64 (or is too long) gives no thumbnail.
std::expected<AlbumDocument, std::string> parse_album_document(std::string_view text);

}  // namespace qb::desktop::albums
