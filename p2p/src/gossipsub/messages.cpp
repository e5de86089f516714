/*
 * Converts gossipsub RPCs to and from their protobuf form and signs and verifies published
 * messages. Encoders build each nested record in its own buffer and then add it to the parent as a
 * length-delimited field. Decoders all run on walk, which hands fields to callbacks, and the first
 * error ends the decoding, so a caller never gets half an RPC. The encoder of the message fields
 * also produces the bytes that are signed, so a change to it affects both the wire form and the
 * signatures.
 */
#include "p2p/src/gossipsub/messages.h"

namespace qb::p2p::gossipsub {

namespace {

// Signer and verifier must use the same prefix; changing it makes signatures from other libp2p
// nodes fail.
constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// Writes what a signature covers, in ascending field order. Absent optional fields are left out
// rather than written empty, so adding, dropping or reordering a field changes the signed bytes
// and breaks verification between peers.
void put_message_fields(Bytes& out, const RawMessage& m) {
  if (m.from) proto::put_bytes_field(out, 1, *m.from);
  proto::put_bytes_field(out, 2, m.data);
  if (m.seqno) proto::put_bytes_field(out, 3, *m.seqno);
  proto::put_string_field(out, 4, m.topic);
}

// Each entry goes through a temporary buffer because its length has to precede its content. The
// outer field numbers 1 to 5 must match the cases in decode_control.
Bytes encode_control(const Control& c) {
  Bytes out;
  for (const auto& h : c.ihave) {
    Bytes b;
    proto::put_string_field(b, 1, h.topic);
    for (const auto& id : h.ids) proto::put_bytes_field(b, 2, id);
    proto::put_bytes_field(out, 1, b);
  }
  for (const auto& w : c.iwant) {
    Bytes b;
    for (const auto& id : w.ids) proto::put_bytes_field(b, 1, id);
    proto::put_bytes_field(out, 2, b);
  }
  for (const auto& g : c.graft) {
    Bytes b;
    proto::put_string_field(b, 1, g.topic);
    proto::put_bytes_field(out, 3, b);
  }
  for (const auto& p : c.prune) {
    Bytes b;
    proto::put_string_field(b, 1, p.topic);
    // An unset back-off is omitted, which the receiver can tell apart from a back-off of 0.
    if (p.backoff_seconds) proto::put_varint_field(b, 3, *p.backoff_seconds);
    proto::put_bytes_field(out, 4, b);
  }
  for (const auto& w : c.idontwant) {
    Bytes b;
    for (const auto& id : w.ids) proto::put_bytes_field(b, 1, id);
    proto::put_bytes_field(out, 5, b);
  }
  return out;
}

// Walks a record's fields, handing length-delimited ones to `on_bytes` and varints to
// `on_varint`; anything else of a known field is a wire-type error.
template <class OnBytes, class OnVarint>
proto::Decoded<void> walk(ByteSpan data, const char* record, OnBytes on_bytes, OnVarint on_varint) {
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->wire == proto::WireType::length_delimited) {
      auto v = r.length_delimited();
      if (!v) return std::unexpected(v.error());
      // Errors from a callback gain the name of the record they occurred in; errors from the
      // reader itself are passed on unchanged.
      if (auto e = on_bytes(k->field, *v); !e)
        return std::unexpected(std::move(e.error()).in_field(record, "field"));
    } else if (k->wire == proto::WireType::varint) {
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      if (auto e = on_varint(k->field, *v); !e)
        return std::unexpected(std::move(e.error()).in_field(record, "field"));
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return {};
}

proto::Decoded<void> ok() { return {}; }
// For records without varint fields of interest. The walk has already read the value, so accepting
// it here simply steps over it.
auto no_varint = [](std::uint32_t, std::uint64_t) { return ok(); };

proto::Decoded<std::string> utf8(ByteSpan v) {
  if (!proto::is_utf8(v)) return proto::decode_fail("invalid string value: data is not UTF-8 encoded");
  return to_string(v);
}

// Only the topic is required; absent optional fields stay unset and absent data stays empty. A
// repeated field overwrites the earlier value, and unknown field numbers are ignored.
proto::Decoded<RawMessage> decode_message(ByteSpan data) {
  RawMessage m;
  bool has_topic = false;
  auto e = walk(
      data, "Message",
      [&](std::uint32_t f, ByteSpan v) -> proto::Decoded<void> {
        switch (f) {
          case 1:
            m.from = Bytes(v.begin(), v.end());
            break;
          case 2:
            m.data = Bytes(v.begin(), v.end());
            break;
          case 3:
            m.seqno = Bytes(v.begin(), v.end());
            break;
          case 4: {
            auto t = utf8(v);
            if (!t) return std::unexpected(t.error());
            m.topic = std::move(*t);
            // A flag is needed because an empty string cannot tell a missing topic from one sent
            // with length zero, which is accepted.
            has_topic = true;
            break;
          }
          case 5:
            m.signature = Bytes(v.begin(), v.end());
            break;
          case 6:
            m.key = Bytes(v.begin(), v.end());
            break;
        }
        return ok();
      },
      no_varint);
  if (!e) return std::unexpected(e.error());
  if (!has_topic) return proto::decode_fail("missing required field: Message.topic");
  return m;
}

// The field number is a parameter because ids are field 2 in IHAVE but field 1 in IWANT and
// IDONTWANT. Other fields are passed over, including the topic of an IHAVE.
proto::Decoded<std::vector<MessageId>> decode_ids(ByteSpan data, const char* record, std::uint32_t field) {
  std::vector<MessageId> ids;
  auto e = walk(
      data, record,
      [&](std::uint32_t f, ByteSpan v) {
        if (f == field) ids.emplace_back(v.begin(), v.end());
        return ok();
      },
      no_varint);
  if (!e) return std::unexpected(e.error());
  return ids;
}

// The topic (field 1) of a control record, and its backoff (field 3) for PRUNE.
proto::Decoded<void> decode_topic(ByteSpan data, const char* record, std::string& topic,
                                  std::optional<std::uint64_t>* backoff = nullptr) {
  // A missing topic is no error here, unlike in decode_message: `topic` just keeps its value.
  // Callers that pass no `backoff` have field 3 ignored.
  return walk(
      data, record,
      [&](std::uint32_t f, ByteSpan v) -> proto::Decoded<void> {
        if (f != 1) return ok();
        auto t = utf8(v);
        if (!t) return std::unexpected(t.error());
        topic = std::move(*t);
        return ok();
      },
      [&](std::uint32_t f, std::uint64_t x) {
        if (f == 3 && backoff) *backoff = x;
        return ok();
      });
}

proto::Decoded<Control> decode_control(ByteSpan data) {
  Control c;
  auto e = walk(
      data, "ControlMessage",
      [&](std::uint32_t f, ByteSpan v) -> proto::Decoded<void> {
        switch (f) {
          case 1: {
            IHave h;
            // The record is walked twice, first for the ids and then for the topic, and both walks
            // must succeed before the entry is added.
            auto ids = decode_ids(v, "ControlIHave", 2);
            if (!ids) return std::unexpected(ids.error());
            if (auto t = decode_topic(v, "ControlIHave", h.topic); !t) return t;
            h.ids = std::move(*ids);
            c.ihave.push_back(std::move(h));
            break;
          }
          // IWANT and IDONTWANT have the same layout, so they share the decoding and differ only
          // in the list they join and the record name in errors.
          case 2:
          case 5: {
            auto ids = decode_ids(v, f == 2 ? "ControlIWant" : "ControlIDontWant", 1);
            if (!ids) return std::unexpected(ids.error());
            (f == 2 ? c.iwant : c.idontwant).push_back(IWant{std::move(*ids)});
            break;
          }
          case 3: {
            Graft g;
            if (auto t = decode_topic(v, "ControlGraft", g.topic); !t) return t;
            c.graft.push_back(std::move(g));
            break;
          }
          case 4: {
            Prune p;
            if (auto t = decode_topic(v, "ControlPrune", p.topic, &p.backoff_seconds); !t) return t;
            c.prune.push_back(std::move(p));
            break;
          }
        }
        return ok();
      },
      no_varint);
  if (!e) return std::unexpected(e.error());
  return c;
}

}  // namespace

// Signature and key come after the shared fields and stay out of signed_bytes, since a signature
// cannot cover itself.
Bytes encode_message(const RawMessage& m) {
  Bytes out;
  put_message_fields(out, m);
  if (m.signature) proto::put_bytes_field(out, 5, *m.signature);
  if (m.key) proto::put_bytes_field(out, 6, *m.key);
  return out;
}

Bytes encode_rpc(const Rpc& rpc) {
  Bytes out;
  for (const auto& s : rpc.subscriptions) {
    Bytes b;
    proto::put_varint_field(b, 1, s.subscribe ? 1 : 0);
    proto::put_string_field(b, 2, s.topic);
    proto::put_bytes_field(out, 1, b);
  }
  for (const auto& m : rpc.publish) proto::put_bytes_field(out, 2, encode_message(m));
  // An empty control record is not written, so an RPC with nothing in it encodes to zero bytes.
  if (!rpc.control.empty()) proto::put_bytes_field(out, 3, encode_control(rpc.control));
  return out;
}

// Subscriptions and messages are appended in the order received. One malformed entry fails the
// whole RPC, including the entries already read.
proto::Decoded<Rpc> decode_rpc(ByteSpan data) {
  Rpc rpc;
  auto e = walk(
      data, "RPC",
      [&](std::uint32_t f, ByteSpan v) -> proto::Decoded<void> {
        if (f == 1) {
          SubOpts s;
          auto r = walk(
              v, "SubOpts",
              [&](std::uint32_t g, ByteSpan w) -> proto::Decoded<void> {
                if (g != 2) return ok();
                auto t = utf8(w);
                if (!t) return std::unexpected(t.error());
                s.topic = std::move(*t);
                return ok();
              },
              [&](std::uint32_t g, std::uint64_t x) {
                // Any non-zero value means subscribe. Without the field the entry also counts as a
                // subscription, as SubOpts starts with true.
                if (g == 1) s.subscribe = x != 0;
                return ok();
              });
          if (!r) return r;
          rpc.subscriptions.push_back(std::move(s));
        } else if (f == 2) {
          auto m = decode_message(v);
          if (!m) return std::unexpected(m.error());
          rpc.publish.push_back(std::move(*m));
        } else if (f == 3) {
          auto c = decode_control(v);
          if (!c) return std::unexpected(c.error());
          rpc.control = std::move(*c);
        }
        return ok();
      },
      no_varint);
  if (!e) return std::unexpected(e.error());
  return rpc;
}

Bytes signed_bytes(const RawMessage& m) {
  Bytes out(kSignPrefix.begin(), kSignPrefix.end());
  put_message_fields(out, m);
  return out;
}

// Data, topic and sequence number must be final before the call, because the signature covers them
// and a later change invalidates it. The author is covered too and is therefore set before
// signing.
void sign_message(RawMessage& m, const Keypair& keypair) {
  m.from = keypair.peer_id().to_bytes();
  m.signature.reset();
  m.key.reset();
  m.signature = keypair.sign(signed_bytes(m));
}

// Cheap checks of the fields come first and the signature check last. The key is either attached
// to the message or taken from the author's peer id.
std::expected<void, std::string> verify_signature(const RawMessage& m) {
  if (!m.from) return std::unexpected("no author");
  if (!m.signature) return std::unexpected("no signature");
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return std::unexpected("author is not a peer id");
  std::optional<PublicKey> key;
  if (m.key) {
    auto k = PublicKey::from_protobuf(*m.key);
    if (!k) return std::unexpected("unusable key: " + k.error().text());
    // Without this comparison a message could name one author and carry a valid signature by the
    // key of another.
    if (PeerId::from_public_key(*k) != *author) return std::unexpected("key does not match the author");
    key = *k;
  } else {
    // Peer ids of small keys such as Ed25519 contain the key itself; ids of larger ones such as
    // RSA are only a hash, so those messages must attach the key.
    key = author->public_key();
    if (!key) return std::unexpected("author's key is neither inlined nor attached");
  }
  // The signed bytes are rebuilt from the parsed fields, so they match only if the signer encoded
  // the fields as put_message_fields does.
  if (!key->verify(signed_bytes(m), *m.signature)) return std::unexpected("invalid signature");
  return {};
}

}  // namespace qb::p2p::gossipsub
