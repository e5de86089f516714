// The backup of a photo posted right after its member's start: one member and four storage
// nodes as real programs. Once the member lists the storage nodes, a photo it posts has its
// first confirmed copy within 30 s, long before the periodic gathering of its own pieces.
#include <chrono>

#include "desktop/netns_tests/storage_nodes.h"

namespace qb::desktop::backup_start_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace sn = testing::storage_nodes;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::program_nodes::run_tool;

// What the backup promises for a new piece while storage nodes are connected.
constexpr std::chrono::seconds kFirstCopyLimit{30};

class BackupStartNodesTest : public testing::StorageNodesTest {};

TEST_F(BackupStartNodesTest, ANewPhotoHasItsFirstConfirmedCopyWithinThirtySeconds) {
  const fs::path photo = tmp_ / "foto.jpg";
  ASSERT_TRUE(run_tool(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '{}' 2>&1", photo.string())));

  ProgramPeer& a = start_member("A");
  std::vector<ProgramPeer*> storage;
  section("four storage nodes start and A lists each", [&] {
    for (const char* label : {"S1", "S2", "S3", "S4"})
      storage.push_back(&start_storage_node(label, {.width = 0, .held = {}}));
    for (ProgramPeer* s : storage) {
      EXPECT_TRUE(wait_plan(*s));
      EXPECT_TRUE(wait_listed_with_shards(a, *s));
    }
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a.bridge->listen("vessa-confirmed"));

  section("A posts a photo: its first copy is confirmed within 30 s", [&] {
    auto created =
        a.call("create_new_group", {{"name", "Fotos"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    const std::string group = created->value("id", "");
    ASSERT_FALSE(group.empty());
    const auto posted = std::chrono::steady_clock::now();
    const json m = post(a, group, photo, "image/jpeg");
    const std::string cid = m.value("media_cid", "");
    ASSERT_FALSE(cid.empty()) << m.dump();
    // A late confirmation is measured rather than cut off.
    const auto confirmed = a.bridge->wait_event(
        "vessa-confirmed", [&](const json& p) { return p.value("cid", "") == cid; }, 0, sn::kSyncPatience);
    const auto took = std::chrono::steady_clock::now() - posted;
    std::printf("[ backup   ] first confirmed copy %.1f s after the post\n",
                std::chrono::duration<double>(took).count());
    ASSERT_TRUE(confirmed) << "no storage node confirmed the photo";
    EXPECT_LE(took, kFirstCopyLimit);
    auto counts = a.call("check_vessa_availability", {{"cids", json::array({cid})}});
    ASSERT_TRUE(counts && counts->is_object());
    EXPECT_GE(counts->value(cid, 0), 1) << counts->dump();
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::backup_start_nodes_test
