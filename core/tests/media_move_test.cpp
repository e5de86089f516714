// The one move of stored media files: with its side file, onto taken names, refusals, the
// leftovers of interrupted copies, and a process killed at every step of a move (within
// one file system and across two), after which a second run loses and doubles nothing.
#include "core/src/media/media_move.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/src/encoding.h"
#include "base/testing/test_support.h"
#include "core/src/media/safe_move.h"
#include "core/tests/mount_fixture.h"

namespace qb::core::media_move_test {
namespace {

namespace fs = std::filesystem;
using namespace media;

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as an empty string, so a comparison with real content fails rather than
// throws.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string cid_of(std::string_view content) { return sha256_hex(as_bytes(content)); }
// Sorted because directory order is unspecified; a folder that cannot be opened gives an empty
// list through the error code.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The source folder lies outside `root`, the target folder inside it. `dst` is built from `root`,
// and `src` and `root` from `tmp`, so the order of the members matters.
struct MediaMoveTest : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path src = tmp / "old" / "grp";
  fs::path root = tmp / "new";
  fs::path dst = root / "grp";
  void SetUp() override {
    fs::create_directories(src);
    fs::create_directories(dst);
  }
};

TEST_F(MediaMoveTest, AFileTravelsWithItsSideFileWithinAndAcrossFileSystems) {
  // The second root is a separate mount: a rename cannot cross file systems, so that round has to
  // copy, while the first can rename.
  fixture::TmpfsMount other(tmp / "other");
  ASSERT_TRUE(other.ok());
  for (const fs::path& to_root : {root, other.path()}) {
    SCOPED_TRACE(to_root.string());
    const std::string content = "image bytes " + to_root.string();
    const std::string cid = cid_of(content);
    put(src / cid, content);
    put(src / (cid + ".mime"), "image/png");
    fs::create_directories(to_root / "_fragments");
    const auto moved = move_media_file(src / cid, to_root / "_fragments" / cid, to_root);
    ASSERT_TRUE(moved) << moved.error().rename << " / " << moved.error().copy;
    EXPECT_EQ(*moved, MediaMoveOutcome::moved);
    EXPECT_EQ(text_of(to_root / "_fragments" / cid), content);
    EXPECT_EQ(text_of(to_root / "_fragments" / (cid + ".mime")), "image/png");
    EXPECT_TRUE(names_in(src).empty());
    EXPECT_EQ(names_in(to_root / "_fragments").size(), 2u);  // no temporary file left
  }
}

TEST_F(MediaMoveTest, TakenNames) {
  struct Case {
    const char* name;
    bool content_name;
    std::string target;  // what the target holds; the source holds "fresh"
    bool target_side;    // the target has a side file of its own
    MediaMoveOutcome want;
    std::string target_after;
    bool source_left;
  };
  const std::string fresh = "fresh";
  // A content name says which bytes belong under it, so a target that does not match is damaged
  // and gets replaced. Any other name says nothing of the kind: equal bytes count as a duplicate
  // and the source goes, while with different bytes both files are kept.
  const Case cases[] = {
      {"content name, same content", true, fresh, false, MediaMoveOutcome::duplicate, fresh, false},
      {"content name, same content, own side", true, fresh, true, MediaMoveOutcome::duplicate, fresh, false},
      {"content name, damaged target", true, "damaged", true, MediaMoveOutcome::moved, fresh, false},
      {"other name, same bytes", false, fresh, false, MediaMoveOutcome::duplicate, fresh, false},
      {"other name, other bytes", false, "other", true, MediaMoveOutcome::kept, "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.content_name ? cid_of(fresh) : std::string("photo.jpg");
    put(src / name, fresh);
    put(src / (name + ".mime"), "image/source");
    put(dst / name, c.target);
    if (c.target_side) put(dst / (name + ".mime"), "image/target");
    const auto outcome = move_media_file(src / name, dst / name, root);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.want);
    EXPECT_EQ(text_of(dst / name), c.target_after);
    EXPECT_EQ(fs::exists(src / name), c.source_left);
    EXPECT_EQ(fs::exists(src / (name + ".mime")), c.source_left);
    // The side file that ends beside the target belongs to the content there.
    const std::string side = text_of(dst / (name + ".mime"));
    // The source's side file arrives with a moved file, replacing the one beside the damaged
    // bytes, or fills the gap beside a duplicate that had none: the first case ends with
    // "image/source", the second keeps "image/target".
    if (c.want == MediaMoveOutcome::moved || (!c.target_side && c.want == MediaMoveOutcome::duplicate))
      EXPECT_EQ(side, "image/source");
    else
      EXPECT_EQ(side, "image/target");
    fs::remove_all(src), fs::remove_all(dst);
    fs::create_directories(src), fs::create_directories(dst);
  }
}

TEST_F(MediaMoveTest, RefusalsLeaveTheSourceAlone) {
  const std::string cid = cid_of("x");
  put(src / cid, "x");
  put(src / (cid + ".mime"), "text/plain");

  // The file itself under a second name, and the very same path.
  fs::create_hard_link(src / cid, dst / cid);
  // Both names lead to one file, so equal bytes are no second copy here; with the same path given
  // twice, deleting the source as a duplicate would lose the data. The second call passes the old
  // folder as root, so the root check is not what stops it.
  EXPECT_EQ(move_media_file(src / cid, dst / cid, root).value(), MediaMoveOutcome::kept);
  EXPECT_EQ(move_media_file(src / cid, src / cid, tmp / "old").value(), MediaMoveOutcome::kept);
  fs::remove(dst / cid);

  // Outside the new root, or into a folder that is not there.
  EXPECT_FALSE(move_media_file(src / cid, tmp / "elsewhere" / cid, root));
  // This path starts with `root` as text but leads out of it once `..` is resolved.
  EXPECT_FALSE(move_media_file(src / cid, root / ".." / "escape" / cid, root));
  const auto missing = move_media_file(src / cid, root / "absent" / cid, root);
  ASSERT_FALSE(missing);
  // The folder is not created on the way, and the error carries the reason the rename failed.
  EXPECT_FALSE(missing.error().rename.empty());
  EXPECT_FALSE(fs::exists(root / "absent"));

  // Pinned names stay unless the caller moves one on purpose.
  for (const char* pinned :
       {".quillbeam-storage.json", ".quillbeam-storage.json.tmp", "a.part", "a.partmeta"}) {
    put(src / pinned, "p");
    EXPECT_EQ(move_media_file(src / pinned, dst / pinned, root).value(), MediaMoveOutcome::kept) << pinned;
  }
  // The loop above left this file in the source folder, so the same move now succeeds because of
  // `allow_pinned`.
  EXPECT_EQ(move_media_file(src / ".quillbeam-storage.json", dst / ".quillbeam-storage.json", root,
                            {.with_side_file = false, .allow_pinned = true})
                .value(),
            MediaMoveOutcome::moved);

  // A link is not a stored file.
  fs::create_symlink(src / cid, src / "link");
  EXPECT_FALSE(move_media_file(src / "link", dst / "link", root));

  EXPECT_EQ(text_of(src / cid), "x");
  EXPECT_EQ(text_of(src / (cid + ".mime")), "text/plain");
}

TEST(MoveLeftovers, OnlyStagedCopiesOfOtherProcessesGo) {
  qb::testing::TempDir tmp;
  const std::string mine = move_temp_path(tmp / "clip.mp4").filename().string();
  EXPECT_TRUE(is_move_temp_name(mine));
  // Two of these match the staged form of other processes, ending for example in 1-ab12-0 before
  // the suffix. Upper-case hex, a letter where the first number belongs, or no such group at all
  // leaves the file in place, and so does the name this process would use itself.
  for (const char* name : {".clip.mp4.1-ab12-0.tmp", "..x.tmp.77-f-3.tmp", mine.c_str(), ".clip.mp4.tmp",
                           "clip.tmp", ".clip.mp4.1-AB-0.tmp", ".clip.mp4.x-ab-0.tmp", "notes.txt"})
    put(tmp / name, "y");
  // A folder is left alone even when its name fits.
  fs::create_directories(tmp / ".dir.1-ab-0.tmp");
  EXPECT_EQ(remove_move_leftovers(tmp.path()), 2u);
  std::vector<std::string> left = {mine,
                                   ".clip.mp4.1-AB-0.tmp",
                                   ".clip.mp4.tmp",
                                   ".clip.mp4.x-ab-0.tmp",
                                   ".dir.1-ab-0.tmp",
                                   "clip.tmp",
                                   "notes.txt"};
  // Where `mine` sorts depends on this process, so the list is ordered at run time.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(tmp.path()), left);
  for (const char* name : {".quillbeam-storage.json", "a.part", "b.partmeta", ".clip.mp4.1-ab12-0.tmp"})
    EXPECT_TRUE(is_pinned_file_name(name)) << name;
  for (const char* name : {"a.partx", "part", "photo.jpg", "a.mime"})
    EXPECT_FALSE(is_pinned_file_name(name)) << name;
  // Sixty-four upper-case hex digits pass here; 63 digits, or a `g` among them, do not.
  EXPECT_TRUE(is_content_id_name(std::string(64, 'A')));
  EXPECT_FALSE(is_content_id_name(std::string(63, 'a')));
  EXPECT_FALSE(is_content_id_name(std::string(63, 'a') + "g"));
  EXPECT_TRUE(is_side_file_name("x.mime"));
  EXPECT_FALSE(is_side_file_name("x.MIME"));
  EXPECT_FALSE(is_side_file_name(".mime"));
}

// A move killed at `step`, then run again after the "restart": exactly one copy of the
// file is left, at the target, whole, with one side file beside it.
// True when the process was killed (a rename within one file system has no "placed" step).
bool kill_and_rerun(const fs::path& from_dir, const fs::path& to_dir, const fs::path& to_root,
                    MediaMoveStep step, bool damaged_target) {
  const std::string content(300 * 1024, 'q');
  const std::string cid = cid_of(content);
  put(from_dir / cid, content);
  put(from_dir / (cid + ".mime"), "video/mp4");
  if (damaged_target) put(to_dir / cid, "bad");

  // The child works on the same folders and is the one to die; the hook is set in it alone, so the
  // parent's rerun goes through undisturbed. SIGKILL cannot be caught, so no cleanup code runs.
  const pid_t child = ::fork();
  if (child == 0) {
    set_media_move_hook_for_tests([step](MediaMoveStep at) {
      if (at == step) ::kill(::getpid(), SIGKILL);
    });
    (void)move_media_file(from_dir / cid, to_dir / cid, to_root);
    ::_exit(0);  // the step was never reached
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

  remove_move_leftovers(to_dir);
  // The killed run may have removed the source already, leaving the rerun nothing to move, so its
  // result is checked just when a source is still there. What counts is the state on disk below.
  const auto rerun = move_media_file(from_dir / cid, to_dir / cid, to_root);
  if (fs::exists(from_dir / cid)) {
    EXPECT_TRUE(rerun);
  }
  EXPECT_FALSE(fs::exists(from_dir / cid)) << "killed=" << killed;
  EXPECT_FALSE(fs::exists(from_dir / (cid + ".mime")));
  EXPECT_EQ(file_sha256(to_dir / cid).value_or(""), cid);
  EXPECT_EQ(text_of(to_dir / (cid + ".mime")), "video/mp4");
  // The exact list rules out a staged copy or a second file left behind.
  EXPECT_EQ(names_in(to_dir), (std::vector<std::string>{cid, cid + ".mime"}));
  fs::remove_all(from_dir), fs::remove_all(to_dir);
  fs::create_directories(from_dir), fs::create_directories(to_dir);
  return killed;
}

TEST_F(MediaMoveTest, KilledAtEveryStepThenRunAgain) {
  fixture::TmpfsMount other(tmp / "other");
  ASSERT_TRUE(other.ok());
  const fs::path far = other.path() / "grp";
  fs::create_directories(far);
  int kills = 0;
  for (const auto step : {MediaMoveStep::side_copied, MediaMoveStep::side_removed, MediaMoveStep::placed,
                          MediaMoveStep::source_removed}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "step " << static_cast<int>(step) << (damaged ? ", damaged target" : ""));
      kills += kill_and_rerun(src, dst, root, step, damaged);
      kills += kill_and_rerun(src, far, other.path(), step, damaged);
    }
  }
  // Four steps, two kinds of target and two destinations make 16 runs. The two runs for `placed`
  // within one file system finish without being killed, as that step does not occur there, which
  // leaves 14. The count also proves that the hook really fired.
  EXPECT_EQ(kills, 14);
}

}  // namespace
}  // namespace qb::core::media_move_test
