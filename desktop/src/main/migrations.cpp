/*
 * Brings the settings and folders of an older installation into the current layout, working on the
 * settings store and the disk. Settings drive the folder work: the media root is derived from its
 * own setting, and the storage root from that media root plus "vessa:custom_path". The prefix
 * rename therefore has to run before the storage root is resolved or repaired, because only the
 * "vessa:" key is read here. The repair settles the root first and then merges stray fragment
 * folders into it, while the HLS cleanup is guarded by a marker setting. Failures are logged or
 * passed over, and no function returns an error.
 */
#include "desktop/src/main/migrations.h"

#include <optional>
#include <string>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/storage.h"
#include "core/src/vessa/storage_repair.h"

namespace qb::desktop {

namespace {

namespace fs = std::filesystem;
namespace vessa = core::vessa;

constexpr const char* kHlsClearedMarker = "hls:legacy_fragments_cleared";

// A setting's text; a store error counts as absent.
std::optional<std::string> read_setting(const core::SqliteStore& store, std::string_view key) {
  auto v = store.get_config(key);
  if (!v) return std::nullopt;
  // The value is itself optional, so a key that was never set stays distinct from one holding an
  // empty text.
  return *v;
}

fs::path media_root_of(const core::SqliteStore& store, const fs::path& data_dir) {
  return core::media::media_root_dir(data_dir, read_setting(store, "media:custom_path"));
}

std::string last_component(const fs::path& p) {
  // `filename()` of a path ending in a slash is empty, so the slashes go first: "/mnt/vessa/"
  // gives "vessa". A lone "/" is kept.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).filename().string();
}

// The error-code form does not throw: a path that cannot be examined counts as no folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool migrate_hubra_settings(const core::SqliteStore& store) {
  // Only the exact text "true" is on; an absent or unreadable setting compares unequal and means
  // off.
  bool enabled = read_setting(store, "hubra:enabled") == std::optional<std::string>("true");
  auto scope = store.get_config("hubra:scope");
  // With no stored scope, or one that cannot be read, there is nothing to migrate and nothing is
  // written.
  if (!scope || !*scope) return enabled;
  const std::string& value = **scope;
  if (value == "all") return enabled;
  if (enabled && value == "my_groups") {
    log::info(kStartupLog,
              "[HUBRA] migrating legacy scope=my_groups → disabled (opt-in again for full contribution)");
    (void)store.set_config("hubra:enabled", "false");
    (void)store.set_config("hubra:scope", "all");
    // `enabled` was read before the write above and still says true, so the new state is returned
    // explicitly.
    return false;
  }
  (void)store.set_config("hubra:scope", "all");
  return enabled;
}

void migrate_vessa_setting_prefix(const core::SqliteStore& store) {
  if (auto r = store.rename_config_prefix("stash:", "vessa:"); !r)
    log::warn(kStartupLog, "[MIGRATION] stash: → vessa: config rename failed: {}", r.error().text());
}

fs::path resolve_custom_storage_paths(const core::SqliteStore& store, const fs::path& data_dir) {
  auto custom = read_setting(store, "vessa:custom_path");
  // An empty setting means no custom folder, the same reading as in the repair, so both arrive at
  // the same root for the same settings.
  if (custom && custom->empty()) custom.reset();
  return vessa::vessa_root_dir(media_root_of(store, data_dir), custom);
}

fs::path repair_vessa_paths(const core::SqliteStore& store, const fs::path& data_dir) {
  const fs::path media_root = media_root_of(store, data_dir);
  std::string custom = read_setting(store, "vessa:custom_path").value_or("");
  const fs::path base = vessa::vessa_base_dir(media_root);

  // A custom folder that holds the media folder is the user's storage folder, not the root.
  if (!custom.empty() && last_component(custom) != "vessa" && is_dir(fs::path(custom) / "media")) {
    // For example, "/mnt/disk" with a folder "/mnt/disk/media" becomes "/mnt/disk/vessa". The next
    // start sees the last component "vessa" and leaves the path alone.
    const std::string corrected = (fs::path(custom) / "vessa").string();
    if (auto w = store.set_config("vessa:custom_path", corrected); !w)
      log::warn(kStartupLog, "[VESSA-PATH] failed to persist corrected path: {}", w.error().text());
    log::info(kStartupLog, "[VESSA-PATH] auto-corrected misconfigured custom path: {} → {}", custom,
              corrected);
    // The corrected path is used for this run even when it could not be stored; the next start
    // then makes the same correction again.
    custom = corrected;
  }
  // Resolved only after the correction, since every merge below takes this root as its
  // destination.
  const fs::path root =
      vessa::vessa_root_dir(media_root, custom.empty() ? std::nullopt : std::optional<std::string>(custom));

  // Ten or more fragment shard folders straight in the base were written there by mistake.
  if (vessa::count_fragment_shard_dirs(base) > 9 && !vessa::same_folder(base, root)) {
    // Reached only when base and root are different folders, so shard folders that already lie in
    // the root are not treated as strays.
    const auto n = vessa::recover_orphan_shard_dirs(base, root);
    if (n > 0)
      log::info(kStartupLog, "[VESSA-PATH] auto-recovered {} orphan shard dirs ({} → {})", n, base.string(),
                root.string());
  }

  // The "_stash" folder may lie in the storage base or directly in the media root.
  const fs::path stash_candidates[] = {base / "_stash", media_root / "_stash"};
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path& legacy = stash_candidates[i];
    // When the base is the media root, both candidates are one folder, and it must not be handled
    // twice.
    if (i == 1 && vessa::same_folder(legacy, stash_candidates[0])) break;
    // A custom path may name the legacy folder itself; merging the root into itself is avoided
    // here.
    if (!is_dir(legacy) || vessa::same_folder(legacy, root)) continue;
    const auto r = vessa::migrate_legacy_fragment_dir(legacy, root);
    if (r.moved > 0)
      log::info(kStartupLog, "[VESSA-PATH] migrated {} legacy _stash fragments → {}", r.moved, root.string());
  }

  // The root's former name is merged the same way; it goes only once it is empty.
  const fs::path stash = base / "stash";
  if (is_dir(stash) && !vessa::same_folder(stash, root)) {
    const auto r = vessa::migrate_legacy_fragment_dir(stash, root);
    // There are three outcomes: the folder is gone, which is logged as migrated; the merge was
    // refused, which gets no line here; or files stayed behind, which is a warning.
    if (r.removed) {
      log::info(kStartupLog, "[VESSA-PATH] migrated stash → vessa at {}", root.string());
    } else if (!r.refused) {
      log::warn(kStartupLog, "[VESSA-PATH] cleanup leftover stash/ {} failed: {}", stash.string(),
                "files that differ from the root's copies stay");
    }
  }

  // A ".part" file is a fetch an earlier run did not finish; no row names it.
  if (const auto parts = vessa::remove_stale_fragment_parts(root); parts > 0)
    log::info(kStartupLog, "[VESSA-PATH] removed {} unfinished fragment writes under {}", parts,
              root.string());

  log::info(kStartupLog, "[VESSA-PATH] resolved root: {}", root.string());
  return root;
}

void cleanup_legacy_hls_fragments(const core::SqliteStore& store, const fs::path& data_dir) {
  // Any value but "1" counts as not done, and so does a store that cannot be read.
  if (read_setting(store, kHlsClearedMarker) == std::optional<std::string>("1")) return;
  const fs::path dir = media_root_of(store, data_dir) / "_fragments";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    (void)store.set_config(kHlsClearedMarker, "1");
    return;
  }
  auto cids = store.list_hls_cids();
  if (!cids) {
    log::warn(kStartupLog, "[HLS-CLEANUP] Cannot read fragment CIDs from DB: {}", cids.error().text());
    return;
  }
  if (cids->empty()) {
    (void)store.set_config(kHlsClearedMarker, "1");
    return;
  }
  std::uint64_t removed = 0, freed = 0;
  for (const auto& cid : *cids) {
    // Only a content id becomes part of a path: a stored "../x" must never reach the disk.
    if (!is_cid(cid)) continue;
    const fs::path file = dir / cid;
    if (!fs::exists(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    // On failure `file_size` returns the largest value of its type, which would wrap the total, so
    // the size is added only when no error was set.
    if (!ec) freed += size;
    // `remove` returns false when there was nothing to delete. The index row goes only after the
    // file has really gone, so a file that could not be deleted keeps its row.
    if (fs::remove(file, ec) && !ec) {
      ++removed;
      (void)store.delete_media_index(cid);
    }
    // The fragment's companion file has the same name with ".mime" added; it has no index row of
    // its own and is not counted.
    const fs::path side = dir / (cid + ".mime");
    if (fs::exists(side, ec)) fs::remove(side, ec);
  }
  log::info(kStartupLog, "[HLS-CLEANUP] Removed {} legacy HLS fragments, freed {:.2} MB", removed,
            static_cast<double>(freed) / 1048576.0);
  (void)store.set_config(kHlsClearedMarker, "1");
}

}  // namespace qb::desktop
