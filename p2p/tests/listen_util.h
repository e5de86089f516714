// For tests and benchmarks that start a listener and need its address.
#pragma once

#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::testing {

// The swarm's next new listen address; the events before it are dropped.
inline Task<Multiaddr> next_listen_address(Swarm& swarm) {
  while (true) {
    auto e = co_await swarm.next_event();
    if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e)) co_return l->address;
  }
}

}  // namespace qb::p2p::testing
