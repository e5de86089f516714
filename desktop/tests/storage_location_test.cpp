// Where the media store lives: the media-location commands and the storage-location checks
// with their events and log lines, through the dispatcher, over folders that play drives.
#include <gtest/gtest.h>

#include "core/src/media/volume_marker.h"
#include "desktop/src/commands/storage/volume_checks.h"
#include "desktop/tests/storage_fixture.h"

namespace qb::desktop::testing {
namespace storage_location_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using core::fixture::log_count_since;
using core::fixture::log_text;
using core::fixture::plant_marker;
using storage_fixture::put;
using storage_fixture::text_of;

// Adds a log mark and readable forms of the events to the storage fixture. Events and log lines
// are counted differently: tests clear host.events between phases, while the log count runs from
// SetUp to the end of the test.
struct StorageLocationTest : StorageCommandTest {
  std::size_t log_mark = 0;
  void SetUp() override {
    StorageCommandTest::SetUp();
    // Taken after the base SetUp, so lines that the setup itself logs are not counted.
    log_mark = log_text().size();
  }
  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }
  json path_info() { return ok("get_media_path_cmd"); }
  std::vector<json> volume_events() {
    std::vector<json> out;
    for (const auto& e : events_named("storage-volume-status")) out.push_back(json::parse(e));
    return out;
  }
  // previous is filled for a relocation; otherwise the payload still carries the key with an empty
  // text.
  static json status(const std::string& role, const std::string& s, const std::string& path,
                     const std::string& id, const std::string& previous = "") {
    return {{"role", role},
            {"status", s},
            {"path", path},
            {"expected_volume_id", id},
            {"previous_path", previous}};
  }
};

// Follows one folder through its life: default, custom, set again, moved to another drive, reset.
// The volume id in the marker file ties the setting to the folder, which is how it is found after
// its path changed.
TEST_F(StorageLocationTest, SetShowAndResetTheMediaFolder) {
  const std::string def = default_root().string();
  EXPECT_EQ(path_info(), json({{"custom_path", ""},
                               {"default_path", def},
                               {"volume_id", ""},
                               {"available", true},
                               {"relocated_to", ""}}));

  const fs::path folder = drives.drive('E') / "Fotos" / "QB";
  // Neither Fotos nor QB exists yet; the command creates both, writes the marker and stores the
  // path and the id.
  EXPECT_EQ(ok("set_media_path", R"({"path":)" + json_string(folder.string()) + "}"), json(nullptr));
  ASSERT_TRUE(fs::is_directory(folder));
  const auto marker = core::media::read_volume_marker(folder).value();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->role, "media");
  EXPECT_EQ(setting("media:custom_path"), folder.string());
  EXPECT_EQ(setting("media:volume_id"), marker->volume_id);
  EXPECT_EQ(
      logged(fmt::format("Custom media path set to: {} (volume_id={})", folder.string(), marker->volume_id)),
      1);
  EXPECT_EQ(path_info(), json({{"custom_path", folder.string()},
                               {"default_path", def},
                               {"volume_id", marker->volume_id},
                               {"available", true},
                               {"relocated_to", ""}}));

  // The same folder again: its marker and the stored id stay.
  const std::string marker_text = text_of(folder / core::media::kVolumeMarkerFile);
  ok("set_media_path", R"({"path":)" + json_string(folder.string()) + "}");
  // A fresh marker here would change the id and no longer match the stored one, so the command
  // must reuse what it finds.
  EXPECT_EQ(text_of(folder / core::media::kVolumeMarkerFile), marker_text);
  EXPECT_EQ(setting("media:volume_id"), marker->volume_id);

  // The disk came back as F: shown as relocated, the settings untouched until a check.
  fs::rename(drives.drive('E') / "Fotos", drives.drive('F') / "Fotos");
  // The old path is gone, so available is false, yet the marker with the stored id turns up below
  // F and is offered as relocated_to. Showing does not write the new path; resolve_storage_volumes
  // does that.
  const json moved = path_info();
  EXPECT_EQ(moved["available"], false);
  EXPECT_EQ(moved["relocated_to"], (drives.drive('F') / "Fotos" / "QB").string());
  EXPECT_EQ(setting("media:custom_path"), folder.string());

  EXPECT_EQ(ok("reset_media_path"), json(nullptr));
  // Reset stores empty texts rather than removing the keys, and an empty path means the default
  // folder.
  EXPECT_EQ(setting("media:custom_path"), "");
  EXPECT_EQ(setting("media:volume_id"), "");
  EXPECT_EQ(logged("Media path reset to default"), 1);
  EXPECT_EQ(path_info(), json({{"custom_path", ""},
                               {"default_path", def},
                               {"volume_id", ""},
                               {"available", true},
                               {"relocated_to", ""}}));
}

TEST_F(StorageLocationTest, BadFoldersGetTheirText) {
  put(drives.drive('E') / "file", "x");
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The texts are compared whole, including the system's own error message. The cases fail for
  // different reasons: a missing argument, a folder that cannot be created, a clash with the data
  // folder, or a folder that exists but takes no files.
  const Case cases[] = {
      {"below a file", R"({"path":)" + json_string((drives.drive('E') / "file" / "QB").string()) + "}",
       "Cannot create directory: Not a directory"},
      {"a file", R"({"path":)" + json_string((drives.drive('E') / "file").string()) + "}",
       "Cannot create directory: Not a directory"},
      {"empty", R"({"path":""})", "Cannot create directory: Invalid argument"},
      {"a NUL character", R"({"path":"/tmp/a\u0000b"})",
       "Cannot create directory: the path holds a NUL character"},
      {"no path", "{}",
       "invalid args `path` for command `set_media_path`: command set_media_path missing required key path"},
      {"a relative path", R"({"path":"qb-relative-media"})",
       "La carpeta debe ser una ruta absoluta: qb-relative-media"},
      {"the data folder", R"({"path":)" + json_string(data_dir.string()) + "}",
       "La carpeta contiene la carpeta de datos de la aplicación: " + data_dir.string()},
      {"above the data folder", R"({"path":)" + json_string(data_dir.parent_path().string()) + "}",
       "La carpeta contiene la carpeta de datos de la aplicación: " + data_dir.parent_path().string()},
      {"inside the media store", R"({"path":)" + json_string((default_root() / "sub").string()) + "}",
       "La carpeta está dentro de la carpeta de datos de la aplicación: " +
           (default_root() / "sub").string()},
      {"a folder that takes no files", R"({"path":"/proc/1"})",
       "No se puede escribir en la carpeta /proc/1: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("set_media_path", c.args), c.want) << c.name;
  // The key was not even written: a refused folder leaves the setting as it was before the first
  // call.
  EXPECT_EQ(setting("media:custom_path"), "<absent>");
  // A path cut at its NUL character would have created /tmp/a, and a relative one would have
  // landed in the working directory.
  EXPECT_FALSE(fs::exists("/tmp/a"));
  EXPECT_FALSE(fs::exists("qb-relative-media"));
  EXPECT_FALSE(fs::exists(default_root() / "sub"));
}

// Setting the folder takes over the id of the marker it finds, whatever its role, but the check
// also wants the media role. The folder is therefore reported unavailable although it stands at
// its configured path with the stored id.
TEST_F(StorageLocationTest, AFolderMarkedForTheOtherRole) {
  plant_marker(drives.drive('E') / "V", "vessa-id", "vessa");
  ok("set_media_path", R"({"path":)" + json_string((drives.drive('E') / "V").string()) + "}");
  EXPECT_EQ(setting("media:volume_id"), "vessa-id");
  EXPECT_EQ(ok("resolve_storage_volumes"), json(nullptr));
  const auto events = volume_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], status("media", "unavailable", (drives.drive('E') / "V").string(), "vessa-id"));
  EXPECT_EQ(logged("[STORAGE] media volume UNAVAILABLE: configured at " + (drives.drive('E') / "V").string() +
                   " (expected_volume_id=Some(\"vessa-id\")) but no attached drive carries that marker"),
            1);
}

// Each phase starts from the settings and folders left by the one before, so the phases cannot be
// reordered: ok, bootstrapped, relocated, then adopted anew.
TEST_F(StorageLocationTest, ChecksReportEveryOutcome) {
  const std::string def = default_root().string();
  // Neither role configured: both ok at their default folders, nothing written there.
  ok("resolve_storage_volumes");
  EXPECT_EQ(volume_events(),
            (std::vector<json>{status("media", "ok", def, ""),
                               status("vessa", "ok", (default_root() / "vessa").string(), "")}));
  EXPECT_FALSE(fs::exists(default_root() / core::media::kVolumeMarkerFile));

  // A new media folder is marked; a storage-role folder that is gone, with no id, is not.
  const fs::path media = drives.drive('E') / "QB";
  fs::create_directories(media);
  set("media:custom_path", media.string());
  set("vessa:custom_path", (drives.drive('G') / "gone").string());
  host.events.clear();
  ok("resolve_storage_volumes");
  // The id is created during the check, so it is read back here and used in the expectations.
  const std::string id = setting("media:volume_id");
  EXPECT_EQ(volume_events(),
            (std::vector<json>{status("media", "bootstrapped", media.string(), id),
                               status("vessa", "unavailable", (drives.drive('G') / "gone").string(), "")}));
  EXPECT_EQ(logged(fmt::format("[STORAGE] media volume marker bootstrapped at {} (volume_id={})",
                               media.string(), id)),
            1);
  // This one line belongs to vessa, whose folder is gone and has no stored id; media was given an
  // id instead.
  EXPECT_EQ(logged("(expected_volume_id=None)"), 1);

  // The disk came back as F: relocated once, then ok.
  fs::rename(media, drives.drive('F') / "QB");
  set("vessa:custom_path", "");
  host.events.clear();
  ok("resolve_storage_volumes");
  // The first run stores the new path, so the second finds the folder there and reports ok; the
  // relocation line must not be logged again.
  ok("resolve_storage_volumes");
  const std::string found = (drives.drive('F') / "QB").string();
  EXPECT_EQ(volume_events(),
            (std::vector<json>{status("media", "relocated", found, id, media.string()),
                               status("vessa", "ok", (default_root() / "vessa").string(), ""),
                               status("media", "ok", found, id),
                               status("vessa", "ok", (default_root() / "vessa").string(), "")}));
  EXPECT_EQ(setting("media:custom_path"), found);
  EXPECT_EQ(logged(fmt::format("[STORAGE] media volume relocated: {} → {} (drive letter change?)",
                               media.string(), found)),
            1);

  // Without a page: the same resolution, no event.
  fs::remove(drives.drive('F') / "QB" / core::media::kVolumeMarkerFile);
  host.events.clear();
  // Called directly, without the dispatcher or the host, so the result is read from the settings.
  check_all_storage_volumes_at_start(*store, data_dir, state->volume_roots);
  EXPECT_TRUE(host.events.empty());
  EXPECT_NE(setting("media:volume_id"), id);  // no marker found anywhere: adopted anew
}

// Showing can write: the folder is there but has no marker, so get_media_path_cmd puts one in and
// stores its id. Otherwise a usable folder would look unavailable because lost-id is found
// nowhere.
TEST_F(StorageLocationTest, ShowingAFolderThatLostItsMarkerKeepsItUsable) {
  const fs::path media = drives.drive('E') / "QB";
  fs::create_directories(media);
  set("media:custom_path", media.string());
  set("media:volume_id", "lost-id");
  EXPECT_EQ(path_info()["available"], true);
  const auto marker = core::media::read_volume_marker(media).value();
  ASSERT_TRUE(marker);
  EXPECT_EQ(setting("media:volume_id"), marker->volume_id);
  ok("resolve_storage_volumes");
  // Media is reported first, so index 0 is its event; at() throws on an empty list instead of
  // reading past it.
  EXPECT_EQ(volume_events().at(0)["status"], "ok");
}

}  // namespace
}  // namespace storage_location_test
}  // namespace qb::desktop::testing
