// Settings of the QUIC transport: QUIC version 1 only, handshake and idle timeouts,
// keep-alive, stream and flow-control limits and path-MTU discovery. A plain value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/src/clock.h"

namespace qb::p2p {

struct QuicConfig {
  Duration handshake_timeout = 5s;
  // A PING after this much silence keeps the connection and NAT bindings alive; zero is off.
  Duration keep_alive_interval = 5s;
  Duration idle_timeout = 90'000ms;
  // Bidirectional streams the peer may have open at once; unidirectional ones are refused.
  std::uint64_t max_concurrent_streams = 256;
  std::uint64_t stream_window = 10'000'000;
  std::uint64_t connection_window = 15'000'000;
  bool path_mtu_discovery = true;
  // Largest UDP payload discovery may reach (1500-byte Ethernet less IPv6 and UDP headers).
  std::size_t mtu_upper_bound = 1452;
  // Bytes a stream holds written but not yet acknowledged before writers wait.
  std::size_t stream_send_buffer = 1024 * 1024;
};

}  // namespace qb::p2p
