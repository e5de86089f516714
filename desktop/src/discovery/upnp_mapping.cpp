#include "desktop/src/discovery/upnp_mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/src/log.h"
#include "desktop/src/state/helpers.h"
#include "desktop/src/swarm_task/status_entries.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::desktop::discovery {

namespace {

constexpr const char* kUpnpLog = "quillbeam_desktop::upnp";
using platform::IgdGateway;
using platform::IgdMapping;
using platform::IgdProtocol;

void set_upnp_status(const Cell<NetworkStatus>& status, std::string_view state, std::string_view detail) {
  status->with([&](NetworkStatus& s) {
    s.upnp_status = std::string(state);
    s.upnp_detail = std::string(detail);
  });
  update_network_status(status, kUpnpStrategy, state, detail);
}

// What the task keeps for one gateway.
struct UpnpMapper {
  PeerId local;
  NetworkHandle network;
  Cell<NetworkStatus> status;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  UpnpOptions o;
  // The addresses handed to the network task and not taken back since.
  std::vector<Multiaddr> registered = {};

  // The external port of a mapping of `port`: the listen port itself, else any the gateway grants.
  Task<std::optional<std::uint16_t>> map_one(const IgdGateway& g, IgdProtocol protocol, std::uint16_t port,
                                             const std::string& local_ip) {
    const char* name = protocol == IgdProtocol::tcp ? "TCP" : "UDP";
    IgdMapping m{protocol, local_ip, port, kUpnpLeaseSeconds,
                 fmt::format("QuillBeam {} {}", name, local.to_base58().substr(0, 8))};
    platform::IgdClient* client = o.client.get();  // the mapper owns it for its life
    // Named calls, awaited as lvalues: g++ 12 copies a closure passed as a temporary into a
    // coroutine byte for byte.
    auto add = [client, &g, port, &m] { return client->add_port(g, port, m); };
    auto fixed = co_await run_blocking(*o.blocking, add);
    if (fixed) {
      log::info(kUpnpLog, "[UPnP] {} port {} mapped", name, port);
      co_return port;
    }
    log::warn(kUpnpLog, "[UPnP] {} add_port failed: {}, trying add_any_port", name, fixed.error());
    auto add_any = [client, &g, &m] { return client->add_any_port(g, m); };
    auto any = co_await run_blocking(*o.blocking, add_any);
    if (any) {
      log::info(kUpnpLog, "[UPnP] {} mapped to external port {}", name, *any);
      co_return *any;
    }
    log::warn(kUpnpLog, "[UPnP] {} add_any_port also failed: {}", name, any.error());
    co_return std::nullopt;
  }

  Task<void> unmap_one(const IgdGateway& g, IgdProtocol protocol, std::uint16_t external_port) {
    const char* name = protocol == IgdProtocol::tcp ? "TCP" : "UDP";
    platform::IgdClient* client = o.client.get();  // the mapper owns it for its life
    auto remove = [client, &g, protocol, external_port] {
      return client->remove_port(g, protocol, external_port);
    };
    if (auto removed = co_await run_blocking(*o.blocking, remove))
      log::info(kUpnpLog, "[UPnP] {} mapping of port {} removed", name, external_port);
    else
      log::warn(kUpnpLog, "[UPnP] {} mapping of port {} could not be removed: {}", name, external_port,
                removed.error());
  }

  Task<void> withdraw(const std::vector<Multiaddr>& keep) {
    std::vector<Multiaddr> stale;
    for (const auto& a : registered)
      if (std::find(keep.begin(), keep.end(), a) == keep.end()) stale.push_back(a);
    registered = keep;
    for (auto& a : stale) co_await network.remove_external_address(std::move(a));
  }

  // One mapping pass; the status text of its failure, none when it succeeded.
  Task<std::optional<std::string>> pass(const IgdGateway& g, const std::string& local_ip) {
    const auto tcp = co_await map_one(g, IgdProtocol::tcp, tcp_port, local_ip);
    const auto udp = co_await map_one(g, IgdProtocol::udp, udp_port, local_ip);
    if (!tcp && !udp) {
      log::warn(kUpnpLog, "[UPnP] No ports could be mapped");
      co_return "No se pudieron mapear puertos";
    }
    platform::IgdClient* client = o.client.get();  // the mapper owns it for its life
    auto ask = [client, &g] { return client->external_address(g); };
    auto ext = co_await run_blocking(*o.blocking, ask);
    if (!ext) {
      log::warn(kUpnpLog, "[UPnP] Could not get external IP: {}", ext.error());
      co_return "No se pudo obtener IP externa";
    }
    log::info(kUpnpLog, "[UPnP] External IP: {}", *ext);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*ext, ec);
    if (ec || !address.is_v4() || !o.is_global || !o.is_global(address)) {
      // A private or unspecified answer: the gateway sits behind another NAT, and no
      // address of it leads here. Its mappings would only hold the ports until their lease ends.
      log::warn(kUpnpLog, "[UPnP] External IP is not public: {}", *ext);
      if (tcp) co_await unmap_one(g, IgdProtocol::tcp, *tcp);
      if (udp) co_await unmap_one(g, IgdProtocol::udp, *udp);
      co_return fmt::format("IP externa no pública: {}", *ext);
    }
    const std::string ip = address.to_string();
    std::vector<Multiaddr> now;
    if (tcp)
      if (auto a = Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", ip, *tcp))) now.push_back(std::move(*a));
    if (udp)
      if (auto a = Multiaddr::parse(fmt::format("/ip4/{}/udp/{}/quic-v1", ip, *udp)))
        now.push_back(std::move(*a));
    // An address of an earlier pass that this one did not map again leads nowhere now.
    co_await withdraw(now);
    for (const auto& a : now) co_await network.add_external_address(a);
    const std::string detail = tcp && udp
                                   ? fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: {})", *tcp, *udp, ip)
                               : tcp ? fmt::format("TCP:{} mapeado (UDP falló) (IP: {})", *tcp, ip)
                                     : fmt::format("UDP:{} mapeado (TCP falló) (IP: {})", *udp, ip);
    set_upnp_status(status, "ok", detail);
    log::info(kUpnpLog, "[UPnP] {}", detail);
    co_return std::nullopt;
  }

  // Search, then passes until one fails; the status text of the failure.
  Task<std::string> session(std::uint32_t& failures) {
    platform::IgdClient* client = o.client.get();  // the mapper owns it for its life
    auto search = [client] { return client->search(); };
    auto g = co_await run_blocking(*o.blocking, search);
    if (!g) {
      log::warn(kUpnpLog, "[UPnP] Gateway not found: {}", g.error());
      co_return "Gateway no encontrado";
    }
    log::info(kUpnpLog, "[UPnP] Found gateway: {}:{}", g->control_ip, g->control_port);
    const auto local_ip = o.local_ipv4 ? o.local_ipv4(g->control_ip, g->control_port) : std::nullopt;
    if (!local_ip) {
      log::warn(kUpnpLog, "[UPnP] Could not detect local IP");
      co_return "No se pudo detectar IP local";
    }
    log::info(kUpnpLog, "[UPnP] Local IP: {}", *local_ip);
    for (bool first = true;; first = false) {
      if (!first) log::info(kUpnpLog, "[UPnP] Renewing port mappings...");
      if (auto failed = co_await pass(*g, *local_ip)) co_return *failed;
      failures = 0;
      co_await o.clock->sleep_for(kUpnpRenewal);
    }
  }
};

}  // namespace

Duration upnp_retry_delay(std::uint32_t failures) {
  Duration d = kUpnpFirstRetry;
  for (std::uint32_t i = 1; i < failures && d < kUpnpLongestRetry; ++i) d *= 2;
  return std::min(d, kUpnpLongestRetry);
}

UpnpOptions UpnpOptions::application(asio::thread_pool* blocking, Clock& clock) {
  UpnpOptions o;
  o.client = platform::make_igd_client();
  o.blocking = blocking;
  o.clock = &clock;
  o.is_global = [](const boost::asio::ip::address& a) { return p2p::autonat::is_global_ip(a); };
  o.local_ipv4 = [](std::string_view ip, std::uint16_t port) { return bind_any_udp_socket(ip, port); };
  return o;
}

Task<void> run_upnp_mapping(PeerId local, NetworkHandle network, Cell<NetworkStatus> status,
                            std::uint16_t tcp_port, std::uint16_t udp_port, UpnpOptions options) {
  log::info(kUpnpLog, "[UPnP] Starting port mapping: TCP={} UDP={}", tcp_port, udp_port);
  UpnpMapper mapper{std::move(local), std::move(network), status, tcp_port, udp_port, std::move(options)};
  std::uint32_t failures = 0;
  for (;;) {
    set_upnp_status(status, "pending", "Buscando gateway...");
    const std::string failed = co_await mapper.session(failures);
    set_upnp_status(status, "fail", failed);
    co_await mapper.withdraw({});
    ++failures;
    co_await mapper.o.clock->sleep_for(upnp_retry_delay(failures));
  }
}

}  // namespace qb::desktop::discovery
