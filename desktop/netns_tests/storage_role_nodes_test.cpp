// The storage role across five real programs in one network: members A and B of a group
// and storage nodes at widths 0, 4 and 8, each of which plans its width from the storage
// peers it knows. What A posts lands on exactly the storage nodes whose shards cover it,
// as files and rows, and A accepts each of their attestations; the width-0 node, started
// later, fills its shards by shard sync from the nodes of the other widths and from the
// fake hubra peer; and no desktop storage node is listed as one before its announcement.
#include "desktop/netns_tests/storage_nodes.h"

namespace qb::desktop::storage_role_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace sn = testing::storage_nodes;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::StorageNodeSpec;
using testing::program_nodes::make_video;
using testing::program_nodes::run_tool;

using sn::file_bytes;

// A hex digit that begins none of `prefixes`.
char digit_apart_from(std::initializer_list<std::string> prefixes) {
  for (char c : std::string_view("0123456789abcdef")) {
    bool taken = false;
    for (const auto& p : prefixes) taken |= !p.empty() && p[0] == c;
    if (!taken) return c;
  }
  return '0';
}

class StorageRoleNodesTest : public testing::StorageNodesTest {
 protected:
  std::set<std::string> hubra_attested_by(const ProgramPeer& s) {
    const PeerId peer = s.peer;
    return from_hubra<std::set<std::string>>([peer](testing::FakeHubraPeer& h) {
      std::set<std::string> out;
      for (const auto& [cid, who] : h.attested)
        if (std::find(who.begin(), who.end(), peer) != who.end()) out.insert(cid);
      return out;
    });
  }
  bool wait_hubra_attested(const ProgramPeer& s, const std::set<std::string>& cids) {
    const bool ok = program_harness::wait_until(
        [&] {
          const auto got = hubra_attested_by(s);
          return std::includes(got.begin(), got.end(), cids.begin(), cids.end());
        },
        sn::kSyncPatience);
    EXPECT_TRUE(ok) << "the fake hubra peer has attestations by " << s.label << " of "
                    << sn::listed(hubra_attested_by(s)) << "; expected at least " << sn::listed(cids);
    return ok;
  }
};

TEST_F(StorageRoleNodesTest, PostsLandOnTheCoveringShardsAndALateNodeSyncsTheRest) {
  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  const fs::path base = files / "base.jpg", video = files / "paseo.mp4";
  ASSERT_TRUE(run_tool(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '{}' 2>&1", base.string())));
  ASSERT_TRUE(make_video(video, 3, "320x240", false));
  const Bytes jpeg = file_bytes(base);
  ASSERT_GT(jpeg.size(), 4u);

  // S4 anywhere; S8's shard apart from S4's, so that each holds what the other cannot.
  const PeerId s4_id = make_identity("S4");
  const std::string home4 = home_prefix(s4_id, 4);
  const PeerId s8_id = make_identity("S8", [&](const PeerId& p) { return home_prefix(p, 8)[0] != home4[0]; });
  const std::string home8 = home_prefix(s8_id, 8);
  const std::string elsewhere(1, digit_apart_from({home4, home8}));

  // What each storage node held before this run, in its own shard only (S4's also in the
  // width-8 home shard it starts with before its plan narrows it to width 4).
  const sn::HeldFragment x4 = sn::held_with_cid_prefix(home_prefix(s4_id, 8), "held by S4");
  const sn::HeldFragment x8 = sn::held_with_cid_prefix(home8, "held by S8");
  // What only the fake hubra peer holds: one CID in each shard and one in neither.
  std::set<std::string> only_hubra;
  on_r<bool>([&]() -> Task<bool> {
    for (const std::string& prefix : {home4, home8, elsewhere})
      only_hubra.insert(hubra().add(sn::bytes_with_cid_prefix(prefix, "hubra"), "image/jpeg"));
    co_return true;
  });
  ASSERT_EQ(only_hubra.size(), 3u);

  ProgramPeer& a = start_member("A");
  ProgramPeer& b = start_member("B");
  ASSERT_FALSE(HasFailure());

  std::size_t held_unlisted = 0;
  auto join_network = [&](ProgramPeer& s, const std::vector<ProgramPeer*>& others) {
    ASSERT_TRUE(connect_hubra(s));
    std::size_t n = 0;
    expect_listed_only_after_announcement(s, others, &n);
    held_unlisted += n;
    EXPECT_TRUE(wait_plan(s));
    // What A lists is what s announced: the shards of its plan.
    EXPECT_TRUE(wait_listed_with_shards(a, s));
  };
  ProgramPeer* s4 = nullptr;
  ProgramPeer* s8 = nullptr;
  section("S4 and S8 plan widths 4 and 8 and are listed once they announced it", [&] {
    s4 = &start_storage_node(
        "S4", {.width = 4, .held = [&](const PeerId&) { return std::vector<sn::HeldFragment>{x4}; }});
    join_network(*s4, {&a, &b});
    s8 = &start_storage_node(
        "S8", {.width = 8, .held = [&](const PeerId&) { return std::vector<sn::HeldFragment>{x8}; }});
    join_network(*s8, {&a, &b, s4});
    EXPECT_TRUE(s4->wait_log("[VESSA] auto-shard cambió: bits 8 → 4")) << "S4 starts at the default width";
  });
  ASSERT_FALSE(HasFailure());

  std::string group;
  section("A's group, joined by B, S4 and S8", [&] {
    group = create_group_and_join(a, "Respaldo", {&b, s4, s8});
  });
  ASSERT_FALSE(group.empty());

  std::set<std::string> posted;
  std::string outside;  // the photo in neither shard
  section("A posts a photo in each storage shard, one in neither and a video", [&] {
    for (const auto& [name, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"en_s8.jpg", home8}, {"en_s4.jpg", home4}, {"fuera.jpg", elsewhere}}) {
      const Bytes photo = sn::jpeg_with_cid_prefix(jpeg, prefix, name);
      std::ofstream(files / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
      const json m = post(a, group, files / name, "image/jpeg");
      EXPECT_EQ(m.value("media_cid", ""), sha256_hex(photo)) << name;
      if (prefix == elsewhere) outside = sha256_hex(photo);
      posted.merge(sn::cids_of_message(m));
    }
    const json v = post(a, group, video, "video/mp4");
    EXPECT_FALSE(v.value("hls_init_cid", "").empty());
    EXPECT_FALSE(v.value("hls_segment_cids", json::array()).empty());
    posted.merge(sn::cids_of_message(v));
  });
  ASSERT_FALSE(HasFailure());
  // Whatever the thumbnails and the video's parts are, each storage node covers a photo and
  // misses another.
  ASSERT_FALSE(covered(*s4, posted).empty());
  ASSERT_FALSE(covered(*s8, posted).empty());
  ASSERT_FALSE(covers(*s4, outside) || covers(*s8, outside));

  std::set<std::string> all = posted;
  all.insert(only_hubra.begin(), only_hubra.end());
  all.insert(x4.cid);
  all.insert(x8.cid);

  section("S4 and S8 hold exactly what their shards cover, and A has their attestations", [&] {
    EXPECT_TRUE(wait_holdings(*s4, covered(*s4, all)));
    EXPECT_TRUE(wait_holdings(*s8, covered(*s8, all)));
    EXPECT_TRUE(wait_attested(a, *s4, covered(*s4, posted)));
    EXPECT_TRUE(wait_attested(a, *s8, covered(*s8, posted)));
    EXPECT_TRUE(wait_hubra_attested(*s4, covered(*s4, only_hubra)));
    EXPECT_TRUE(wait_hubra_attested(*s8, covered(*s8, only_hubra)));
  });

  ProgramPeer* s0 = nullptr;
  section("S0, started later, plans width 0 and is listed once it announced it", [&] {
    s0 = &start_storage_node("S0", {.width = 0, .held = {}});
    join_network(*s0, {&a, &b, s4, s8});
    EXPECT_TRUE(s0->wait_log("[VESSA] auto-shard cambió: bits 8 → 0")) << "S0 starts at the default width";
    ASSERT_TRUE(s0->wait_sql("select count(*) from directory where id='" + group + "'", "1"));
    EXPECT_TRUE(s0->call("join_group", {{"groupId", group}}));
  });
  ASSERT_TRUE(s0);

  section("S0 fills its shards from the fake hubra peer, S4 and S8, and A's posts", [&] {
    EXPECT_TRUE(wait_holdings(*s0, all));
    EXPECT_TRUE(wait_hubra_attested(*s0, only_hubra));
    EXPECT_TRUE(wait_attested(*s4, *s0, {x4.cid})) << "what only S4 held came from S4";
    EXPECT_TRUE(wait_attested(*s8, *s0, {x8.cid})) << "what only S8 held came from S8";
    EXPECT_TRUE(wait_attested(a, *s0, posted));
  });

  section("every node lists every storage node, none before its announcement", [&] {
    for (ProgramPeer* s : {s4, s8, s0}) {
      std::vector<ProgramPeer*> others;
      for (ProgramPeer* o : {&a, &b, s4, s8, s0})
        if (o != s) others.push_back(o);
      expect_listed_only_after_announcement(*s, others);
    }
    EXPECT_GT(held_unlisted, 0u) << "no node was ever seen holding a storage node's Identify entry unlisted";
  });
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::storage_role_nodes_test
