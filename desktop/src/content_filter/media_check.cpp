/*
 * Decides whether media is listed, by two separate routes. Content checks hash the bytes, or take
 * a ready digest, and look in the in-memory sets; the overloads taking the application state only
 * find the filter under its lock and pass on to those taking the sets. The folder scan instead
 * trusts file names as digests and asks the store about each, so it sees entries already stored
 * whether or not the sets hold them. Both routes record a hit in the store as a blocked event and
 * ignore a failure to do so.
 */
#include "desktop/src/content_filter/media_check.h"

#include <optional>
#include <system_error>
#include <vector>

#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/content_filter/phash.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::content_filter {

namespace fs = std::filesystem;

namespace {

// Recorded with every event written here, by the checks and the scan alike, so the category does
// not tell them apart; the context argument does.
constexpr std::string_view kRefusalCategory = "blocked";

std::unexpected<std::string> blocked_content() { return std::unexpected(std::string(kBlockedContentText)); }

// A media file's name as the scan reads it: exactly 64 ASCII hexadecimal digits, in either
// case. Side files (".mime", ".part", ".partmeta") are longer and never match.
bool is_media_file_name(std::string_view name) {
  // The length test alone drops side files: a 64-digit name followed by ".part" has 69 characters.
  if (name.size() != 64) return false;
  for (const char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The entries of one folder; a folder that cannot be listed, and entries whose kind cannot
// be read, are left out. Links are followed.
struct FolderEntries {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

FolderEntries list_folder(const fs::path& folder) {
  FolderEntries out;
  // The error-code overloads keep an unreadable folder from throwing. A failed increment turns the
  // iterator into the end one, so the loop stops and the entries gathered so far are kept.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // Kept apart from the loop's own error code, so one unreadable entry is skipped without ending
    // the listing.
    std::error_code kind_ec;
    const fs::file_status status = fs::status(it->path(), kind_ec);
    if (kind_ec) continue;
    if (fs::is_regular_file(status)) out.files.push_back(it->path());
    if (fs::is_directory(status)) out.folders.push_back(it->path());
  }
  return out;
}

// True when the two paths name one folder; paths that cannot be compared on disk are
// compared as written.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  // The disk comparison fails, for example, when a folder does not exist. The fallback then treats
  // "/a/./media" and "/a/media" as equal, but it cannot see through links.
  if (!ec) return same;
  return a.lexically_normal() == b.lexically_normal();
}

// Tests batches of files against the store and keeps one running count over all of them. A file
// passed in twice is recorded and counted twice, so the caller has to avoid handing over the same
// folder again. Holds the store by reference and must not outlive it.
class MediaScan {
 public:
  explicit MediaScan(const core::SqliteStore& store) : store_(store) {}

  void test_files(const std::vector<fs::path>& files) {
    for (const auto& file : files) test_file(file);
  }
  std::size_t flagged() const { return flagged_; }

 private:
  void test_file(const fs::path& file) {
    const std::string name = file.filename().string();
    if (!is_media_file_name(name)) return;
    // The name is matched as written: an upper-case name matches only an upper-case entry.
    if (!store_.is_hash_blocked(name).value_or(false)) return;
    // The log gets only the first 16 digits, while the event below keeps the whole name, as both
    // the content hash and the matched entry.
    log::warn(kContentFilterLog, "[CONTENT-FILTER] Flagged blocked media (not pinning): {}",
              name.substr(0, 16));
    (void)store_.log_blocked_event(name, name, "sha256", kRefusalCategory, kScanContext);
    ++flagged_;
  }

  const core::SqliteStore& store_;
  std::size_t flagged_ = 0;
};

}  // namespace

bool string_set_contains(const core::moderation::HashSet& set, std::string_view text) {
  return set.contains(text);
}

std::expected<void, std::string> check_media_blocked(ByteSpan data,
                                                     const core::moderation::ContentFilterState& state,
                                                     const core::SqliteStore& store,
                                                     std::string_view source_context) {
  // Computed once and used both for the lookup and as the content hash in either event, so a
  // perceptual match can still be traced to the exact bytes.
  const std::string sha = sha256_hex(data);
  if (string_set_contains(state.sha256_set, sha)) {
    (void)store.log_blocked_event(sha, sha, "sha256", kRefusalCategory, source_context);
    log::warn(kContentFilterLog, "[CONTENT-FILTER] Blocked by SHA256: {} context={}",
              std::string_view(sha).substr(0, 16), source_context);
    return blocked_content();
  }
  // Left until after the exact test because it has to decode the image. An empty result, such as
  // for a blob that is not an image, passes the blob.
  const std::optional<std::string> phash = compute_phash(data);
  if (!phash || !string_set_contains(state.phash_set, *phash)) return {};
  (void)store.log_blocked_event(sha, *phash, "phash", kRefusalCategory, source_context);
  log::warn(kContentFilterLog, "[CONTENT-FILTER] Blocked by pHash: {} matched={} context={}",
            std::string_view(sha).substr(0, 16), *phash, source_context);
  return blocked_content();
}

std::expected<void, std::string> check_digest_blocked(std::string_view sha256_hex,
                                                      const core::moderation::ContentFilterState& state,
                                                      const core::SqliteStore& store,
                                                      std::string_view source_context) {
  // The digest is compared exactly as given, so the caller must supply it in the same letter case
  // as the set's entries.
  if (!string_set_contains(state.sha256_set, sha256_hex)) return {};
  (void)store.log_blocked_event(sha256_hex, sha256_hex, "sha256", kRefusalCategory, source_context);
  log::warn(kContentFilterLog, "[CONTENT-FILTER] Blocked by SHA256: {} context={}", sha256_hex.substr(0, 16),
            source_context);
  return blocked_content();
}

std::expected<void, std::string> check_media_blocked(ByteSpan data, const AppState& app,
                                                     std::string_view source_context) {
  if (!app.content_filter_state || !app.store) return {};
  // The lock is held through the hashing, the lookup and the event write, not just while the
  // pointer is read, so the sets stay in place while they are consulted.
  return app.content_filter_state->read(
      [&](const std::shared_ptr<core::moderation::ContentFilterState>& filter)
          -> std::expected<void, std::string> {
        if (!filter) return {};
        // Four arguments select the overload that takes the sets, so this is not a recursive call.
        return check_media_blocked(data, *filter, *app.store, source_context);
      });
}

std::expected<void, std::string> check_digest_blocked(std::string_view sha256_hex, const AppState& app,
                                                      std::string_view source_context) {
  if (!app.content_filter_state || !app.store) return {};
  return app.content_filter_state->read(
      [&](const std::shared_ptr<core::moderation::ContentFilterState>& filter)
          -> std::expected<void, std::string> {
        // The slot can exist before a filter has been put in it; the digest then passes untested.
        if (!filter) return {};
        return check_digest_blocked(sha256_hex, *filter, *app.store, source_context);
      });
}

std::size_t scan_existing_media(const core::SqliteStore& store, const fs::path& data_dir) {
  const fs::path legacy = core::media::base_media_dir(data_dir);
  std::error_code ec;
  const fs::file_status legacy_status = fs::status(legacy, ec);
  // Ends the whole scan, including any configured root elsewhere, when the default media folder is
  // missing or its status cannot be read.
  if (ec || !fs::exists(legacy_status)) return 0;
  std::optional<std::string> custom;
  // A failed read leaves the setting empty, just as if no custom path had been stored, and the
  // scan goes on with the root derived from that.
  if (auto setting = store.get_config(core::media::kCustomMediaPathKey)) custom = std::move(*setting);
  const fs::path root = core::media::media_root_dir(data_dir, custom);

  MediaScan scan(store);
  scan.test_files(list_folder(legacy).files);
  const FolderEntries root_entries = list_folder(root);
  // Without this test, a root that is the default folder would have its direct files flagged and
  // counted twice. Its subfolders are still scanned below, since the first pass took only files.
  if (!same_folder(root, legacy)) scan.test_files(root_entries.files);
  // One level down only: the per-group folders and the root's other subfolders.
  for (const auto& folder : root_entries.folders) scan.test_files(list_folder(folder).files);

  if (scan.flagged() > 0)
    log::info(kContentFilterLog,
              "[CONTENT-FILTER] Scan complete: {} blocked files flagged (kept on disk, not served to peers)",
              scan.flagged());
  return scan.flagged();
}

}  // namespace qb::desktop::content_filter
