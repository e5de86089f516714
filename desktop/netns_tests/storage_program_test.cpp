// The storage commands on the real program, driven over its test bridge as the page would:
// media sent into the default folder, the media folder moved onto a disk of its own (a
// tmpfs in this test's mount namespace) by a migration killed in the middle of a copy and
// finished after a restart, the disk moved to another mount point and found again, lost and
// found two levels down, the folder tidied and the media brought home. Files are checked
// byte for byte, settings and index rows with the sqlite3 shell, bad input by its text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_move.h"
#include "core/src/media/safe_move.h"
#include "core/tests/mount_fixture.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::testing {
namespace storage_program_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using program_nodes::file_sha256;
using program_nodes::write_random_file;

// The first hole takes the configured path and the second the volume id. The lost-disk section
// fills both and compares the whole text, so any change of wording or punctuation in the program's
// message fails there.
constexpr const char* kUnavailable =
    "El volumen de almacenamiento del rol 'media' no está disponible. Ruta configurada: {} (volume_id={}). "
    "Reconecta el disco, asigna la letra de unidad original, o cambia la ruta de almacenamiento en Ajustes → "
    "Almacenamiento.";

// Holds one data folder and the program running on it, with a bridge client to drive it. Member
// order matters: `dir` is built from `tmp`, and destruction runs in reverse, so the client goes
// first, then the program, and the folder they use last.
struct StorageProgramTest : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path dir = tmp / "node";
  std::unique_ptr<ph::ProgramNode> program;
  std::unique_ptr<ph::BridgeClient> bridge;
  std::vector<std::pair<std::string, bool>> outcomes;

  void SetUp() override { ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1); }
  // Checks only a program that is still running, so the one killed on purpose is never judged
  // here. The client is dropped before the program is asked to stop. Stderr is searched as well as
  // the exit code because undefined-behaviour reports ("runtime error") do not by default change
  // the exit code.
  void TearDown() override {
    bridge.reset();
    if (program && program->running()) {
      EXPECT_EQ(program->stop(), 0) << program->stderr_text();
      const std::string err = program->stderr_text();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    // Printed after a failed test body too, since gtest still runs TearDown then. A section that
    // was never reached has no row.
    std::printf("[ cases    ]\n");
    for (const auto& [name, passed] : outcomes)
      std::printf("[ %-8s ] %s\n", passed ? "passed" : "FAILED", name.c_str());
  }

  // Serves for the first start and for the restart, as `dir` stays the same and settings and index
  // carry over. The old client goes first because its port and token belong to the previous
  // process. Both events are subscribed to before any command is sent, so what a command emits is
  // not missed.
  bool start() {
    bridge.reset();
    ph::ProgramOptions options;
    options.data_dir = dir;
    program = std::make_unique<ph::ProgramNode>(std::move(options));
    const auto port = program->wait_bridge_port();
    EXPECT_TRUE(port) << "no test bridge; the program " << program->report();
    if (!port) return false;
    bridge = std::make_unique<ph::BridgeClient>(*port, program->token());
    return bridge->listen("storage-volume-status") && bridge->listen("migrate-progress");
  }
  // A refused command is recorded as a failure without stopping the test, and the placeholder
  // string then fails the comparison the caller makes.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto a = bridge->call(cmd, args);
    EXPECT_TRUE(a) << cmd << ": " << a.error();
    return a.value_or(json("<failed>"));
  }
  // The reverse of call(): here an answer is the failure, and the error text is what the caller
  // compares.
  std::string refusal(const std::string& cmd, const json& args = json::object()) {
    auto a = bridge->call(cmd, args);
    EXPECT_FALSE(a) << cmd << " answered " << (a ? a->dump() : "");
    return a ? std::string("<answered>") : a.error();
  }
  // Reads the database file from outside the program, so it shows what was really written and not
  // what the program says it stored.
  std::string sql(const std::string& statement) {
    auto out = ph::sqlite3_cli(dir / "db" / "quillbeam.db", statement);
    EXPECT_TRUE(out) << statement;
    return out.value_or("<sqlite3 failed>");
  }
  std::string setting(const std::string& key) {
    return sql("select value from config where key='" + key + "'");
  }
  // A section passes when its body adds no failure to those already counted: with 2 failures
  // before and 2 after, it is "passed" although the test as a whole has failed. An ASSERT in a
  // body returns from that lambda only, so the sections after it still run.
  void section(const std::string& name, const std::function<void()>& body) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto failed = [&] {
      int n = 0;
      // Parts also include records that are not failures, so each is asked whether it failed
      // instead of taking the total.
      for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
      return n;
    };
    const int before = failed();
    {
      SCOPED_TRACE(name);
      body();
    }
    outcomes.emplace_back(name, failed() == before);
  }
  // The latest storage-volume-status event of the media role from `from` on.
  std::optional<json> media_status(std::size_t from) {
    // Callers take `from` as the number of events seen before they send the command, so a status
    // reported earlier cannot pass for the answer to it.
    auto e = bridge->wait_event(
        "storage-volume-status", [](const json& p) { return p["role"] == "media"; }, from);
    return e ? std::optional(e->payload) : std::nullopt;
  }
};

// Every regular file below `root` by its relative path, with its SHA-256.
std::map<std::string, std::string> hashes_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error-code forms a missing root gives the end iterator and so an empty map, where the
  // plain forms would throw.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec))
      out[it->path().lexically_relative(root).generic_string()] = file_sha256(it->path());
  }
  return out;
}

// The sections form one chain and cannot be reordered or run alone: each starts from the folder
// the last one left. The media goes from the default folder to a/QB, b/QB, b/a/b/QB, b/Backup/QB,
// b/Backup/QB/media and back to the default folder.
TEST_F(StorageProgramTest, MediaFolderMovedKilledFoundAndBroughtHome) {
  // Comes before the first mount and before the program starts, so the program inherits this
  // namespace and sees the mounts the test makes and moves later.
  ASSERT_TRUE(core::fixture::enter_private_mount_namespace());
  const fs::path disk_a = tmp / "mnt" / "a", disk_b = tmp / "mnt" / "b";
  core::fixture::TmpfsMount disk(disk_a);
  ASSERT_TRUE(disk.ok());
  const fs::path custom = disk_a / "QB";
  ASSERT_TRUE(start());

  std::string group_id, folder, photo_sha, clip_sha, photo_cid;
  section("media into the default folder", [&] {
    auto group = call("create_new_group", {{"name", "Fotos"}, {"description", ""}, {"tags", json::array()}});
    group_id = group.value("id", "");
    ASSERT_FALSE(group_id.empty());
    folder = core::media::group_folder_name(group_id, "Fotos");
    photo_sha = write_random_file(tmp / "photo.jpg", 200 * 1024, 1);
    // 96 MiB against the photo's 200 KiB: the copy has to last long enough for the kill to land
    // inside it.
    clip_sha = write_random_file(tmp / "clip.bin", 96 << 20, 2);
    const auto tokens = bridge->choose_files({(tmp / "photo.jpg").string(), (tmp / "clip.bin").string()});
    ASSERT_EQ(tokens.size(), 2u);
    call("send_media_file", {{"groupId", group_id}, {"filePath", tokens[0]}, {"mimeType", "image/jpeg"}});
    call("send_media_file",
         {{"groupId", group_id}, {"filePath", tokens[1]}, {"mimeType", "application/octet-stream"}});
    EXPECT_EQ(file_sha256(dir / "media" / folder / "photo.jpg"), photo_sha);
    EXPECT_EQ(file_sha256(dir / "media" / folder / "clip.bin"), clip_sha);
    photo_cid = photo_sha;
    // The path is relative to the media folder, so the same value is expected again once the files
    // are on the disk.
    EXPECT_EQ(sql("select relative_path from media_index where cid='" + photo_cid + "'"),
              folder + "/photo.jpg");
  });

  section("bad input gets its text", [&] {
    // These three refusals depend on no custom folder being set yet, so this section has to stay
    // ahead of the one that sets it.
    EXPECT_EQ(refusal("migrate_media"), "No hay carpeta personalizada configurada");
    EXPECT_EQ(refusal("migrate_media_to_default"), "No hay carpeta personalizada configurada");
    EXPECT_EQ(
        refusal("reorganize_storage"),
        "No hay carpeta personalizada configurada. Primero elige una carpeta en Almacenamiento de Media.");
    // photo.jpg is a regular file, so no directory can be made below it.
    EXPECT_EQ(refusal("set_media_path", {{"path", (tmp / "photo.jpg" / "QB").string()}}),
              "Cannot create directory: Not a directory");
    EXPECT_EQ(
        refusal("set_media_path", {{"path", 7}}).find("invalid args `path` for command `set_media_path`"),
        0u);
    // None of the refused calls left a path behind.
    EXPECT_EQ(setting("media:custom_path"), "");
  });

  std::string volume_id;
  section("the media folder set on its own disk", [&] {
    EXPECT_EQ(call("set_media_path", {{"path", custom.string()}}), json(nullptr));
    volume_id = setting("media:volume_id");
    const auto marker = core::media::read_volume_marker(custom).value();
    ASSERT_TRUE(marker);
    // The id is kept twice, in the database and in a marker inside the folder, and the two must
    // agree. The marker travels with the folder when the disk is mounted elsewhere.
    EXPECT_EQ(marker->volume_id, volume_id);
    EXPECT_EQ(setting("media:custom_path"), custom.string());
    EXPECT_EQ(call("get_media_path_cmd"), json({{"custom_path", custom.string()},
                                                {"default_path", (dir / "media").string()},
                                                {"volume_id", volume_id},
                                                {"available", true},
                                                {"relocated_to", ""}}));
  });

  section("a migration killed in the middle of a copy, finished after a restart", [&] {
    // The kill comes as the copy of the large file starts in its new folder.
    fs::create_directories(custom / folder);
    // The folder must exist to be watched, and the watch must be in place before the migration
    // starts, or the creation of the copy could go unseen.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (custom / folder).c_str(), IN_CREATE), 0);
    // The call blocks until the program answers or dies, so it gets a thread of its own while this
    // one watches the folder. Its result is ignored because the kill cuts it off.
    std::thread caller([this] { (void)bridge->call("migrate_media"); });
    bool killed = false;
    const auto until = ph::SteadyClock::now() + ph::kPatience;
    while (!killed && ph::SteadyClock::now() < until) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(watch, buf, sizeof buf);
      // One read can return several records of different length. A name of 11 characters is padded
      // to 16 bytes, so after the 16-byte header the next record starts at offset 32. A failed
      // read gives -1 and skips the loop.
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        // The leading dot and the trailing one pick out the temporary copy; the finished clip.bin
        // does not match.
        if (e->len > 0 && std::string_view(e->name).starts_with(".clip.bin.")) {
          ::kill(program->pid(), SIGKILL);
          killed = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::close(watch);
    // Must come before the ASSERT: leaving the lambda with an unjoined thread would end the test
    // process, and start() below replaces the client this thread uses.
    caller.join();
    ASSERT_TRUE(killed) << "the copy of clip.bin never started";
    // A death by signal is reported the shell's way: 128 + 9 = 137.
    EXPECT_EQ(program->wait_exit(), 128 + SIGKILL);
    bool staged_left = false;
    // Only noted, not asserted, since the kill may also land just before or after the copy.
    for (const auto& e : fs::directory_iterator(custom / folder))
      staged_left |= core::media::is_move_temp_name(e.path().filename().string());
    std::printf("[ note     ] killed %s\n", staged_left ? "in the middle of the copy" : "around the copy");
    ASSERT_TRUE(start());

    const std::size_t from = bridge->events().size();
    const json result = call("migrate_media");
    EXPECT_EQ(result["errors"], 0);
    // No exact number can be expected, because the photo may have been moved before the kill.
    EXPECT_GE(result["moved"].get<int>(), 1);
    const auto last = bridge->wait_event(
        "migrate-progress", [&](const json& p) { return p["moved"] == result["moved"]; }, from);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload.size(), 4u);

    // Each file once, whole, in its group's folder on the disk; nothing half copied.
    const auto on_disk = hashes_below(custom);
    EXPECT_EQ(on_disk.at(folder + "/photo.jpg"), photo_sha);
    EXPECT_EQ(on_disk.at(folder + "/clip.bin"), clip_sha);
    for (const auto& [rel, sha] : on_disk)
      EXPECT_FALSE(core::media::is_move_temp_name(fs::path(rel).filename().string())) << rel;
    const auto at_home = hashes_below(dir / "media");
    EXPECT_EQ(at_home.count(folder + "/photo.jpg") + at_home.count(folder + "/clip.bin"), 0u);
    EXPECT_EQ(sql("select relative_path from media_index where cid='" + photo_cid + "'"),
              folder + "/photo.jpg");
  });

  section("the disk mounted elsewhere, another disk in its place", [&] {
    fs::create_directories(disk_b);
    // Moves the mount itself with its contents, so the target directory has to exist first. From
    // here on the disk is at disk_b, which is why the test unmounts that path by hand at its end.
    ASSERT_EQ(::mount(disk_a.c_str(), disk_b.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
    // The old path is again a mounted disk, but an empty one without the marker, so a check that
    // the path is mounted would not be enough. It lasts until this section ends.
    core::fixture::TmpfsMount other_disk(disk_a);
    ASSERT_TRUE(other_disk.ok());
    const std::size_t from = bridge->events().size();
    EXPECT_EQ(call("resolve_storage_volumes"), json(nullptr));
    const auto status = media_status(from);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json({{"role", "media"},
                             {"status", "relocated"},
                             {"path", (disk_b / "QB").string()},
                             {"expected_volume_id", volume_id},
                             {"previous_path", custom.string()}}));
    EXPECT_EQ(setting("media:custom_path"), (disk_b / "QB").string());
    EXPECT_TRUE(program->wait_log("[STORAGE] media volume relocated: " + custom.string() + " → " +
                                  (disk_b / "QB").string()));
  });

  section("lost three levels down, found again two levels down by the next send", [&] {
    const fs::path found_at = disk_b / "Backup" / "QB";
    fs::create_directories(disk_b / "a" / "b");
    // QB is now at a/b/QB, three levels below the mount point; Backup/QB further down is two.
    fs::rename(disk_b / "QB", disk_b / "a" / "b" / "QB");
    const auto tokens = bridge->choose_files({(tmp / "photo.jpg").string()});
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(refusal("send_media_file",
                      {{"groupId", group_id}, {"filePath", tokens[0]}, {"mimeType", "image/jpeg"}}),
              fmt::format(kUnavailable, (disk_b / "QB").string(), volume_id));
    EXPECT_EQ(call("get_media_path_cmd")["available"], false);
    const std::size_t from = bridge->events().size();
    call("resolve_storage_volumes");
    const auto status = media_status(from);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "unavailable");

    fs::create_directories(disk_b / "Backup");
    fs::rename(disk_b / "a" / "b" / "QB", found_at);
    const auto again = bridge->choose_files({(tmp / "clip.bin").string()});
    ASSERT_EQ(again.size(), 1u);
    // No resolve_storage_volumes comes between the rename and this call, so the send itself has to
    // find the folder and update the setting.
    call("send_media_file",
         {{"groupId", group_id}, {"filePath", again[0]}, {"mimeType", "application/octet-stream"}});
    EXPECT_EQ(setting("media:custom_path"), found_at.string());
    EXPECT_EQ(file_sha256(found_at / folder / "clip.bin"), clip_sha);  // the same content: kept once
  });

  section("the folder tidied", [&] {
    const fs::path root = disk_b / "Backup" / "QB";
    const auto before = hashes_below(root);
    EXPECT_EQ(call("consolidate_fragments")["errors"], 0);
    EXPECT_EQ(call("reorganize_storage")["errors"], 0);
    EXPECT_EQ(setting("media:custom_path"), (root / "media").string());
    const auto after = hashes_below(root / "media");
    EXPECT_EQ(after.at(folder + "/photo.jpg"), photo_sha);
    EXPECT_EQ(after.at(folder + "/clip.bin"), clip_sha);
    EXPECT_TRUE(after.contains(".quillbeam-storage.json"));
    // The marker counts in both maps, so equal sizes mean it moved along with the media.
    EXPECT_EQ(after.size(), before.size());  // everything moved, nothing doubled
    const std::size_t from = bridge->events().size();
    call("resolve_storage_volumes");
    const auto status = media_status(from);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "ok");
  });

  section("the media brought home and the default folder set again", [&] {
    // Must precede the reset, as this command is refused when no custom folder is set.
    const json home = call("migrate_media_to_default");
    EXPECT_EQ(home["errors"], 0);
    EXPECT_EQ(file_sha256(dir / "media" / "photo.jpg"), photo_sha);
    EXPECT_EQ(file_sha256(dir / "media" / "clip.bin"), clip_sha);
    // The files come home to the top of the default folder, not to their group's folder, and the
    // index row loses its folder part to match.
    EXPECT_EQ(sql("select relative_path from media_index where cid='" + photo_cid + "'"), "photo.jpg");
    EXPECT_EQ(call("reset_media_path"), json(nullptr));
    EXPECT_EQ(setting("media:custom_path"), "");
    EXPECT_EQ(setting("media:volume_id"), "");
    EXPECT_EQ(call("get_media_path_cmd")["available"], true);
  });
  ::umount2(disk_b.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace storage_program_test
}  // namespace qb::desktop::testing
