// The QUIC transport of p2p_perf's QUIC leg, as the swarm's transport.
#pragma once

#include <memory>

#include "p2p/src/core/peer_id.h"
#include "p2p/src/swarm/transport.h"

std::shared_ptr<qb::p2p::Transport> quic_transport(boost::asio::any_io_executor ex, const qb::p2p::Keypair& key);
