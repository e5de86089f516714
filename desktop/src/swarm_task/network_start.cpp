/*
 * Brings the node onto the network step by step, then runs the loop. run_network_task awaits
 * start_network, moves the ingest feed it returns into the gossip state and only then builds the
 * loop, so the loop finds the feed in place. The steps work on one NetworkTaskState, and their
 * order counts: the legacy books are purged before they are read, and bootstrap peers are listed
 * before they are dialled. A failed subscription, dial or echo request does not stop the steps
 * after it.
 */
#include "desktop/src/swarm_task/network_start.h"

#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/addr_text.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/host/host_options.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/network_loop.h"

namespace qb::desktop {

namespace {

constexpr const char* kStartLog = "quillbeam_desktop::network";
namespace fs = std::filesystem;

void subscribe_logged(NetworkTaskState& st, const core::Group& g) {
  const std::string topic = core::group_topic(g.id);
  // The result has three outcomes: an error, true for a new subscription, false for a topic
  // already subscribed. The error is ruled out before `*r` is read.
  auto r = st.behaviour.gossipsub->subscribe(topic);
  if (!r) {
    log::warn(kStartLog, "[GOSSIPSUB] Failed to subscribe to group {}: {}", g.id, r.error().text());
  } else if (*r) {
    log::info(kStartLog, "[GOSSIPSUB] Subscribed to group topic: {}", topic);
  } else {
    log::info(kStartLog, "[GOSSIPSUB] Already subscribed to group: {}", g.id);
  }
}

// Subscribes the directory groups not yet joined and stores them as joined; the count of
// those subscribed, or none when the directory cannot be read.
std::optional<std::size_t> subscribe_directory_groups(NetworkTaskState& st, bool log_each) {
  auto dir = st.shared->store->list_directory();
  if (!dir) return std::nullopt;
  std::set<std::string> joined;
  // If the group list cannot be read, joined stays empty and every directory entry is treated as
  // new.
  if (auto groups = st.shared->store->list_groups())
    for (const auto& g : *groups) joined.insert(g.id);
  // Counts only the entries not skipped as joined: a directory of 10 with 4 already joined gives
  // 6.
  std::size_t subscribed = 0;
  for (const auto& entry : *dir) {
    if (joined.contains(entry.id)) continue;
    (void)st.behaviour.gossipsub->subscribe(core::group_topic(entry.id));
    (void)st.shared->store->upsert_group(entry);
    ++subscribed;
    if (log_each) log::info(kStartLog, "Hubra startup: subscribed to '{}'", entry.name);
  }
  if (log_each) log::info(kStartLog, "Hubra startup: subscribed to {} directory groups", dir->size());
  return subscribed;
}

bool hubra_serves_all(NetworkTaskState& st) {
  const bool enabled = st.shared->hubra_enabled->get();
  // The scope must be exactly "all"; with the role disabled it is not read.
  return enabled && st.shared->hubra_scope->get() == "all";
}

void purge_legacy_books(const fs::path& data_dir) {
  std::error_code ec;
  // The marker limits the purge to once per data directory. Without it every start would wipe the
  // books the node has refilled since. The known-alive book is not touched, so step 7 can still
  // seed from it right after a purge.
  if (fs::exists(data_dir / kPeerFilterMarker, ec)) return;
  fs::remove(data_dir / kBootstrapBook, ec);
  fs::remove(data_dir / kKnownPeersBook, ec);
  // Written after the removals, so a process stopped in between finds no marker at its next start
  // and purges again.
  std::ofstream(data_dir / kPeerFilterMarker, std::ios::binary | std::ios::trunc) << "v2";
  log::info(
      kStartLog,
      "[PEER-FILTER-V2] Purged legacy bootstrap_nodes.txt and known_peers.txt — they will repopulate from "
      "Nostr discovery and live Identify-confirmed peers");
}

// The dial's result is dropped, so one address that cannot be dialled does not hold up the rest of
// its list.
void dial_quietly(NetworkTaskState& st, const p2p::Multiaddr& addr) {
  (void)st.swarm->dial(dial_options_for(addr));
}

}  // namespace

std::vector<std::string> seed_bootstrap_list(const std::vector<std::string>& book,
                                             const std::vector<std::string>& alive,
                                             const std::vector<std::string>& fallback) {
  std::vector<std::string> out = book;
  std::set<std::string> seen(book.begin(), book.end());
  // insert reports true only for text not seen before, so earlier lists win. Book {a, b}, alive
  // {b, c} and fallback {c, d} give a, b, c, d.
  for (const auto* list : {&alive, &fallback})
    for (const auto& a : *list)
      if (seen.insert(a).second) out.push_back(a);
  return out;
}

bool local_discovery_switched_off() {
  const char* off = std::getenv(kNoLocalDiscoveryEnv);
  const char* token = std::getenv(host::kTestBridgeTokenEnv);
  // getenv gives null for an unset variable, so each pointer is tested before its first character
  // is read.
  return off && *off && token && *token;
}

std::optional<std::string> parse_echo_answer(std::string_view body) {
  const std::string text(discovery::trim_unicode_space(body));
  if (text.empty() || text.size() > 15) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  // The parsed address is printed back and must equal the text, so only the canonical spelling
  // passes.
  return ip.to_string() == text ? std::optional<std::string>(text) : std::nullopt;
}

Task<StartResult> start_network(NetworkTaskState& st, NetworkStartOptions options) {
  StartResult result;
  const fs::path data_dir = st.shared->data_dir;
  auto& store = *st.shared->store;

  // Before anything can be found: a test that switched local discovery off.
  if (local_discovery_switched_off() && st.behaviour.mdns) {
    st.behaviour.mdns->stop();
    log::info(kStartLog, "[TEST] Local discovery switched off: no mDNS, no LAN beacon");
  }

  // 1. Listen.
  for (const auto& text : options.listen_addresses)
    if (auto addr = p2p::Multiaddr::parse(text)) (void)st.swarm->listen_on(*addr);

  // 2. Joined groups.
  if (auto groups = store.list_groups()) {
    for (const auto& g : *groups) subscribe_logged(st, g);
    log::info(kStartLog, "[GOSSIPSUB] Subscribed to {} group topics at startup", groups->size());
  }

  // 3. The directory topic.
  (void)st.behaviour.gossipsub->subscribe(core::kDirectoryTopic);
  log::info(kStartLog, "Subscribed to directory topic for group discovery");

  // 4. A hubra node serving every group follows the whole directory.
  if (hubra_serves_all(st)) (void)subscribe_directory_groups(st, true);

  // 5. So does the storage role, unless step 4 already did.
  bool vessa_enabled = false;
  {
    // Only the flag is copied out; the block ends the life of cfg, so the configuration is not
    // held during the store and gossip work below.
    auto cfg = co_await st.shared->vessa_config->lock();
    vessa_enabled = cfg->enabled;
  }
  if (vessa_enabled && !hubra_serves_all(st)) {
    if (auto n = subscribe_directory_groups(st, false))
      log::info(kStartLog, "Vessa startup: subscribed to {} directory groups", *n);
  }

  // 6. The legacy peer books go once.
  purge_legacy_books(data_dir);

  // 7. Bootstrap seeding.
  const auto bootstrap = seed_bootstrap_list(discovery::read_lines_file(data_dir / kBootstrapBook),
                                             discovery::read_lines_file(data_dir / kBootstrapAliveBook),
                                             options.fallback_bootstrap);
  log::info(
      kStartLog,
      "[BOOTSTRAP] Seeded {} bootstrap address(es) from nostr file + known-alive ledger + embedded fallback",
      bootstrap.size());

  // 8. Status entries and the bootstrap peer set, both locks held together.
  st.shared->network_status->with([&](NetworkStatus& status) {
    // network_status is taken first and relay_server_peers inside it. Other code that nests the
    // two must keep this order, or two threads could block each other.
    st.shared->relay_server_peers->with([&](PeerIdSet& relays) {
      for (const auto& a : bootstrap) {
        auto peer = discovery::peer_id_from_addr_text(a);
        // The set filled here also decides in peer_events.cpp whose failed pings are counted. An
        // address without a readable peer id is still listed, but adds nothing to the set.
        if (peer) relays.insert(*peer);
        // Compared by exact url text. An entry already listed keeps its present status instead of
        // going back to "pending".
        const bool listed = std::any_of(status.bootstrap_entries.begin(), status.bootstrap_entries.end(),
                                        [&](const EndpointStatus& e) { return e.url == a; });
        if (!listed)
          status.bootstrap_entries.push_back(EndpointStatus{
              a, "pending", peer ? std::optional<std::string>(peer->to_base58()) : std::nullopt});
      }
    });
  });

  // 9. Bootstrap dials; private addresses are listed but not dialled.
  for (const auto& a : bootstrap) {
    if (core::is_private_addr(a)) continue;
    std::string text = a;
    // Addresses are converted one after another, so a slow conversion delays those behind it and
    // all later steps. One that yields no TCP address is skipped.
    auto addr = co_await discovery::url_to_tcp_multiaddr(std::move(text));
    if (!addr) continue;
    dial_quietly(st, *addr);
    log::info(kStartLog, "Dialing saved bootstrap: {}", a);
  }

  // 10. Saved peers.
  const auto saved = discovery::normalize_peer_file(data_dir / kKnownPeersBook, *st.clock);
  // Unlike the bootstrap list, saved peers are dialled even at private addresses, and they get no
  // status entry here.
  for (const auto& a : saved) {
    std::string text = a;
    auto addr = co_await discovery::url_to_tcp_multiaddr(std::move(text));
    if (!addr) continue;
    dial_quietly(st, *addr);
    log::info(kStartLog, "Dialing saved peer: {}", a);
  }
  if (!saved.empty()) log::info(kStartLog, "Dialed {} saved known peers", saved.size());

  // 11. Background tasks.
  for (auto& t : options.background) t.spawn(st);

  // 12. The storage role: the ingest worker's queues, then its other tasks.
  if (options.spawn_ingest) {
    // Without spawn_ingest the feed in the result stays empty, and the storage role's tasks below
    // are still spawned.
    IngestQueues queues = options.spawn_ingest(st);
    {
      // The local queue is published before those tasks start, so they can find it in the shared
      // state.
      auto slot = co_await st.shared->vessa_task_channel->lock();
      *slot = queues.local;
    }
    result.ingest_feed = std::move(queues.feed);
  }
  for (auto& t : options.storage_role) t.spawn(st);

  // 13. The public IPv4 address, from the first echo service that gives one.
  for (const auto& url : options.echo_urls) {
    // Services are asked in turn, each for at most kEchoLimit. The loop is not running yet, so
    // three silent services put it off by about 15 seconds.
    std::string target = url;
    auto body = co_await discovery::http_get_with_timeout(*st.clock, std::move(target), kEchoLimit,
                                                          discovery::kEchoBodyCap);
    if (!body) continue;
    // An answer that is not a plain IPv4 address counts like a failed request: the next service is
    // tried.
    if (auto ip = parse_echo_answer(*body)) {
      st.public_ipv4 = *ip;
      break;
    }
  }
  if (st.public_ipv4) {
    log::info(kStartLog, "[NAT] Discovered public IP: {}", *st.public_ipv4);
  } else {
    log::warn(kStartLog, "[NAT] Could not discover public IP — DCUtR hole punching may not work");
  }
  co_return result;
}

Task<void> run_network_task(NetworkTaskState& state, NetworkStartOptions options) {
  auto started = co_await start_network(state, std::move(options));
  state.gossip.ingest_feed_tx = std::move(started.ingest_feed);
  // The loop lives in this coroutine's frame and refers to state, so state must outlive the task.
  NetworkLoop loop(state);
  co_await loop.run();
}

}  // namespace qb::desktop
