// A stand-in for a remote hubra node's peer-to-peer side, which cannot run here: our own
// swarm with the network key and a server's agent, whose Identify names the hubra-sync and
// storage-query protocols. It answers ListShard from a fixed table of CIDs, page by page
// with `more` and `cursor`, serves media v2 Meta and Chunk for those CIDs, and on request
// answers a CID with wrong bytes or an oversize Meta. It counts what it was asked and
// checks the attestations pushed to it. Runs on the test's strand.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/node/swarm_builder.h"
#include "core/src/vessa/attestation_sign.h"
#include "core/src/vessa/shard.h"
#include "p2p/tests/listen_util.h"

namespace qb::desktop::testing {

class FakeHubraPeer {
 public:
  enum class Fault { none, wrong_bytes, oversize_meta };
  static constexpr std::uint64_t kOversize = 64ull << 30;  // above any fetch's cap

  struct Item {
    Bytes bytes;
    std::string mime;
    Fault fault = Fault::none;
  };

  // Listening on 127.0.0.1 and serving; nullptr (with a failure) when the swarm cannot start.
  static Task<std::unique_ptr<FakeHubraPeer>> start(asio::any_io_executor strand) {
    auto f = std::unique_ptr<FakeHubraPeer>(new FakeHubraPeer());
    core::SwarmOptions opts;
    opts.agent = "hubra/0.9.0";
    opts.hubra_sync = true;
    auto built = core::build_swarm_with_agent(strand, f->key_, opts);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) co_return nullptr;
    f->built_ = std::move(*built);
    auto l = f->swarm().listen_on(p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(l);
    auto a = co_await p2p::testing::next_listen_address(f->swarm());
    f->addr = a.with(p2p::Protocol::p2p, f->id().to_bytes());
    asio::co_spawn(strand, f->serve_queries(), asio::detached);
    asio::co_spawn(strand, f->serve_media(), asio::detached);
    co_return f;
  }

  // Adds `bytes` under its CID (or under `cid` when given: a table entry that lies).
  std::string add(Bytes bytes, std::string mime = "image/jpeg", Fault fault = Fault::none) {
    const std::string cid = sha256_hex(bytes);
    table.push_back(cid);
    items[cid] = Item{std::move(bytes), std::move(mime), fault};
    return cid;
  }

  void stop() {
    stopped_ = true;
    swarm().shutdown();
  }

  p2p::Swarm& swarm() { return *built_.swarm; }
  core::NodeBehaviour& behaviour() { return built_.behaviour; }
  p2p::PeerId id() { return swarm().local_peer_id(); }

  p2p::Multiaddr addr;
  std::vector<std::string> table;  // listed in this order, rows 1, 2, ...
  std::map<std::string, Item> items;
  std::size_t page_size = 1000;  // at most this many per page (fewer when asked)
  // What it was asked.
  std::size_t listings = 0;
  std::map<std::string, int> metas, chunks;
  std::map<std::string, std::vector<p2p::PeerId>> attested;  // CID -> peers whose attestation verified
  std::vector<core::VessaQueryResponse::NotifyAck> notify_answers;

 private:
  FakeHubraPeer() : key_(p2p::Keypair::generate()) {}
  using VqEvents = p2p::request_response::Events<core::VessaQueryRequest, core::VessaQueryResponse>;
  using MediaEvents = p2p::request_response::Events<core::MediaChunkRequest, core::MediaChunkResponse>;

  core::VessaQueryResponse listing(const core::VessaQueryRequest::ListShard& l) {
    ++listings;
    core::VessaQueryResponse::ShardListing out;
    const std::size_t limit = std::min<std::size_t>(std::min<std::size_t>(l.limit, 1000), page_size);
    std::size_t row = static_cast<std::size_t>(std::min<std::uint64_t>(l.since, table.size()));
    out.cursor = l.since;
    for (; row < table.size() && out.cids.size() < limit; ++row) {
      if (!core::vessa::shard_prefix_matches(table[row], l.shard_prefix, l.shard_bits)) continue;
      out.cids.push_back(table[row]);
      out.cursor = row + 1;
    }
    out.more = 0;
    for (std::size_t r = row; r < table.size(); ++r)
      if (core::vessa::shard_prefix_matches(table[r], l.shard_prefix, l.shard_bits)) out.more = 1;
    return core::VessaQueryResponse{std::move(out)};
  }

  Task<void> serve_queries() {
    auto vq = behaviour().vessa_query;
    while (!stopped_) {
      auto ev = co_await vq->next_event();
      if (auto* in = std::get_if<VqEvents::Request_>(&ev)) {
        auto& v = in->request.value;
        if (auto* l = std::get_if<core::VessaQueryRequest::ListShard>(&v)) {
          in->channel.sender.send(listing(*l));
        } else if (auto* push = std::get_if<core::VessaQueryRequest::AttestationPush>(&v)) {
          auto who = core::vessa::verify_attestation(push->attestation, core::vessa::now_unix_nanos(),
                                                     core::vessa::kAttestationMaxAgeNanos);
          if (who && *who == in->peer)
            attested[std::string(push->attestation.content_id.begin(), push->attestation.content_id.end())]
                .push_back(*who);
          in->channel.sender.send(
              core::VessaQueryResponse{core::VessaQueryResponse::AttestationPushAck{who.has_value()}});
        } else if (auto* has = std::get_if<core::VessaQueryRequest::HasCids>(&v)) {
          std::vector<bool> flags;
          for (const auto& c : has->cids) flags.push_back(items.contains(c));
          in->channel.sender.send(
              core::VessaQueryResponse{core::VessaQueryResponse::HasCidsResp{std::move(flags)}});
        } else {
          in->channel.sender.send(core::VessaQueryResponse{core::VessaQueryResponse::NotifyAck{false}});
        }
      } else if (auto* r = std::get_if<VqEvents::Response_>(&ev)) {
        if (auto* ack = std::get_if<core::VessaQueryResponse::NotifyAck>(&r->response.value))
          notify_answers.push_back(*ack);
      }
    }
  }

  Task<void> serve_media() {
    auto media = behaviour().media_v2;
    while (!stopped_) {
      auto ev = co_await media->next_event();
      auto* in = std::get_if<MediaEvents::Request_>(&ev);
      if (!in) continue;
      if (auto* m = std::get_if<core::MediaChunkRequest::Meta>(&in->request.value)) {
        ++metas[m->cid];
        auto it = items.find(m->cid);
        if (it == items.end()) {
          in->channel.sender.send(core::MediaChunkResponse{core::MediaChunkResponse::Error{"not found"}});
          continue;
        }
        const std::uint64_t size =
            it->second.fault == Fault::oversize_meta ? kOversize : it->second.bytes.size();
        in->channel.sender.send(
            core::MediaChunkResponse{core::MediaChunkResponse::Meta{size, it->second.mime, false}});
      } else if (auto* c = std::get_if<core::MediaChunkRequest::Chunk>(&in->request.value)) {
        ++chunks[c->cid];
        auto it = items.find(c->cid);
        if (it == items.end() || c->offset >= it->second.bytes.size()) {
          in->channel.sender.send(core::MediaChunkResponse{core::MediaChunkResponse::Error{"not found"}});
          continue;
        }
        const auto& b = it->second.bytes;
        const std::size_t end = std::min<std::size_t>(b.size(), c->offset + c->length);
        Bytes data(b.begin() + static_cast<std::ptrdiff_t>(c->offset),
                   b.begin() + static_cast<std::ptrdiff_t>(end));
        if (it->second.fault == Fault::wrong_bytes)
          for (auto& x : data) x = static_cast<std::uint8_t>(x ^ 0x5a);
        in->channel.sender.send(
            core::MediaChunkResponse{core::MediaChunkResponse::Chunk{c->offset, std::move(data)}});
      }
    }
  }

  p2p::Keypair key_;
  core::BuiltSwarm built_;
  bool stopped_ = false;
};

}  // namespace qb::desktop::testing
