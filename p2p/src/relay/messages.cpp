/*
 * Turns hop and stop messages into protobuf bytes and back, and carries them over a stream as
 * length-prefixed frames. Encoding builds each nested record in its own buffer, then writes it as
 * a field of the outer message. Decoding runs one shared loop, decode_common, steered by a table
 * of field numbers per message, and the public decoders copy its result into the matching struct.
 * Errors gain a record and field name at each level they pass through, so the final text tells
 * where the input went wrong. The stream functions at the end are the only ones that do I/O, and
 * they keep no state between calls.
 */
#include "p2p/src/relay/messages.h"

#include <fmt/format.h>

namespace qb::p2p::relay {
namespace {

using proto::Decoded;
using proto::WireType;

// A nested message has the same wire form as a byte string, so it must be fully encoded first: its
// length goes ahead of its content.
void put_message_field(Bytes& out, std::uint32_t field, const Bytes& inner) {
  proto::put_bytes_field(out, field, inner);
}

Bytes encode_peer(const PeerInfo& p) {
  Bytes out;
  proto::put_bytes_field(out, 1, p.id.to_bytes());
  for (const auto& a : p.addrs) proto::put_bytes_field(out, 2, a.to_bytes());
  return out;
}

Bytes encode_reservation(const Reservation& r) {
  Bytes out;
  proto::put_varint_field(out, 1, r.expire);
  for (const auto& a : r.addrs) proto::put_bytes_field(out, 2, a.to_bytes());
  if (r.voucher) proto::put_bytes_field(out, 3, *r.voucher);
  return out;
}

Bytes encode_limit(const Limit& l) {
  Bytes out;
  if (l.duration) proto::put_varint_field(out, 1, *l.duration);
  if (l.data) proto::put_varint_field(out, 2, *l.data);
  return out;
}

// Checks the wire type before the value is read, since reading a value under the wrong type would
// misplace every later key.
Decoded<void> want(proto::Key k, WireType w, const char* record, const char* field) {
  if (auto e = proto::expect_wire(k, w); !e)
    return std::unexpected(std::move(e.error()).in_field(record, field));
  return {};
}

std::unexpected<proto::DecodeError> in(proto::DecodeError e, const char* record, const char* field) {
  return std::unexpected(std::move(e).in_field(record, field));
}

// Appends a parsed address, skipping foreign ones and refusing more than kMaxAddrs.
Decoded<void> add_addr(std::vector<Multiaddr>& addrs, ByteSpan v) {
  // The count is tested before parsing and covers stored addresses only. With 32 stored, one more
  // entry fails even if it would have been skipped, while foreign entries met earlier use up no
  // room.
  if (addrs.size() >= kMaxAddrs) return proto::decode_fail("too many addresses");
  if (auto a = Multiaddr::from_bytes(v)) addrs.push_back(std::move(*a));
  return {};
}

// Fields may come in any order. A repeated id replaces the earlier one, while repeated addrs
// accumulate.
Decoded<PeerInfo> decode_peer(ByteSpan data) {
  proto::Reader r(data);
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  while (!r.done()) {
    auto k = r.key();
    // No field is known yet when the key itself fails, so this error carries no field name from
    // this level.
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 || k->field == 2) {
      const char* name = k->field == 1 ? "id" : "addrs";
      if (auto w = want(*k, WireType::length_delimited, "Peer", name); !w) return std::unexpected(w.error());
      auto v = r.length_delimited();
      if (!v) return in(v.error(), "Peer", name);
      if (k->field == 1) {
        auto p = PeerId::from_bytes(*v);
        if (!p) return in(proto::DecodeError{"invalid peer id: " + p.error().text(), {}}, "Peer", "id");
        id = std::move(*p);
      } else if (auto a = add_addr(addrs, *v); !a) {
        return in(a.error(), "Peer", "addrs");
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  // Presence can only be judged after the whole record is read. The id is the one required field;
  // an empty address list is fine.
  if (!id) return in(proto::DecodeError{"missing field", {}}, "Peer", "id");
  return PeerInfo{std::move(*id), std::move(addrs)};
}

// Nothing is required here: a missing expire stays 0, which the caller can't tell from an explicit
// 0.
Decoded<Reservation> decode_reservation(ByteSpan data) {
  proto::Reader r(data);
  Reservation out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1) {
      if (auto w = want(*k, WireType::varint, "Reservation", "expire"); !w) return std::unexpected(w.error());
      auto v = r.varint();
      if (!v) return in(v.error(), "Reservation", "expire");
      out.expire = *v;
    } else if (k->field == 2 || k->field == 3) {
      const char* name = k->field == 2 ? "addrs" : "voucher";
      if (auto w = want(*k, WireType::length_delimited, "Reservation", name); !w)
        return std::unexpected(w.error());
      auto v = r.length_delimited();
      if (!v) return in(v.error(), "Reservation", name);
      if (k->field == 2) {
        if (auto a = add_addr(out.addrs, *v); !a) return in(a.error(), "Reservation", name);
      } else {
        // The size is checked before the copy, so an oversized voucher is never allocated. The
        // bytes are kept as they came, without being parsed.
        if (v->size() > kMaxVoucherSize)
          return in(proto::DecodeError{"voucher too long", {}}, "Reservation", name);
        out.voucher = Bytes(v->begin(), v->end());
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

Decoded<Limit> decode_limit(ByteSpan data) {
  proto::Reader r(data);
  Limit out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 || k->field == 2) {
      const char* name = k->field == 1 ? "duration" : "data";
      if (auto w = want(*k, WireType::varint, "Limit", name); !w) return std::unexpected(w.error());
      auto v = r.varint();
      if (!v) return in(v.error(), "Limit", name);
      if (k->field == 1) {
        // Checked while still 64 bits wide, because the cast would silently wrap: 4294967297 would
        // become a duration of 1 second. The data field is 64 bits itself and needs no such check.
        if (*v > UINT32_MAX) return in(proto::DecodeError{"value out of range", {}}, "Limit", name);
        out.duration = static_cast<std::uint32_t>(*v);
      } else {
        out.data = *v;
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

// The fields hop and stop share, by their field numbers in each message.
struct Fields {
  const char* record;
  std::uint32_t max_type;
  std::uint32_t peer, reservation, limit, status;  // 0: absent from this message
};

// The union of what both messages can hold. With the default type 0, an empty hop message decodes
// as reserve and an empty stop message as connect, with no optional set.
struct Common {
  std::uint32_t type = 0;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// A repeated field overwrites the earlier value whole, nested records included, so the last one
// wins.
Decoded<Common> decode_common(ByteSpan data, const Fields& f) {
  // Repeats the bound of the stream readers for callers that pass bytes directly; exactly 4096
  // bytes still pass.
  if (data.size() > kMaxMessageSize) return proto::decode_fail("message too large");
  proto::Reader r(data);
  Common out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    const std::uint32_t n = k->field;
    if (n == 1 || n == f.status) {
      const char* name = n == 1 ? "type" : "status";
      if (auto w = want(*k, WireType::varint, f.record, name); !w) return std::unexpected(w.error());
      auto v = r.varint();
      if (!v) return in(v.error(), f.record, name);
      if (n == 1) {
        // Compared before narrowing, so a huge value can't wrap into a known type. The bound also
        // keeps the later cast to the message's Type within its enumerators.
        if (*v > f.max_type)
          return in(proto::DecodeError{fmt::format("unknown type {}", *v), {}}, f.record, name);
        out.type = static_cast<std::uint32_t>(*v);
      } else {
        if (*v > UINT32_MAX) return in(proto::DecodeError{"value out of range", {}}, f.record, name);
        // Codes outside the enumerators are kept rather than refused, so a peer's unfamiliar
        // status still reaches the caller.
        out.status = static_cast<Status>(*v);
      }
    } else if (n == f.peer || n == f.reservation || n == f.limit) {
      const char* name = n == f.peer ? "peer" : n == f.limit ? "limit" : "reservation";
      if (auto w = want(*k, WireType::length_delimited, f.record, name); !w)
        return std::unexpected(w.error());
      auto v = r.length_delimited();
      if (!v) return in(v.error(), f.record, name);
      if (n == f.peer) {
        auto p = decode_peer(*v);
        if (!p) return in(p.error(), f.record, name);
        out.peer = std::move(*p);
      } else if (n == f.limit) {
        auto l = decode_limit(*v);
        if (!l) return in(l.error(), f.record, name);
        out.limit = *l;
      } else {
        auto res = decode_reservation(*v);
        if (!res) return in(res.error(), f.record, name);
        out.reservation = std::move(*res);
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

// Order: record, max_type, peer, reservation, limit, status. The same number can differ in
// meaning: field 4 is the limit in a hop message but the status in a stop message. These numbers
// must agree with those in encode_hop and encode_stop, and max_type must follow the last
// enumerator of each Type.
constexpr Fields kHop{"HopMessage", 2, 2, 3, 4, 5};
constexpr Fields kStop{"StopMessage", 1, 2, 0, 3, 4};

}  // namespace

std::string status_name(Status s) {
  switch (s) {
    case Status::unused:
      return "UNUSED";
    case Status::ok:
      return "OK";
    case Status::reservation_refused:
      return "RESERVATION_REFUSED";
    case Status::resource_limit_exceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::permission_denied:
      return "PERMISSION_DENIED";
    case Status::connection_failed:
      return "CONNECTION_FAILED";
    case Status::no_reservation:
      return "NO_RESERVATION";
    case Status::malformed_message:
      return "MALFORMED_MESSAGE";
    case Status::unexpected_message:
      return "UNEXPECTED_MESSAGE";
  }
  // Reached by values without a case, which decoding lets through: 205 gives "UNKNOWN(205)".
  return fmt::format("UNKNOWN({})", static_cast<std::uint32_t>(s));
}

// Applies none of the decoder's limits. A message over kMaxMessageSize, or a record with more than
// kMaxAddrs addresses, would be refused by decode_hop at the other end.
Bytes encode_hop(const HopMessage& m) {
  Bytes out;
  proto::put_varint_field(out, 1, static_cast<std::uint32_t>(m.type));
  if (m.peer) put_message_field(out, 2, encode_peer(*m.peer));
  if (m.reservation) put_message_field(out, 3, encode_reservation(*m.reservation));
  if (m.limit) put_message_field(out, 4, encode_limit(*m.limit));
  if (m.status) proto::put_varint_field(out, 5, static_cast<std::uint32_t>(*m.status));
  return out;
}

Bytes encode_stop(const StopMessage& m) {
  Bytes out;
  proto::put_varint_field(out, 1, static_cast<std::uint32_t>(m.type));
  if (m.peer) put_message_field(out, 2, encode_peer(*m.peer));
  if (m.limit) put_message_field(out, 3, encode_limit(*m.limit));
  if (m.status) proto::put_varint_field(out, 4, static_cast<std::uint32_t>(*m.status));
  return out;
}

// Only the form is checked, not whether the fields suit the type: a connect without a peer decodes
// successfully. Callers must test each optional before using it.
proto::Decoded<HopMessage> decode_hop(ByteSpan data) {
  auto c = decode_common(data, kHop);
  if (!c) return std::unexpected(c.error());
  return HopMessage{static_cast<HopMessage::Type>(c->type), std::move(c->peer), std::move(c->reservation),
                    c->limit, c->status};
}

proto::Decoded<StopMessage> decode_stop(ByteSpan data) {
  auto c = decode_common(data, kStop);
  if (!c) return std::unexpected(c.error());
  return StopMessage{static_cast<StopMessage::Type>(c->type), std::move(c->peer), c->limit, c->status};
}

// The type has to be set explicitly, as a default HopMessage is a reserve request.
HopMessage hop_status(Status s) {
  HopMessage m;
  m.type = HopMessage::Type::status;
  m.status = s;
  return m;
}

StopMessage stop_status(Status s) {
  StopMessage m;
  m.type = StopMessage::Type::status;
  m.status = s;
  return m;
}

}  // namespace qb::p2p::relay

#include "p2p/src/core/framing.h"

namespace qb::p2p::relay {

// Stream errors are passed on unchanged and decoding errors become invalid_data, so the caller can
// tell a broken stream from a bad message. The stream is held by reference and must outlive the
// task.
Task<io::IoResult<HopMessage>> read_hop(io::ByteStream& s) {
  auto raw = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!raw) co_return std::unexpected(raw.error());
  auto m = decode_hop(*raw);
  if (!m) co_return std::unexpected(io::invalid_data_error(m.error().text()));
  co_return std::move(*m);
}

Task<io::IoResult<StopMessage>> read_stop(io::ByteStream& s) {
  auto raw = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!raw) co_return std::unexpected(raw.error());
  auto m = decode_stop(*raw);
  if (!m) co_return std::unexpected(io::invalid_data_error(m.error().text()));
  co_return std::move(*m);
}

Task<io::IoResult<void>> write_hop(io::ByteStream& s, const HopMessage& m) {
  Bytes b = encode_hop(m);
  // Awaiting here, instead of handing back the inner task, keeps the local buffer alive until the
  // write has finished.
  co_return co_await write_length_prefixed(s, b);
}

Task<io::IoResult<void>> write_stop(io::ByteStream& s, const StopMessage& m) {
  Bytes b = encode_stop(m);
  co_return co_await write_length_prefixed(s, b);
}

}  // namespace qb::p2p::relay
