/*
 * Runs the start-up pass that checks the node lists on disk and catches up on what was missed.
 * Control goes through four steps in a fixed order: check_hubras yields the live entries,
 * import_directories and catch_up_messages work from that list, and check_bootstrap runs between
 * them on its own file. Both checks turn probe results into verdicts, let decide_pruning choose
 * each entry's fate, and share one failure record, which is written back once after the second
 * check. New directory groups leave through the feed, and messages go through the same page
 * storing as the periodic pull.
 */
#include "desktop/src/main/hubra_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>
#include <vector>

#include "base/src/channel.h"
#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/json/value.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/main/hubra_list_pruning.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/media_fetch/http_get_text.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kSyncLog = "quillbeam_desktop";

// The first `n` bytes of UTF-8 text, never cutting a character.
std::string_view log_prefix_bytes(std::string_view text, std::size_t n) {
  // The early return also keeps text[n] in range below. The loop then moves the cut back while it
  // would land on a continuation byte: for the bytes 61 C3 A9 and n = 2, text[2] is A9, so n
  // becomes 1 and only the first letter is returned.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::optional<std::uint16_t> bootstrap_port_number(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed here; "++80" still fails, since a
  // second plus remains.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits and fit 16 bits: "80x" stops before the end, "70000" parses but
  // is above 65535, and "-1" is refused for an unsigned value. "0" passes.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Task<void> probe_into(Clock* clock, std::string base, OneShotSender<bool> reply) {
  // This coroutine runs detached, so it owns its base and sender by value. The clock is only a
  // pointer and must outlive the probe.
  auto probe = hubra_health_probe(*clock, std::move(base));
  const bool alive = co_await std::move(probe);
  reply.send(alive);
}

Task<void> bootstrap_connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint,
                             bool& connected) {
  // The error code form keeps a refused connection from throwing; the outcome goes out through
  // `connected`. The socket and the flag belong to the caller's frame, which must stay alive while
  // this runs.
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  connected = !ec;
}

// A connection established within 5 s, closed again at once.
Task<bool> bootstrap_alive(Clock& clock, const BootstrapTarget& target) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(target.ip4, ec);
  // Text that is no dotted IPv4 address ends here as false, which check_bootstrap counts as dead
  // and not as unprobeable.
  if (ec) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  bool connected = false;
  Task<void> attempt = bootstrap_connect(socket, asio::ip::tcp::endpoint(address, target.port), connected);
  const bool in_time = co_await with_timeout(clock, kBootstrapProbeLimit, std::move(attempt));
  // Closed in both outcomes, since only the fact of connecting matters. Taking the error code
  // keeps a failing close from throwing.
  socket.close(ec);
  co_return in_time&& connected;
}

std::string dir_string_member(const core::json::Value& object, std::string_view key) {
  // A missing member and one of another type both read as empty text, so the caller needs only an
  // emptiness test for its required fields.
  const core::json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A directory element as a group record; none unless "id" and "name" are non-empty texts.
std::optional<core::Group> directory_group_of(const core::json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  core::Group g;
  g.id = dir_string_member(element, "id");
  g.name = dir_string_member(element, "name");
  if (g.id.empty() || g.name.empty()) return std::nullopt;
  g.description = dir_string_member(element, "description");
  g.creator_name = dir_string_member(element, "creator_name");
  // A creation time that is no number, or does not fit 64 signed bits, does not reject the group.
  if (const auto* created = element.find("created_at"); created && created->is_number())
    g.created_at = core::json::to_i64(*created).value_or(0);
  if (const auto* members = element.find("member_count"); members && members->is_number()) {
    // The low 32 bits, as every counter of a hubra answer is read.
    const auto count = core::json::to_u64(*members);
    // As an example of the narrowing, 4294967297 is stored as 1.
    if (count) g.member_count = static_cast<std::uint32_t>(*count);
  }
  if (const auto* tags = element.find("tags"); tags && tags->is_array())
    for (const auto& t : tags->items())
      if (t.is_string()) g.tags.push_back(t.as_string());
  return g;
}

// Imports one hubra's directory; returns the groups processed.
std::uint32_t import_directory_body(const core::SqliteStore& store, std::string_view body,
                                    const DirectoryGroupFeed& feed) {
  auto parsed = core::json::parse_json_value(body);
  // An unreadable body gives 0, the same as an empty directory, so the caller logs both as 0
  // groups.
  if (!parsed) return 0;
  const core::json::Value* groups = parsed->find("groups");
  if (!groups || !groups->is_array()) return 0;
  std::uint32_t count = 0;
  for (const auto& element : groups->items()) {
    auto group = directory_group_of(element);
    if (!group) continue;
    // Asked before the merge, because afterwards the group would be in the store and could no
    // longer be told from a known one.
    auto known = store.get_directory_entry(group->id);
    // The merge keeps a stored creator, avatar and topics that the directory does not carry.
    (void)store.merge_directory_entry(*group);
    // Only a lookup that succeeded and found nothing announces the group. When the lookup itself
    // failed, newness is unknown and nothing is sent.
    if (known && !*known) feed.send(group->id);
    // Counts the usable elements, groups known before included, whatever the merge returned.
    ++count;
  }
  return count;
}

// What check_hubras hands to the later steps. The live entries keep their text from the file, so
// logs match the file and each user normalises them before building a URL.
struct HubraCheck {
  std::vector<std::string> live;  // entries as read, in file order
  std::size_t read = 0;
};

Task<HubraCheck> check_hubras(AppState& state, AppHandle* app, Clock& clock, FirstFailures& record) {
  HubraCheck out;
  const auto file = state.data_dir / kHubraNodesFile;
  const std::vector<std::string> entries = discovery::read_lines_file(file);
  out.read = entries.size();
  auto ex = co_await asio::this_coro::executor;
  // Every probe starts before the first is awaited: the step lasts as long as the slowest.
  std::vector<OneShotReceiver<bool>> answers;
  for (const auto& entry : entries) {
    // One answer channel per entry, at the same index as in `entries`. The loop further down
    // relies on that match.
    auto pair = make_oneshot<bool>(ex);
    answers.push_back(std::move(pair.receiver));
    asio::co_spawn(ex, probe_into(&clock, core::hubra::normalise_hubra_base(entry), std::move(pair.sender)),
                   asio::detached);
  }
  // Verdicts are collected in file order, however the probes finish, because the fates from
  // decide_pruning are read back by the same index.
  std::vector<std::pair<std::string, ProbeVerdict>> verdicts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A probe that ended without an answer counts as dead.
    const std::optional<bool> alive = co_await answers[i].receive();
    verdicts.emplace_back(entries[i], alive.value_or(false) ? ProbeVerdict::alive : ProbeVerdict::dead);
  }
  // The record is handed over by reference and carried on to the bootstrap check; the task
  // compares it with its earlier copy to see whether it must be saved.
  const PruneOutcome outcome = decide_pruning(verdicts, record, clock.unix_seconds());
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    // The verdict is looked at before the fate, so an entry that answered is never put on the
    // removal list.
    if (verdicts[i].second == ProbeVerdict::alive) {
      log::info(kSyncLog, "[CLEANUP] Hubra alive: {}", entry);
      out.live.push_back(entry);
    } else if (outcome.fates[i] == EntryFate::remove) {
      log::warn(kSyncLog, "[CLEANUP] Hubra dead, removing: {}", entry);
      removed.push_back(entry);
    } else {
      log::warn(kSyncLog, "[CLEANUP] Hubra unreachable, keeping: {}", entry);
    }
  }
  // Live addresses are added in normalised form. Nothing is taken out here, so an address already
  // in the set stays even if its probe has just failed.
  state.live_hubra_addresses->with([&](TextSet& s) {
    for (const auto& entry : out.live) s.insert(core::hubra::normalise_hubra_base(entry));
  });
  if (app) emit(*app, events::kHubraDiscovered, static_cast<std::uint32_t>(out.live.size()));
  if (outcome.offline) log::warn(kSyncLog, "[CLEANUP] No hubra answered; hubra_nodes.txt left as it is");
  // Only the entries to drop are named, so unreachable ones that are still being kept remain in
  // the file. With nothing to drop the file is not touched.
  if (!removed.empty()) {
    remove_list_entries(file, removed);
    log::info(kSyncLog, "[CLEANUP] Removed {} dead hubra(s), {} alive", removed.size(), out.live.size());
  }
  co_return out;
}

Task<void> import_directories(AppState& state, AppHandle* app, Clock& clock,
                              const std::vector<std::string>& live, const DirectoryGroupFeed& feed) {
  for (const auto& entry : live) {
    const std::string url = core::hubra::normalise_hubra_base(entry) + "/directory";
    auto get =
        discovery::http_get_with_timeout(clock, url, kHubraDirectoryLimit, discovery::kHubraPageBodyCap);
    discovery::GetResult<std::string> body = co_await std::move(get);
    // A timeout gets its own message; either way the remaining nodes are still asked.
    if (!body && body.error().elapsed) {
      log::warn(kSyncLog, "[DIR-FETCH] Timeout fetching directory from {}", entry);
      continue;
    }
    if (!body) {
      log::warn(kSyncLog, "[DIR-FETCH] Failed to fetch directory from {}: {}", entry, body.error().text);
      continue;
    }
    const std::uint32_t count = import_directory_body(*state.store, *body, feed);
    if (count == 0) {
      log::info(kSyncLog, "[DIR-FETCH] Hubra {} has 0 groups in directory", entry);
    } else {
      // Sent once for each node that gave usable groups, even when all of them were known already.
      if (app) emit(*app, events::kDirectoryUpdated, std::string(events::kDirectoryHubraFetch));
      log::info(kSyncLog, "[DIR-FETCH] Imported {} groups from hubra {}", count, entry);
    }
  }
}

Task<void> check_bootstrap(AppState& state, Clock& clock, FirstFailures& record) {
  const auto file = state.data_dir / kBootstrapNodesFile;
  const std::vector<std::string> entries = discovery::read_lines_file(file);
  if (entries.empty()) co_return;
  std::vector<std::pair<std::string, ProbeVerdict>> verdicts;
  // These probes run one after another, unlike the hubra ones: three silent entries take about 15
  // seconds at 5 seconds each.
  for (const auto& entry : entries) {
    const auto target = bootstrap_probe_target(entry);
    if (!target) {
      // Still recorded, although no connection is tried, so that verdicts and entries keep the
      // same indexes.
      verdicts.emplace_back(entry, ProbeVerdict::unprobeable);
      continue;
    }
    auto probe = bootstrap_alive(clock, *target);
    const bool alive = co_await std::move(probe);
    verdicts.emplace_back(entry, alive ? ProbeVerdict::alive : ProbeVerdict::dead);
  }
  const PruneOutcome outcome = decide_pruning(verdicts, record, clock.unix_seconds());
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Shortened for the log only; removal below uses the full entry.
    const std::string_view shown = log_prefix_bytes(entries[i], 60);
    switch (verdicts[i].second) {
      case ProbeVerdict::alive:
        log::info(kSyncLog, "[CLEANUP] Bootstrap alive: {}", shown);
        break;
      case ProbeVerdict::unprobeable:
        log::info(kSyncLog, "[CLEANUP] Bootstrap not probeable over IPv4 TCP, keeping: {}", shown);
        break;
      case ProbeVerdict::dead:
        if (outcome.fates[i] == EntryFate::remove) {
          log::warn(kSyncLog, "[CLEANUP] Bootstrap dead, removing: {}", shown);
          removed.push_back(entries[i]);
        } else {
          log::warn(kSyncLog, "[CLEANUP] Bootstrap unreachable, keeping: {}", shown);
        }
        break;
    }
  }
  if (!removed.empty()) {
    remove_list_entries(file, removed);
    log::info(kSyncLog, "[CLEANUP] Updated bootstrap_nodes.txt");
  }
}

Task<void> catch_up_messages(AppState& state, Clock& clock, const std::vector<std::string>& live) {
  const std::vector<core::Group> groups = state.store->list_groups().value_or(std::vector<core::Group>{});
  // Needed only for counting missing media files; the messages are stored without it.
  const auto media_root = core::media::media_root_or_default(*state.store, state.data_dir);
  std::uint32_t total = 0;
  std::size_t missing_media = 0;
  for (const auto& entry : live) {
    const std::string base = core::hubra::normalise_hubra_base(entry);
    for (const auto& group : groups) {
      // Read again for every pair: what one hubra gave raises the bound for the next.
      const std::int64_t after = hubra_after_bound(*state.store, group.id, clock.unix_seconds());
      auto get = media_fetch::http_get_text(clock, core::hubra::hubra_messages_url(base, group.id, after));
      std::expected<std::string, std::string> body = co_await std::move(get);
      if (!body) {
        log::warn(kSyncLog, "Auto-sync failed for {}: {}", entry, body.error());
        continue;
      }
      auto stored = store_hubra_page(*state.store, *body, group.id);
      // A page that does not decode and a page with nothing new are both passed over in silence.
      if (!stored || stored->empty()) continue;
      for (const auto& m : *stored) {
        if (m.media_cid.empty()) continue;
        auto path = state.store->get_media_path(m.media_cid);
        // A failed index lookup is treated as no hint, and the file check still runs with the
        // media root and the CID.
        const std::optional<std::string> hint = path ? *path : std::nullopt;
        // This only counts for the closing log line; no download is started here.
        if (!core::media::media_file_exists(state.data_dir, media_root, m.media_cid, hint)) ++missing_media;
      }
      total += static_cast<std::uint32_t>(stored->size());
      log::info(kSyncLog, "Auto-synced {} msgs for group {}", stored->size(), group.id);
    }
  }
  if (total > 0) {
    log::info(kSyncLog, "Auto-sync complete: {} messages recovered", total);
  } else {
    log::info(kSyncLog, "Auto-sync complete: no new messages");
  }
  if (missing_media > 0)
    log::info(kSyncLog, "[MEDIA] {} media files pending from periodic sync", missing_media);
}

}  // namespace

std::optional<BootstrapTarget> bootstrap_probe_target(std::string_view entry) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The `<=` lets a trailing slash yield a last empty part and still ends the loop, as start
  // becomes size + 1 after the final part. "/ip4/A/tcp/80" splits into an empty part, "ip4", "A",
  // "tcp" and "80", giving address A and port 80.
  while (start <= entry.size()) {
    auto end = entry.find('/', start);
    if (end == std::string_view::npos) end = entry.size();
    parts.push_back(entry.substr(start, end - start));
    start = end + 1;
  }
  const auto ip4 = std::find(parts.begin(), parts.end(), "ip4");
  const auto tcp = std::find(parts.begin(), parts.end(), "tcp");
  // Both markers must exist and have a part after them, or the reads of ip4 + 1 and tcp + 1 below
  // would go past the end.
  if (ip4 == parts.end() || tcp == parts.end() || ip4 + 1 == parts.end() || tcp + 1 == parts.end())
    return std::nullopt;
  const auto port = bootstrap_port_number(*(tcp + 1));
  if (!port) return std::nullopt;
  return BootstrapTarget{std::string(*(ip4 + 1)), *port};
}

Task<bool> hubra_health_probe(Clock& clock, std::string base) {
  auto get = discovery::http_get_with_timeout(clock, std::move(base) + "/health", kHubraProbeLimit,
                                              discovery::kHealthBodyCap);
  discovery::GetResult<std::string> body = co_await std::move(get);
  // The content of the body is not looked at; having received one is enough.
  co_return body.has_value();
}

Task<void> hubra_auto_sync_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                DirectoryGroupFeed new_directory_groups) {
  co_await clock.sleep_for(kHubraAutoSyncDelay);
  // An empty hubra list ends the whole task, so the bootstrap file is not checked on such a start
  // either.
  if (discovery::read_lines_file(state->data_dir / kHubraNodesFile).empty()) {
    log::info(kSyncLog, "No hubra nodes configured, skipping auto-sync");
    co_return;
  }
  FirstFailures record = read_first_failures(*state->store);
  // The copy shows later whether the two checks changed anything.
  const FirstFailures before = record;
  // The steps take plain references into the state. The shared pointers held by this coroutine
  // keep those objects alive until the last step is done.
  auto hubra_step = check_hubras(*state, app.get(), clock, record);
  const HubraCheck hubras = co_await std::move(hubra_step);
  auto directory_step = import_directories(*state, app.get(), clock, hubras.live, new_directory_groups);
  co_await std::move(directory_step);
  auto bootstrap_step = check_bootstrap(*state, clock, record);
  co_await std::move(bootstrap_step);
  // Saved once, after both checks have used the record, and before the exit below, so that
  // failures seen with no live hubra are remembered too.
  if (record != before) write_first_failures(*state->store, record);
  if (hubras.live.empty()) {
    log::info(kSyncLog, "No alive hubras, skipping auto-sync");
    co_return;
  }
  log::info(kSyncLog, "Auto-syncing from {} hubra node(s)...", hubras.live.size());
  auto catch_up = catch_up_messages(*state, clock, hubras.live);
  co_await std::move(catch_up);
}

}  // namespace qb::desktop
