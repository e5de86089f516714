// What the Identify handling reads from a peer's record: which protocols it serves, which of
// its listen addresses can be dialed or announced, how the address it sees us at relates to
// our own listen ports, and which entry of the status page's bootstrap list stands for it.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/state/status_records.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::desktop {

// Some protocol id begins with "/qlbm3/vessa-query/".
bool supports_vessa_query(const std::vector<std::string>& protocols);
// Some protocol id is our relay's hop protocol.
bool supports_relay_hop(const std::vector<std::string>& protocols);
// Some protocol id is the hubra-sync protocol, under its current or an older name.
bool supports_hubra_sync(const std::vector<std::string>& protocols);

// The first address that is neither private nor unspecified and runs over TCP.
std::optional<p2p::Multiaddr> first_routable_tcp_addr(const std::vector<p2p::Multiaddr>& addrs);
// The first address on neither 127.0.0.1 nor 10.0.0.0/8.
std::optional<p2p::Multiaddr> first_non_local_addr(const std::vector<p2p::Multiaddr>& addrs);
bool any_addr_is_relay_circuit(const std::vector<p2p::Multiaddr>& addrs);
// Listen addresses worth a place in the DHT's routing table: neither private nor
// non-routable IPv6.
std::vector<p2p::Multiaddr> routable_listen_addrs(const std::vector<p2p::Multiaddr>& addrs);
// Listen addresses on the local network, in their order.
std::vector<p2p::Multiaddr> lan_listen_addrs(const std::vector<p2p::Multiaddr>& addrs);

// Where a connected peer can be dialed, for the routing table: the address we dialed, or, for
// a connection the peer opened, those of its listen addresses on the connection's IP and
// transport (its source port is not one it listens on); none when it announces none there.
std::vector<p2p::Multiaddr> dialable_addrs(bool we_dialed, const p2p::Multiaddr& remote,
                                           const std::vector<p2p::Multiaddr>& listen_addrs);

// Indexes into a bootstrap list; none when no entry fits.
// The first entry whose status is exactly "ok".
std::optional<std::size_t> find_ok_entry(const std::vector<EndpointStatus>& entries);
// The first entry that carries this peer id.
std::optional<std::size_t> find_peer_entry_by_id(const std::vector<EndpointStatus>& entries,
                                                 std::string_view peer_id);
// The first entry that carries this peer id, or whose url is `addr`, or whose url, read as a
// TCP address, occurs inside `addr`. Host names are not resolved here: the network task
// never waits for DNS.
std::optional<std::size_t> find_peer_entry_matching(const std::vector<EndpointStatus>& entries,
                                                    std::string_view peer_id, std::string_view addr);

// (transport, port) of each of our listen addresses that splits into IP, transport and port.
using ListenPorts = std::set<std::pair<std::string_view, std::uint16_t>>;
ListenPorts listen_ports(const std::vector<p2p::Multiaddr>& listen_addrs);

// What the address under which a peer sees this node is to us.
enum class ObservedAddr {
  malformed,  // two or more /p2p/ parts before any relay circuit: rejected with a warning
  private_,   // a private or local address: ignored
  unsplit,    // no IP, or neither TCP nor UDP: announced as it is
  stable,     // the NAT kept one of our listen ports: announced
  ephemeral,  // a port the NAT mapped: replaces the mapping of the same IP and transport
};
ObservedAddr classify_observed_addr(const p2p::Multiaddr& observed, const ListenPorts& ours);

}  // namespace qb::desktop
