/*
 * Takes a peer from its first Identify as a hubra node to a listed record with an API URL, and
 * merges the statistics such nodes gossip. handle_hubra_identify puts the peer into the shared
 * hubra_peer_ids set, and on_network_stats accepts snapshots only from members of that set, so one
 * that arrives before its sender was identified is dropped. The probe runs detached on shared
 * handles and later looks up the node's record by peer id, so the record is pushed before the
 * probe is spawned.
 */
#include "desktop/src/swarm_task/hubra_role.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/src/log.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/command_executor.h"

namespace qb::desktop {

namespace {

constexpr const char* kHubraLog = "quillbeam_desktop::network";

// Accepts 0 to 65535 in decimal after at most one plus: "+8080" gives 8080, while "", "+", "++1"
// and "80a" give none. Parsing into a wider type lets 65536 reach the range check; a number too
// long even for that fails through r.ec.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Compares with max - b, which cannot wrap, instead of testing the sum. The counters come from
// other nodes, and a wrapped sum would show as a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Ids of up to 12 characters stay whole; a 52-character one becomes 15: its first 8, three dots
// and its last 4.
std::string short_hubra_label(const std::string& id) {
  if (id.size() <= 12) return id;
  return id.substr(0, 8) + "..." + id.substr(id.size() - 4);
}

// The arguments are taken by value because the coroutine is detached: they must live in its frame
// after the Identify handler has returned.
Task<void> request_history(NetworkHandle net, std::string group_id, PeerId peer) {
  co_await net.request_group_sync(std::move(group_id), std::move(peer), 0);
}

// The book keeps its newest lines; written whole under the book's lock.
void add_to_book(const std::filesystem::path& book, const std::string& url) {
  // Held across the read and the rewrite: two probes that both read the old book would otherwise
  // each lose the line the other added.
  std::lock_guard lock(discovery::list_file_lock(book));
  auto lines = discovery::read_lines_file(book);
  // Tested again here because the probe's own test ran without the lock and before the awaited
  // health request.
  if (std::find(lines.begin(), lines.end(), url) != lines.end()) return;
  lines.push_back(url);
  // New lines go to the back, so the front ones are dropped: 50 lines and a new one make 51 and
  // lose 1, while a book that held 60 loses 11.
  if (lines.size() > kHubraBookLines)
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kHubraBookLines));
  (void)discovery::write_lines_file(book, lines);
}

}  // namespace

HubraAgentFields parse_hubra_agent(std::string_view agent) {
  HubraAgentFields out;
  std::size_t start = 0;
  // The bound includes size() itself, so empty text or a trailing bar yields one last empty piece
  // and then ends: find gives npos and substr at size() is valid.
  while (start <= agent.size()) {
    const std::size_t bar = agent.find('|', start);
    const std::string_view piece =
        agent.substr(start, bar == std::string_view::npos ? agent.npos : bar - start);
    // Both prefixes are 9 characters long, so one length serves both. "hostname=" alone sets an
    // empty host, which is not the same as none.
    if (piece.size() >= 9) {
      if (piece.starts_with("hostname=")) out.host = std::string(piece.substr(9));
      // Overwrites even with none: "api_port=80|api_port=x" ends without a port.
      if (piece.starts_with("api_port=")) out.api_port = parse_port(piece.substr(9));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

HubraNetworkSummary merge_hubra_snapshots(const std::map<std::string, HubraStatsEntry>& snapshots,
                                          TimePoint now) {
  HubraNetworkSummary s;
  std::set<std::string> groups, clients;
  std::uint64_t storage = 0, messages = 0, media = 0;
  for (const auto& [id, snap] : snapshots) {
    // A snapshot exactly 900 s old still counts. on_network_stats erases by the same comparison,
    // so both agree on what is live.
    if (now - snap.received_at > kHubraSnapshotLife) continue;
    ++s.live_hubras;
    // The sets count a group or client named by several nodes once. The plain counters below
    // cannot be matched up that way, hence their division by three.
    groups.insert(snap.group_ids.begin(), snap.group_ids.end());
    clients.insert(snap.client_peer_ids.begin(), snap.client_peer_ids.end());
    storage = saturating_add(storage, snap.storage_bytes);
    messages = saturating_add(messages, snap.messages);
    media = saturating_add(media, snap.media);
  }
  s.total_groups = groups.size();
  s.total_clients = clients.size();
  // Integer division rounds down: three nodes of 6,291,456 bytes each sum to 18,874,368, a third
  // of which is 6 MB, and 5 messages in all give 1.
  s.total_storage_mb = storage / 3 / 1'048'576;
  s.total_messages = messages / 3;
  s.total_media = media / 3;
  return s;
}

void on_network_stats(const core::NetworkStats& stats, const std::optional<PeerId>& author,
                      GossipContext& ctx) {
  if (stats.hubra_id.empty()) {
    log::warn(kGossipLog, "[STATS] Discarding NetworkStats with empty hubra_id");
    return;
  }
  // Anyone can publish a snapshot; only a known hubra node speaking for itself counts.
  const bool own_word =
      author && author->to_base58() == stats.hubra_id &&
      ctx.shared.hubra_peer_ids->with([&](const PeerIdSet& s) { return s.contains(*author); });
  // Besides unsigned snapshots, this drops one that a known hubra node publishes about another,
  // since the author's base58 form has to equal hubra_id.
  if (!own_word) {
    log::debug(kGossipLog, "[STATS] Ignored NetworkStats for {} from {}", short_id(stats.hubra_id),
               author ? short_id(author->to_base58()) : std::string("an unsigned author"));
    return;
  }
  // Expiry goes by this local time of receipt. The sender's timestamp is only kept in reported_at,
  // so a node cannot prolong its snapshot by dating it ahead.
  const TimePoint now = ctx.clock->now();
  HubraStatsEntry entry{.group_ids = {stats.group_ids.begin(), stats.group_ids.end()},
                        .client_peer_ids = {stats.client_peer_ids.begin(), stats.client_peer_ids.end()},
                        .storage_bytes = stats.storage_bytes,
                        .messages = stats.total_messages,
                        .media = stats.media_count,
                        .reported_at = stats.timestamp,
                        .received_at = now};
  const HubraNetworkSummary summary =
      ctx.shared.hubra_stats->with([&](std::map<std::string, HubraStatsEntry>& m) {
        // Pruning, storing and merging share one call, so the summary describes the map just
        // stored. The assignment replaces the node's former snapshot, which keeps it from counting
        // twice.
        std::erase_if(m, [&](const auto& e) { return now - e.second.received_at > kHubraSnapshotLife; });
        m.insert_or_assign(stats.hubra_id, std::move(entry));
        return merge_hubra_snapshots(m, now);
      });
  log::info(kGossipLog,
            "[STATS] Snapshot from {} → merged={} groups, {} clients across {} live hubras (legacy={})",
            short_id(stats.hubra_id), summary.total_groups, summary.total_clients, summary.live_hubras,
            stats.schema_version != 2);
  ctx.emit(events::kNetworkStats, static_cast<std::size_t>(summary.total_groups));
}

std::optional<std::string> direct_connection_host(const NetworkTaskState& st, const PeerId& peer) {
  auto it = st.peer_connections.find(peer);
  if (it == st.peer_connections.end()) return std::nullopt;
  for (const auto& [id, entry] : it->second) {
    if (!entry.label.starts_with("DIRECT:")) continue;
    // The 7 is the length of "DIRECT:"; the rest of the label has to parse as a multiaddr, or the
    // next connection is tried.
    auto addr = p2p::Multiaddr::parse(entry.label.substr(7));
    // A circuit address starts with the relay's IP, so using it would probe the relay instead of
    // the peer.
    if (!addr || addr->contains(p2p::Protocol::p2p_circuit)) continue;
    for (const auto& c : addr->components()) {
      if (c.protocol == p2p::Protocol::ip4) return c.value_text();
      // The caller appends ":port", and without brackets the colons of the IPv6 text would run
      // into it.
      if (c.protocol == p2p::Protocol::ip6) return "[" + c.value_text() + "]";
    }
  }
  return std::nullopt;
}

Task<void> probe_identified_hubra(HubraProbe p) {
  log::info(kHubraLog, "[IDENTIFY] Scanning {} for hubra {} HTTP API...", p.host, p.peer_id.substr(0, 16));
  if (!p.scan) co_return;
  const std::optional<std::uint16_t> port = co_await p.scan(p.host, p.peer_id);
  if (!port) {
    log::warn(kHubraLog, "[IDENTIFY] Port scan failed for hubra at {}", p.host);
    co_return;
  }
  const std::string url = fmt::format("http://{}:{}", p.host, *port);
  log::info(kHubraLog, "[IDENTIFY] Found hubra API: {}", url);
  const auto book = p.data_dir / kHubraBook;
  const auto lines = discovery::read_lines_file(book);
  // A URL already in the book skips the health request, and with it the live set and the page
  // event; only the record below is updated.
  if (std::find(lines.begin(), lines.end(), url) == lines.end()) {
    auto health = co_await discovery::http_get_with_timeout(*p.clock, url + "/health", kHubraHealthLimit,
                                                            discovery::kHealthBodyCap);
    // The answer must come from the node we identified, not whatever listens on that port.
    if (health && health->find(p.peer_id) != std::string::npos) {
      log::info(kHubraLog, "[IDENTIFY] Hubra API alive, adding to hubra_nodes.txt + alive_hubra_urls: {}",
                url);
      add_to_book(book, url);
      p.alive_urls->with([&](TextSet& s) { s.insert(url); });
      if (p.app) emit(*p.app, events::kHubraDiscovered, 1u);
    } else {
      log::warn(kHubraLog, "[IDENTIFY] Hubra API not reachable: {}", url);
    }
  }
  // Locked only after the scan and the request, so no one waits on the list meanwhile. The record
  // may have been evicted by then; the loop then matches nothing and the URL is not stored.
  auto nodes = co_await p.hubra_nodes->lock();
  for (auto& n : *nodes) {
    if (n.peer_id != p.peer_id) continue;
    n.api_url = url;
    break;
  }
}

Task<void> handle_hubra_identify(NetworkTaskState& st, const PeerId& peer, const std::string& agent_version) {
  // insert reports true only for a new member, so a repeated Identify from the same peer stops
  // here and starts no second sync or probe.
  const bool fresh = st.shared->hubra_peer_ids->with([&](PeerIdSet& s) { return s.insert(peer).second; });
  if (!fresh) co_return;
  const std::string id = peer.to_base58();
  log::info(kHubraLog, "[IDENTIFY] Peer {} detected as HUBRA (has hubra-sync protocol)", id);
  const std::optional<std::string> current =
      st.shared->current_group->with([](const std::optional<std::string>& g) { return g; });
  // A check that yields no value counts as "no sync needed".
  if (current && !current->empty() && st.shared->store->needs_full_history_sync(*current).value_or(false)) {
    log::info(kHubraLog, "[SYNC] Hubra {} identified; requesting full history for active group {}", id,
              *current);
    asio::co_spawn(st.swarm->executor(), request_history(st.shared->network, *current, peer), asio::detached);
  }
  const HubraAgentFields agent = parse_hubra_agent(agent_version);
  if (agent.host)
    log::info(kHubraLog, "[IDENTIFY] Hubra {} agent_version: {} (hostname={}, api_port={})", id,
              agent_version, optional_text(agent.host), optional_text(agent.api_port));
  {
    // The block ends the lock before the event and the spawn; the probe takes this same lock.
    auto nodes = co_await st.shared->hubra_nodes->lock();
    const bool listed =
        std::any_of(nodes->begin(), nodes->end(), [&](const HubraNodeView& n) { return n.peer_id == id; });
    if (!listed) {
      // Records are pushed at the back, so the front one makes room: 256 become 255, then 256
      // again.
      if (nodes->size() >= kMaxHubraRecords) nodes->erase(nodes->begin());
      HubraNodeView view;
      view.peer_id = id;
      view.peer_id_short = short_hubra_label(id);
      view.connected = true;
      nodes->push_back(std::move(view));
    }
  }
  if (st.app) emit(*st.app, events::kHubraDiscovered, 1u);
  // Only the address this peer is connected from is probed, never a host its text names.
  auto host = direct_connection_host(st, peer);
  // Without a direct connection or a scanner the node stays listed, but no API URL is looked for.
  if (!host || !st.scan_port_range) co_return;
  // Filled by position, so the order must follow the members of HubraProbe; live_hubra_addresses
  // becomes its alive_urls.
  HubraProbe probe{st.app,
                   *host,
                   id,
                   st.shared->data_dir,
                   st.shared->live_hubra_addresses,
                   st.shared->hubra_nodes,
                   st.clock,
                   st.scan_port_range};
  asio::co_spawn(st.swarm->executor(), probe_identified_hubra(std::move(probe)), asio::detached);
}

}  // namespace qb::desktop
