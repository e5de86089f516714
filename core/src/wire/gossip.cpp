/*
 * Encodes and decodes the gossip records in protobuf wire form, driven by one compile-time table
 * of fields per record. Sizing, writing and reading all walk that table, and the member's C++ type
 * selects the branch for its value. Encoding computes the exact size first and then appends;
 * decoding starts from a default record and fills in whatever fields arrive. encode_gossip nests
 * two such encodings, the payload inside an envelope. The templates are instantiated at the end
 * for each record, which is how other source files can use them.
 */
#include "core/src/wire/gossip.h"

#include <string>
#include <tuple>
#include <vector>

namespace qb::core {

namespace {

using proto::Decoded;
using proto::Key;
using proto::Reader;
using proto::WireType;

// One field of a record's table: its number, its name in error contexts and its member.
template <class R, class T>
struct Field {
  std::uint32_t number;
  const char* name;
  T R::*member;
};

// Deduces the record and member types from the member pointer, so the tables below need not spell
// them out.
template <class R, class T>
constexpr Field<R, T> field(std::uint32_t number, const char* name, T R::*member) {
  return {number, name, member};
}

// Every record is flat, so the member's C++ type fixes its protobuf value type:
// string, bytes, repeated string, int32, int64, uint32, uint64, double.
using Strings = std::vector<std::string>;

// Strings, byte buffers and lists of strings share the last branch, since each element of a list
// is sent as its own length-delimited field.
template <class T>
constexpr WireType wire_of() {
  if constexpr (std::is_same_v<T, double>) {
    return WireType::fixed64;
  } else if constexpr (std::is_integral_v<T>) {
    return WireType::varint;
  } else {
    return WireType::length_delimited;
  }
}

// Integers go on the wire as 64-bit two's complement (int32 sign-extended, uint32 zero-extended).
template <class T>
std::uint64_t varint_value(T v) {
  // An int32 of -1 becomes 0xFFFFFFFFFFFFFFFF and takes ten varint bytes, while the uint32
  // 4294967295 takes five.
  if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// Must agree with put_field branch by branch: encode_record checks room with this result, and
// frames use it as their length prefix. A three-byte string in field 2 counts 5: one byte of key,
// one of length and three of text.
template <class T>
std::size_t field_size(std::uint32_t number, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return v == 0.0 ? 0 : proto::key_size(number) + 8;  // -0.0 == 0.0 is left out; NaN is written
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0 ? 0 : proto::varint_field_size(number, varint_value(v));
  } else if constexpr (std::is_same_v<T, Strings>) {
    std::size_t n = 0;
    // Empty elements are counted and written too, unlike an empty plain string, so a list keeps
    // its length and positions across the wire.
    for (const auto& s : v) n += proto::bytes_field_size(number, s.size());
    return n;
  } else {
    return v.empty() ? 0 : proto::bytes_field_size(number, v.size());
  }
}

// Zero and empty values are left out, and the decoder restores them because it starts from a
// value-initialised record. A receiver therefore cannot tell an absent field from one set to its
// default.
template <class T>
void put_field(Bytes& out, std::uint32_t number, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    if (v != 0.0) proto::put_double_field(out, number, v);
  } else if constexpr (std::is_integral_v<T>) {
    if (v != 0) proto::put_varint_field(out, number, varint_value(v));
  } else if constexpr (std::is_same_v<T, Strings>) {
    for (const auto& s : v) proto::put_string_field(out, number, s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) proto::put_string_field(out, number, v);
  } else {
    if (!v.empty()) proto::put_bytes_field(out, number, v);
  }
}

// Expects the key to be consumed and its wire type checked already. When a field arrives more than
// once, a single value is overwritten and the last one wins, while a list of strings grows by one
// element each time.
template <class T>
Decoded<void> read_field(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, double>) {
    auto d = r.double_value();
    if (!d) return std::unexpected(d.error());
    v = *d;
  } else if constexpr (std::is_integral_v<T>) {
    // The value passes through the unsigned type of the same width before it takes the member's
    // sign. For an int32, 0xFFFFFFFFFFFFFFFF becomes -1; for a uint32, 0x100000005 becomes 5.
    auto x = r.varint();
    if (!x) return std::unexpected(x.error());
    // 32-bit fields keep the low 32 bits of whatever varint arrives.
    v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(*x));
  } else if constexpr (std::is_same_v<T, Strings>) {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    v.push_back(std::move(*s));
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    v = std::move(*s);
  } else {
    auto b = r.bytes();
    if (!b) return std::unexpected(b.error());
    v = std::move(*b);
  }
  return {};
}

// Left undefined, so using a record type without a table fails to compile. The numbers in the
// tables are the wire contract with other nodes: giving a number to another member makes peers
// misread it. The names appear only in error contexts and can change without altering the bytes.
template <class R>
struct Schema;

// The outer layer of each gossip message. Its payload is an already encoded record, kept as plain
// bytes, so an envelope can be decoded before its payload type is known. The type is a plain int32
// for the same reason: an unlisted value still decodes, and envelope_type_from sorts it out later.
template <>
struct Schema<GossipEnvelope> {
  static constexpr const char* name = "GossipEnvelope";
  static constexpr auto fields = std::tuple{
      field(1, "envelope_type", &GossipEnvelope::envelope_type),
      field(2, "payload", &GossipEnvelope::payload),
      field(3, "sender_peer_id", &GossipEnvelope::sender_peer_id),
      field(4, "timestamp", &GossipEnvelope::timestamp),
  };
};

// Fields 16 to 19 need two-byte keys, because a key holds the number shifted left by three bits
// and one varint byte reaches only up to number 15.
template <>
struct Schema<ChatMessage> {
  using M = ChatMessage;
  static constexpr const char* name = "ChatMessage";
  static constexpr auto fields = std::tuple{
      field(1, "id", &M::id),
      field(2, "group_id", &M::group_id),
      field(3, "sender_peer_id", &M::sender_peer_id),
      field(4, "sender_name", &M::sender_name),
      field(5, "timestamp", &M::timestamp),
      field(6, "text", &M::text),
      field(7, "reply_to_id", &M::reply_to_id),
      field(8, "media_cid", &M::media_cid),
      field(9, "media_type", &M::media_type),
      field(10, "media_filename", &M::media_filename),
      field(11, "media_size", &M::media_size),
      field(12, "media_width", &M::media_width),
      field(13, "media_height", &M::media_height),
      field(14, "thumb_cid", &M::thumb_cid),
      field(15, "thumb_data", &M::thumb_data),
      field(16, "hls_manifest", &M::hls_manifest),
      field(17, "hls_init_cid", &M::hls_init_cid),
      field(18, "hls_segment_cids", &M::hls_segment_cids),
      field(19, "reshare_of_msg_id", &M::reshare_of_msg_id),
  };
};

template <>
struct Schema<Group> {
  using G = Group;
  static constexpr const char* name = "Group";
  static constexpr auto fields = std::tuple{
      field(1, "id", &G::id),
      field(2, "name", &G::name),
      field(3, "description", &G::description),
      field(4, "avatar_cid", &G::avatar_cid),
      field(5, "creator_peer_id", &G::creator_peer_id),
      field(6, "created_at", &G::created_at),
      field(7, "topic_ids", &G::topic_ids),
      field(8, "tags", &G::tags),
      field(9, "member_count", &G::member_count),
      field(10, "creator_name", &G::creator_name),
  };
};

// Nothing in the encoded bytes says which record they hold. ContentLike has no reason field, so
// its timestamp is number 6 where this record has 7; decoding one as the other fails or fills the
// wrong members.
template <>
struct Schema<ContentReport> {
  using C = ContentReport;
  static constexpr const char* name = "ContentReport";
  static constexpr auto fields = std::tuple{
      field(1, "id", &C::id),
      field(2, "message_id", &C::message_id),
      field(3, "group_id", &C::group_id),
      field(4, "reporter_peer_id", &C::reporter_peer_id),
      field(5, "reporter_score", &C::reporter_score),
      field(6, "reason", &C::reason),
      field(7, "timestamp", &C::timestamp),
      field(8, "signature", &C::signature),
  };
};

template <>
struct Schema<ContentLike> {
  using C = ContentLike;
  static constexpr const char* name = "ContentLike";
  static constexpr auto fields = std::tuple{
      field(1, "id", &C::id),
      field(2, "message_id", &C::message_id),
      field(3, "group_id", &C::group_id),
      field(4, "voter_peer_id", &C::voter_peer_id),
      field(5, "voter_score", &C::voter_score),
      field(6, "timestamp", &C::timestamp),
      field(7, "signature", &C::signature),
  };
};

template <>
struct Schema<ContentTombstone> {
  using C = ContentTombstone;
  static constexpr const char* name = "ContentTombstone";
  static constexpr auto fields = std::tuple{
      field(1, "message_id", &C::message_id),
      field(2, "group_id", &C::group_id),
      field(3, "weighted_report_sum", &C::weighted_report_sum),
      field(4, "hidden_at", &C::hidden_at),
  };
};

// The payload that payload_decode_failure_prefix pairs with EnvelopeType::DeleteMessage; the
// record and the envelope type have different names.
template <>
struct Schema<DeleteMediaSignal> {
  using D = DeleteMediaSignal;
  static constexpr const char* name = "DeleteMediaSignal";
  static constexpr auto fields = std::tuple{
      field(1, "message_id", &D::message_id), field(2, "group_id", &D::group_id),
      field(3, "media_cid", &D::media_cid),   field(4, "sender_peer_id", &D::sender_peer_id),
      field(5, "timestamp", &D::timestamp),   field(6, "signature", &D::signature),
  };
};

template <>
struct Schema<DeleteGroupSignal> {
  using D = DeleteGroupSignal;
  static constexpr const char* name = "DeleteGroupSignal";
  static constexpr auto fields = std::tuple{
      field(1, "group_id", &D::group_id),
      field(2, "creator_peer_id", &D::creator_peer_id),
      field(3, "timestamp", &D::timestamp),
      field(4, "signature", &D::signature),
  };
};

template <>
struct Schema<NetworkStats> {
  using N = NetworkStats;
  static constexpr const char* name = "NetworkStats";
  static constexpr auto fields = std::tuple{
      field(1, "total_groups", &N::total_groups),
      field(2, "total_messages", &N::total_messages),
      field(3, "timestamp", &N::timestamp),
      field(4, "hubra_id", &N::hubra_id),
      field(5, "group_ids", &N::group_ids),
      field(6, "storage_bytes", &N::storage_bytes),
      field(7, "media_count", &N::media_count),
      field(8, "schema_version", &N::schema_version),
      field(9, "client_peer_ids", &N::client_peer_ids),
  };
};

}  // namespace

// Accepts only the listed numbers: 1, 3 to 6, negatives and anything from 14 up give nullopt. A
// new envelope type has to be added here as well as to the enum, or its messages count as unknown.
std::optional<EnvelopeType> envelope_type_from(std::int32_t value) {
  switch (value) {
    case 0:
    case 2:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return static_cast<EnvelopeType>(value);
    default:
      return std::nullopt;
  }
}

// Each text ends in a colon and a space, ready for the decode error to follow. The switch has no
// default, so a compiler can warn about an enumerator without a case; the last return covers
// values that match none.
std::string_view payload_decode_failure_prefix(EnvelopeType type) {
  switch (type) {
    case EnvelopeType::ChatMessage:
      return "Failed to decode ChatMessage: ";
    case EnvelopeType::DeleteMessage:
      return "Failed to decode DeleteMediaSignal: ";
    case EnvelopeType::GroupMeta:
      return "Failed to decode GroupMeta: ";
    case EnvelopeType::GroupAnnounce:
      return "Failed to decode GroupAnnounce: ";
    case EnvelopeType::NetworkStats:
      return "Failed to decode NetworkStats: ";
    case EnvelopeType::ContentReport:
      return "Failed to decode ContentReport: ";
    case EnvelopeType::ContentLike:
      return "Failed to decode ContentLike: ";
    case EnvelopeType::ContentTombstone:
      return "Failed to decode ContentTombstone: ";
    case EnvelopeType::DeleteGroup:
      return "Failed to decode DeleteGroupSignal: ";
  }
  return "Failed to decode payload: ";
}

template <WireRecord R>
std::string_view record_name() {
  return Schema<R>::name;
}

// Adds up the sizes of all fields in the table; a record with only default values has size 0. An
// envelope of type 2 with a 10-byte payload, no sender and timestamp 300 takes 2 + 12 + 0 + 3 = 17
// bytes.
template <WireRecord R>
std::size_t encoded_size(const R& rec) {
  return std::apply([&](const auto&... f) { return (field_size(f.number, rec.*f.member) + ... + 0); },
                    Schema<R>::fields);
}

// Appends to `out` and keeps what is already there. The room check comes before any write, so a
// refusal leaves the buffer unchanged; encode_list depends on that when it removes a length
// prefix.
template <WireRecord R>
RecordEncoded encode_record(const R& rec, Bytes& out) {
  std::size_t need = encoded_size(rec);
  std::size_t room = proto::buffer_room(out);
  if (need > room) return std::unexpected(RecordEncodeError{need, room});
  out.reserve(out.size() + need);
  std::apply([&](const auto&... f) { (put_field(out, f.number, rec.*f.member), ...); }, Schema<R>::fields);
  return {};
}

// Accepts fields in any order and skips numbers that are not in the table, so records from peers
// with additional fields still decode. Missing fields keep their defaults, and empty input gives a
// default record. Any malformed field fails the whole call, and the partly filled record is
// dropped.
template <WireRecord R>
RecordDecoded<R> decode_record(ByteSpan data) {
  R rec{};
  Reader r(data);
  while (!r.done()) {
    auto key = r.key();
    if (!key) return std::unexpected(std::move(key.error()));
    // The fold below visits every table entry for each key. This flag makes the entries after the
    // match do nothing, and it also tells whether the value still has to be skipped.
    bool known = false;
    Decoded<void> got{};
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (known || fd.number != key->field) return;
            // Set before the wire type is checked, so a known number with the wrong type is
            // reported as an error instead of being skipped as unknown.
            known = true;
            using T = std::remove_cvref_t<decltype(rec.*fd.member)>;
            got = proto::expect_wire(*key, wire_of<T>());
            if (got) got = read_field(r, rec.*fd.member);
            // Adds the record and field name to the error, for a wrong wire type as well as for a
            // failed read.
            if (!got) got = std::unexpected(std::move(got.error()).in_field(Schema<R>::name, fd.name));
          };
          (one(f), ...);
        },
        Schema<R>::fields);
    // The value of an unknown field must be consumed, or the next key would be read from the
    // middle of it.
    if (!known) got = r.skip(*key);
    if (!got) return std::unexpected(std::move(got.error()));
  }
  return rec;
}

// Encodes the payload first and then the envelope around it. An error can come from either step,
// and its sizes refer to that step alone. Nothing checks that `type` fits the payload's record, so
// the caller must pair them correctly. The sender id is copied, so its span only has to last for
// the call.
template <WireRecord R>
std::expected<Bytes, RecordEncodeError> encode_gossip(EnvelopeType type, const R& payload,
                                                      ByteSpan sender_peer_id, std::int64_t timestamp) {
  GossipEnvelope env;
  env.envelope_type = static_cast<std::int32_t>(type);
  if (auto r = encode_record(payload, env.payload); !r) return std::unexpected(r.error());
  env.sender_peer_id.assign(sender_peer_id.begin(), sender_peer_id.end());
  env.timestamp = timestamp;
  Bytes out;
  if (auto r = encode_record(env, out); !r) return std::unexpected(r.error());
  return out;
}

// The template bodies and the tables exist only in this source file, so each record must be
// instantiated here for others to link against it. A new record needs a Schema and a line in the
// list below.
#define QB_WIRE_RECORD(R)                                                                             \
  template std::string_view record_name<R>();                                                         \
  template std::size_t encoded_size<R>(const R&);                                                     \
  template RecordEncoded encode_record<R>(const R&, Bytes&);                                          \
  template RecordDecoded<R> decode_record<R>(ByteSpan);                                               \
  template std::expected<Bytes, RecordEncodeError> encode_gossip<R>(EnvelopeType, const R&, ByteSpan, \
                                                                    std::int64_t);

QB_WIRE_RECORD(GossipEnvelope)
QB_WIRE_RECORD(ChatMessage)
QB_WIRE_RECORD(Group)
QB_WIRE_RECORD(ContentReport)
QB_WIRE_RECORD(ContentLike)
QB_WIRE_RECORD(ContentTombstone)
QB_WIRE_RECORD(DeleteMediaSignal)
QB_WIRE_RECORD(DeleteGroupSignal)
QB_WIRE_RECORD(NetworkStats)
#undef QB_WIRE_RECORD

}  // namespace qb::core
