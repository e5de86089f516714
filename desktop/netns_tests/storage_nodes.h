// Members and storage-role nodes of one group as real programs, beside the local Nostr
// relay on the build's relay address (so that the programs announce themselves and read
// each other's announcements) and the fake hubra peer. A storage node is started with the
// role on, a capacity, a registry file seeded with a crowd of synthetic storage peers so
// that its own automatic plan picks the wanted width (its home shard alone), and, when
// asked, fragments it already held. The fixture knows each storage node's shards and
// reads what it holds from its folder and its store. Driven from the test's thread; the
// fake hubra peer runs on R's strand.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "core/src/vessa/registry_file.h"
#include "core/src/vessa/shard.h"
#include "core/src/vessa/storage.h"
#include "desktop/netns_tests/fake_hubra_peer.h"
#include "desktop/netns_tests/program_nodes.h"
#include "desktop/tests/nostr_fixture.h"
#include "desktop/tests/vessa_crowd.h"

namespace qb::desktop::testing {

namespace storage_nodes {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The waits of this fixture outlast the first shard synchronisation of a node (two minutes
// after its start) on a busy machine.
inline constexpr std::chrono::milliseconds kSyncPatience = std::chrono::seconds(400);

// The whole content of the file at `p`.
inline Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fragment a storage node holds before its start.
struct HeldFragment {
  std::string cid;
  Bytes bytes;
  std::string mime = "image/png";
};

// Bytes whose CID begins with `prefix`, distinct per `salt`.
inline Bytes bytes_with_cid_prefix(std::string_view prefix, std::string_view salt) {
  for (int i = 0;; ++i) {
    const std::string text = fmt::format("{} {}", salt, i);
    Bytes b(text.begin(), text.end());
    if (sha256_hex(b).starts_with(prefix)) return b;
  }
}

inline HeldFragment held_with_cid_prefix(std::string_view prefix, std::string_view salt) {
  HeldFragment f;
  f.bytes = bytes_with_cid_prefix(prefix, salt);
  f.cid = sha256_hex(f.bytes);
  return f;
}

// A copy of the JPEG `jpeg` with a comment segment after its start marker, chosen so that
// its CID begins with `prefix`; it decodes as the same picture.
inline Bytes jpeg_with_cid_prefix(const Bytes& jpeg, std::string_view prefix, std::string_view salt) {
  for (int i = 0;; ++i) {
    const std::string note = fmt::format("{} {}", salt, i);
    const std::size_t length = note.size() + 2;
    Bytes b(jpeg.begin(), jpeg.begin() + 2);
    b.insert(b.end(),
             {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    b.insert(b.end(), note.begin(), note.end());
    b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
    if (sha256_hex(b).starts_with(prefix)) return b;
  }
}

// Every CID a message names: the media, the thumbnail, the HLS init and segments.
inline std::set<std::string> cids_of_message(const json& m) {
  std::set<std::string> out;
  for (const char* key : {"media_cid", "thumb_cid", "hls_init_cid"})
    if (m.contains(key) && m[key].is_string() && !m[key].get<std::string>().empty())
      out.insert(m[key].get<std::string>());
  if (m.contains("hls_segment_cids") && m["hls_segment_cids"].is_array())
    for (const auto& s : m["hls_segment_cids"])
      if (s.is_string()) out.insert(s.get<std::string>());
  return out;
}

inline std::string listed(const std::set<std::string>& cids) {
  std::string out;
  for (const auto& c : cids) out += (out.empty() ? "" : " ") + c.substr(0, 12);
  return "{" + out + "}";
}
}  // namespace storage_nodes

// How a storage node is started.
struct StorageNodeSpec {
  std::uint8_t width = 0;  // what its plan is to pick: 0, 4 or 8
  std::uint32_t capacity_gb = 1000;
  // The fragments it holds before its start, once its identity is known.
  std::function<std::vector<storage_nodes::HeldFragment>(const PeerId&)> held;
};

class StorageNodesTest : public ProgramNodesTest {
 protected:
  void SetUp() override {
    ProgramNodesTest::SetUp();
    if (!nostr_fixture::relay_harness_installed())
      GTEST_SKIP() << "tests/nostr has no node_modules (scripts/setup)";
    relay_ = std::make_unique<nostr_fixture::LocalRelay>(
        relay_rt_, std::vector<std::string>{"--port", std::to_string(nostr_fixture::kProgramRelayPort)});
    ASSERT_TRUE(relay_->started()) << "the local relay did not start on " << nostr_fixture::kProgramRelayPort;
    auto hubra = on_r<std::unique_ptr<FakeHubraPeer>>([this] { return FakeHubraPeer::start(strand_); });
    ASSERT_TRUE(hubra && *hubra) << "the fake hubra peer did not start";
    hubra_ = std::move(*hubra);
  }
  void before_stop() override {
    if (hubra_)
      on_r<bool>([this]() -> Task<bool> {
        hubra_->stop();
        co_return true;
      });
  }

  static std::string home_prefix(const PeerId& peer, std::uint8_t width) {
    return core::vessa::shard_prefix_for(peer.to_bytes(), width);
  }

  ProgramPeer& start_member(const std::string& label) { return start_node(label, nullptr); }

  // `a` posts `path` into the group; the message's view.
  nlohmann::json post(ProgramPeer& a, const std::string& group, const std::filesystem::path& path,
                      const std::string& mime) {
    auto tokens = a.bridge->choose_files({path.string()});
    EXPECT_EQ(tokens.size(), 1u) << path;
    if (tokens.size() != 1) return nlohmann::json();
    return a.call("send_media_file", {{"groupId", group}, {"filePath", tokens[0]}, {"mimeType", mime}})
        .value_or(nlohmann::json());
  }

  // The identity of the node `label` will start with, made now (again until `ok` accepts
  // it, when given) so that its home shards are known before anything starts.
  PeerId make_identity(const std::string& label, const std::function<bool(const PeerId&)>& ok = {}) {
    const std::filesystem::path dir = tmp_ / label;
    std::filesystem::create_directories(dir);
    for (int tries = 0;; ++tries) {
      auto identity = core::load_or_create_identity(dir);
      EXPECT_TRUE(identity) << dir;
      if (!identity) return PeerId{};
      const PeerId peer = core::peer_id_of_keypair(*identity);
      if (!ok || ok(peer) || tries > 10000) return peer;
      std::filesystem::remove(dir / core::kIdentityKeyFile);
      std::filesystem::remove(dir / core::kIdentityMnemonicFile);
    }
  }

  // A storage node per `spec`, on the identity made for `label` (a new one when none was);
  // its plan is checked by wait_plan.
  ProgramPeer& start_storage_node(const std::string& label, const StorageNodeSpec& spec) {
    const PeerId peer = make_identity(label);
    std::vector<storage_nodes::HeldFragment> held;
    if (spec.held) held = spec.held(peer);
    ProgramPeer& n =
        start_node(label, nullptr, [&](const std::filesystem::path& d) { seed_storage(d, spec, held); });
    shards_[label] = {spec.width, spec.width == 0
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{home_prefix(n.peer, spec.width)}};
    return n;
  }

  // The shards the node's plan is to pick: (width, prefixes).
  const std::pair<std::uint8_t, std::vector<std::string>>& shards_of(const ProgramPeer& s) const {
    return shards_.at(s.label);
  }
  bool covers(const ProgramPeer& s, const std::string& cid) const {
    const auto& [width, prefixes] = shards_of(s);
    core::vessa::VessaPeer p;
    p.shard_bits = width;
    p.shard_prefixes = prefixes;
    return p.covers(cid);
  }
  std::set<std::string> covered(const ProgramPeer& s, const std::set<std::string>& cids) const {
    std::set<std::string> out;
    for (const auto& c : cids)
      if (covers(s, c)) out.insert(c);
    return out;
  }

  // Waits until the node's storage settings show the shards of its plan.
  bool wait_plan(ProgramPeer& s) {
    const auto& [width, prefixes] = shards_of(s);
    nlohmann::json last;
    const bool ok = program_harness::wait_until([&] {
      auto cfg = s.bridge->call("get_vessa_config_cmd");
      if (!cfg) return false;
      last = *cfg;
      return cfg->value("enabled", false) && cfg->value("shard_bits", -1) == width &&
             cfg->value("shard_prefixes", nlohmann::json::array()) == nlohmann::json(prefixes);
    });
    EXPECT_TRUE(ok) << s.label << " never planned width " << int(width) << "; its settings: " << last.dump();
    return ok;
  }

  // The fake hubra peer dials `n`, which then counts it among its hubra nodes.
  bool connect_hubra(ProgramPeer& n) {
    const p2p::DialOpts dial{n.peer, {n.address()}};
    on_r<bool>([this, dial]() -> Task<bool> { co_return hubra_->swarm().dial(dial).has_value(); });
    const bool ok = n.wait_log("[IDENTIFY] Peer " + hubra_->id().to_base58() + " detected as HUBRA");
    EXPECT_TRUE(ok) << n.label << " never took the fake hubra peer for a hubra";
    return ok;
  }

  // Reads the fake hubra peer's state on its strand.
  template <class T>
  T from_hubra(std::function<T(FakeHubraPeer&)> read) {
    return on_r<T>([this, read]() -> Task<T> { co_return read(*hubra_); }).value_or(T{});
  }

  // Whether the relay holds an announcement of `x` with the storage role.
  bool relay_holds_storage_announcement(const ProgramPeer& x) {
    auto answer = relay_->ask("events", "events");
    if (!answer) return false;
    const std::string id = x.peer.to_base58();
    for (const auto& e : answer->value("events", nlohmann::json::array())) {
      bool own = false, storage = false;
      for (const auto& t : e.value("tags", nlohmann::json::array())) {
        if (!t.is_array() || t.size() < 2 || !t[0].is_string() || !t[1].is_string()) continue;
        own |= t[0] == "peer_id" && t[1] == id;
        storage |= t[0] == "role" && t[1] == "vessa";
      }
      if (own && storage) return true;
    }
    return false;
  }

  // The entry of `peer` in a storage-peer listing; null when it is not there.
  static nlohmann::json listed_entry(const nlohmann::json& listing, const PeerId& peer) {
    if (listing.is_array())
      for (const auto& v : listing)
        if (v.is_object() && v.value("peer_id", "") == peer.to_base58()) return v;
    return nullptr;
  }
  static bool lists_peer(const nlohmann::json& listing, const PeerId& peer) {
    return !listed_entry(listing, peer).is_null();
  }
  // Waits until `o` lists the storage node `s` with the shards of its plan.
  bool wait_listed_with_shards(ProgramPeer& o, const ProgramPeer& s) {
    const auto& [width, prefixes] = shards_of(s);
    nlohmann::json e;
    const bool ok = program_harness::wait_until([&] {
      auto listing = o.bridge->call("get_vessa_peers");
      e = listing ? listed_entry(*listing, s.peer) : nullptr;
      return e.is_object() && e.value("shard_bits", -1) == width &&
             e.value("shard_prefixes", nlohmann::json::array()) == nlohmann::json(prefixes);
    });
    EXPECT_TRUE(ok) << o.label << " lists " << s.label << " as " << e.dump() << ", not at width "
                    << int(width);
    return ok;
  }

  // Polls the storage-peer listings of `others` until each names `x`. A listing that names
  // it while the relay holds no storage announcement of it fails the test, and so does an
  // Identify entry (the line that `x` was upserted from Identify) that a listing already
  // names before the announcement. `held_unlisted` counts the nodes seen holding x's
  // Identify entry without listing it.
  void expect_listed_only_after_announcement(ProgramPeer& x, const std::vector<ProgramPeer*>& others,
                                             std::size_t* held_unlisted = nullptr) {
    std::set<const ProgramPeer*> listed, seen_unlisted;
    const std::string upserted = "[VESSA] Upserted Vessa peer " + x.peer.to_base58() + " from Identify";
    const bool all = program_harness::wait_until(
        [&] {
          const bool announced_before = relay_holds_storage_announcement(x);
          for (ProgramPeer* o : others) {
            if (listed.contains(o)) continue;
            auto peers = o->bridge->call("get_vessa_peers");
            if (!peers) continue;
            if (lists_peer(*peers, x.peer)) {
              EXPECT_TRUE(announced_before || relay_holds_storage_announcement(x))
                  << o->label << " listed " << x.label << " before the relay had its announcement";
              listed.insert(o);
            } else if (!announced_before && o->program->log().find(upserted) != std::string::npos) {
              seen_unlisted.insert(o);
            }
          }
          return listed.size() == others.size();
        },
        storage_nodes::kSyncPatience);
    EXPECT_TRUE(all) << x.label << " is missing from " << others.size() - listed.size()
                     << " of the other nodes' storage-peer listings";
    if (held_unlisted) *held_unlisted = seen_unlisted.size();
  }

  // The CIDs whose fragment and MIME files lie under the node's fragment folder as
  // <2 hex>/<cid> and <2 hex>/<cid>.mime.
  static std::set<std::string> fragment_files(const ProgramPeer& n) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(n.dir / "vessa", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      const std::string name = p.filename().string();
      if (!it->is_regular_file(ec) || name.size() != 64) continue;
      if (p.parent_path().filename() != name.substr(0, 2) || p.parent_path().parent_path() != n.dir / "vessa")
        continue;
      if (std::filesystem::exists(p.parent_path() / (name + ".mime"))) out.insert(name);
    }
    return out;
  }
  static std::set<std::string> fragment_rows(const ProgramPeer& n) {
    std::set<std::string> out;
    auto rows = program_harness::sqlite3_cli(n.db(), "SELECT cid FROM vessa_fragments");
    if (!rows) return out;
    std::istringstream in(*rows);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }
  // Waits until the node's rows and files are exactly `expected`.
  bool wait_holdings(const ProgramPeer& n, const std::set<std::string>& expected) {
    const bool ok = program_harness::wait_until(
        [&] { return fragment_rows(n) == expected && fragment_files(n) == expected; },
        storage_nodes::kSyncPatience);
    EXPECT_TRUE(ok) << n.label << " holds rows " << storage_nodes::listed(fragment_rows(n)) << " and files "
                    << storage_nodes::listed(fragment_files(n)) << "; expected "
                    << storage_nodes::listed(expected);
    return ok;
  }

  // The peers whose attestation of `cid` the node accepted.
  static std::set<std::string> attesters(ProgramPeer& holder, const std::string& cid) {
    std::set<std::string> out;
    auto summary = holder.bridge->call("get_attestations_for", {{"cid", cid}});
    if (summary)
      for (const auto& a : summary->value("attesters", nlohmann::json::array()))
        if (a.is_string()) out.insert(a.get<std::string>());
    return out;
  }
  // Waits until `holder` accepted an attestation of each of `cids` by `attester`.
  bool wait_attested(ProgramPeer& holder, const ProgramPeer& attester, const std::set<std::string>& cids) {
    std::set<std::string> missing;
    const bool ok = program_harness::wait_until(
        [&] {
          missing.clear();
          for (const auto& c : cids)
            if (!attesters(holder, c).contains(attester.peer.to_base58())) missing.insert(c);
          return missing.empty();
        },
        storage_nodes::kSyncPatience);
    EXPECT_TRUE(ok) << holder.label << " has no attestation by " << attester.label << " of "
                    << storage_nodes::listed(missing);
    return ok;
  }

  nostr_fixture::LocalRelay& relay() { return *relay_; }
  FakeHubraPeer& hubra() { return *hubra_; }

 private:
  // The role's settings and held fragments in the store, then the crowd's registry file
  // (after the store's first open, which clears the peer books).
  static void seed_storage(const std::filesystem::path& dir, const StorageNodeSpec& spec,
                           const std::vector<storage_nodes::HeldFragment>& held) {
    {
      auto store = core::SqliteStore::open(dir / "db");
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->set_config("vessa:enabled", "true"));
      ASSERT_TRUE((*store)->set_config("vessa:capacity_gb", std::to_string(spec.capacity_gb)));
      for (const auto& f : held) {
        ASSERT_TRUE(core::vessa::write_fragment(dir / "vessa", f.cid, f.bytes, f.mime));
        ASSERT_TRUE((*store)->put_fragment(f.cid, f.mime, static_cast<std::int64_t>(f.bytes.size()), "", 0));
      }
    }
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(core::vessa::save_vessa_registry(dir / core::vessa::kRegistryFile,
                                                 crowd_for_width(spec.width, spec.capacity_gb, now)));
  }

  Runtime relay_rt_{2};
  std::unique_ptr<nostr_fixture::LocalRelay> relay_;
  std::unique_ptr<FakeHubraPeer> hubra_;
  std::map<std::string, std::pair<std::uint8_t, std::vector<std::string>>> shards_;
};

}  // namespace qb::desktop::testing
