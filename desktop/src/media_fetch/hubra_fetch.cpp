#include "desktop/src/media_fetch/hubra_fetch.h"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hubra/address.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/partial.h"
#include "core/src/media/store_layout.h"
#include "core/src/moderation/content_filter.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/media_server/request.h"
#include "desktop/src/state/events.h"

namespace qb::desktop::media_fetch {

namespace {

namespace fs = std::filesystem;

// Before passes 1, 2 and 3; each wait starts when the previous pass's last attempt ended.
constexpr std::array<Duration, 3> kPassWaits = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                std::chrono::seconds(15)};

constexpr std::string_view kReadResponse = "Failed to read response: ";

std::string_view hubra_cid_prefix(std::string_view text) { return text.substr(0, 16); }

struct Fetched {
  Bytes bytes;
  std::string mime;
};
using Attempt = std::expected<Fetched, std::string>;

// One GET of one node's copy. The GET helper names a failed body read as a failed response;
// here it is the body that failed.
Task<Attempt> fetch_once(Clock& clock, std::string url) {
  discovery::HttpGetOptions options;
  options.cap = kHubraMediaBodyCap;
  options.request_timeout = kHubraMediaTimeout;
  // The request's own limit decides; this one only backs it up.
  Task<discovery::GetResult<discovery::HttpBody>> get =
      discovery::http_get_bytes_with_timeout(clock, std::move(url), kHubraMediaTimeout + 1s, options);
  discovery::GetResult<discovery::HttpBody> got = co_await std::move(get);
  if (!got) {
    if (got.error().elapsed)
      co_return std::unexpected(
          fmt::format("HTTP request failed: timed out after {} s", kHubraMediaTimeout / 1s));
    std::string text = std::move(got.error().text);
    if (std::string_view(text).starts_with(kReadResponse))
      text = "Failed to read body: " + text.substr(kReadResponse.size());
    co_return std::unexpected(std::move(text));
  }
  Fetched out;
  out.bytes = std::move(got->bytes);
  // A peer's type text reaches the side file, and later a response header, only in the
  // plain type/subtype form.
  out.mime = media_server::safe_content_type(got->content_type);
  co_return out;
}

std::optional<std::string> read_custom_root(const core::SqliteStore* store) {
  if (!store) return std::nullopt;
  auto v = store->get_config(core::media::kCustomMediaPathKey);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> indexed_path(const core::SqliteStore* store, const std::string& cid) {
  if (!store) return std::nullopt;
  auto v = store->get_media_path(cid);
  if (!v) return std::nullopt;
  return *v;
}

std::string stored_group_name(const core::SqliteStore& store, const std::string& group_id) {
  auto g = store.get_group(group_id);
  if (!g || !*g) return {};
  return (*g)->name;
}

// Refused bytes are recorded and logged by the check itself.
bool refused_by_filter(ByteSpan bytes, const core::SqliteStore& store, const SharedContentFilter& filter) {
  return filter.read([&](const std::shared_ptr<core::moderation::ContentFilterState>& state) {
    if (!state) return false;
    return !content_filter::check_media_blocked(bytes, *state, store, kHubraFetchContext);
  });
}

// Writes the verified bytes where the media store will look for them; the error text of a
// write that did not happen.
std::expected<void, std::string> store_fetched(const Fetched& f, const std::string& cid,
                                               const fs::path& data_dir, const fs::path& media_root,
                                               const std::optional<std::string>& group_id,
                                               const core::SqliteStore* store) {
  if (group_id && store) {
    const std::string folder =
        core::media::group_folder_name(*group_id, stored_group_name(*store, *group_id));
    auto written = core::media::store_blob_in_subdir(media_root, folder, f.bytes, f.mime);
    if (!written) return std::unexpected(written.error().text());
    // The file is found without its row too (the group folders are searched), so a failed
    // index write does not undo the fetch.
    (void)store->put_media_index(cid, folder + "/" + cid);
    (void)core::media::remove_partial_download(data_dir, cid);
    return {};
  }
  auto written = core::media::store_blob(data_dir, f.bytes, f.mime);
  if (!written) return std::unexpected(written.error().text());
  // Once filed, a partial download of the same file is of no use any more.
  (void)core::media::remove_partial_download(data_dir, cid);
  return {};
}

void announce_media_ready(const std::shared_ptr<AppHandle>& app, const std::string& cid) {
  if (!app) return;
  try {
    emit(*app, events::kMediaReady, cid);
  } catch (const std::exception&) {
    // A page that cannot be told loses only the notice; the file is stored.
  }
}

}  // namespace

std::string hubra_media_url(std::string_view line, std::string_view cid) {
  std::string base = line.starts_with("http://") || line.starts_with("https://")
                         ? core::hubra::normalise_hubra_base(line)
                         : "http://" + std::string(line);
  return fmt::format("{}/media/{}", base, cid);
}

Task<void> fetch_media_from_hubra(std::shared_ptr<AppHandle> app, fs::path data_dir, std::string cid,
                                  std::optional<std::string> group_id,
                                  std::shared_ptr<core::SqliteStore> store,
                                  std::shared_ptr<SharedContentFilter> content_filter, Clock& clock) {
  // Only a content id is ever put into a URL or a path.
  if (!is_cid(cid)) co_return;
  const std::vector<std::string> nodes = discovery::read_lines_file(data_dir / kHubraNodesFile);
  if (nodes.empty()) co_return;
  const fs::path media_root = core::media::media_root_dir(data_dir, read_custom_root(store.get()));
  const std::string prefix(hubra_cid_prefix(cid));

  for (std::size_t pass = 1; pass <= kPassWaits.size(); ++pass) {
    const Duration wait = kPassWaits[pass - 1];
    if (wait > Duration::zero()) {
      Task<void> pause = clock.sleep_for(wait);
      co_await std::move(pause);
    }
    // Another path (a peer, a parallel fallback) may have delivered it meanwhile.
    if (core::media::media_file_exists(data_dir, media_root, cid, indexed_path(store.get(), cid))) co_return;

    for (const std::string& line : nodes) {
      log::info(kMediaFetchLog, "Hubra media fetch attempt {} for {}", pass, prefix);
      Task<Attempt> once = fetch_once(clock, hubra_media_url(line, cid));
      Attempt got = co_await std::move(once);
      if (!got) {
        log::warn(kMediaFetchLog, "Hubra media fetch failed (attempt {}): {}", pass, got.error());
        continue;
      }
      const std::string digest = core::hls::compute_cid(got->bytes);
      if (digest != cid) {
        log::warn(kMediaFetchLog, "Hubra media CID mismatch: expected {}, got {}", prefix,
                  hubra_cid_prefix(digest));
        continue;
      }
      if (store && content_filter && refused_by_filter(got->bytes, *store, *content_filter)) {
        log::warn(kMediaFetchLog, "[CONTENT-FILTER] Blocked hubra media {}", prefix);
        co_return;
      }
      // Only a stored file is announced: a failed write is one more failed attempt.
      if (auto stored = store_fetched(*got, cid, data_dir, media_root, group_id, store.get()); !stored) {
        log::warn(kMediaFetchLog, "Hubra media fetch failed (attempt {}): {}", pass, stored.error());
        continue;
      }
      log::info(kMediaFetchLog, "Media {} fetched from hubra: {} bytes", prefix, got->bytes.size());
      announce_media_ready(app, cid);
      co_return;
    }
  }
  log::warn(kMediaFetchLog, "All hubra fallback attempts failed for media {}", prefix);
}

}  // namespace qb::desktop::media_fetch
