// Media moves killed with SIGKILL at chosen points of their file moves, the custom folder
// on a file system of its own: after a restart (a new store handle) the same command run
// again leaves every file exactly once, whole, with its side file beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/src/media/media_move.h"
#include "desktop/src/commands/storage/media_migration.h"
#include "desktop/tests/storage_fixture.h"

namespace qb::desktop::testing {
namespace storage_kill_test {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using core::media::MediaMoveStep;
using storage_fixture::put;
using storage_fixture::tree;

using MoveRun = std::function<MigrationOutcome(const core::SqliteStore&)>;

struct StorageKillTest : StorageCommandTest {
  std::unique_ptr<core::fixture::TmpfsMount> disk;
  fs::path custom;
  Tree files;  // name -> bytes, wherever the run puts them

  void SetUp() override {
    StorageCommandTest::SetUp();
    disk = std::make_unique<core::fixture::TmpfsMount>(drives.drive('F') / "disk");
    ASSERT_TRUE(disk->ok());
    custom = disk->path() / "QB";
    ok("set_media_path", R"({"path":)" + json_string(custom.string()) + "}");
  }

  // The stored media of a small installation under `root`: group media, an unused
  // fragment, a thumbnail, a file under its own name and a loose file, with side files.
  void plant(const fs::path& root, bool grouped_layout) {
    const std::string big(2 << 20, 'v');
    const std::string cid_v = cid_of(big), cid_u = cid_of("unused"), cid_t = cid_of("thumb"),
                      cid_p = cid_of("photo");
    media_message("g1", "Fotos", cid_v, cid_t);
    media_message("g1", "Fotos", cid_p);
    const std::string g = grouped_layout ? "Fotos_g1/" : "x/";
    const Tree layout = {{g + cid_v, big},
                         {g + cid_v + ".mime", "video/mp4"},
                         {g + "photo.jpg", "photo"},
                         {"_fragments/" + cid_p + ".mime", "image/jpeg"},
                         {"_fragments/" + cid_t, "thumb"},
                         {"_fragments/" + cid_t + ".mime", "image/webp"},
                         {(grouped_layout ? "" : "y/") + cid_u, "unused"},
                         {(grouped_layout ? "" : "y/") + cid_u + ".mime", "image/png"},
                         {grouped_layout ? "notes.txt" : "y/notes.txt", "notes"}};
    for (const auto& [rel, bytes] : layout) {
      put(root / rel, bytes);
      files[fs::path(rel).filename().string()] = bytes;
    }
  }

  // Each planted file exactly once below either root, whole; a side file beside its file
  // when that is at the same place.
  void expect_each_file_once() {
    std::map<std::string, int> seen;
    for (const fs::path& root : {default_root(), custom}) {
      for (const auto& [rel, bytes] : tree(root)) {
        const std::string name = fs::path(rel).filename().string();
        if (!files.contains(name)) continue;
        ++seen[name];
        EXPECT_EQ(core::media::file_sha256(root / rel), sha256_hex(as_bytes(files[name]))) << rel;
        if (core::media::is_content_id_name(name) && files.contains(name + ".mime") &&
            !fs::exists(root / (rel + ".mime")) && !fs::exists(root / "_fragments" / (name + ".mime")))
          ADD_FAILURE() << rel << " lost its side file";
      }
    }
    for (const auto& [name, bytes] : files) EXPECT_EQ(seen[name], 1) << name;
  }

  // `run` killed at the `nth` time a move reaches `step`, then run again to its end on a
  // store opened anew. True when the kill happened.
  bool kill_then_finish(const MoveRun& run, MediaMoveStep step, int nth) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto own = core::SqliteStore::open(dir());
      if (!own) ::_exit(3);
      int reached = 0;
      core::media::set_media_move_hook_for_tests([&](MediaMoveStep at) {
        if (at == step && ++reached == nth) ::kill(::getpid(), SIGKILL);
      });
      (void)run(**own);
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    auto restarted = core::SqliteStore::open(dir());
    EXPECT_TRUE(restarted);
    if (!restarted) return killed;
    const auto finished = run(**restarted);
    EXPECT_TRUE(finished) << finished.error();
    if (finished) {
      EXPECT_EQ(finished->errors, 0u);
    }
    return killed;
  }
};

TEST_F(StorageKillTest, MigrationToTheCustomFolder) {
  const MoveRun run = [this](const core::SqliteStore& s) {
    return move_media_to_custom_folder(s, data_dir, {});
  };
  int kills = 0;
  for (const auto step : {MediaMoveStep::side_copied, MediaMoveStep::side_removed, MediaMoveStep::placed,
                          MediaMoveStep::source_removed}) {
    for (const int nth : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << ", move " << nth);
      fs::remove_all(default_root()), fs::remove_all(custom / "_fragments"),
          fs::remove_all(custom / "Fotos_g1");
      fs::remove_all(custom / "sin_grupo");
      plant(default_root(), true);
      kills += kill_then_finish(run, step, nth);
      expect_each_file_once();
      EXPECT_EQ(tree(default_root()), Tree{});
      const std::string cid_v = cid_of(std::string(2 << 20, 'v'));
      EXPECT_EQ(indexed(cid_v), "Fotos_g1/" + cid_v);
    }
  }
  EXPECT_EQ(kills, 8);
}

TEST_F(StorageKillTest, MigrationBackToTheDefaultFolder) {
  const MoveRun run = [this](const core::SqliteStore& s) {
    return move_media_to_default_folder(s, data_dir);
  };
  int kills = 0;
  for (const auto step :
       {MediaMoveStep::side_removed, MediaMoveStep::placed, MediaMoveStep::source_removed}) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step));
    fs::remove_all(default_root());
    for (const char* folder : {"x", "y", "_fragments"}) fs::remove_all(custom / folder);
    plant(custom, false);
    kills += kill_then_finish(run, step, 2);
    expect_each_file_once();
    for (const auto& [rel, bytes] : tree(custom)) EXPECT_TRUE(rel == ".quillbeam-storage.json") << rel;
  }
  EXPECT_EQ(kills, 3);
}

}  // namespace
}  // namespace storage_kill_test
}  // namespace qb::desktop::testing
