/*
 * Builds the swarm's QUIC transport on the given executor with the given key.
 */
#include "bench/p2p_perf/quic_perf.h"

#include "p2p/src/quic/swarm_transport.h"

std::shared_ptr<qb::p2p::Transport> quic_transport(boost::asio::any_io_executor ex, const qb::p2p::Keypair& key) {
  return qb::p2p::QuicSwarmTransport::create(ex, key).value();
}
