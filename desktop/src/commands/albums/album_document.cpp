/*
 * Turns album entries into JSON text and back. Both written forms end in album_document_text; they
 * differ in where the entries come from and in the indentation. Reading fails only for text that
 * is not JSON or has no files array, while the member helpers put a default in place of each bad
 * field.
 */
#include "desktop/src/commands/albums/album_document.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/encoding.h"

namespace qb::desktop::albums {

namespace {

using DocJson = nlohmann::json;  // std::map objects: members come out in key order

// Stands in for a missing or non-text name; a name that is present but empty stays empty.
constexpr std::string_view kImportedAlbumName = "Album importado";

DocJson document_json(std::string_view name, std::span<const AlbumShareEntry> entries) {
  DocJson files = DocJson::array();
  for (const auto& e : entries) {
    DocJson entry = DocJson::object();
    entry["cid"] = e.cid;
    entry["filename"] = e.filename;
    entry["mime"] = e.mime;
    entry["size"] = e.size;
    // Without a thumbnail the member is left out rather than written as null.
    if (e.thumb) entry["thumb"] = base64_encode(*e.thumb);
    files.push_back(std::move(entry));
  }
  DocJson doc = DocJson::object();
  doc["name"] = std::string(name);
  doc["files"] = std::move(files);
  return doc;
}

std::string text_member(const DocJson& object, const char* key, std::string_view fallback) {
  // find is used because operator[] on a const object requires the key to exist.
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// Gives 0 for a missing, fractional or too large size: 12.5 and 9223372036854775808 both become 0.
// A negative integer is returned as it is, so callers must expect one.
std::int64_t size_member(const DocJson& object) {
  auto it = object.find("size");
  if (it == object.end() || !it->is_number_integer()) return 0;
  // The parser keeps integers without a minus sign as unsigned, so ordinary sizes take this branch
  // and need the range check before the cast.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  return it->get<std::int64_t>();
}

std::optional<Bytes> thumb_member(const DocJson& object) {
  auto it = object.find("thumb");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // The length is tested before decoding: at the limit of 4194304 characters the decoded bytes
  // come to at most 3145728.
  if (text.size() > kMaxThumbText) return std::nullopt;
  return base64_decode(text);
}

// The reader's message without its exception-class tag ("[json.exception.parse_error.101] ").
std::string parser_description(const char* what) {
  std::string_view w(what);
  if (w.starts_with("[json.exception.")) {
    if (auto close = w.find("] "); close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

}  // namespace

// An indent of -1 makes the JSON library write a single line; the false after it keeps non-ASCII
// characters as they are instead of escaping them.
std::string album_document_text(std::string_view name, std::span<const AlbumShareEntry> entries,
                                bool indented) {
  // Text that is not UTF-8 (a name from an old row, say) is repaired rather than refused.
  return document_json(name, entries).dump(indented ? 2 : -1, ' ', false, DocJson::error_handler_t::replace);
}

std::string build_album_manifest(std::string_view name, std::span<const core::SharedFile> files,
                                 const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, const core::SqliteStore& store) {
  const auto entries = album_share_entries(store, data_dir, media_root, files);
  return album_document_text(name, entries, true);
}

std::string build_album_message_text(std::string_view name, std::span<const core::SharedFile> files) {
  std::vector<AlbumShareEntry> entries;
  entries.reserve(files.size());
  // The empty last member is the thumbnail, so document_json writes no thumb.
  for (const auto& f : files) entries.push_back(AlbumShareEntry{f.cid, f.filename, f.mime_type, f.size, {}});
  return album_document_text(name, entries, false);
}

std::expected<AlbumDocument, std::string> parse_album_document(std::string_view text) {
  DocJson doc;
  try {
    doc = DocJson::parse(text);
  } catch (const DocJson::exception& e) {
    return std::unexpected("JSON inválido: " + parser_description(e.what()));
  }
  AlbumDocument out;
  out.name = doc.is_object() ? text_member(doc, "name", kImportedAlbumName) : std::string(kImportedAlbumName);
  const auto files = doc.is_object() ? doc.find("files") : doc.end();
  // The object test comes first, so files is dereferenced only when it came from a real find.
  if (!doc.is_object() || files == doc.end() || !files->is_array()) return std::unexpected("No files array");
  // An empty array is no error and gives a document without entries. Repeated CIDs are kept, in
  // document order.
  for (const auto& element : *files) {
    if (!element.is_object()) continue;
    std::string cid = text_member(element, "cid", "");
    // Only emptiness is tested here; code that builds a path from the CID checks its form itself,
    // as import_thumbnail does.
    if (cid.empty()) continue;
    out.entries.push_back(AlbumShareEntry{std::move(cid), text_member(element, "filename", ""),
                                          text_member(element, "mime", "application/octet-stream"),
                                          size_member(element), thumb_member(element)});
  }
  return out;
}

}  // namespace qb::desktop::albums
