// The protocol-buffer codecs of the gossip records: the GossipEnvelope that every gossip
// message travels in, with its type numbers, and one encoder and one decoder for each
// payload record of records.h. The same encodings serve the sync frame lists, the DHT
// group record and the previous store's values. Pure functions; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/proto.h"
#include "core/src/wire/records.h"

namespace qb::core {

// Values of GossipEnvelope::envelope_type; 1, 3 to 6, negatives and above 13 are unassigned.
enum class EnvelopeType : std::int32_t {
  ChatMessage = 0,
  DeleteMessage = 2,  // payload DeleteMediaSignal
  GroupMeta = 7,      // payload Group, to the group's members
  GroupAnnounce = 8,  // payload Group, to the directory topic
  NetworkStats = 9,
  ContentReport = 10,
  ContentLike = 11,
  ContentTombstone = 12,
  DeleteGroup = 13,  // payload DeleteGroupSignal
};

// None for an unassigned value, which receivers log and drop.
std::optional<EnvelopeType> envelope_type_from(std::int32_t value);

// The receiver's log prefix for a payload of `type` that fails to decode
// ("Failed to decode GroupMeta: ").
std::string_view payload_decode_failure_prefix(EnvelopeType type);

struct GossipEnvelope {
  std::int32_t envelope_type = 0;  // 1; kept as a number so unassigned values survive decoding
  Bytes payload;                   // 2, the encoded payload record
  Bytes sender_peer_id;            // 3, byte form
  std::int64_t timestamp = 0;      // 4, Unix seconds

  bool operator==(const GossipEnvelope&) const = default;
};

using RecordDecodeError = proto::DecodeError;
using RecordEncodeError = proto::EncodeError;
template <class R>
using RecordDecoded = std::expected<R, RecordDecodeError>;
using RecordEncoded = std::expected<void, RecordEncodeError>;

template <class R>
concept WireRecord =
    std::same_as<R, GossipEnvelope> || std::same_as<R, ChatMessage> || std::same_as<R, Group> ||
    std::same_as<R, ContentReport> || std::same_as<R, ContentLike> || std::same_as<R, ContentTombstone> ||
    std::same_as<R, DeleteMediaSignal> || std::same_as<R, DeleteGroupSignal> || std::same_as<R, NetworkStats>;

// The record's name as it appears in decode error contexts ("ChatMessage").
template <WireRecord R>
std::string_view record_name();

// The number of bytes encode_record appends for `rec`.
template <WireRecord R>
std::size_t encoded_size(const R& rec);

// Appends the encoding of `rec` to `out` (fields in ascending number, defaults left out).
// On error nothing is appended.
template <WireRecord R>
RecordEncoded encode_record(const R& rec, Bytes& out);

// Decodes `data` as exactly one record (no length prefix). Foreign fields are skipped and
// not kept; an empty input is the record with every field at its default.
template <WireRecord R>
RecordDecoded<R> decode_record(ByteSpan data);

// The sending order of every gossip sender: encodes `payload`, wraps it in an envelope of
// `type` and encodes that. Either encode failing yields its error and nothing to publish.
template <WireRecord R>
std::expected<Bytes, RecordEncodeError> encode_gossip(EnvelopeType type, const R& payload,
                                                      ByteSpan sender_peer_id, std::int64_t timestamp);

}  // namespace qb::core
