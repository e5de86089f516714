/*
 * Decides from the first IPv4 component of a peer address whether it may be dialled, and refuses
 * the rest before the wrapped transport sees them. The private-range test reads a process-wide
 * subnet list, which a census rebuilds from the installed interface source once at swarm build and
 * then once a minute. Two mutexes keep that list and the source apart, so a slow interface query
 * never holds up a dial check. The source has to be installed before the first census, or the list
 * stays empty and private addresses pass unfiltered.
 */
#include "core/src/node/address_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/src/log.h"
#include "base/src/proto.h"

namespace qb::core {

namespace {

constexpr const char* kNodeLog = "quillbeam::node";

std::shared_mutex g_mu;
std::vector<LocalSubnet> g_subnets;
std::mutex g_source_mu;
InterfaceSource g_source;
std::atomic<bool> g_refresher_started{false};

// Any valid UTF-8 value turns loopback on, even an empty one or "0"; only an unset or non-UTF-8
// variable leaves it off. The environment is read again on each call.
bool loopback_allowed() {
  const char* v = std::getenv("QUILLNODE_ALLOW_LOOPBACK");
  return v != nullptr && proto::is_utf8(as_bytes(v));
}

bool in_private_range(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168) ||
         (ip >> 22) == (100u << 2 | 1);
}

std::string dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
}

int ones(std::uint32_t mask) { return __builtin_popcount(mask); }

}  // namespace

void set_interface_source(InterfaceSource source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

bool is_acceptable_peer_addr(const p2p::Multiaddr& addr) {
  if (addr.to_string().find("/ip6/") != std::string::npos) return false;
  for (const auto& c : addr.components()) {
    if (c.protocol != p2p::Protocol::ip4 || c.value.size() != 4) continue;
    const std::uint32_t ip = std::uint32_t{c.value[0]} << 24 | std::uint32_t{c.value[1]} << 16 |
                             std::uint32_t{c.value[2]} << 8 | c.value[3];
    if ((ip >> 24) == 127) return loopback_allowed();
    if (ip == 0 || (ip >> 16) == (169u << 8 | 254)) return false;
    if (in_private_range(ip)) {
      std::shared_lock lock(g_mu);
      // With no census there is nothing to compare against, so private addresses are let through
      // instead of cutting the node off from its LAN.
      if (g_subnets.empty()) return true;
      return std::any_of(g_subnets.begin(), g_subnets.end(),
                         [&](const LocalSubnet& s) { return (ip & s.mask) == s.network; });
    }
    return true;
  }
  return true;  // a DNS name or a bare circuit: the first IPv4 component would decide, and there is none
}

std::vector<LocalSubnet> census_of(const std::vector<InterfaceAddress>& addrs) {
  std::vector<LocalSubnet> out;
  for (const auto& a : addrs) {
    if (!a.counts) continue;
    if ((a.ipv4 >> 24) == 127 || a.ipv4 == 0 || (a.ipv4 >> 16) == (169u << 8 | 254)) continue;
    int p = std::clamp(a.prefix_length, 0, 32);
    std::uint32_t mask = p == 0 ? 0 : p == 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - p);
    out.push_back({a.ipv4 & mask, mask});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void local_subnet_census() {
  InterfaceSource source;
  {
    std::lock_guard lock(g_source_mu);
    // The source is copied out so that it runs without g_source_mu held.
    source = g_source;
  }
  auto next = census_of(source ? source() : std::vector<InterfaceAddress>{});
  std::unique_lock lock(g_mu);
  // Plain equality is enough because census_of returns a sorted list without duplicates.
  if (next == g_subnets) return;
  std::string list;
  for (const auto& s : next)
    list += (list.empty() ? "" : ", ") + fmt::format("{}/{}", dotted(s.network), ones(s.mask));
  if (list.empty()) list = "<ninguna>";
  log::info(
      kNodeLog,
      "[NET] Censo de subredes locales: {} ({} interfaz/es) — sólo se dialan IPv4 privadas dentro de estas",
      list, next.size());
  g_subnets = std::move(next);
}

std::vector<LocalSubnet> local_subnets() {
  std::shared_lock lock(g_mu);
  return g_subnets;
}

void set_local_subnets(std::vector<LocalSubnet> subnets) {
  std::unique_lock lock(g_mu);
  g_subnets = std::move(subnets);
}

Task<void> run_census_refresher(Clock& clock) {
  Interval every(clock, std::chrono::seconds(60));
  co_await every.tick();  // the first tick is immediate; the census already ran at build time
  while (true) {
    co_await every.tick();
    local_subnet_census();
  }
}

// The exchange lets one caller win for the life of the process; later calls ignore their executor
// and clock. The winner's clock is captured by reference and must outlive the task.
void ensure_census_refresher(asio::any_io_executor ex, Clock& clock) {
  if (g_refresher_started.exchange(true)) return;
  spawn_logged(ex, "[NET]", [&clock]() { return run_census_refresher(clock); });
}

}  // namespace qb::core

namespace qb::core {

Task<p2p::DialResult> AddressFilterTransport::dial(const p2p::Multiaddr& addr, p2p::PortUse port_use) {
  if (!is_acceptable_peer_addr(addr)) {
    co_return std::unexpected(
        p2p::TransportError{p2p::TransportError::Kind::not_supported, addr.to_string()});
  }
  co_return co_await inner_->dial(addr, port_use);
}

}  // namespace qb::core
