// The one message type of the channel into the network task, which alone owns the swarm:
// each variant is one thing the rest of the application asks of the network, with the
// reply sender of the caller when it needs an answer. Values move into the channel whole;
// only the network task consumes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/src/channel.h"
#include "base/src/encoding.h"
#include "core/src/wire/attestation.h"
#include "core/src/wire/records.h"
#include "core/src/wire/repl_query_codec.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop {

using p2p::Multiaddr;
using p2p::PeerId;
using PeerSet = std::unordered_set<PeerId>;

// Success, or the failure as text.
using TextOutcome = std::expected<void, std::string>;

// The MIME type and total size that a peer announces for a CID.
struct MediaMeta {
  std::string mime;
  std::uint64_t size = 0;
  bool from_vessa = false;  // the peer serves it from its storage-role fragments
};

// One page of a peer's shard listing.
struct ShardPage {
  std::vector<std::string> cids;
  bool more = false;
  std::uint64_t next_cursor = 0;
};

// A CID to pin on hubra nodes with the count its sender attaches.
struct PinEntry {
  std::string cid;
  std::uint32_t count = 0;
};

// What every page of a history exchange carries from its first request: whether it fetches
// the whole history, the cursor the exchange began at, for as long as its end may still
// extend the group's mark of whole history (none once a page of it was not stored whole),
// and whether the group was joined then (none on the first request), so that a page asked
// after the group was deleted or left is dropped like one in flight at that moment.
struct SyncExchange {
  bool full_history = false;
  std::optional<std::uint64_t> whole_from;
  std::optional<bool> joined;
};

namespace net_cmd {

struct Publish {
  std::string topic;
  Bytes data;
};
struct Subscribe {
  std::string topic;
  std::optional<OneShotSender<TextOutcome>> reply;
};
struct Unsubscribe {
  std::string topic;
};
struct Dial {
  Multiaddr addr;
  std::optional<OneShotSender<TextOutcome>> reply;
};
struct ListenOn {
  Multiaddr addr;
};
struct PutGroupRecord {
  std::string key;  // "grp:" followed by the group id
  Bytes value;      // the encoded group
};
struct GetGroupRecord {
  Bytes key;
  // Answered at once with the receiver on which the lookup's outcome arrives later.
  OneShotSender<OneShotReceiver<std::optional<core::Group>>> reply;
};
struct AddPeerAddress {
  Multiaddr addr;
  PeerId peer;
};
struct DialAddress {
  std::vector<Multiaddr> addrs;
  PeerId peer;
};
struct KademliaBootstrap {};
struct ConnectedPeers {
  OneShotSender<std::vector<PeerId>> reply;
};
struct ConnectedPeersWithRoles {
  OneShotSender<std::vector<PeerId>> reply;
};
struct GetListenAddrs {
  OneShotSender<std::vector<std::string>> reply;
};
struct RequestMediaFromAll {
  std::string cid;
};
struct RequestMedia {
  std::vector<std::string> cids;
  PeerId peer;
};
struct RequestGroupSyncFromPeers {
  std::string group_id;
};
struct RequestFullSync {
  std::vector<std::string> group_ids;
  PeerId peer;
};
struct QueryGroupReplication {
  std::vector<PeerId> peers;
  std::string group_id;
  // One receiver per peer, in the order of `peers`, each completed with that peer's answer.
  OneShotSender<std::vector<OneShotReceiver<core::ReplQueryResponse>>> reply;
};
struct RequestMediaMeta {
  std::string cid;
  PeerId peer;
  OneShotSender<std::expected<MediaMeta, std::string>> reply;
};
struct ListVessaShard {
  std::string shard_prefix;
  std::uint8_t shard_bits = 0;
  std::uint64_t since = 0;
  std::uint32_t limit = 0;
  PeerId peer;
  OneShotSender<std::expected<ShardPage, std::string>> reply;
};
struct QueryVessaHasCids {
  std::vector<std::string> cids;
  PeerId peer;
  OneShotSender<std::vector<bool>> reply;
};
struct NotifyVessa {
  std::string cid;
  std::string mime;
  std::uint64_t size = 0;
  PeerId peer;
  OneShotSender<bool> reply;
};
struct PushAttestation {
  core::Attestation attestation;
  PeerId peer;
};
struct QueryVessaAttestations {
  std::vector<std::string> cids;
  PeerId peer;
};
struct RequestMediaChunk {
  std::string cid;
  PeerId peer;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  OneShotSender<std::expected<Bytes, std::string>> reply;
};
struct StartProviding {
  std::string cid;
};
struct FindMediaProviders {
  std::string cid;
  OneShotSender<PeerSet> reply;
};
struct AddExternalAddress {
  Multiaddr addr;
};
struct ProvideGroupMembership {
  std::string group_id;
};
struct CountGroupMembers {
  std::string group_id;
  OneShotSender<PeerSet> reply;
};
struct RequestDirectory {
  PeerId peer;
  std::uint64_t after_ts = 0;
};
struct RequestGroupSync {
  std::string group_id;
  PeerId peer;
  std::uint64_t after_ts = 0;
  // A first request with after_ts 0 fetches the whole history, whatever this says.
  SyncExchange exchange;
};
struct SmartPin {
  std::vector<PinEntry> pins;
};
struct DialPeerId {
  PeerId peer;
};
struct DialAndPushIdentify {
  PeerId peer;
};
struct DisconnectPeer {
  PeerId peer;
};
// An external address that no longer leads here (a port mapping that lapsed).
struct RemoveExternalAddress {
  Multiaddr addr;
};

}  // namespace net_cmd

using NetworkCommand =
    std::variant<net_cmd::Publish, net_cmd::Subscribe, net_cmd::Unsubscribe, net_cmd::Dial, net_cmd::ListenOn,
                 net_cmd::PutGroupRecord, net_cmd::GetGroupRecord, net_cmd::AddPeerAddress,
                 net_cmd::DialAddress, net_cmd::KademliaBootstrap, net_cmd::ConnectedPeers,
                 net_cmd::ConnectedPeersWithRoles, net_cmd::GetListenAddrs, net_cmd::RequestMediaFromAll,
                 net_cmd::RequestMedia, net_cmd::RequestGroupSyncFromPeers, net_cmd::RequestFullSync,
                 net_cmd::QueryGroupReplication, net_cmd::RequestMediaMeta, net_cmd::ListVessaShard,
                 net_cmd::QueryVessaHasCids, net_cmd::NotifyVessa, net_cmd::PushAttestation,
                 net_cmd::QueryVessaAttestations, net_cmd::RequestMediaChunk, net_cmd::StartProviding,
                 net_cmd::FindMediaProviders, net_cmd::AddExternalAddress, net_cmd::ProvideGroupMembership,
                 net_cmd::CountGroupMembers, net_cmd::RequestDirectory, net_cmd::RequestGroupSync,
                 net_cmd::SmartPin, net_cmd::DialPeerId, net_cmd::DialAndPushIdentify,
                 net_cmd::DisconnectPeer, net_cmd::RemoveExternalAddress>;

// The capacity of the channel: the back-pressure between the whole application and the
// single network task.
inline constexpr std::size_t kNetworkCommandCapacity = 1024;

using NetworkCommandChannel = Channel<NetworkCommand>;

}  // namespace qb::desktop
