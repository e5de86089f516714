/*
 * Answers the status command with a copy of the shared record whose hubra and mDNS entries are
 * replaced by lists worked out during the call. Hubra endpoints gather in one map from three
 * sources in turn: discovered nodes that qualify, hubra peers that are also listed, and the lines
 * of the hubra list file. The map's key joins repeated mentions of one host and also gives the
 * entries their order. The other inputs are copied or read first, so the two nested locks at the
 * end cover only the merging.
 */
#include <algorithm>

#include "base/src/json_writer.h"
#include "desktop/src/commands/network/network_commands.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"
#include "desktop/src/swarm_task/dedup.h"

namespace qb::desktop {

namespace {

constexpr const char* kStatusHubraList = "hubra_nodes.txt";

std::string status_url_trimmed(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string status_text_without(std::string text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
  return text;
}

// The endpoint text of a URL: every "http://", then every "https://", taken out.
std::string status_endpoint_text(const std::string& url) {
  return status_text_without(status_text_without(url, "http://"), "https://");
}

// Compares full peer ids rather than keys: a discovered node is keyed by its URL text but a hubra
// peer by its short id, so one peer could otherwise be listed twice.
bool status_map_has_peer(const EndpointMap& map, const std::string& full) {
  return std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second.second == full; });
}

}  // namespace

void split_host_port(EndpointMap& map, std::string_view text, std::string_view status,
                     std::optional<std::string> peer_id) {
  std::string_view key = text;
  // Only the last colon counts. "nodo:8080" and "nodo:9000" both get the key "nodo" and share one
  // entry, while "nodo:80a" is kept whole.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = text.substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }))
      key = text.substr(0, colon);
  }
  // try_emplace leaves an existing entry as it is. peer_id is passed as a copy, so it can still be
  // moved into that entry below.
  auto [it, inserted] = map.try_emplace(std::string(key), std::string(status), peer_id);
  if (inserted) return;
  auto& [stored_status, stored_peer] = it->second;
  if (status == "ok" && stored_status != "ok") stored_status = "ok";
  if (!stored_peer && peer_id) stored_peer = std::move(peer_id);
}

Task<CommandAnswer> get_network_status(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state) co_return std::unexpected(std::string("application state not available"));
  // The record and the sets are copied one after another, not under a common lock, so they may
  // show slightly different moments.
  NetworkStatus status = state->network_status->get();
  const TextSet alive = state->live_hubra_addresses->get();
  const PeerIdSet active = state->listed_peers->get();
  std::vector<HubraNodeView> discovered;
  {
    auto nodes = co_await state->hubra_nodes->lock();
    discovered = *nodes;
  }

  EndpointMap endpoints;
  for (const HubraNodeView& d : discovered) {
    const std::string url = status_url_trimmed(d.api_url);
    // The URL is tested first, without its trailing slashes. Failing that, the node still
    // qualifies when its peer id parses and is among the listed peers; an id that does not parse
    // just fails this second test.
    bool qualifies = !url.empty() && alive.contains(url);
    if (!qualifies && !d.peer_id.empty()) {
      auto peer = PeerId::parse(d.peer_id);
      qualifies = peer && active.contains(*peer);
    }
    if (!qualifies) continue;
    // A node that qualified by its peer id alone may have no URL and then appears under its short
    // id.
    const std::string text = url.empty() ? d.peer_id_short : status_endpoint_text(url);
    if (text.empty()) continue;
    split_host_port(endpoints, text, "ok", d.peer_id.empty() ? std::nullopt : std::optional(d.peer_id));
  }
  // Read before the hubra-peer lock is taken; merged after the hubra peers, as listed.
  const std::vector<std::string> lines = discovery::read_lines_file(state->data_dir / kStatusHubraList);

  state->hubra_peer_ids->with([&](const PeerIdSet& hubras) {
    for (const PeerId& peer : hubras) {
      if (!active.contains(peer)) continue;
      const std::string full = peer.to_base58();
      if (status_map_has_peer(endpoints, full)) continue;
      split_host_port(endpoints, short_peer_text(full), "ok", full);
    }
    for (const std::string& line : lines) {
      const std::string t = status_url_trimmed(line);
      const std::string text = status_endpoint_text(t);
      if (text.empty()) continue;
      // The live test uses the line with its scheme and port, the map only the bare host. A
      // "pending" line cannot lower a host already marked "ok", since split_host_port changes a
      // status only towards "ok".
      split_host_port(endpoints, text, alive.contains(t) ? "ok" : "pending", std::nullopt);
    }
    status.hubra_entries.clear();
    for (auto& [url, entry] : endpoints)
      status.hubra_entries.push_back(EndpointStatus{url, entry.first, entry.second});
    // The mDNS set is taken while the hubra-peer set is held, in that order.
    status.mdns_entries.clear();
    state->mdns_peers->with([&](const PeerIdSet& mdns) {
      for (const PeerId& peer : mdns) {
        const std::string full = peer.to_base58();
        status.mdns_entries.push_back(EndpointStatus{short_peer_text(full), "ok", full});
      }
    });
  });
  co_return to_json(status);
}

}  // namespace qb::desktop
