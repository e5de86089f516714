// The backup of a member's own media across five real programs in one network: A posts
// into a group no storage node belongs to, in the shard of S2 (width 4), beside S1 and S3
// (width 0). Each piece reaches three live confirmations; when S3 dies its copies stop
// counting and S4, started then, brings each piece back to three. A stored copy outside
// A's own untouched file exists at every sample, A's attesters are exactly the storage
// nodes, and an attestation signed by a throwaway key changes nothing.
#include "core/src/media/store_layout.h"
#include "core/src/vessa/attestation_sign.h"
#include "desktop/netns_tests/storage_nodes.h"

namespace qb::desktop::replication_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace sn = testing::storage_nodes;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::run_tool;

using sn::file_bytes;

class ReplicationNodesTest : public testing::StorageNodesTest {
 protected:

  // The live confirmations `check_vessa_availability` reports on A for each piece.
  std::map<std::string, int> availability(ProgramPeer& a, const std::set<std::string>& cids) {
    std::map<std::string, int> out;
    auto answer = a.bridge->call("check_vessa_availability", {{"cids", json(cids)}});
    if (!answer || !answer->is_object()) return out;
    for (const auto& c : cids)
      if (answer->contains(c) && (*answer)[c].is_number_integer()) out[c] = (*answer)[c].get<int>();
    return out;
  }
  static bool all_at(const std::map<std::string, int>& counts, const std::set<std::string>& cids, int n) {
    if (counts.size() != cids.size()) return false;
    for (const auto& [cid, count] : counts)
      if (count != n) return false;
    return true;
  }
  static std::string shown(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [cid, n] : counts)
      out += fmt::format("{}{}={}", out.empty() ? "" : " ", cid.substr(0, 12), n);
    return "{" + out + "}";
  }

  // The peers of A's confirmations table for `cid`, read with sqlite3.
  static std::set<std::string> confirmers(const ProgramPeer& a, const std::string& cid) {
    std::set<std::string> out;
    auto rows = program_harness::sqlite3_cli(
        a.db(), "SELECT peer_id FROM vessa_confirmations WHERE cid='" + cid + "'");
    if (!rows) return out;
    std::istringstream in(*rows);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }

  // A's own copy of `cid`, where its store indexes it.
  static std::optional<fs::path> own_file(const ProgramPeer& a, const std::string& cid) {
    auto rel =
        program_harness::sqlite3_cli(a.db(), "SELECT relative_path FROM media_index WHERE cid='" + cid + "'");
    std::optional<std::string> hint;
    if (rel && !rel->empty()) hint = rel->substr(0, rel->find('\n'));
    return core::media::find_media_file(a.dir, core::media::media_root_dir(a.dir, std::nullopt), cid, hint);
  }

  // One sample: A's own file of each piece is whole, and (when `holders` names any) a
  // running storage node among them keeps a fragment file and row of it.
  void expect_kept(const ProgramPeer& a, const std::vector<const ProgramPeer*>& holders,
                   const std::set<std::string>& cids) {
    for (const auto& c : cids) {
      const auto own = own_file(a, c);
      EXPECT_TRUE(own && file_sha256(*own) == c)
          << "A's own file of " << c.substr(0, 12) << " changed or left";
      if (holders.empty()) continue;
      bool kept = false;
      for (const ProgramPeer* s : holders)
        kept |= fragment_files(*s).contains(c) && fragment_rows(*s).contains(c);
      EXPECT_TRUE(kept) << "no running storage node keeps a copy of " << c.substr(0, 12);
    }
  }

  // Polls until every piece has `n` live confirmations on A and `done` holds, sampling
  // the kept copies at each poll.
  bool wait_count(ProgramPeer& a, const std::vector<const ProgramPeer*>& holders,
                  const std::set<std::string>& cids, int n, const std::function<bool()>& done = {}) {
    std::map<std::string, int> last;
    const bool ok = program_harness::wait_until(
        [&] {
          expect_kept(a, holders, cids);
          last = availability(a, cids);
          return all_at(last, cids, n) && (!done || done());
        },
        sn::kSyncPatience);
    EXPECT_TRUE(ok) << "A's availability stayed " << shown(last) << "; expected " << n << " for each piece";
    return ok;
  }
};

// Off in the suite for now: about 400 s on a quiet machine, and over 900 s beside a full
// parallel run; run it alone with --gtest_also_run_disabled_tests.
TEST_F(ReplicationNodesTest, DISABLED_EachPieceKeepsThreeLiveCopiesWhileAStorageNodeIsReplaced) {
  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  const fs::path base = files / "base.jpg";
  ASSERT_TRUE(run_tool(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '{}' 2>&1", base.string())));
  const Bytes jpeg = file_bytes(base);
  ASSERT_GT(jpeg.size(), 4u);

  const PeerId s2_id = make_identity("S2");
  const std::string home2 = home_prefix(s2_id, 4);

  ProgramPeer& a = start_member("A");
  ProgramPeer* s1 = nullptr;
  ProgramPeer* s2 = nullptr;
  ProgramPeer* s3 = nullptr;
  section("S1 and S3 plan width 0, S2 width 4, and A lists each", [&] {
    s1 = &start_storage_node("S1", {.width = 0, .held = {}});
    s2 = &start_storage_node("S2", {.width = 4, .held = {}});
    s3 = &start_storage_node("S3", {.width = 0, .held = {}});
    for (ProgramPeer* s : {s1, s2, s3}) {
      EXPECT_TRUE(wait_plan(*s));
      EXPECT_TRUE(wait_listed_with_shards(a, *s));
    }
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_r({}));

  std::set<std::string> pieces;
  section("A posts two photos in S2's shard into a group no storage node joined", [&] {
    auto created =
        a.call("create_new_group", {{"name", "Privado"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    const std::string group = created->value("id", "");
    ASSERT_FALSE(group.empty());
    for (const std::string name : {"uno.jpg", "dos.jpg"}) {
      const Bytes photo = sn::jpeg_with_cid_prefix(jpeg, home2, name);
      std::ofstream(files / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
      const json m = post(a, group, files / name, "image/jpeg");
      EXPECT_EQ(m.value("media_cid", ""), sha256_hex(photo)) << name;
      pieces.insert(sha256_hex(photo));
    }
  });
  ASSERT_EQ(pieces.size(), 2u);
  ASSERT_FALSE(HasFailure());

  const std::string id1 = s1->peer.to_base58(), id2 = s2->peer.to_base58(), id3 = s3->peer.to_base58();
  section("each piece reaches three confirmations on S1, S2 and S3, and their attestations", [&] {
    EXPECT_TRUE(wait_count(a, {}, pieces, 3,
                           [&] {
                             for (const auto& c : pieces)
                               if (confirmers(a, c) != std::set<std::string>{id1, id2, id3}) return false;
                             return true;
                           }))
        << "A's table: " << a.sql("SELECT peer_id, cid FROM vessa_confirmations");
    for (ProgramPeer* s : {s1, s2, s3}) {
      EXPECT_TRUE(wait_holdings(*s, pieces));
      EXPECT_TRUE(wait_attested(a, *s, pieces));
    }
    expect_kept(a, {s1, s2, s3}, pieces);
  });
  ASSERT_FALSE(HasFailure());

  section("S3 killed: each piece falls to two live confirmations", [&] {
    s3->bridge.reset();
    s3->program.reset();  // SIGKILL: no goodbye
    EXPECT_TRUE(wait_count(a, {s1, s2}, pieces, 2));
  });
  ASSERT_FALSE(HasFailure());

  ProgramPeer* s4 = nullptr;
  section("S4, started then, brings each piece back to three", [&] {
    s4 = &start_storage_node("S4", {.width = 0, .held = {}});
    EXPECT_TRUE(wait_plan(*s4));
    const std::string id4 = s4->peer.to_base58();
    EXPECT_TRUE(wait_count(a, {s1, s2}, pieces, 3,
                           [&] {
                             for (const auto& c : pieces)
                               if (!confirmers(a, c).contains(id4)) return false;
                             return true;
                           }))
        << "A's table: " << a.sql("SELECT peer_id, cid FROM vessa_confirmations");
    EXPECT_TRUE(wait_holdings(*s4, pieces));
    expect_kept(a, {s1, s2, s4}, pieces);
  });
  ASSERT_FALSE(HasFailure());

  const std::set<std::string> storage_ids = {id1, id2, id3, s4->peer.to_base58()};
  section("A's attesters are exactly the storage nodes; a throwaway key's push changes nothing", [&] {
    for (const auto& c : pieces) {
      EXPECT_TRUE(
          program_harness::wait_until([&] { return attesters(a, c) == storage_ids; }, sn::kSyncPatience))
          << c.substr(0, 12) << " attested by " << attesters(a, c).size() << " peers";
    }
    const std::size_t mark = a.program->log_mark();
    const p2p::Keypair throwaway = p2p::Keypair::generate();
    const PeerId target = a.peer;
    for (const auto& c : pieces)
      on_r<bool>([&, c]() -> Task<bool> {
        co_await r_->net().push_attestation(target, core::vessa::sign_attestation(throwaway, c));
        co_return true;
      });
    const std::string pushed = "[ATTEST-PUSH-IN] from peer=" + r_->id().to_base58();
    EXPECT_TRUE(program_harness::wait_until([&] {
      return testing::program_nodes::lines_with(a.program->log(), mark, {pushed}).size() >= pieces.size();
    })) << "A never received R's pushes";
    for (const auto& c : pieces) EXPECT_EQ(attesters(a, c), storage_ids) << c.substr(0, 12);
    EXPECT_TRUE(all_at(availability(a, pieces), pieces, 3));
  });
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::replication_nodes_test
