// Circuit Relay v2 wire messages: the hop protocol (client to relay) and the stop protocol
// (relay to target), protobuf framed by a varint length on the stream. Decoding enforces
// the size and count limits below, so a hostile peer cannot make us hold large messages.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::relay {

// The log target of the relay client and server.
inline constexpr const char* kLog = "libp2p_relay";
// A whole framed message; reservations with many addresses stay well below it.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses carried in one peer or reservation record.
inline constexpr std::size_t kMaxAddrs = 32;
inline constexpr std::size_t kMaxVoucherSize = 1024;

enum class Status : std::uint32_t {
  unused = 0,
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};

// "OK", "RESERVATION_REFUSED", ...; "UNKNOWN(n)" for values outside the list.
std::string status_name(Status s);

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const PeerInfo&) const = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addrs;
  std::optional<Bytes> voucher;
  bool operator==(const Reservation&) const = default;
};

struct Limit {
  std::optional<std::uint32_t> duration;  // seconds
  std::optional<std::uint64_t> data;      // bytes
  bool operator==(const Limit&) const = default;
};

struct HopMessage {
  enum class Type : std::uint32_t { reserve = 0, connect = 1, status = 2 };
  Type type = Type::reserve;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : std::uint32_t { connect = 0, status = 1 };
  Type type = Type::connect;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

Bytes encode_hop(const HopMessage& m);
Bytes encode_stop(const StopMessage& m);
// A missing type reads as its zero value, as proto3 writers may omit it. An unknown type, an invalid peer id,
// too many addresses or beyond kMaxMessageSize is an error; addresses that do not parse are skipped (peers
// announce transports we do not know); unknown fields are skipped.
proto::Decoded<HopMessage> decode_hop(ByteSpan data);
proto::Decoded<StopMessage> decode_stop(ByteSpan data);

// Status replies, the common short answers.
HopMessage hop_status(Status s);
StopMessage stop_status(Status s);

}  // namespace qb::p2p::relay

#include "base/src/byte_stream.h"

namespace qb::p2p::relay {

// One framed message each way; a malformed message is an invalid_data error with the
// decoder's text.
Task<io::IoResult<HopMessage>> read_hop(io::ByteStream& s);
Task<io::IoResult<StopMessage>> read_stop(io::ByteStream& s);
Task<io::IoResult<void>> write_hop(io::ByteStream& s, const HopMessage& m);
Task<io::IoResult<void>> write_stop(io::ByteStream& s, const StopMessage& m);

}  // namespace qb::p2p::relay
