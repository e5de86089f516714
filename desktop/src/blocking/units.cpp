/*
 * Thin adapters between the blocking pool and the core library. The media units forward their
 * arguments to core::media, the two store units test the shared store pointer before they use it,
 * and the firewall units are constant. A failure becomes none or 0, or is dropped when storing;
 * only read_media_chunk passes its error on. No unit calls another or keeps anything between
 * calls.
 */
#include "desktop/src/blocking/units.h"

#include "core/src/media/blob_writes.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/swarm_task/hls_regen.h"

namespace qb::desktop::blocking {

std::optional<core::media::MediaWithMime> load_media_for_peer(fs::path data_dir, fs::path media_root,
                                                              std::string cid,
                                                              std::optional<std::string> hint) {
  auto loaded = core::media::load_media_with_mime(data_dir, media_root, cid, hint);
  if (!loaded) return std::nullopt;
  // Moved out of the local result, since returning *loaded as it stands would copy the whole
  // file's bytes.
  return std::move(*loaded);
}

void store_inbound_media(fs::path data_dir, Bytes bytes, std::string mime) {
  (void)core::media::store_blob(data_dir, bytes, mime);
}

std::optional<MediaFileMeta> probe_media_meta(fs::path data_dir, fs::path media_root, std::string cid,
                                              std::optional<std::string> hint) {
  auto size = core::media::read_media_file(data_dir, media_root, cid, hint);
  if (!size) return std::nullopt;
  return MediaFileMeta{*size, core::media::read_media_mime(data_dir, media_root, cid, hint)};
}

Result<Bytes> read_media_chunk(fs::path data_dir, fs::path media_root, std::string cid,
                               std::optional<std::string> hint, std::uint64_t offset,
                               std::uint32_t max_length) {
  return core::media::read_media_range(data_dir, media_root, cid, hint, offset, max_length);
}

std::optional<core::hls::HlsPackage> run_hls_regeneration(std::shared_ptr<core::SqliteStore> store,
                                                          fs::path data_dir, fs::path media_root,
                                                          std::string cid) {
  if (!store) return std::nullopt;
  return regenerate_hls_for_message(*store, data_dir, media_root, cid);
}

std::uint64_t lookup_media_size(std::shared_ptr<core::SqliteStore> store, std::string cid) {
  if (!store) return 0;
  const auto info = store->get_media_info(cid);
  // The sign is tested before the cast: a recorded -1 would otherwise come out as
  // 18446744073709551615. A result of 0 therefore also means that no usable size is known, not
  // only that the file is empty.
  if (!info || info->size < 0) return 0;
  return static_cast<std::uint64_t>(info->size);
}

// The path stays unnamed because the answer does not depend on it.
std::optional<bool> probe_firewall_rule(fs::path) { return true; }

void install_firewall_rule(fs::path) {}

}  // namespace qb::desktop::blocking
