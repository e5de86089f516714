// Writes the seed corpus of every fuzz target into DIR/<target>/: the records and the
// requests and responses of the tests' vectors, and the libp2p messages, encoded by our
// own encoders and writers.
// Usage: fuzz_seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/hls/segmenter.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/messages.h"
#include "core/src/wire/frames.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/hubra_sync_codec.h"
#include "core/src/wire/media_codec.h"
#include "core/src/wire/repl_query_codec.h"
#include "core/src/wire/sync_codec.h"
#include "core/src/wire/vessa_query_codec.h"
#include "core/tests/mp4_fixture.h"
#include "fuzz/fuzz_support.h"
#include "p2p/src/autonat/messages.h"
#include "p2p/src/core/framing.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/dcutr/messages.h"
#include "p2p/src/dns/message.h"
#include "p2p/src/gossipsub/messages.h"
#include "p2p/src/identify/messages.h"
#include "p2p/src/kad/messages.h"
#include "p2p/src/mdns/messages.h"
#include "p2p/src/relay/messages.h"
#include "p2p/src/tls/certificate.h"
#include "p2p/src/transport/multistream.h"
#include "p2p/src/transport/noise.h"
#include "p2p/src/transport/pnet.h"
#include "p2p/src/transport/yamux.h"

namespace fs = std::filesystem;
using namespace qb;
using namespace qb::core;

namespace {

// Turns sample values into seed files, one folder per fuzz target. The main function stores the
// output folder here, and put reads it for each file, so it has to be set before the first seed is
// written. Single records are stored as their bare encoding, while requests and responses run
// through a codec writer into an in-memory stream and get a leading byte that the reading harness
// uses to choose piece sizes. The samples mix ordinary values with empty, extreme and malformed
// ones, so that the fuzzer starts from inputs that already reach deep into the decoders.
fs::path root;

// Names the file after the number of entries already in the target's folder: an empty folder gives
// seed_0, one with three entries seed_3. A second run into the same DIR therefore adds files after
// those of the first.
void put(const std::string& target, const Bytes& data) {
  fs::path dir = root / target;
  fs::create_directories(dir);
  std::size_t n =
      static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next call counts the folder. Binary mode keeps bytes such as 0x0A as they are.
  std::ofstream(dir / ("seed_" + std::to_string(n)), std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Puts no piece-size byte in front: the record harness decodes its input from the first byte on.
template <WireRecord R>
Bytes enc(const R& r) {
  Bytes out;
  (void)encode_record(r, out);
  return out;
}

// What a codec writer sends, behind the piece-size byte the stream targets read first.
template <class Write>
Bytes written(Write write) {
  // The seed steers only the sizes of reads, and this stream is only written to, so 0 does as well
  // as another value.
  fuzz::ReplayStream sink({}, 0);
  // Runs the writer to its end before the sink is read. The writer's coroutine uses references
  // held in its lambda, and the parameter keeps that lambda alive until then.
  block_on(write(sink));
  // The stream harness hands this byte to ReplayStream, which sets the lowest bit: 0x5A becomes
  // 91. The generator's first step then gives a piece of 2, so the first read returns at most two
  // bytes.
  Bytes out{0x5A};
  out.insert(out.end(), sink.written().begin(), sink.written().end());
  return out;
}

// Writes each request as its own seed in the folder of the target name plus _request. The codec
// type can't be deduced from the braced lists at the calls, so callers name it.
template <class Codec>
void requests(const std::string& target, std::vector<typename Codec::Request> reqs) {
  for (auto& r : reqs) {
    put(target + "_request", written([&](io::ByteStream& s) -> Task<void> {
          (void)co_await Codec{}.write_request("/seed", s, r);
        }));
  }
}

// The counterpart for responses, kept in a separate folder because the harness reads a request and
// a response with different codec calls.
template <class Codec>
void responses(const std::string& target, std::vector<typename Codec::Response> resps) {
  for (auto& r : resps) {
    put(target + "_response", written([&](io::ByteStream& s) -> Task<void> {
          (void)co_await Codec{}.write_response("/seed", s, r);
        }));
  }
}

// One message with many fields filled, used alone, as the payload of a gossip envelope and twice
// in the message list. Fields not set here keep their defaults.
ChatMessage sample_message() {
  ChatMessage m;
  m.id = "0b8e7c1e-0a4f-4e4b-9a51-1f0c3b1e2d3c";
  m.group_id = "g";
  m.sender_peer_id = {0x00, 0x24, 0x08, 0x01};
  m.sender_name = "Ana";
  m.timestamp = 1700000000;
  m.text = "hola";
  m.media_cid = std::string(64, 'a');
  // The largest 32-bit unsigned value, so a decoder that narrows or sign-extends the width would
  // change it.
  m.media_width = 4294967295u;
  m.thumb_data = {0xFF, 0xD8};
  // The empty entry in the middle has to keep its place: dropping it would turn three segments
  // into two and shift the last one.
  m.hls_segment_cids = {"s1", "", "s3"};
  m.reshare_of_msg_id = "o";
  return m;
}

// The values are positional and follow the field order of Attestation. The fourth, about 1.7e18,
// lies above 2^53, so it would lose digits if it passed through a double.
Attestation sample_attestation() {
  return Attestation{1, Bytes(64, 'c'), Bytes(36, 0xA5), 1700000000123456789ull, Bytes(64, 0x5A)};
}

// ---- libp2p ----

p2p::Keypair key_from(std::uint8_t fill) { return *p2p::Keypair::from_seed(Bytes(32, fill)); }

// The text has to be a valid multiaddress, because the parse result is dereferenced without a
// test.
p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }

// Stream targets read the bytes after a first one that seeds the piece sizes.
Bytes behind_seed(std::uint8_t seed, std::initializer_list<Bytes> parts) {
  // Braces make a buffer that holds this one byte; parentheses would make one of that many zero
  // bytes.
  Bytes out{seed};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts the length in front as a varint, so a five-byte message becomes six bytes, the first of
// them 5. Readers of a stream need this to tell where one message ends.
Bytes framed(const Bytes& message) {
  Bytes out;
  proto::put_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// The length goes into the header as given and isn't compared with the body. For data frames it
// has to match, as 3 does for "abc"; in window updates and pings the field carries a number of its
// own and no body follows.
Bytes yamux(p2p::YamuxFrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            std::string_view body = {}) {
  Bytes out;
  p2p::encode_yamux_header(out, {type, flags, id, length});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Builds the libp2p seeds from a few shared parts: two key pairs with their peer ids and a list of
// addresses, which the later messages reuse.
void p2p_seeds() {
  using namespace qb::p2p;
  // Constant seeds give the same keys, and so the same peer ids, on each run.
  auto alice = key_from(1), bob = key_from(2);
  PeerId a = alice.peer_id(), b = bob.peer_id();
  PeerId sha_id = *PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // Later messages pick entries 0 to 3 by index, so new addresses belong at the end; one inserted
  // earlier would change those seeds too.
  std::vector<Multiaddr> addrs{
      addr("/ip4/127.0.0.1/tcp/4001"),
      addr("/ip6/::1/udp/4001/quic-v1/p2p/" + a.to_base58()),
      addr("/dns4/example.com/tcp/443"),
      addr("/ip4/192.0.2.7/tcp/1/p2p/" + b.to_base58() + "/p2p-circuit/p2p/" + a.to_base58()),
      addr("/dnsaddr/bootstrap.libp2p.io"),
      addr("/dns6/x.example/udp/53/quic-v1"),
      addr("/dns/host/tcp/80"),
  };
  // The target tries the same input as binary and as text, so both forms of an address go into one
  // folder: seven addresses make fourteen seeds.
  for (const auto& m : addrs) {
    put("multiaddr", m.to_bytes());
    put("multiaddr", to_bytes(m.to_string()));
  }

  auto ms = [](std::string_view t) { return encode_multistream_message(t); };
  put("multistream", behind_seed(0x5A, {ms(kMultistreamHeader), ms("/noise"), ms("ls"), ms(kYamuxProtocol)}));
  put("multistream", behind_seed(0x13, {ms(kMultistreamHeader), ms("na")}));

  using T = YamuxFrameType;
  // As listener (odd ids are the remote's), then as dialer (even ids).
  put("yamux_frame",
      behind_seed(0x5A, {yamux(T::window_update, kYamuxSyn, 1, 0), yamux(T::data, 0, 1, 3, "abc"),
                         yamux(T::ping, kYamuxSyn, 0, 7), yamux(T::data, kYamuxSyn | kYamuxFin, 3, 2, "hi"),
                         yamux(T::window_update, kYamuxFin, 1, 1024),
                         yamux(T::window_update, kYamuxRst, 3, 0), yamux(T::go_away, 0, 0, 0)}));
  // The top bit sets this first byte apart from the one before: 0xDA is 0x5A plus 0x80. Here
  // stream 1 is acknowledged and stream 2 arrives with a SYN, and the last frame ends stream 1
  // with FIN and no data.
  put("yamux_frame", behind_seed(0xDA, {yamux(T::window_update, kYamuxAck, 1, 65536),
                                        yamux(T::data, kYamuxSyn, 2, 4, "ping"),
                                        yamux(T::ping, kYamuxAck, 0, 1), yamux(T::data, kYamuxFin, 1, 0)}));

  identify::Info info{alice.public_key(),
                      "ipfs/0.1.0",
                      "quillbeam/1",
                      {addrs[0], addrs[1]},
                      {"/ipfs/id/1.0.0", "/meshsub/1.1.0"},
                      addrs[3]};
  put("identify", identify::encode_info(info));
  // A default Info is the smallest case beside the full one above.
  put("identify", identify::encode_info({}));

  Bytes static_key(32, 0x33);
  put("noise_payload",
      encode_noise_payload({alice.public_key().to_protobuf(), alice.sign(static_key), {"/yamux/1.0.0"}}));
  // The signature here is filler of the 64 bytes an Ed25519 signature has, and the last list is
  // empty: the seed is about the message's layout, not about a signature that verifies.
  put("noise_payload", encode_noise_payload({alice.public_key().to_protobuf(), Bytes(64, 1), {}}));

  std::array<std::uint8_t, 32> psk{};
  // The largest product is 31 * 7 = 217, so the cast drops nothing and the 32 bytes all differ,
  // which would show a swapped or lost byte.
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<std::uint8_t>(i * 7);
  put("pnet_key", to_bytes(PreSharedKey(psk).to_key_file()));
  // A key file put together by hand, in base64 and with CRLF line ends, beside the one that
  // to_key_file writes.
  put("pnet_key", to_bytes("/key/swarm/psk/1.0.0/\r\n/base64/\r\n" + base64_encode(psk) + "\r\n"));

  // The seeds for this target are a public key message, two binary ids and two texts, one in
  // base58 and one a CID whose leading b marks base32.
  put("peer_id", alice.public_key().to_protobuf());
  put("peer_id", a.to_bytes());
  put("peer_id", sha_id.to_bytes());
  put("peer_id", to_bytes(a.to_base58()));
  put("peer_id", to_bytes("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"));

  gossipsub::RawMessage msg;
  msg.data = to_bytes("hello");
  msg.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 1};
  msg.topic = "qlbm3/group/ab";
  // Signing comes after data, seqno and topic are set, because the signature covers them; a later
  // change to one of them would make it invalid.
  gossipsub::sign_message(msg, alice);
  gossipsub::RawMessage keyed = msg;
  // The pubsub signature leaves out the key field, so adding the key to the copy after signing
  // keeps its signature good.
  keyed.key = alice.public_key().to_protobuf();
  gossipsub::Rpc rpc;
  rpc.subscriptions = {{true, "qlbm3/group/ab"}, {false, "old"}};
  rpc.publish = {msg, keyed};
  rpc.control.ihave = {{"t", {Bytes{1, 2}, Bytes{3}}}};
  rpc.control.iwant = {{{Bytes{4, 5}}}};
  rpc.control.graft = {{"t"}};
  // One entry has a backoff and one has none, so both states of the optional field are encoded.
  rpc.control.prune = {{"t", 60}, {"u", std::nullopt}};
  rpc.control.idontwant = {{{Bytes{6}}}};
  put("gossipsub_rpc", gossipsub::encode_rpc(rpc));

  kad::WirePeer kp{b, {addrs[0], addrs[2]}, kad::ConnectionType::connected};
  // The peer list holds one peer with addresses and one with nothing but its id.
  put("kad_message",
      kad::encode_message({kad::MessageType::find_node, a.to_bytes(), {}, {kp, {a, {}, {}}}, {}}));
  put("kad_message",
      kad::encode_message({kad::MessageType::put_value,
                           to_bytes("/v/k"),
                           kad::WireRecord{to_bytes("/v/k"), to_bytes("v"), "2026-01-01T00:00:00Z"},
                           {},
                           {}}));
  // The peer moves to the fifth field here, where the find_node seed uses the fourth, so both peer
  // lists of the message get a seed.
  put("kad_message", kad::encode_message({kad::MessageType::get_providers, Bytes(32, 9), {}, {}, {kp}}));

  relay::Reservation res{1800000000, {addrs[0], addrs[3]}, Bytes{1, 2, 3}};
  relay::Limit limit{120, 1 << 17};
  std::vector<relay::HopMessage> hops{
      {relay::HopMessage::Type::reserve, {}, {}, {}, {}},
      {relay::HopMessage::Type::connect, relay::PeerInfo{b, {addrs[0]}}, {}, {}, {}},
      {relay::HopMessage::Type::status, {}, res, limit, relay::Status::ok},
      relay::hop_status(relay::Status::reservation_refused),
  };
  std::vector<relay::StopMessage> stops{
      {relay::StopMessage::Type::connect, relay::PeerInfo{a, {addrs[3]}}, limit, {}},
      relay::stop_status(relay::Status::ok),
  };
  // Each message is stored twice: bare, as a seed of its own, and with a length in front inside
  // one long stream behind the piece-size byte. That makes five seeds for hop (four messages and
  // the stream) and three for stop.
  Bytes hop_stream{0x5A}, stop_stream{0x5A};
  for (const auto& h : hops) {
    put("relay_hop", relay::encode_hop(h));
    Bytes f = framed(relay::encode_hop(h));
    hop_stream.insert(hop_stream.end(), f.begin(), f.end());
  }
  for (const auto& st : stops) {
    put("relay_stop", relay::encode_stop(st));
    Bytes f = framed(relay::encode_stop(st));
    stop_stream.insert(stop_stream.end(), f.begin(), f.end());
  }
  put("relay_hop", hop_stream);
  put("relay_stop", stop_stream);

  put("dcutr_message", dcutr::encode_hole_punch({dcutr::HolePunch::Type::connect, {addrs[0], addrs[1]}}));
  put("dcutr_message", dcutr::encode_hole_punch({dcutr::HolePunch::Type::sync, {}}));

  put("autonat_message", autonat::encode(autonat::DialRequest{a.to_bytes(), {addrs[0], addrs[1]}}));
  put("autonat_message", autonat::encode(autonat::DialResponse{autonat::ResponseStatus::ok, {}, addrs[0]}));
  put("autonat_message",
      autonat::encode(autonat::DialResponse{autonat::ResponseStatus::dial_error, "dial failed", {}}));

  dns::Message query;
  query.id = 0x1234;
  query.flags = dns::kFlagRecursionDesired;
  query.questions = {{"_dnsaddr.bootstrap.libp2p.io", dns::RecordType::txt, dns::kClassIn},
                     {"example.com", dns::RecordType::aaaa, dns::kClassIn}};
  put("dns_message", *dns::encode(query));
  // Starting from a copy keeps the id and both questions, as a reply repeats them; only the flags
  // are replaced and answers added.
  dns::Message answer = query;
  answer.flags = dns::kFlagResponse | dns::kFlagRecursionDesired;
  // Six records with different kinds of data, including an empty text string and type 99, whose
  // data is given as raw bytes. The value in each has to suit its type, since the encoder's result
  // is dereferenced.
  answer.answers = {
      {"example.com", dns::RecordType::a, dns::kClassIn, 60, dns::Ipv4{192, 0, 2, 1}},
      {"example.com", dns::RecordType::aaaa, dns::kClassIn, 60, dns::Ipv6{0x20, 0x01, 0x0d, 0xb8}},
      {"_dnsaddr.x", dns::RecordType::txt, dns::kClassIn, 30,
       std::vector<std::string>{"dnsaddr=" + addrs[3].to_string(), ""}},
      {"_p2p._udp.local", dns::RecordType::ptr, dns::kClassIn, 120, std::string("peer._p2p._udp.local")},
      {"_svc._tcp.x", dns::RecordType::srv, dns::kClassIn, 5, dns::Srv{1, 2, 4001, "host.x"}},
      {"x", static_cast<dns::RecordType>(99), dns::kClassIn, 5, Bytes{1, 2, 3}},
  };
  put("dns_message", *dns::encode(answer));
  // A response whose answer names point back at the question's name.
  put("dns_message", *hex_decode("abcd81800001000200000000076578616d706c6503636f6d0000010001"
                                 "c00c000100010000003c0004c0000201c00c0005000100000e100002c00c"));

  put("mdns_packet", mdns::build_query("_p2p._udp.local"));
  put("mdns_packet", *mdns::build_response("_p2p._udp.local", "abcdef", a,
                                           {addrs[0], addrs[3], addr("/ip6/::1/tcp/1")}, 120s));

  put("tls_signed_key", tls::encode_signed_key(alice.public_key().to_protobuf(), Bytes(64, 7)));
  // DER writes lengths up to 127 in one byte. These two need the long form: 200 becomes 81 C8 and
  // 300 becomes 82 01 2C.
  put("tls_signed_key", tls::encode_signed_key(Bytes(200, 1), Bytes(300, 2)));
  // Valid at the time the certificate target checks at; and libp2p's published vector of
  // an Ed25519 host key.
  if (auto cert = tls::make_certificate(alice, 1800000000)) put("tls_certificate", cert->cert_der);
  put("tls_certificate",
      *hex_decode(
          "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c696270"
          "32702e696f310a300806035504051301313020170d3735303130313133303030305a180f343039363031303131333030"
          "30305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d"
          "020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd60133"
          "1c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a"
          "0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d"
          "2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
          "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c"
          "9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a3"
          "1b77"));
}

// The JSON records the application reads back, in both forms, and generic documents.
void json_seeds() {
  // Neighbouring literals without a comma join into one text, as the first two do. The last
  // document holds 2^64, one more than a 64-bit unsigned integer can, a negative zero, and a
  // surrogate pair that stands for a single character.
  for (std::string_view text : {
           R"({"total_size":10485760,"mime_type":"video/mp4","bytes_received":4194304,"bitmap_hex":"c0",)"
           R"("chunk_size":2097152})",
           R"([100,"image/png",0,null,null])",
           R"({"volume_id":"v1","role":"media","created_at":"2024-05-01T10:00:00Z","version":1,"x":[{}]})",
           R"(["v","r","c"])",
           R"([{"hash":"ab12","type":"sha256","category":"csam"},["h","md5","spam"]])",
           R"({"hash":"h","type":"t","category":"c"})",
           R"(["0","a"])",
           "{\"a\":[1,-0,2.5e-3,18446744073709551616,true,false,null],\"\\u00e9\\ud83d\\ude00\":\"\\n\"}\n",
       }) {
    put("json_value", to_bytes(text));
  }
}

// Relay messages: a signed event with awkward texts, its neighbours, and refusals.
void nostr_seeds() {
  const auto keys = nostr::NostrKeys::from_secret(Bytes(32, 0x42)).value();
  // The third tag holds a quote, a backslash, a control byte and characters of two and four UTF-8
  // bytes, so the event's JSON needs escapes. The hex escape ends at the é, which is no hex digit.
  const auto event = nostr::sign_event(
      keys, {10100, {{"d", "qlbm3"}, {"peer_id", "12D3KooW"}, {"x", "q\"b\\\x01é😀"}}, "line\n"},
      1'700'000'000);
  put("nostr_relay_message", to_bytes("[\"EVENT\",\"s1\"," + nostr::event_json(event) + "]"));
  // The last entry has an event object with only an id, so the fields that a signed event needs
  // are absent.
  for (const char* text : {R"(["EOSE","s1"])", R"(["OK","ab",true,""])", R"(["CLOSED","s1","error: x"])",
                           R"(["NOTICE","hi"])", R"(["AUTH","c"])", R"(["EVENT","s1",{"id":"x"}])"}) {
    put("nostr_relay_message", to_bytes(text));
  }
}

// Small movies as the packager's tests build them: audio beside video, moov last, 64-bit
// chunk offsets, composition offsets, and the fixed sample size no file can hold.
void mp4_seeds() {
  namespace mp4 = testing::mp4;
  mp4::TrackDesc audio;
  audio.audio = true;
  audio.track_id = 2;
  audio.timescale = 48000;
  audio.sizes = {5, 6, 7};
  // Three samples of 1024 ticks at 48000 a second last about 21.3 ms each, 64 ms in all.
  audio.durations = {1024, 1024, 1024};
  auto v = mp4::video(6, 500, 1000, 3);
  put("mp4_movie", mp4::build({v, audio}));
  put("mp4_movie", mp4::build({v}, {.moov_first = false, .with_ftyp = false}));
  auto wide = mp4::video(3, 40, 90000, 1);
  wide.co64 = true;
  // The middle offset is 4294967295 when read as unsigned and -1 when read as signed; files use
  // both readings.
  wide.ctts = {0, 0xFFFFFFFF, 7};
  put("mp4_movie", mp4::build({wide}));
  Bytes fixed = mp4::build({mp4::video(4, 500, 1000, 1)});
  // The view shares the buffer of fixed, so the bytes may be overwritten in place, but nothing may
  // resize the buffer while the position is in use.
  const std::string_view all(reinterpret_cast<const char*>(fixed.data()), fixed.size());
  // The match is at the box type. Four bytes of type and four of version and flags come before the
  // sample size, hence at + 8, and four bytes of 0xFF there declare 4294967295 bytes for each
  // sample.
  if (auto at = all.find("stsz"); at != std::string_view::npos)
    std::fill_n(fixed.begin() + static_cast<std::ptrdiff_t>(at + 8), 4, 0xFF);
  put("mp4_movie", fixed);
}

// Requests as the page and the web view's player send them, and stored playlists.
void media_http_seeds() {
  // The requests vary line ends (CRLF and bare LF), the case of header names, and ranges: a plain
  // one, one with a plus sign, and a request with two Range headers. Two bare media types go to
  // the same target.
  for (std::string_view text : {
           "GET /media/0123abcd?v=3 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nRange: bytes=2-4\r\n"
           "Origin: quillbeam://app\r\n\r\n",
           "GET /hls/ab/playlist.m3u8 HTTP/1.1\nHOST: localhost:8080\nrange: bytes=+5-\n\n",
           "GET /thumb_hq/ab HTTP/1.1\r\nRange: items=1-2\r\nRange: bytes=0-9,20-29\r\n\r\n",
           "video/mp4",
           "text/html; charset=utf-8",
       }) {
    put("media_http_request", to_bytes(text));
  }
  const std::string cid(64, 'a');
  // Durations and segment ids are parallel lists, so an entry added to one needs a partner in the
  // other.
  put("media_http_request", to_bytes(core::hls::vod_playlist(cid, std::vector<double>{4.0, 1.5},
                                                             std::vector<std::string>{cid, cid}, 4)));
}

// The page's requests of every kind, and answers it would refuse.
void bridge_seeds() {
  // The id appears as a whole number, a string, a fraction and not at all, and the last text is an
  // array where the others are objects.
  for (std::string_view text : {
           R"({"id":1,"op":"invoke","cmd":"send_message","args":{"groupId":"g","text":"hola é"}})",
           R"({"id":"a","op":"listen","event":"new-message"})",
           R"({"op":"unlisten","event":"new-message","sub":7})",
           R"({"id":2,"op":"dialog","options":{"multiple":true,"filters":[{"name":"Imágenes",)"
           R"("extensions":["png","jpg"]}],"title":"Elegir"}})",
           R"({"op":"open","url":"https://example.org/"})",
           R"({"id":3,"op":"test.dialog_answer","answer":["/tmp/a.png","/tmp/b"]})",
           R"({"op":"test.drag","event":"drag-drop","payload":{"paths":["/tmp/a"]}})",
           R"({"id":1.5,"op":"invoke"})",
           R"({"id":4,"op":"nope"})",
           "[1,2,{\"a\":null}]",
       }) {
    put("bridge_request", to_bytes(text));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  // Has to come before the first seed function, since put builds its paths from root.
  root = argv[1];
  nostr_seeds();

  auto msg = sample_message();
  Group group{"ab", "Club", "d", "", {7}, 1, {"qlbm3/group/ab"}, {"x", "", "y"}, 1, "c"};
  ContentLike like{"l", "m", "g", {1, 2}, 0.5, 3, Bytes(64, 9)};
  ContentReport report{"r", "m", "g", {1, 2}, 1.0, "spam", 4, Bytes(64, 8)};
  NetworkStats stats{5, 6, 7, "h", {"a", "b", "c"}, 8, 9, 2, {"p"}};
  // Each loop adds 100 pairs, so the result is 400 bytes with no value inside. The counts have to
  // stay equal for the openings and closings to balance.
  Bytes nested;
  for (int i = 0; i < 100; ++i) nested.insert(nested.end(), {0xA3, 0x01});
  for (int i = 0; i < 100; ++i) nested.insert(nested.end(), {0xA4, 0x01});

  put("gossip_envelope", enc(GossipEnvelope{11, to_bytes("abc"), {}, 0}));
  // The payload is itself an encoded chat message, and both numbers are negative, unlike in the
  // envelope before.
  put("gossip_envelope", enc(GossipEnvelope{-1, enc(msg), {1, 2}, -5}));
  put("gossip_envelope", nested);
  put("gossip_envelope", *hex_decode("a30108011203616263a4012007"));
  put("chat_message", enc(msg));
  put("chat_message", *hex_decode("6081808080f001a00101"));
  put("group", enc(group));
  put("content_like", enc(like));
  put("content_report", enc(report));
  put("content_tombstone", enc(ContentTombstone{"m", "g", 3.5, 99}));
  put("delete_media_signal", enc(DeleteMediaSignal{"m", "g", "c", {5}, 6, {7}}));
  put("delete_group_signal", enc(DeleteGroupSignal{"g", {1, 2}, 10, {}}));
  put("network_stats", enc(stats));

  // The default message between two full ones shows whether an empty record keeps its place in the
  // list.
  std::vector<ChatMessage> msgs{msg, ChatMessage{}, msg};
  put("messages_blob", encode_messages_blob(msgs, kSyncMessagesCap).data);
  std::vector<ContentLike> likes{like, like};
  put("likes_blob", encode_frames(likes).data);
  std::vector<ContentReport> reports{report};
  put("reports_blob", encode_reports_blob(reports).data);
  std::vector<Group> groups{group, Group{}};
  put("groups_blob", encode_groups_blob(groups).data);

  auto blob = encode_messages_blob(msgs, kSyncMessagesCap).data;
  // The second group name has 256 characters, one more than a single length byte could count.
  requests<SyncCodec>("sync", {{"grupo", 99}, {std::string(256, 'g'), 0}});
  // The first response carries three already encoded lists as plain bytes; the second is empty
  // throughout.
  responses<SyncCodec>(
      "sync",
      {{"n", "d", blob, encode_frames(likes).data, encode_reports_blob(reports).data}, {"", "", {}, {}, {}}});
  requests<DirSyncCodec>("dir_sync", {{0}, {1700000000}});
  responses<DirSyncCodec>("dir_sync", {{encode_groups_blob(groups).data}, {}});
  requests<ReplQueryCodec>("repl_query", {{"g"}, {""}});
  responses<ReplQueryCodec>("repl_query", {{true, 5, 7, false}});
  requests<PinRequestCodec>("pin_request", {{std::string(64, 'c'), 2}});
  responses<PinRequestCodec>("pin_request", {0, 3, 255});

  using VReq = VessaQueryRequest;
  using VResp = VessaQueryResponse;
  // The inner braces choose one kind of request, the outer ones wrap it in the request type. The
  // six responses below follow the same order, so a new kind needs an entry in both.
  requests<VessaQueryCodec>("vessa_query", {{VReq::HasCid{std::string(64, 'f')}},
                                            {VReq::ListShard{"ab", 8, 77, 1000}},
                                            {VReq::Notify{"c", 10, "image/png"}},
                                            {VReq::HasCids{{"a", "b"}}},
                                            {VReq::AttestationPush{sample_attestation()}},
                                            {VReq::AttestationQuery{{"x", ""}}}});
  responses<VessaQueryCodec>("vessa_query", {{VResp::HasCid{true, 0}},
                                             {VResp::ShardListing{{"a", "b"}, true, 42}},
                                             {VResp::NotifyAck{true}},
                                             {VResp::HasCidsResp{{true, false, true}}},
                                             {VResp::AttestationPushAck{false}},
                                             {VResp::AttestationResponse{{sample_attestation(), {}}}}});
  requests<HubraSyncCodec>("hubra_sync", {{"g", 3}});
  responses<HubraSyncCodec>("hubra_sync", {{true, 9, "n", "d", {"a", "b"}, Bytes{7, 8}}, {}});
  requests<MediaCodec>("media_v1", {{std::string(64, 'e')}, {""}});
  responses<MediaCodec>("media_v1", {{"image/png", Bytes{1, 2, 3}}, {}});
  requests<MediaChunkCodec>("media_v2", {{MediaChunkRequest::Meta{std::string(64, 'c')}},
                                         {MediaChunkRequest::Chunk{std::string(64, 'c'), 1048576, 262144}}});
  // Besides answers to the two kinds of request above, this adds the error answer, which has no
  // request of its own.
  responses<MediaChunkCodec>("media_v2", {{MediaChunkResponse::Meta{1000, "image/png", true}},
                                          {MediaChunkResponse::Chunk{7, Bytes{1, 2, 3}}},
                                          {MediaChunkResponse::Error{"not found"}}});
  // The seed functions can run in any order, because no two of them write to the same target
  // folder and numbering is per folder.
  p2p_seeds();
  json_seeds();
  mp4_seeds();
  media_http_seeds();
  bridge_seeds();
  return 0;
}
