#include "desktop/src/nostr/host_probes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/log.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/hubra_role.h"

namespace qb::desktop::nostr {

namespace {

bool is_connected(const DiscoveryContext& ctx, const std::string& peer_id) {
  auto peer = PeerId::parse(peer_id);
  return peer && ctx.state->connected_peers->get().contains(*peer);
}

// A place among the scans running now; given back when it goes.
struct Permit {
  Channel<bool>* permits;
  ~Permit() { (void)permits->try_receive(); }
};

// The host as it may be contacted: first contact of (host, peer), not connected, resolved
// to an admitted address.
Task<std::optional<std::string>> contact_target(DiscoveryContext& ctx, const std::string& host,
                                                const std::string& peer_id) {
  if (!peer_id.empty() && is_connected(ctx, peer_id)) co_return std::nullopt;
  if (!ctx.first_contact(host, peer_id)) co_return std::nullopt;
  co_return co_await ctx.options.contact.resolve_host(host);
}

}  // namespace

Task<std::optional<HubraScanHit>> scan_announced_hubra(std::shared_ptr<DiscoveryContext> ctx, std::string host,
                                                       std::string peer_id) {
  auto target = co_await contact_target(*ctx, host, peer_id);
  if (!target) co_return std::nullopt;
  co_await ctx->host_permits.send(true);
  Permit permit{&ctx->host_permits};
  auto ports = co_await discovery::scan_port_range(*target, peer_id, discovery::ScanTarget::peer_claim,
                                                   ctx->options.scan);
  if (!ports) co_return std::nullopt;
  co_return HubraScanHit{*target, *ports};
}

Task<void> scan_hubra_api_ports(std::shared_ptr<DiscoveryContext> ctx, std::vector<HubraScanRequest> requests) {
  for (const auto& r : requests) {
    log::info(kDiscoveryLog, "[NOSTR-SCAN] Hubra {} has host={} but no api_url, scanning...", r.name, r.host);
    auto hit = co_await scan_announced_hubra(ctx, r.host, r.peer_id);
    std::string url;
    if (hit) {
      url = fmt::format("http://{}:{}", hit->host, hit->ports.api_port);
      log::info(kDiscoveryLog, "[NOSTR-SCAN] Found hubra API: {} → {}", r.name, url);
    } else {
      log::warn(kDiscoveryLog, "[NOSTR-SCAN] No API port found for hubra {} at {}", r.name, r.host);
    }
    {
      auto nodes = co_await ctx->state->hubra_nodes->lock();
      auto it = std::find_if(nodes->begin(), nodes->end(),
                             [&](const HubraNodeView& n) { return n.peer_id == r.peer_id; });
      // The record's counters are the hubra's own figures; a scan adds only its address.
      if (it != nodes->end()) {
        it->api_url = url;
      } else if (nodes->size() < kMaxHubraRecords) {
        nodes->push_back(HubraNodeView{.peer_id = r.peer_id,
                                       .peer_id_short = r.peer_id.empty() ? std::string() : short_name(std::string_view(r.peer_id)),
                                       .api_url = url});
      }
    }
    if (!url.empty() && !r.peer_id.empty()) {
      ctx->memory.with([&](DiscoveryMemory& m) {
        if (m.announced_hubra_urls.contains(url) || m.announced_hubra_urls.size() < kMaxAnnouncedHubraUrls)
          m.announced_hubra_urls[url] = r.peer_id;
      });
      co_await promote_hubra_url(*ctx, url, r.peer_id);
    }
  }
  if (ctx->app) emit(*ctx->app, events::kHubraDiscovered, 1u);
}

Task<void> probe_announced_host(std::shared_ptr<DiscoveryContext> ctx, HostProbe p) {
  auto target = co_await contact_target(*ctx, p.host, p.peer_id);
  std::vector<p2p::Multiaddr> candidates;
  if (target) {
    co_await ctx->host_permits.send(true);
    Permit permit{&ctx->host_permits};
    candidates = co_await discovery::probe_bootstrap_candidates(*target, p.port_range, p.peer_id,
                                                               discovery::ScanTarget::peer_claim, ctx->options.scan);
  }
  if (candidates.empty()) {
    log::warn(kDiscoveryLog, "[NOSTR] Probe failed for {} {} at {}", p.kind, p.name, p.host);
    co_return;
  }
  log::info(kDiscoveryLog, "[NOSTR] Probe found {} candidate(s) for {} {}", candidates.size(), p.kind, p.name);
  for (const auto& c : candidates) {
    log::info(kDiscoveryLog, "[NOSTR] Trying candidate for {}: {}", p.name, c.to_string());
    co_await ctx->state->network.dial(c);
  }
  if (!p.save) co_return;
  auto peer = PeerId::parse(p.peer_id);
  if (!peer) co_return;
  // Only a connection whose Identify made the peer a relay server earns the book line.
  const auto until = ctx->clock->now() + ctx->options.timings.probe_save_wait;
  while (!ctx->state->relay_server_peers->get().contains(*peer)) {
    if (ctx->clock->now() >= until) co_return;
    co_await ctx->clock->sleep_for(std::chrono::milliseconds(250));
  }
  const std::string line = candidates.front().to_string();
  discovery::append_peer_address(ctx->state->data_dir / "bootstrap_nodes.txt", line);
  log::info(kDiscoveryLog, "[NOSTR] Saved probed bootstrap {} to bootstrap_nodes.txt: {}", p.name, line);
}

}  // namespace qb::desktop::nostr
