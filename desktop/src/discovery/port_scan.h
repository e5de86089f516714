// The two port scans of another host: the search for a hubra node's HTTP API port (and its
// WebSocket port), and the search for a bootstrap node's libp2p port in an announced range.
// Both take a target policy that says where the host came from:
//  - live_connection: the remote IP of an authenticated connection of ours; scanned as given.
//  - peer_claim: a host from a peer's own words; it is resolved once and refused (empty
//    result, one WARN) unless its address is global (loopback too when loopback is admitted),
//    ranges over 1024 ports are refused, and every probe goes to that one address.
// Connection attempts go in batches of 500, so at most 500 sockets are in flight.
//
// Awaited by tasks on the shared runtime; each scan holds nothing between calls and may run
// beside others. Every limit runs on the options' clock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::desktop::discovery {

enum class ScanTarget { live_connection, peer_claim };

inline constexpr std::size_t kScanBatch = 500;
inline constexpr Duration kScanConnectLimit = std::chrono::milliseconds(1500);
inline constexpr std::uint16_t kHubraRangeFirst = 30000;
inline constexpr std::uint16_t kHubraRangeLast = 32767;
// The widest range a peer's word may make us scan.
inline constexpr std::size_t kPeerClaimMaxPorts = 1024;

inline const std::vector<std::uint16_t> kDirectApiPorts = {8080, 4002, 80, 443};
inline const std::vector<std::uint16_t> kDirectWebSocketPorts = {4002, 8080, 443, 80};

struct ScanOptions {
  Clock* clock = &Clock::real();
  // Loopback targets of a peer claim are admitted only with QUILLNODE_ALLOW_LOOPBACK.
  bool allow_loopback = false;
  // What a global address is; tests widen it.
  std::function<bool(const boost::asio::ip::address&)> is_global;
  // The hubra range; tests narrow it.
  std::uint16_t range_first = kHubraRangeFirst;
  std::uint16_t range_last = kHubraRangeLast;
  // The usual ports tried before the range.
  std::vector<std::uint16_t> direct_api_ports = kDirectApiPorts;
  std::vector<std::uint16_t> direct_websocket_ports = kDirectWebSocketPorts;

  // The options of the running application: the real clock, AutoNAT's rule of what is
  // global, the loopback switch from the environment.
  static ScanOptions application(Clock& clock = Clock::real());
};

struct HubraPorts {
  std::uint16_t api_port = 0;
  std::optional<std::uint16_t> websocket_port;
  friend bool operator==(const HubraPorts&, const HubraPorts&) = default;
};

// The port when a TCP connection to host:port is made within 1.5 s (it is closed at once).
Task<std::optional<std::uint16_t>> scan_one_port(Clock& clock, std::string host, std::uint16_t port);

// probe_http_ok on host:port with `expected`, as a 3 s whole.
Task<bool> probe_api_port(Clock& clock, std::string host, std::string expected, std::uint16_t port);

// The first of `ports` (in order, `exclude` skipped) that answers a WebSocket upgrade.
Task<std::optional<std::uint16_t>> find_websocket_port(Clock& clock, std::string host,
                                                       std::vector<std::uint16_t> ports,
                                                       std::optional<std::uint16_t> exclude);

// The ports of [first, last] that accept a connection, ascending, tried in batches.
Task<std::vector<std::uint16_t>> scan_open_ports(Clock& clock, std::string host, std::uint32_t first,
                                                 std::uint32_t last);

// The hubra API port of `host` whose "/health" answer holds `expected` (the peer id): the
// direct ports first, then the range 30000-32767; with the WebSocket port when one answers.
// Under peer_claim only the direct ports are tried (the range is too wide for a peer's word).
Task<std::optional<HubraPorts>> scan_port_range(std::string host, std::string expected, ScanTarget target,
                                                ScanOptions options = ScanOptions::application());

// The dialable libp2p addresses of an announced bootstrap node, best first: its health port
// found by the peer id in the answer, then the ports of the announced range that speak
// multistream, ordered by their distance from the health port; failing those, the ports
// that do not speak HTTP. Empty when nothing is found or the target is refused.
Task<std::vector<p2p::Multiaddr>> probe_bootstrap_candidates(
    std::string host, std::string port_range, std::string peer_id, ScanTarget target,
    ScanOptions options = ScanOptions::application());

// "30000-30010" (each part a decimal 0-65535, an optional leading "+") as its two ports.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_port_range(std::string_view text);

}  // namespace qb::desktop::discovery
