// What the gossipsub behaviour keeps per connected peer: its connections, its topics, the
// queue of encoded RPCs its writer sends on our one outbound stream, and the per-heartbeat
// gossip counters. Owned by the behaviour, on the swarm's strand.
#pragma once

#include <deque>
#include <set>

#include "p2p/src/core/notify.h"
#include "p2p/src/gossipsub/behaviour.h"

namespace qb::p2p::gossipsub {

inline constexpr const char* kLog = "libp2p_gossipsub";

struct Behaviour::Peer {
  explicit Peer(asio::any_io_executor ex) : wake(ex) {}
  std::vector<ConnectionId> connections;
  bool outbound = false;
  // False once the peer refused every gossipsub protocol id.
  bool supported = true;
  bool writer_running = false;
  // The connection the writer's stream runs on, and whether it is to reopen on the newest.
  ConnectionId writer_conn = 0;
  bool move_writer = false;
  // Set when the last connection closed; the writer ends.
  bool gone = false;
  std::string protocol;
  std::set<std::string> topics;
  std::deque<Bytes> queue;
  std::size_t queued_bytes = 0;
  Notify wake;
  std::size_t inbound_streams = 0;
  std::size_t ihaves_this_heartbeat = 0;
  std::size_t iwant_ids_this_heartbeat = 0;
};

// The RPC encoded, in as many parts as needed for each to fit `limit` (a lone message
// always fits: it came or was published within the limit).
std::vector<Bytes> split_rpc(const Rpc& rpc, std::size_t limit);

}  // namespace qb::p2p::gossipsub
