/*
 * Turns AutoNAT messages into protobuf bytes and back. decode walks the outer record first, noting
 * the type and keeping the bodies as unparsed spans, then hands the body that the type selects to
 * its own decoder, so the order of fields on the wire does not matter. Errors travel outwards
 * through pass, which adds a record and field name on the way. encode works from the innermost
 * record out, because an enclosing field carries the length of what it holds.
 */
#include "p2p/src/autonat/messages.h"

namespace qb::p2p::autonat {
namespace {

using proto::WireType;

// Call this only when r holds an error; the error is moved out, so r must not be read for it
// again. Returning std::unexpected lets a failed read of one type become the failure of a function
// that returns another.
template <class T>
std::unexpected<proto::DecodeError> pass(proto::Decoded<T>& r, const char* record, const char* field) {
  return std::unexpected(std::move(r.error()).in_field(record, field));
}

// Repeated peer fields merge into one request: addresses add up and the last id stands. The id is
// stored as it came, and a missing one leaves peer_id empty without an error.
proto::Decoded<DialRequest> decode_dial(ByteSpan data) {
  DialRequest d;
  bool have_peer = false;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field != 1) {
      if (auto s = r.skip(*k); !s) return pass(s, "Dial", "unknown");
      continue;
    }
    if (auto e = proto::expect_wire(*k, WireType::length_delimited); !e) return pass(e, "Dial", "peer");
    auto peer = r.length_delimited();
    if (!peer) return pass(peer, "Dial", "peer");
    // Set before the contents are read, so an empty peer record still counts as present.
    have_peer = true;
    proto::Reader pr(*peer);
    while (!pr.done()) {
      auto pk = pr.key();
      if (!pk) return pass(pk, "PeerInfo", "key");
      if (pk->field == 1 || pk->field == 2) {
        if (auto e = proto::expect_wire(*pk, WireType::length_delimited); !e)
          return pass(e, "PeerInfo", pk->field == 1 ? "id" : "addrs");
        auto v = pr.bytes();
        if (!v) return pass(v, "PeerInfo", pk->field == 1 ? "id" : "addrs");
        if (pk->field == 1) {
          d.peer_id = std::move(*v);
        } else if (auto a = Multiaddr::from_bytes(*v)) {
          // An address that from_bytes rejects falls through without an error, so the others in
          // the request still count.
          d.addrs.push_back(std::move(*a));
        }
      } else if (auto s = pr.skip(*pk); !s) {
        return pass(s, "PeerInfo", "unknown");
      }
    }
  }
  if (!have_peer) return proto::decode_fail("dial request without peer info");
  return d;
}

// An address that does not parse fails the message here, unlike in decode_dial. have_status is
// needed because DialResponse starts with status ok: without it, a response lacking the field
// would read as a success.
proto::Decoded<DialResponse> decode_response(ByteSpan data) {
  DialResponse d;
  bool have_status = false;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    switch (k->field) {
      case 1: {
        if (auto e = proto::expect_wire(*k, WireType::varint); !e) return pass(e, "DialResponse", "status");
        auto v = r.varint();
        if (!v) return pass(v, "DialResponse", "status");
        // The cast below checks nothing, so the accepted numbers are listed here and must stay in
        // step with ResponseStatus.
        if (*v != 0 && *v != 100 && *v != 101 && *v != 200 && *v != 300)
          return proto::decode_fail("unknown dial response status " + std::to_string(*v));
        d.status = static_cast<ResponseStatus>(*v);
        have_status = true;
        break;
      }
      case 2: {
        if (auto e = proto::expect_wire(*k, WireType::length_delimited); !e)
          return pass(e, "DialResponse", "statusText");
        auto v = r.string();
        if (!v) return pass(v, "DialResponse", "statusText");
        d.status_text = std::move(*v);
        break;
      }
      case 3: {
        if (auto e = proto::expect_wire(*k, WireType::length_delimited); !e)
          return pass(e, "DialResponse", "addr");
        auto v = r.bytes();
        if (!v) return pass(v, "DialResponse", "addr");
        auto a = Multiaddr::from_bytes(*v);
        if (!a) return proto::decode_fail("invalid dial response address: " + a.error().text());
        d.addr = std::move(*a);
        break;
      }
      default:
        if (auto s = r.skip(*k); !s) return pass(s, "DialResponse", "unknown");
    }
  }
  if (!have_status) return proto::decode_fail("dial response without status");
  return d;
}

}  // namespace

const char* status_name(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::ok:
      return "OK";
    case ResponseStatus::dial_error:
      return "E_DIAL_ERROR";
    case ResponseStatus::dial_refused:
      return "E_DIAL_REFUSED";
    case ResponseStatus::bad_request:
      return "E_BAD_REQUEST";
    case ResponseStatus::internal_error:
      return "E_INTERNAL_ERROR";
  }
  return "unknown";
}

// For a response with dial_error and nothing else, resp is 08 64 and out is 08 01 1a 02 08 64:
// type 1, then field 3 with a length of 2.
Bytes encode(const Message& m) {
  Bytes out;
  if (auto* d = std::get_if<DialRequest>(&m)) {
    Bytes peer;
    proto::put_bytes_field(peer, 1, d->peer_id);
    for (const auto& a : d->addrs) proto::put_bytes_field(peer, 2, a.to_bytes());
    Bytes dial;
    proto::put_bytes_field(dial, 1, peer);
    // The zero has to reach the wire, because decode refuses a message without a type.
    proto::put_varint_field(out, 1, 0);
    proto::put_bytes_field(out, 2, dial);
  } else {
    const auto& r = std::get<DialResponse>(m);
    Bytes resp;
    proto::put_varint_field(resp, 1, static_cast<std::uint32_t>(r.status));
    if (r.status_text) proto::put_string_field(resp, 2, *r.status_text);
    if (r.addr) proto::put_bytes_field(resp, 3, r.addr->to_bytes());
    proto::put_varint_field(out, 1, 1);
    proto::put_bytes_field(out, 3, resp);
  }
  return out;
}

proto::Decoded<Message> decode(ByteSpan data) {
  std::optional<std::uint64_t> type;
  // Views into data, not copies; a repeated body replaces the earlier one.
  std::optional<ByteSpan> dial, response;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1) {
      if (auto e = proto::expect_wire(*k, WireType::varint); !e) return pass(e, "Message", "type");
      auto v = r.varint();
      if (!v) return pass(v, "Message", "type");
      type = *v;
    } else if (k->field == 2 || k->field == 3) {
      const char* name = k->field == 2 ? "dial" : "dialResponse";
      if (auto e = proto::expect_wire(*k, WireType::length_delimited); !e) return pass(e, "Message", name);
      auto v = r.length_delimited();
      if (!v) return pass(v, "Message", name);
      (k->field == 2 ? dial : response) = *v;
    } else if (auto s = r.skip(*k); !s) {
      return pass(s, "Message", "unknown");
    }
  }
  if (!type) return proto::decode_fail("message without type");
  // A body that does not belong to the type is ignored, so type 0 with just a dialResponse still
  // fails.
  if (*type == 0) {
    if (!dial) return proto::decode_fail("dial message without dial");
    auto d = decode_dial(*dial);
    if (!d) return pass(d, "Message", "dial");
    return Message{std::move(*d)};
  }
  if (*type == 1) {
    if (!response) return proto::decode_fail("dial response message without response");
    auto d = decode_response(*response);
    if (!d) return pass(d, "Message", "dialResponse");
    return Message{std::move(*d)};
  }
  return proto::decode_fail("unknown message type " + std::to_string(*type));
}

}  // namespace qb::p2p::autonat
