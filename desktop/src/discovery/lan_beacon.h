// LAN discovery without multicast or any server: every 5 s the node broadcasts a small text
// datagram, the LAN beacon ("QLBM2-LAN/1", its peer id, its private IPv4 listen addresses,
// one a line), to 255.255.255.255 on UDP port 47320, and asks the network task to dial the
// senders of the beacons it hears. A beacon is believed only for addresses on the LAN that
// name the datagram's own source address, at most 8 of them, and the dials it causes are
// rate-limited per sender and in all, so that forged beacons can neither point the node at
// other hosts nor flood the network task.
//
// run_lan_broadcast is one task on the shared runtime; it owns its socket and talks to the
// network task only through the command channel, on which it never waits for room. The
// parsing and limiting pieces are plain values, safe on one thread at a time.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/network/network_command.h"

namespace qb::desktop::discovery {

inline constexpr std::uint16_t kLanBeaconPort = 47320;
inline constexpr Duration kLanBeaconPeriod = std::chrono::seconds(5);
inline constexpr std::size_t kLanBeaconBuffer = 8192;
inline constexpr Duration kLanReceiveErrorPause = std::chrono::milliseconds(500);
inline constexpr std::string_view kLanBeaconMagic = "QLBM2-LAN/1";
// Addresses taken from one beacon.
inline constexpr std::size_t kLanBeaconMaxAddresses = 8;
// At most one dial request per sender in this window, and kLanDialsPerWindow in all.
inline constexpr Duration kLanDialWindow = std::chrono::seconds(5);
inline constexpr std::size_t kLanDialsPerWindow = 16;

struct LanBeacon {
  PeerId peer;
  std::vector<Multiaddr> addrs;  // in the order of the datagram, never empty
};

// The beacon in `bytes`: magic line, peer id line, then the address lines (LF or CR LF ends;
// empty and unparsable address lines skipped). None for anything else, and for the node's
// own beacon (`own_peer_id` on the second line).
std::optional<LanBeacon> parse_lan_beacon(ByteSpan bytes, std::string_view own_peer_id);

// The datagram announcing `peer_text` with the LAN addresses among `listen_addrs` (in their
// order); empty when there is none.
std::string build_lan_beacon(std::string_view peer_text, const std::vector<std::string>& listen_addrs);

// The addresses of `beacon` worth a dial: on the LAN (is_lan_addr), with an IPv4 equal to the
// datagram's `source`, not relayed, naming no other peer; at most kLanBeaconMaxAddresses.
std::vector<Multiaddr> beacon_dial_addresses(const LanBeacon& beacon,
                                             const boost::asio::ip::address_v4& source);

// The dial budget of received beacons: one request per sender per kLanDialWindow and
// kLanDialsPerWindow in all. Holds at most kLanDialsPerWindow entries.
class LanDialLimiter {
 public:
  // True (and counted) when a dial request for `peer` at `now` keeps within both bounds.
  bool admit(const PeerId& peer, TimePoint now);
  std::size_t tracked() const { return recent_.size(); }

 private:
  std::deque<std::pair<TimePoint, PeerId>> recent_;  // oldest first
};

struct LanBroadcastOptions {
  Clock* clock = &Clock::real();
  std::uint16_t port = kLanBeaconPort;
  std::string destination = "255.255.255.255";
};

// Binds 0.0.0.0:47320 with broadcast allowed (or logs WARN and returns), then beacons every
// 5 s (late ticks caught up) and turns each admitted beacon into one DialAddress. Runs until
// the process ends.
Task<void> run_lan_broadcast(PeerId own, NetworkCommandChannel commands, LanBroadcastOptions options = {});

}  // namespace qb::desktop::discovery
