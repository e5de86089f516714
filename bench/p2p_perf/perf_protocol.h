// libp2p perf ("/perf/1.0.0") through our swarm, whatever the transport: the server side
// as a behaviour, and one client exchange.
#pragma once

#include <cstdint>

#include "p2p/src/swarm/swarm.h"

inline constexpr const char* kPerfProtocol = "/perf/1.0.0";

// The perf server: reads the 8-byte size to send back, drains the upload, then sends.
class PerfServer final : public qb::p2p::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {kPerfProtocol}; }
  void on_inbound_stream(const qb::p2p::ConnectionInfo&, std::unique_ptr<qb::io::ByteStream> s,
                         const std::string&) override;
};

// One perf exchange from our client on connection `id`: bytes each way per second; 0 when
// the exchange failed or came back short.
qb::Task<double> perf_exchange(qb::p2p::Swarm& client, qb::p2p::ConnectionId id, std::uint64_t up,
                               std::uint64_t down);
