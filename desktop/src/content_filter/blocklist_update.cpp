/*
 * Refreshes the content filter's blocklist from hubra servers at intervals. A run gathers source
 * addresses, fetches and parses each list, imports the matchable entries into the store, then
 * reloads the in-memory sets and scans the media already present. The store is written first and
 * memory is filled from it, so a failed load can be retried from the store at the start of the
 * next run. Sources are handled one at a time, and one that fails to answer or parse does not stop
 * the rest. Store and folder work is moved off the runtime when a blocking pool exists.
 */
#include "desktop/src/content_filter/blocklist_update.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/media_fetch/http_get_text.h"

namespace qb::desktop::content_filter {

namespace {

using FilterSlot = SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>;

// Store and folder work goes to the blocking pool when there is one.
template <class F>
auto off_runtime(asio::thread_pool* pool, F fn) -> Task<std::invoke_result_t<F>> {
  // The caller awaits this, so its coroutine frame outlives `fn`. That is why the lambdas passed
  // in below can hold plain pointers to the caller's locals; starting one without awaiting it
  // would leave them dangling.
  if (pool) co_return co_await run_blocking(*pool, std::move(fn));
  co_return fn();
}

// The stage a GET failed at, read from the helper's error text, and what it said.
enum class FetchStage { client, request, status, body };
struct FetchFailure {
  FetchStage stage = FetchStage::request;
  std::string why;
};

// Turns the helper's text into a stage and the remainder after the prefix: "HTTP 404" becomes
// status with "404", and "HTTP request failed: timeout" becomes request with "timeout". The first
// matching prefix wins.
FetchFailure blocklist_fetch_failure(std::string_view text) {
  struct Prefix {
    std::string_view text;
    FetchStage stage;
  };
  // The longer prefixes first: "HTTP request failed: " and "HTTP client error: " also
  // begin with "HTTP ".
  constexpr Prefix kPrefixes[] = {
      {"HTTP client error: ", FetchStage::client},
      {"HTTP request failed: ", FetchStage::request},
      {"Failed to read response: ", FetchStage::body},
      {"HTTP ", FetchStage::status},
  };
  for (const Prefix& p : kPrefixes) {
    if (text.starts_with(p.text)) return {p.stage, std::string(text.substr(p.text.size()))};
  }
  // Text with no known prefix is treated as a failed request and kept whole for the log.
  return {FetchStage::request, std::string(text)};
}

// Keeps the first occurrence, so a server found in several ways is fetched once, at the place of
// its earliest source.
void add_source(std::vector<std::string>& urls, std::string url) {
  if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
}

bool confirmed_by_identify(const Cell<PeerIdSet>& hubra_peer_ids, const std::string& peer_id) {
  // With no set of identified peers, or with no id to look for, nothing counts as confirmed.
  // Refusing an empty id matters to the caller too: its later search for the id in the health
  // answer would succeed on any text.
  if (!hubra_peer_ids || peer_id.empty()) return false;
  return hubra_peer_ids->with([&](const PeerIdSet& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const PeerId& id) { return id.to_base58() == peer_id; });
  });
}

// The in-memory sets from the store, under the outer lock taken shared; a failure leaves
// the sets as they were and marks them for the next run.
void reload_filter(FilterSlot* slot, const core::SqliteStore* store, bool only_after_failure) {
  slot->read([&](const std::shared_ptr<core::moderation::ContentFilterState>& filter) {
    // The retry at the start of a run passes true and does nothing unless the last load failed;
    // the reload after an import passes false and loads regardless. The flag is read through the
    // shared outer lock, which guards the pointer to the filter.
    if (!filter || (only_after_failure && !filter->load_failed.load())) return;
    if (auto loaded = core::moderation::load_blocklist_into_memory(*filter, *store); !loaded)
      log::error(kContentFilterLog, "[CONTENT-FILTER] Failed to load blocklist into memory: {}",
                 loaded.error().text());
  });
}

struct SourceOutcome {
  bool loaded = false;
  bool client_failed = false;  // no request can be made: the run ends
  std::uint64_t written = 0;
};

Task<SourceOutcome> load_blocklist_source(const BlocklistUpdater& u, const std::string& url) {
  // Starts as not loaded, so each early return below reports a failed source without setting
  // anything more.
  SourceOutcome outcome;
  Task<std::expected<std::string, std::string>> get =
      media_fetch::http_get_text(*u.clock, url, discovery::kBlocklistBodyCap);
  std::expected<std::string, std::string> body = co_await std::move(get);
  if (!body) {
    // Only a client failure is passed on to the caller, as it would hit every other address too.
    // The other stages concern this one server and are logged at debug level.
    const FetchFailure failure = blocklist_fetch_failure(body.error());
    switch (failure.stage) {
      case FetchStage::client:
        log::warn(kContentFilterLog, "[CONTENT-FILTER] Failed to create HTTP client: {}", failure.why);
        outcome.client_failed = true;
        break;
      case FetchStage::request:
        log::debug(kContentFilterLog, "[CONTENT-FILTER] Failed to fetch {}: {}", url, failure.why);
        break;
      case FetchStage::status:
        log::debug(kContentFilterLog, "[CONTENT-FILTER] {} returned HTTP {}", url, failure.why);
        break;
      case FetchStage::body:
        log::debug(kContentFilterLog, "[CONTENT-FILTER] Failed to read response from {}: {}", url,
                   failure.why);
        break;
    }
    co_return outcome;
  }

  // The body was limited in size by the fetch; the parser is given a limit on the number of
  // entries as well.
  const Result<std::vector<core::json::BlocklistEntry>> parsed =
      core::json::parse_blocklist(*body, kMaxBlocklistEntries);
  if (!parsed) {
    log::debug(kContentFilterLog, "[CONTENT-FILTER] Failed to parse JSON from {}: {}", url,
               parsed.error().text());
    co_return outcome;
  }
  const BlocklistImport accepted = matchable_entries(*parsed);
  if (accepted.skipped > 0)
    log::debug(kContentFilterLog, "[CONTENT-FILTER] Skipped {} malformed entries from {}", accepted.skipped,
               url);

  // Plain pointers keep the entries from being copied into the lambda. `accepted` lives in this
  // frame, which stays suspended until the import has returned.
  const core::SqliteStore* store = u.store.get();
  const std::vector<core::BlocklistEntry>* entries = &accepted.entries;
  auto write = [store, entries] { return store->import_blocklist(*entries); };
  const core::StoreResult<std::uint64_t> written = co_await off_runtime(u.blocking, std::move(write));
  if (!written) {
    log::warn(kContentFilterLog, "[CONTENT-FILTER] Failed to load batch from {}: {}", url,
              written.error().text());
    co_return outcome;
  }
  log::info(kContentFilterLog, "[CONTENT-FILTER] Loaded {} entries from {}", *written, url);
  // Set even when the import wrote 0 entries: the source was reached and read, which is what
  // decides whether the update time is recorded.
  outcome.loaded = true;
  outcome.written = *written;
  co_return outcome;
}

}  // namespace

// The clock and the pool are held as plain pointers and must outlive the updater. `blocking` may
// be null; the work then runs directly on the calling task.
BlocklistUpdater blocklist_updater_for(const AppState& state, Clock& clock, asio::thread_pool* blocking) {
  return BlocklistUpdater{
      .data_dir = state.data_dir,
      .store = state.store,
      .discovered_hubras = state.hubra_nodes,
      .hubra_peer_ids = state.hubra_peer_ids,
      .filter = state.content_filter_state,
      .clock = &clock,
      .blocking = blocking,
  };
}

// Filters out entries that the matcher could not use and counts them for the log. Order and
// duplicates are kept, and the fields are put in the store's order: hash, type, category.
BlocklistImport matchable_entries(const std::vector<core::json::BlocklistEntry>& parsed) {
  BlocklistImport out;
  for (const auto& entry : parsed) {
    if (!core::moderation::is_matchable_entry(entry.type, entry.hash)) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back(core::BlocklistEntry{entry.hash, entry.type, entry.category});
  }
  return out;
}

// Collects addresses in a fixed order: the configured one, the discovered servers that pass both
// checks, then the lines of the list file. That is also the order in which they are fetched.
Task<std::vector<std::string>> blocklist_sources(const BlocklistUpdater& u) {
  std::vector<std::string> urls;
  const core::SqliteStore* store = u.store.get();
  // A failed read counts as no configured address.
  auto read = [store] { return store->get_config(kBlocklistUrlKey); };
  const core::StoreResult<std::optional<std::string>> configured =
      co_await off_runtime(u.blocking, std::move(read));
  if (configured && *configured && !(*configured)->empty()) add_source(urls, **configured);

  // The list is copied under its lock; every network wait comes after.
  std::vector<HubraNodeView> discovered;
  if (u.discovered_hubras) {
    auto nodes = co_await u.discovered_hubras->lock();
    for (const HubraNodeView& node : *nodes) {
      if (!node.api_url.empty()) discovered.push_back(node);
    }
  }
  for (const HubraNodeView& node : discovered) {
    // An address heard of is not enough: the node must have proved its peer id over an
    // authenticated connection, and the server at the address must be that node.
    if (!confirmed_by_identify(u.hubra_peer_ids, node.peer_id)) continue;
    const std::string base = core::hubra::normalise_hubra_base(node.api_url);
    // The identify check comes first because it costs no network traffic. This request is awaited
    // per node, so each unresponsive server can delay the run by up to kHubraConfirmLimit.
    Task<discovery::GetResult<std::string>> health = discovery::http_get_with_timeout(
        *u.clock, base + "/health", kHubraConfirmLimit, discovery::kHealthBodyCap);
    const discovery::GetResult<std::string> answer = co_await std::move(health);
    if (!answer || answer->find(node.peer_id) == std::string::npos) {
      log::debug(kContentFilterLog, "[CONTENT-FILTER] Hubra {} not confirmed at {}, skipping it",
                 node.peer_id, base);
      continue;
    }
    add_source(urls, base + kBlocklistPath);
  }

  // Lines get the same normalisation and path as discovered servers; without it, two spellings of
  // one address would get past the duplicate check in add_source.
  const std::vector<std::string> lines = discovery::read_lines_file(u.data_dir / kHubraListFile);
  for (const std::string& line : lines)
    add_source(urls, core::hubra::normalise_hubra_base(line) + kBlocklistPath);
  co_return urls;
}

Task<void> run_blocklist_update(const BlocklistUpdater& u) {
  const core::SqliteStore* store = u.store.get();
  FilterSlot* filter = u.filter.get();
  // Done before the sources are gathered, so that a failed load is retried even in a run that
  // finds no server or imports nothing.
  if (filter) {
    auto retry = [filter, store] { reload_filter(filter, store, /*only_after_failure=*/true); };
    co_await off_runtime(u.blocking, std::move(retry));
  }

  const std::vector<std::string> urls = co_await blocklist_sources(u);
  if (urls.empty()) {
    log::debug(kContentFilterLog, "[CONTENT-FILTER] No hubra URLs found, skipping blocklist update");
    co_return;
  }
  log::info(kContentFilterLog, "[CONTENT-FILTER] Fetching blocklist from {} hubra(s)", urls.size());

  std::uint64_t total = 0;
  std::size_t loaded = 0;
  for (const std::string& url : urls) {
    const SourceOutcome outcome = co_await load_blocklist_source(u, url);
    if (outcome.client_failed) co_return;
    if (!outcome.loaded) continue;
    total += outcome.written;
    ++loaded;
  }
  // With no source loaded, the recorded update time stays at that of the last run that did load
  // one.
  if (loaded == 0) co_return;

  log::info(kContentFilterLog, "[CONTENT-FILTER] Blocklist update complete: {} entries from {}/{} hubras",
            total, loaded, urls.size());
  const std::string now = std::to_string(std::max<std::int64_t>(0, u.clock->unix_seconds()));
  // The lambda reads the text through this pointer; `now` stays in the frame until the write has
  // been awaited.
  const std::string* now_text = &now;
  // A failed write is let go: the next run that loads writes it again.
  auto stamp = [store, now_text] { (void)store->set_config(kLastUpdateKey, *now_text); };
  co_await off_runtime(u.blocking, std::move(stamp));
  // Sources that loaded but wrote nothing still record the time above, while the reload and the
  // media scan are skipped because the store gained no entries.
  if (total == 0) co_return;
  // The new entries count for every check, serving and download from now on, not only
  // after a restart.
  if (filter) {
    auto reload = [filter, store] { reload_filter(filter, store, /*only_after_failure=*/false); };
    co_await off_runtime(u.blocking, std::move(reload));
  }
  // Files that arrived before this import were not checked against its entries, so existing media
  // is scanned again from the updated store.
  const std::filesystem::path* data_dir = &u.data_dir;
  auto scan = [store, data_dir] { (void)scan_existing_media(*store, *data_dir); };
  co_await off_runtime(u.blocking, std::move(scan));
}

// Takes the updater by value so that the coroutine frame owns it for as long as the loop runs; a
// reference could outlive the caller's object.
Task<void> run_blocklist_updates(BlocklistUpdater updater) {
  co_await updater.clock->sleep_for(kFirstBlocklistDelay);
  for (;;) {
    // An exception from one run is logged and the loop goes on. The wait stands after the handler,
    // so failed and successful runs are both followed by the full period, and a lasting failure
    // does not turn into a busy loop.
    try {
      co_await run_blocklist_update(updater);
    } catch (const std::exception& e) {
      log::error(kContentFilterLog, "[CONTENT-FILTER] Blocklist update failed: {}", e.what());
    }
    co_await updater.clock->sleep_for(kBlocklistPeriod);
  }
}

}  // namespace qb::desktop::content_filter
