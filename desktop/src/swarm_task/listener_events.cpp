/*
 * Handles each new listen address: it tells the page, updates the IP stack text, captures the
 * first TCP and first QUIC port, and starts port mapping once both are held. The ports arrive in
 * separate events and in either order, so they are kept in the state between calls. When the
 * public IPv4 is known, a private listen address is also announced under it.
 */
#include "desktop/src/swarm_task/listener_events.h"

#include <fmt/format.h>

#include <charconv>

#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kListenLog = "quillbeam_desktop::network";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool usable_ipv4(std::string_view a) {
  return a.starts_with("/ip4/") && !contains(a, "/ip4/127.") && !contains(a, "/ip4/0.0.0.0");
}
// The slash after "::1" keeps longer addresses that merely begin that way, such as "::10", from
// counting as loopback.
bool usable_ipv6(std::string_view a) {
  return a.starts_with("/ip6/") && !contains(a, "/ip6/::1/") && !contains(a, "/ip6/fe80:");
}

std::optional<std::uint16_t> port_after(std::string_view address, std::string_view marker) {
  const auto at = address.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + marker.size());
  // With no further slash find gives npos and the whole rest is kept, so ".../tcp/4001" and
  // ".../udp/4001/quic-v1" both give 4001.
  rest = rest.substr(0, rest.find('/'));
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // 70000 overflows 16 bits and sets ec, and "40a" stops short of the end; both give none.
  if (ec != std::errc{} || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return port;
}

// Stores the port when none is held yet; true when it was stored.
bool capture(const Cell<std::optional<std::uint16_t>>& cell, std::uint16_t port) {
  // Test and store happen in one call, so the first port stays and later listeners do not replace
  // it.
  return cell->with([&](std::optional<std::uint16_t>& held) {
    if (held) return false;
    held = port;
    return true;
  });
}

void announce_public(NetworkTaskState& st, const std::string& address) {
  if (!address.starts_with("/ip4/")) return;
  // Relies on the caller having checked that public_ipv4 is set.
  const auto& ip = *st.public_ipv4;
  if (auto tcp = address.find("/tcp/"); tcp != std::string::npos) {
    // Only the IP is exchanged; everything from the transport on is kept, so the announced port is
    // the local listening port.
    if (auto addr = Multiaddr::parse(fmt::format("/ip4/{}{}", ip, address.substr(tcp)))) {
      log::info(kListenLog, "[NAT] Added public TCP address: {}", addr->to_string());
      st.swarm->add_external_address(*addr);
    }
  }
  if (auto udp = address.find("/udp/");
      udp != std::string::npos && contains(address.substr(udp), "/quic-v1")) {
    if (auto addr = Multiaddr::parse(fmt::format("/ip4/{}{}", ip, address.substr(udp)))) {
      log::info(kListenLog, "[NAT] Added public QUIC address: {}", addr->to_string());
      st.swarm->add_external_address(*addr);
    }
  }
}

}  // namespace

std::string next_ip_stack(std::string_view stack, std::string_view a) {
  // The prefixes exclude each other, so at most one is true. The text only grows: "IPv4" and then
  // a usable IPv6 address give "IPv4 + IPv6", which stays, and an unusable address changes
  // nothing.
  const bool v4 = usable_ipv4(a), v6 = usable_ipv6(a);
  if (!v4 && !v6) return std::string(stack);
  if (stack == "IPv4 + IPv6") return std::string(stack);
  if (stack == "IPv4") return v6 ? "IPv4 + IPv6" : "IPv4";
  if (stack == "IPv6") return v4 ? "IPv4 + IPv6" : "IPv6";
  return v4 ? "IPv4" : "IPv6";
}

std::optional<std::uint16_t> tcp_port_of(std::string_view address) { return port_after(address, "/tcp/"); }
std::optional<std::uint16_t> udp_port_of(std::string_view address) { return port_after(address, "/udp/"); }

void on_new_listen_addr(const p2p::swarm_event::NewListenAddr& e, NetworkTaskState& st) {
  const std::string address = e.address.to_string();
  log::info(kListenLog, "Listening on: {}", address);
  if (st.app) emit(*st.app, events::kNewListener, address);

  st.shared->network_status->with([&](NetworkStatus& s) { s.ip_stack = next_ip_stack(s.ip_stack, address); });

  auto& l = st.listeners;
  // A circuit address carries the relay's TCP port, which is not ours to map.
  if (contains(address, "/tcp/") && !contains(address, "/p2p-circuit")) {
    if (auto port = tcp_port_of(address); port && capture(l.upnp_tcp_port, *port))
      log::info(kListenLog, "[UPnP] Captured TCP port: {}", *port);
  }
  if (contains(address, "/udp/") && contains(address, "/quic-v1")) {
    if (auto port = udp_port_of(address); port && capture(l.upnp_udp_port, *port))
      log::info(kListenLog, "[UPnP] Captured UDP port: {}", *port);
  }
  const auto tcp = l.upnp_tcp_port->get();
  const auto udp = l.upnp_udp_port->get();
  // exchange comes last on purpose: it sets the flag only when both ports are held, and returns
  // false just the first time, so later listen addresses start no second mapping.
  if (tcp && udp && !l.upnp_mapping_started->exchange(true)) {
    if (l.start_port_mapping) l.start_port_mapping(st, *tcp, *udp);
    log::info(kListenLog, "[UPnP] Spawned port mapping task (TCP={}, UDP={})", *tcp, *udp);
  }

  if (st.public_ipv4 && core::is_private_addr(address)) announce_public(st, address);
}

void on_dialing(const p2p::swarm_event::Dialing& e, NetworkTaskState&) {
  log::info(kListenLog, "Dialing peer: {}", e.peer ? fmt::format("Some({})", e.peer->to_base58()) : "None");
}

}  // namespace qb::desktop
