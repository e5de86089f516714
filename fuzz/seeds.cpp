// Writes the seed corpus of every fuzz target into DIR/<target>/: the records and the
// requests and responses of the tests' vectors, encoded by our own encoders and writers.
// Usage: fuzz_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/wire/frames.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/hubra_sync_codec.h"
#include "core/src/wire/media_codec.h"
#include "core/src/wire/repl_query_codec.h"
#include "core/src/wire/sync_codec.h"
#include "core/src/wire/vessa_query_codec.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using namespace qb;
using namespace qb::core;

namespace {

fs::path root;

void put(const std::string& target, const Bytes& data) {
  fs::path dir = root / target;
  fs::create_directories(dir);
  std::size_t n =
      static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  std::ofstream(dir / ("seed_" + std::to_string(n)), std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

template <WireRecord R>
Bytes enc(const R& r) {
  Bytes out;
  (void)encode_record(r, out);
  return out;
}

// What a codec writer sends, behind the piece-size byte the stream targets read first.
template <class Write>
Bytes written(Write write) {
  fuzz::ReplayStream sink({}, 0);
  block_on(write(sink));
  Bytes out{0x5A};
  out.insert(out.end(), sink.written().begin(), sink.written().end());
  return out;
}

template <class Codec>
void requests(const std::string& target, std::vector<typename Codec::Request> reqs) {
  for (auto& r : reqs) {
    put(target + "_request", written([&](io::ByteStream& s) -> Task<void> {
          (void)co_await Codec{}.write_request("/seed", s, r);
        }));
  }
}

template <class Codec>
void responses(const std::string& target, std::vector<typename Codec::Response> resps) {
  for (auto& r : resps) {
    put(target + "_response", written([&](io::ByteStream& s) -> Task<void> {
          (void)co_await Codec{}.write_response("/seed", s, r);
        }));
  }
}

ChatMessage sample_message() {
  ChatMessage m;
  m.id = "0b8e7c1e-0a4f-4e4b-9a51-1f0c3b1e2d3c";
  m.group_id = "g";
  m.sender_peer_id = {0x00, 0x24, 0x08, 0x01};
  m.sender_name = "Ana";
  m.timestamp = 1700000000;
  m.text = "hola";
  m.media_cid = std::string(64, 'a');
  m.media_width = 4294967295u;
  m.thumb_data = {0xFF, 0xD8};
  m.hls_segment_cids = {"s1", "", "s3"};
  m.reshare_of_msg_id = "o";
  return m;
}

Attestation sample_attestation() {
  return Attestation{1, Bytes(64, 'c'), Bytes(36, 0xA5), 1700000000123456789ull, Bytes(64, 0x5A)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  root = argv[1];

  auto msg = sample_message();
  Group group{"ab", "Club", "d", "", {7}, 1, {"qlbm3/group/ab"}, {"x", "", "y"}, 1, "c"};
  ContentLike like{"l", "m", "g", {1, 2}, 0.5, 3, Bytes(64, 9)};
  ContentReport report{"r", "m", "g", {1, 2}, 1.0, "spam", 4, Bytes(64, 8)};
  NetworkStats stats{5, 6, 7, "h", {"a", "b", "c"}, 8, 9, 2, {"p"}};
  Bytes nested;
  for (int i = 0; i < 100; ++i) nested.insert(nested.end(), {0xA3, 0x01});
  for (int i = 0; i < 100; ++i) nested.insert(nested.end(), {0xA4, 0x01});

  put("gossip_envelope", enc(GossipEnvelope{11, to_bytes("abc"), {}, 0}));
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

  std::vector<ChatMessage> msgs{msg, ChatMessage{}, msg};
  put("messages_blob", encode_messages_blob(msgs, kSyncMessagesCap).data);
  std::vector<ContentLike> likes{like, like};
  put("likes_blob", encode_frames(likes).data);
  std::vector<ContentReport> reports{report};
  put("reports_blob", encode_reports_blob(reports).data);
  std::vector<Group> groups{group, Group{}};
  put("groups_blob", encode_groups_blob(groups).data);

  auto blob = encode_messages_blob(msgs, kSyncMessagesCap).data;
  requests<SyncCodec>("sync", {{"grupo", 99}, {std::string(256, 'g'), 0}});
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
  responses<MediaChunkCodec>("media_v2", {{MediaChunkResponse::Meta{1000, "image/png", true}},
                                          {MediaChunkResponse::Chunk{7, Bytes{1, 2, 3}}},
                                          {MediaChunkResponse::Error{"not found"}}});
  return 0;
}
