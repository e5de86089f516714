#include "desktop/src/discovery/port_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

#include "base/src/channel.h"
#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/http_connection.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/raw_probes.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::desktop::discovery {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr const char* kScanLog = "quillbeam_desktop::net_discovery";

double scan_seconds_since(Clock& clock, TimePoint start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

std::string scan_port_list(const std::vector<std::uint16_t>& ports) {
  return fmt::format("[{}]", fmt::join(ports, ", "));
}

Task<void> scan_connect_to(std::string host, std::uint16_t port, bool& connected) {
  auto resolved = co_await http_connection::resolve_http_host(std::string(host_without_brackets(host)), port);
  if (!resolved || resolved->empty()) co_return;
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  co_await asio::async_connect(socket, *resolved, asio::redirect_error(asio::use_awaitable, ec));
  connected = !ec;
}

// The one address a peer-claimed host is scanned on, when it may be scanned at all.
bool scan_target_admitted(const asio::ip::address& a, const ScanOptions& o) {
  if (a.is_loopback()) return o.allow_loopback;
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 0) return false;
  return o.is_global && o.is_global(a);
}

// The addresses of `host` (a literal without a lookup); IPv4 only when `ipv4_only`.
Task<std::vector<asio::ip::address>> scan_addresses_of(std::string host, std::uint16_t port, bool ipv4_only) {
  std::vector<asio::ip::address> out;
  auto resolved = co_await http_connection::resolve_http_host(std::string(host_without_brackets(host)), port);
  if (!resolved) co_return out;
  for (const auto& e : *resolved) {
    auto a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (ipv4_only && !a.is_v4()) continue;
    out.push_back(a);
  }
  co_return out;
}

std::string scan_url_host(const asio::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

// What the scanned ports of one batch found, filled by tasks that may outlive the scan.
struct Batch {
  explicit Batch(asio::any_io_executor ex, std::size_t n) : open(n, 0), left(n), done(ex, 1) {}
  std::vector<char> open;
  std::atomic<std::size_t> left;
  Channel<bool> done;
};

}  // namespace

ScanOptions ScanOptions::application(Clock& clock) {
  ScanOptions o;
  o.clock = &clock;
  o.allow_loopback = loopback_switch_on();
  o.is_global = [](const asio::ip::address& a) { return p2p::autonat::is_global_ip(a); };
  return o;
}

Task<std::optional<std::uint16_t>> scan_one_port(Clock& clock, std::string host, std::uint16_t port) {
  bool connected = false;
  const bool in_time =
      co_await with_timeout(clock, kScanConnectLimit, scan_connect_to(std::move(host), port, connected));
  if (in_time && connected) co_return port;
  co_return std::nullopt;
}

Task<bool> probe_api_port(Clock& clock, std::string host, std::string expected, std::uint16_t port) {
  // The probe keeps to its own 3 s.
  co_return co_await probe_http_ok(clock, std::move(host), port, std::move(expected));
}

Task<std::optional<std::uint16_t>> find_websocket_port(Clock& clock, std::string host,
                                                       std::vector<std::uint16_t> ports,
                                                       std::optional<std::uint16_t> exclude) {
  for (const auto port : ports) {
    if (exclude && port == *exclude) continue;
    if (co_await probe_websocket_upgrade(clock, host, port)) co_return port;
  }
  co_return std::nullopt;
}

Task<std::vector<std::uint16_t>> scan_open_ports(Clock& clock, std::string host, std::uint32_t first,
                                                 std::uint32_t last) {
  std::vector<std::uint16_t> open;
  const auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t start = first; start <= last && start <= 65535; start += kScanBatch) {
    const std::uint32_t end = std::min<std::uint32_t>(last, start + kScanBatch - 1);
    auto batch = std::make_shared<Batch>(ex, end - start + 1);
    for (std::uint32_t p = start; p <= end; ++p) {
      const std::size_t i = p - start;
      // Detached: an abandoned scan leaves its attempts to end within their own limit.
      asio::co_spawn(ex, scan_one_port(clock, host, static_cast<std::uint16_t>(p)),
                     [batch, i](std::exception_ptr e, std::optional<std::uint16_t> r) {
                       batch->open[i] = !e && r.has_value();
                       if (batch->left.fetch_sub(1) == 1) batch->done.try_send(true);
                     });
    }
    co_await batch->done.receive();
    for (std::uint32_t p = start; p <= end; ++p)
      if (batch->open[p - start]) open.push_back(static_cast<std::uint16_t>(p));
  }
  std::sort(open.begin(), open.end());
  co_return open;
}

Task<std::optional<HubraPorts>> scan_port_range(std::string host, std::string expected, ScanTarget target,
                                                ScanOptions options) {
  Clock& clock = *options.clock;
  if (target == ScanTarget::peer_claim) {
    const auto addresses = co_await scan_addresses_of(host, 80, false);
    if (addresses.empty() || !scan_target_admitted(addresses.front(), options)) {
      log::warn(kScanLog, "[SCAN] Refused to scan {}: not a public address", host);
      co_return std::nullopt;
    }
    host = scan_url_host(addresses.front());
  }
  // A peer's word gets its direct ports tried, never the range.
  if (target == ScanTarget::peer_claim)
    log::info(kScanLog, "[SCAN] Scanning ports {} on {}...", scan_port_list(options.direct_api_ports), host);
  else
    log::info(kScanLog, "[SCAN] Scanning ports {}-{} on {}...", options.range_first, options.range_last,
              host);
  const TimePoint start = clock.now();
  for (const auto port : options.direct_api_ports) {
    if (!co_await probe_api_port(clock, host, expected, port)) continue;
    log::info(kScanLog, "[SCAN] API port direct match: {} ({:.1f}s)", port, scan_seconds_since(clock, start));
    auto ws = co_await find_websocket_port(clock, host, options.direct_websocket_ports, port);
    co_return HubraPorts{port, ws};
  }
  if (target == ScanTarget::peer_claim) {
    // The range is wider than a peer's word may make us scan.
    log::warn(kScanLog, "[SCAN] Range scan of {} refused: the host comes from a peer's announcement", host);
    co_return std::nullopt;
  }
  const auto open = co_await scan_open_ports(clock, host, options.range_first, options.range_last);
  log::info(kScanLog, "[SCAN] Found {} open ports in {:.1f}s: {}", open.size(),
            scan_seconds_since(clock, start), scan_port_list(open));
  for (const auto port : open) {
    if (!co_await probe_api_port(clock, host, expected, port)) continue;
    log::info(kScanLog, "[SCAN] API port found: {}", port);
    auto ws = co_await find_websocket_port(clock, host, open, port);
    co_return HubraPorts{port, ws};
  }
  co_return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_port_range(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dash = text.find('-', from);
    parts.push_back(text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() != 2) return std::nullopt;
  std::uint32_t ports[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string_view p = parts[i];
    if (p.starts_with('+')) p.remove_prefix(1);
    if (p.empty() || p.size() > 5) return std::nullopt;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), ports[i]);
    if (ec != std::errc() || end != p.data() + p.size() || ports[i] > 65535) return std::nullopt;
  }
  return std::pair{ports[0], ports[1]};
}

Task<std::vector<p2p::Multiaddr>> probe_bootstrap_candidates(std::string host, std::string port_range,
                                                             std::string peer_id, ScanTarget target,
                                                             ScanOptions options) {
  Clock& clock = *options.clock;
  std::vector<p2p::Multiaddr> none;
  const auto range = parse_port_range(port_range);
  if (!range) co_return none;
  const auto [first, last] = *range;
  const auto addresses = co_await scan_addresses_of(host, 80, true);
  if (addresses.empty()) co_return none;
  const auto address = addresses.front();
  if (target == ScanTarget::peer_claim) {
    if (!scan_target_admitted(address, options)) {
      log::warn(kScanLog, "[NOSTR] Probe: refused to scan {}: {} is not a public address", host,
                address.to_string());
      co_return none;
    }
    if (first <= last && last - first + 1 > kPeerClaimMaxPorts) {
      log::warn(kScanLog, "[NOSTR] Probe: refused to scan {} ports {}-{}: more than {} ports", host, first,
                last, kPeerClaimMaxPorts);
      co_return none;
    }
  }
  const std::string ip = address.to_string();
  log::info(kScanLog, "[NOSTR] Probe: {} resolved to {}, scanning ports {}-{}", host, ip, first, last);
  const TimePoint start = clock.now();
  const auto open = co_await scan_open_ports(clock, ip, first, last);
  log::info(kScanLog, "[NOSTR] Probe: found {} open ports in {:.1f}s on {}: {}", open.size(),
            scan_seconds_since(clock, start), host, scan_port_list(open));
  if (open.empty()) co_return none;

  // Every probe keeps to its own 3 s.
  std::optional<std::uint16_t> health;
  for (const auto port : open) {
    if (!co_await probe_http_reply(clock, ip, port, peer_id)) continue;
    health = port;
    log::info(kScanLog, "[NOSTR] Probe: port {} is OUR health endpoint (peer_id matches)", port);
    break;
  }
  std::vector<std::uint16_t> candidates;
  for (const auto port : open)
    if (!health || port != *health) candidates.push_back(port);
  if (health) {
    const int h = *health;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [h](std::uint16_t a, std::uint16_t b) { return std::abs(a - h) < std::abs(b - h); });
  }
  auto addresses_for = [&](const std::vector<std::uint16_t>& ports) {
    std::vector<p2p::Multiaddr> out;
    for (const auto port : ports)
      if (auto a = core::candidate_tcp_p2p_addr(ip, port, peer_id)) out.push_back(std::move(*a));
    return out;
  };
  std::vector<std::uint16_t> multistream;
  for (const auto port : candidates) {
    if (!co_await probe_multistream(clock, ip, port)) continue;
    multistream.push_back(port);
    log::info(kScanLog, "[NOSTR] Probe: port {} speaks multistream (libp2p candidate)", port);
  }
  if (!multistream.empty()) {
    log::info(kScanLog, "[NOSTR] Probe: {} multistream candidate(s) on {}: {}", multistream.size(), host,
              scan_port_list(multistream));
    if (auto out = addresses_for(multistream); !out.empty()) co_return out;
  }
  if (health) {
    std::vector<std::uint16_t> non_http;
    for (const auto port : candidates)
      if (!co_await probe_http_banner(clock, ip, port)) non_http.push_back(port);
    if (!non_http.empty()) {
      log::info(kScanLog, "[NOSTR] Probe: fallback non-HTTP candidates: {}", scan_port_list(non_http));
      if (auto out = addresses_for(non_http); !out.empty()) co_return out;
    }
  }
  log::warn(kScanLog, "[NOSTR] Probe: could not identify libp2p port on {} (health={}, multistream={})", host,
            health ? fmt::format("Some({})", *health) : std::string("None"), scan_port_list(multistream));
  co_return none;
}

}  // namespace qb::desktop::discovery
