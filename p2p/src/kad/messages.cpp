/*
 * Encodes and decodes the DHT message in protobuf wire format, field by field, on top of the proto
 * helpers. encode_message turns peers and records into byte strings of their own and embeds them
 * as length-delimited fields; decode_message takes fields in whatever order they arrive and passes
 * the nested bytes to decode_peer and decode_record. The three decoders share one loop: read a
 * field key, check the wire type of a known field, skip an unknown one, and stop at the first
 * error. The length prefix used on the stream is neither written nor read here.
 */
#include "p2p/src/kad/messages.h"

namespace qb::p2p::kad {

const char* message_type_name(MessageType t) {
  switch (t) {
    case MessageType::put_value:
      return "PUT_VALUE";
    case MessageType::get_value:
      return "GET_VALUE";
    case MessageType::add_provider:
      return "ADD_PROVIDER";
    case MessageType::get_providers:
      return "GET_PROVIDERS";
    case MessageType::find_node:
      return "FIND_NODE";
    case MessageType::ping:
      return "PING";
  }
  return "?";
}

namespace {

Bytes encode_peer(const WirePeer& p) {
  Bytes out;
  proto::put_bytes_field(out, 1, p.id.to_bytes());
  for (const auto& a : p.addrs) proto::put_bytes_field(out, 2, a.to_bytes());
  // The default is left off the wire. decode_peer starts from the same default, so the value
  // survives a round trip.
  if (p.connection != ConnectionType::not_connected)
    proto::put_varint_field(out, 3, static_cast<std::uint64_t>(p.connection));
  return out;
}

Bytes encode_record(const WireRecord& r) {
  Bytes out;
  proto::put_bytes_field(out, 1, r.key);
  proto::put_bytes_field(out, 2, r.value);
  if (!r.time_received.empty()) proto::put_string_field(out, 5, r.time_received);
  return out;
}

// Repeated fields follow protobuf's habit: the last id wins, while addresses add up. The id stays
// optional until the end, so a peer without one is told apart from a peer with any parsed id.
proto::Decoded<WirePeer> decode_peer(ByteSpan data) {
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::not_connected;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 || k->field == 2) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(std::move(e.error()).in_field("Peer", k->field == 1 ? "id" : "addrs"));
      auto v = r.length_delimited();
      if (!v) return std::unexpected(v.error());
      if (k->field == 1) {
        auto pid = PeerId::from_bytes(*v);
        if (!pid) return proto::decode_fail("invalid peer id: " + pid.error().text());
        id = *pid;
      } else if (auto a = Multiaddr::from_bytes(*v)) {
        addrs.push_back(*a);
      }
    } else if (k->field == 3) {
      if (auto e = proto::expect_wire(*k, proto::WireType::varint); !e)
        return std::unexpected(std::move(e.error()).in_field("Peer", "connection"));
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      // A number above 3 names no enumerator, so it is read as not_connected instead of failing
      // the peer: 2 gives can_connect, 7 gives not_connected.
      connection = *v <= 3 ? static_cast<ConnectionType>(*v) : ConnectionType::not_connected;
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!id) return proto::decode_fail("peer without an id");
  return WirePeer{*id, std::move(addrs), connection};
}

// No field is required, so empty input decodes to a record with empty key, value and time. The key
// is not compared with the message's key here; query_peer checks it against the key it asked for.
proto::Decoded<WireRecord> decode_record(ByteSpan data) {
  WireRecord rec;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 || k->field == 2 || k->field == 5) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(std::move(e.error()).in_field("Record", "field"));
      auto v = r.length_delimited();
      if (!v) return std::unexpected(v.error());
      if (k->field == 1)
        rec.key.assign(v->begin(), v->end());
      else if (k->field == 2)
        rec.value.assign(v->begin(), v->end());
      else
        rec.time_received = to_string(*v);
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return rec;
}

}  // namespace

Bytes encode_message(const Message& m) {
  Bytes out;
  proto::put_varint_field(out, 1, static_cast<std::uint64_t>(m.type));
  if (!m.key.empty()) proto::put_bytes_field(out, 2, m.key);
  if (m.record) proto::put_bytes_field(out, 3, encode_record(*m.record));
  for (const auto& p : m.closer_peers) proto::put_bytes_field(out, 8, encode_peer(p));
  for (const auto& p : m.provider_peers) proto::put_bytes_field(out, 9, encode_peer(p));
  return out;
}

proto::Decoded<Message> decode_message(ByteSpan data) {
  Message m;
  bool have_type = false;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    // Field 10 is read past and its value dropped, yet it must still be a varint, or the whole
    // message fails.
    if (k->field == 1 || k->field == 10) {
      if (auto e = proto::expect_wire(*k, proto::WireType::varint); !e)
        return std::unexpected(
            std::move(e.error()).in_field("Message", k->field == 1 ? "type" : "clusterLevelRaw"));
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      if (k->field == 1) {
        // The range check has to come before the cast, since 5 is the last enumerator. A type of 6
        // fails the message, unlike an unknown connection value in decode_peer, which falls back
        // to a default.
        if (*v > 5) return proto::decode_fail("unknown message type " + std::to_string(*v));
        m.type = static_cast<MessageType>(*v);
        have_type = true;
      }
    } else if (k->field == 2 || k->field == 3 || k->field == 8 || k->field == 9) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(std::move(e.error()).in_field("Message", "field"));
      auto v = r.length_delimited();
      if (!v) return std::unexpected(v.error());
      if (k->field == 2) {
        m.key.assign(v->begin(), v->end());
      } else if (k->field == 3) {
        auto rec = decode_record(*v);
        if (!rec) return std::unexpected(std::move(rec.error()).in_field("Message", "record"));
        m.record = std::move(*rec);
      } else {
        // One peer that does not decode fails the whole message, and the error names the list it
        // came from.
        auto p = decode_peer(*v);
        if (!p)
          return std::unexpected(
              std::move(p.error()).in_field("Message", k->field == 8 ? "closerPeers" : "providerPeers"));
        (k->field == 8 ? m.closer_peers : m.provider_peers).push_back(std::move(*p));
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  // A Message starts out as ping, so without this line a message that lacks field 1 would be taken
  // for a ping.
  if (!have_type) m.type = MessageType::put_value;  // proto2 default of the enum
  return m;
}

}  // namespace qb::p2p::kad
