// Storage markers, the resolution of a location with its search of the attached volumes,
// and the settings-driven resolution with the media guard, over real folders that play
// drive roots.
#include "core/src/media/volume_marker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/src/media/volume_guard.h"
#include "core/src/media/volume_resolution.h"
#include "core/tests/store_fixture.h"
#include "core/tests/volume_fixture.h"

namespace qb::core::volume_marker_test {
namespace {

namespace fs = std::filesystem;
using namespace media;
using fixture::FakeDrives;
using fixture::plant_marker;

// Binary mode keeps line ends as they are on disk, so byte comparisons hold on every platform. A
// file that cannot be opened gives an empty string rather than a failure, so a comparison with a
// non-empty text also catches a missing file.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Makes the parent folders first, since a stream does not create them, and replaces what the file
// held. The temporary stream closes at the end of the statement, so the text is on disk before the
// next line reads it.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(VolumeMarkerFile, PrettyFormAndTimes) {
  // The exact bytes matter: two-space indent, members in this order, no line break at the end. The
  // write test below compares whole files with this form.
  EXPECT_EQ(serialize_volume_marker({"a-b", "media", "2024-01-02T03:04:05+00:00", 1}),
            "{\n  \"volume_id\": \"a-b\",\n  \"role\": \"media\",\n  \"created_at\": "
            "\"2024-01-02T03:04:05+00:00\",\n  \"version\": 1\n}");
  // The fraction is left out when it is zero and otherwise takes three, six or nine digits, the
  // fewest that lose nothing. 120,000,000 ns gives .120, 123,456,000 ns gives .123456, and 5 ns
  // needs all nine digits.
  EXPECT_EQ(rfc3339_utc(1704164645, 0), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(rfc3339_utc(1704164645, 120'000'000), "2024-01-02T03:04:05.120+00:00");
  EXPECT_EQ(rfc3339_utc(1704164645, 123'456'000), "2024-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(rfc3339_utc(1704164645, 5), "2024-01-02T03:04:05.000000005+00:00");
}

// Reading has three outcomes that callers must keep apart: a marker, a success holding nothing (no
// marker there), and an error (something is there but cannot be used). The resolver may mark a
// folder after the second, but must leave it alone after the third.
TEST(VolumeMarkerFile, ReadsWhatIsThereAndRefusesWhatIsNot) {
  qb::testing::TempDir tmp;
  EXPECT_EQ(read_volume_marker(tmp / "none").value(), std::nullopt);  // the folder itself is missing
  put(tmp / "file", "x");
  EXPECT_EQ(read_volume_marker(tmp / "file").value(), std::nullopt);  // a file on the way

  // The wanted marker doubles as the verdict: a case without one expects an error, not an absent
  // marker.
  struct Case {
    const char* name;
    std::string text;
    std::optional<VolumeMarker> want;  // none: refused
  };
  const Case cases[] = {
      {"whole", R"({"volume_id":"v","role":"media","created_at":"t","version":1})",
       VolumeMarker{"v", "media", "t", 1}},
      {"version absent", R"({"volume_id":"v","role":"vessa","created_at":"t"})",
       VolumeMarker{"v", "vessa", "t", 1}},
      {"other members ignored", R"({"x":[1],"volume_id":"v","role":"r","created_at":"t","version":2} )",
       VolumeMarker{"v", "r", "t", 2}},
      {"created_at missing", R"({"volume_id":"v","role":"media"})", std::nullopt},
      {"not JSON", "{volume_id", std::nullopt},
      {"text after the object", R"({"volume_id":"v","role":"r","created_at":"t"} x)", std::nullopt},
      {"id not a text", R"({"volume_id":7,"role":"r","created_at":"t"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the folder holds just the text under test.
    put(tmp / "m" / kVolumeMarkerFile, c.text);
    auto read = read_volume_marker(tmp / "m");
    if (c.want) {
      // Both levels are checked before the double dereference below: the read must succeed and
      // must also have found a marker. The message tells which of the two failed.
      ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().text());
      EXPECT_EQ(**read, *c.want);
    } else {
      EXPECT_FALSE(read);
    }
  }
  // Something with the marker's name exists but cannot be read as a file. That is an error and not
  // absence, otherwise the folder would look free to be marked.
  fs::create_directories(tmp / "d" / kVolumeMarkerFile);  // a folder where the file should be
  EXPECT_FALSE(read_volume_marker(tmp / "d"));
}

TEST(VolumeMarkerFile, WriteKeepsAnExistingMarkerAndMakesANewOneOnce) {
  qb::testing::TempDir tmp;
  const fs::path root = tmp / "disk" / "Media" / "QB";
  auto made = write_volume_marker(root, "media");
  ASSERT_TRUE(made) << made.error().text();
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      made->volume_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(made->role, "media");
  // The clock is real here, so the fraction may be absent or have three, six or nine digits, the
  // forms that rfc3339_utc gives.
  EXPECT_TRUE(std::regex_match(
      made->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << made->created_at;
  const std::string written = text_of(root / kVolumeMarkerFile);
  // The returned marker is what was stored, not a near copy, so a caller can save its id without
  // reading the file again.
  EXPECT_EQ(written, serialize_volume_marker(*made));
  // The text goes through a temporary name; once the write succeeds, that name must be gone from
  // the folder.
  EXPECT_FALSE(fs::exists(root / kVolumeMarkerTempFile));

  // Asked again, for another role too: the marker in place, unchanged.
  auto again = write_volume_marker(root, "vessa");
  ASSERT_TRUE(again);
  // The role asked for gives way to the one on disk: asking for "vessa" returns the "media"
  // marker. A caller that depends on the role has to look at the result.
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(text_of(root / kVolumeMarkerFile), written);

  // An unreadable marker is never replaced; a marker that cannot be written is an error.
  put(tmp / "bad" / kVolumeMarkerFile, "{");
  EXPECT_FALSE(write_volume_marker(tmp / "bad", "media"));
  EXPECT_EQ(text_of(tmp / "bad" / kVolumeMarkerFile), "{");
  // A folder with something in it sits where the temporary file would go, so the write fails
  // whatever rights the test runs with. Read-only permissions would not stop an administrator.
  fs::create_directories(tmp / "blocked" / kVolumeMarkerTempFile / "x");
  EXPECT_FALSE(write_volume_marker(tmp / "blocked", "media"));
  // The failure must leave no marker behind, or the next resolution would accept a folder whose
  // marking was reported as failed.
  EXPECT_FALSE(fs::exists(tmp / "blocked" / kVolumeMarkerFile));
}

TEST(VolumeMarkerFile, SystemFoldersAndMatches) {
  for (const char* name :
       {"sys", "dev", "run", "proc", "Windows", "Recovery", "PerfLogs", ".Trashes", "Config.Msi",
        "lost+found", "ProgramData", "$RECYCLE.BIN", "$Recycle.Bin", "Program Files", ".Spotlight-V100",
        "Program Files (x86)", ".DocumentRevisions-V100", "System Volume Information"}) {
    EXPECT_TRUE(is_system_folder(fs::path("/mnt/x") / name)) << name;
    // Appending an empty part adds a trailing separator, which makes the path's own filename()
    // empty. The check still has to see the last real name.
    EXPECT_TRUE(is_system_folder(fs::path("/mnt/x") / name / "")) << name;
  }
  // The comparison is exact, including case and trailing spaces, which is why both spellings of
  // the recycle bin are listed above. A byte that is not valid UTF-8 simply matches nothing.
  for (const char* name : {"windows", "Sys", "Program Files (x86) ", "media", "\xFF"})
    EXPECT_FALSE(is_system_folder(fs::path("/mnt/x") / name)) << name;

  qb::testing::TempDir tmp;
  plant_marker(tmp / "m", "id-1", "media");
  // Id and role must both agree, and the id is compared with its case. A missing or unreadable
  // marker counts as no match, so callers get a plain yes or no without an error to handle.
  EXPECT_TRUE(marker_matches(tmp / "m", "id-1", "media"));
  EXPECT_FALSE(marker_matches(tmp / "m", "id-1", "vessa"));
  EXPECT_FALSE(marker_matches(tmp / "m", "id-2", "media"));
  EXPECT_FALSE(marker_matches(tmp / "m", "ID-1", "media"));
  EXPECT_FALSE(marker_matches(tmp / "none", "id-1", "media"));
  // This is valid JSON but not an object, so the reader refuses it and the match is false.
  put(tmp / "bad" / kVolumeMarkerFile, "[]");
  EXPECT_FALSE(marker_matches(tmp / "bad", "id-1", "media"));
}

TEST(VolumeSearch, PathBelowItsVolume) {
  // The first list is empty, so these results rest on the mount points of the second list alone.
  // They overlap on purpose, and one has a trailing slash.
  const VolumeRoots mounts{{}, {"/", "/mnt/a", "/mnt/a/b/", "/srv"}};
  struct Case {
    const char* configured;
    std::optional<fs::path> want;
  };
  // Drive-letter paths are taken apart as text: "E:\Media\QB" loses "E:\" and gets forward
  // slashes. Other absolute paths lose their longest mount point, compared by whole names:
  // "/mnt/a/b/c" gives "c", while "/mnt/ab/c" is not below "/mnt/a" and falls back to "/", giving
  // "mnt/ab/c". A path that is itself a root, is relative, names a network share or climbs with
  // ".." gives nothing, as there is no folder to look for on another volume.
  const Case cases[] = {
      {"E:\\Media\\QB", fs::path("Media/QB")},
      {"E:/Media/QB/", fs::path("Media/QB/")},
      {"E:\\", std::nullopt},
      {"E:\\\\x", fs::path("x")},
      {"E:\\..\\etc", std::nullopt},
      {"\\\\server\\share\\QB", std::nullopt},
      {"relative/QB", std::nullopt},
      {"/mnt/a/Media/QB", fs::path("Media/QB")},
      {"/mnt/a/b/c", fs::path("c")},
      {"/mnt/ab/c", fs::path("mnt/ab/c")},
      {"/mnt/a", std::nullopt},
      {"/mnt/a/", std::nullopt},
      {"/srv/./x//y", fs::path("x/y")},
  };
  for (const auto& c : cases) EXPECT_EQ(path_below_volume(c.configured, mounts), c.want) << c.configured;
  // With no mount points known, even an absolute path has no volume to be below.
  EXPECT_EQ(path_below_volume("/x/y", VolumeRoots{}), std::nullopt);
}

// The temporary directory is declared before the drives because members are built in that order
// and the drives are made inside it.
struct VolumeResolutionTest : ::testing::Test {
  qb::testing::TempDir tmp;
  FakeDrives drives{tmp.path(), "CEFG"};

  // Each call builds a new volume source, but they share one counter, so the search counts in a
  // test add up over its calls.
  VolumeResolution resolve(const fs::path& p, std::optional<std::string> id,
                           std::string_view role = "media") {
    return resolve_storage_volume(p, id, role, drives.source());
  }
};

// The steps build on one another: the id created first is the one expected later, and the search
// count runs on from 0 to 1. Moving a step changes the numbers the later ones expect.
TEST_F(VolumeResolutionTest, ConfiguredFolderAndItsMarker) {
  const fs::path p = drives.drive('E') / "Media" / "QB";
  fs::create_directories(p);

  // No marker, no id: adopted under a new id, without a search.
  auto first = resolve(p, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<VolumeBootstrapped>(first));
  const std::string id = std::get<VolumeBootstrapped>(first).volume_id;
  // The id handed back must be the one now on disk, otherwise the next resolution with it would go
  // searching.
  EXPECT_TRUE(marker_matches(p, id, "media"));
  EXPECT_EQ(*drives.searches, 0);

  // The marker with no id expected, or an empty one, or the expected id: usable as it is.
  for (const auto& expected :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional(id)}) {
    auto again = resolve(p, expected);
    // An empty expected id is treated like none, since a setting may be stored as an empty text.
    ASSERT_TRUE(std::holds_alternative<VolumeAvailable>(again));
    EXPECT_EQ(std::get<VolumeAvailable>(again).path, p);
  }
  EXPECT_EQ(*drives.searches, 0);

  // The right id with the other role matches nothing anywhere.
  auto other_role = resolve(p, id, "vessa");
  // The folder exists and has a marker, but not the wanted one. After a fruitless search it is
  // reported as unavailable and not marked anew, unlike a folder with no marker at all.
  ASSERT_TRUE(std::holds_alternative<VolumeUnavailable>(other_role));
  EXPECT_EQ(std::get<VolumeUnavailable>(other_role).expected_volume_id, id);
  EXPECT_EQ(*drives.searches, 1);

  // An unreadable marker: unavailable, untouched, no search.
  put(drives.drive('C') / "bad" / kVolumeMarkerFile, "{\"volume_id\":\"x\",\"role\":\"media\"}");
  auto bad = resolve(drives.drive('C') / "bad", id);
  // The planted text is sound JSON without created_at, so the reader refuses it. Comparing the
  // file afterwards shows that the resolver did not replace it.
  ASSERT_TRUE(std::holds_alternative<VolumeUnavailable>(bad));
  EXPECT_EQ(text_of(drives.drive('C') / "bad" / kVolumeMarkerFile),
            "{\"volume_id\":\"x\",\"role\":\"media\"}");
  EXPECT_EQ(*drives.searches, 1);

  // A folder that does not exist and no id: unavailable at once.
  auto gone = resolve(tmp / "Z" / "QB", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<VolumeUnavailable>(gone));
  // The result repeats the id that was expected, here none. With no id there is nothing to search
  // for, so the count stays at 1.
  EXPECT_EQ(std::get<VolumeUnavailable>(gone).expected_volume_id, std::nullopt);
  EXPECT_EQ(*drives.searches, 1);

  // A marker that cannot be written makes the folder unavailable.
  fs::create_directories(drives.drive('C') / "ro" / kVolumeMarkerTempFile / "x");
  // The folder has no marker and no id is expected, so the resolver tries to mark it and the
  // blocked temporary name makes that fail. The failure comes back as an unavailable volume, not
  // as a success with an unsaved id.
  EXPECT_TRUE(std::holds_alternative<VolumeUnavailable>(resolve(drives.drive('C') / "ro", std::nullopt)));
}

TEST_F(VolumeResolutionTest, SearchFindsTheMarkedFolderWhereverItCameBack) {
  // Two kinds of absence are told apart: an empty function plants nothing, while a function
  // returning an empty path asks the loop to plant a marker of the wrong role.
  struct Case {
    const char* name;
    std::string configured;           // as the settings hold it
    std::function<fs::path()> plant;  // the marked folder; empty: none anywhere
    bool found;
  };
  int n = 0;
  // The search accepts a marker at a drive root or up to two levels below it; G/Backup/Media is
  // found, G/a/b/c is not. It stays out of system folders, so C/Windows/QB is missed although it
  // is only two levels deep. For a configured E:\Media\QB, the part below the volume is Media/QB,
  // which exists here under F.
  const Case cases[] = {
      {"same path on another drive", "E:\\Media\\QB", [&] { return drives.drive('F') / "Media" / "QB"; },
       true},
      {"same path, mount-point form", (drives.drive('E') / "Media" / "QB").string(),
       [&] { return drives.drive('G') / "Media" / "QB"; }, true},
      {"a drive root", "E:\\QB", [&] { return drives.drive('F'); }, true},
      {"two levels down", "E:\\QB", [&] { return drives.drive('G') / "Backup" / "Media"; }, true},
      {"one level down", "E:\\QB", [&] { return drives.drive('C') / "QB2"; }, true},
      {"three levels down", "E:\\QB", [&] { return drives.drive('G') / "a" / "b" / "c"; }, false},
      {"inside a system folder", "E:\\QB", [&] { return drives.drive('C') / "Windows" / "QB"; }, false},
      {"a marker of the other role", "E:\\QB", [&] { return fs::path(); }, false},
      {"nowhere", "E:\\QB", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps a marker left by one case from satisfying another.
    const std::string id = "id-" + std::to_string(++n);
    std::optional<fs::path> marked;
    if (c.plant) {
      marked = c.plant();
      if (marked->empty()) {
        // The id is right and the place is within reach, so the role alone must keep this folder
        // from being accepted.
        marked = drives.drive('F') / "Other";
        plant_marker(*marked, id, "vessa");
      } else {
        plant_marker(*marked, id, "media");
      }
    }
    // None of the configured folders exists, so each case with an id has to go through the search.
    const auto r = resolve(c.configured, id);
    if (c.found) {
      ASSERT_TRUE(std::holds_alternative<VolumeRelocated>(r));
      // The old path comes back exactly as configured, with its drive letter and backslashes,
      // while the new path is the real folder.
      EXPECT_EQ(std::get<VolumeRelocated>(r).previous_path, fs::path(c.configured));
      EXPECT_EQ(std::get<VolumeRelocated>(r).new_path, *marked);
    } else {
      ASSERT_TRUE(std::holds_alternative<VolumeUnavailable>(r));
      EXPECT_EQ(std::get<VolumeUnavailable>(r).expected_volume_id, id);
    }
    // The folders stay, but their marker goes, so the next case starts with none. Relocation
    // writes nothing that would need undoing here.
    if (marked && !marked->empty()) fs::remove(*marked / kVolumeMarkerFile);
  }
}

// The order is the point: a folder without a marker is not marked while the expected id can still
// be found elsewhere. Marking first would tie the settings to an empty folder while the real data
// sits on another drive.
TEST_F(VolumeResolutionTest, AFolderThatLostItsMarkerIsLookedForFirst) {
  const fs::path p = drives.drive('E') / "QB";
  fs::create_directories(p);
  plant_marker(drives.drive('F') / "QB", "id-9", "media");
  auto found = resolve(p, "id-9");
  ASSERT_TRUE(std::holds_alternative<VolumeRelocated>(found));
  EXPECT_EQ(std::get<VolumeRelocated>(found).new_path, drives.drive('F') / "QB");
  // The bypassed folder must stay unmarked, or it would look like a storage location of its own
  // later.
  EXPECT_FALSE(fs::exists(p / kVolumeMarkerFile));

  // Found nowhere: the folder is adopted under a new id.
  fs::remove(drives.drive('F') / "QB" / kVolumeMarkerFile);
  auto adopted = resolve(p, "id-9");
  ASSERT_TRUE(std::holds_alternative<VolumeBootstrapped>(adopted));
  // A fresh id is used and not the expected one, so the old disk does not share an id with this
  // folder if it is attached again.
  EXPECT_NE(std::get<VolumeBootstrapped>(adopted).volume_id, "id-9");
  EXPECT_TRUE(marker_matches(p, std::get<VolumeBootstrapped>(adopted).volume_id, "media"));
}

// The base fixture supplies the temporary directory and the settings store; it is built before
// these members, so they can use both.
struct RoleVolumeTest : fixture::StoreTest {
  FakeDrives drives{tmp.path(), "EF"};
  fs::path data = tmp / "data";

  // A key that was never set reads as "<absent>" and one set to nothing reads as "", a difference
  // the steps below depend on.
  std::string setting(std::string_view key) { return store->get_config(key).value().value_or("<absent>"); }
};

TEST_F(RoleVolumeTest, SettingsFollowTheDisk) {
  const fs::path def = default_role_root(kMediaRole, data);
  // The two defaults are nested: the second role's root lies inside the media root.
  EXPECT_EQ(def, data / "media");
  EXPECT_EQ(default_role_root(kVessaRole, data), data / "media" / "vessa");

  // No custom path (absent, empty, white space only): the default root, nothing on disk.
  for (const char* blank : {"<absent>", "", " \t", "\xC2\xA0\xE3\x80\x80"}) {
    // The absent case must come first, because once the key is written it stays present. The last
    // text is a no-break space and an ideographic space in UTF-8, so blank covers more than ASCII
    // white space.
    if (std::string_view(blank) != "<absent>") {
      ASSERT_TRUE(store->set_config("media:custom_path", blank));
    }
    auto r = resolve_role_volume(*store, kMediaRole, def, drives.source());
    ASSERT_TRUE(std::holds_alternative<VolumeAvailable>(r));
    EXPECT_EQ(std::get<VolumeAvailable>(r).path, def);
  }
  // The default root is handed out without being marked, so it takes no part in the id checks.
  EXPECT_FALSE(fs::exists(def / kVolumeMarkerFile));

  // A new folder: marked, its id stored; then ok, the setting unchanged.
  const fs::path p = drives.drive('E') / "Media";
  fs::create_directories(p);
  ASSERT_TRUE(store->set_config("media:custom_path", p.string()));
  auto marked = resolve_role_volume(*store, kMediaRole, def, drives.source());
  ASSERT_TRUE(std::holds_alternative<VolumeBootstrapped>(marked));
  const std::string id = std::get<VolumeBootstrapped>(marked).volume_id;
  // The new id is in the settings as well as on disk. Without it a later move of the disk could
  // not be searched for.
  EXPECT_EQ(setting("media:volume_id"), id);
  EXPECT_TRUE(
      std::holds_alternative<VolumeAvailable>(resolve_role_volume(*store, kMediaRole, def, drives.source())));

  // The disk came back as F: the path is rewritten, the id kept.
  fs::rename(drives.drive('E') / "Media", drives.drive('F') / "Media");
  auto moved = resolve_role_volume(*store, kMediaRole, def, drives.source());
  ASSERT_TRUE(std::holds_alternative<VolumeRelocated>(moved));
  // The marker moved along with the folder. The stored id finds it under F, and the setting
  // follows so that the next start needs no search.
  EXPECT_EQ(setting("media:custom_path"), (drives.drive('F') / "Media").string());
  EXPECT_EQ(setting("media:volume_id"), id);

  // A marker but no stored id: ok, and the id is not copied.
  ASSERT_TRUE(store->set_config("media:volume_id", ""));
  EXPECT_TRUE(
      std::holds_alternative<VolumeAvailable>(resolve_role_volume(*store, kMediaRole, def, drives.source())));
  // A marker in place is accepted without a stored id, and the settings are left as they were.
  EXPECT_EQ(setting("media:volume_id"), "");

  // The stored path is used as it is, untrimmed: "<folder> " names another folder.
  ASSERT_TRUE(store->set_config("media:custom_path", (drives.drive('F') / "Media").string() + " "));
  // White space is trimmed to decide whether the setting is blank, not to build the path. The id
  // is empty at this point, so the missing folder is not searched for.
  EXPECT_TRUE(std::holds_alternative<VolumeUnavailable>(
      resolve_role_volume(*store, kMediaRole, def, drives.source())));

  // The storage role's own keys.
  const fs::path v = drives.drive('F') / "Vessa";
  fs::create_directories(v);
  ASSERT_TRUE(store->set_config("vessa:custom_path", v.string()));
  // Path and id are read from keys that begin with the role's name, so the media settings changed
  // above have no effect here.
  auto vessa = resolve_role_volume(*store, kVessaRole, default_role_root(kVessaRole, data), drives.source());
  ASSERT_TRUE(std::holds_alternative<VolumeBootstrapped>(vessa));
  EXPECT_EQ(setting("vessa:volume_id"), std::get<VolumeBootstrapped>(vessa).volume_id);
  EXPECT_TRUE(marker_matches(v, setting("vessa:volume_id"), "vessa"));
}

// The guard turns a resolution into one of two things: a root that can be used, or a text for the
// user. A relocated volume counts as usable.
TEST_F(RoleVolumeTest, GuardGivesTheRootOrTheUsersText) {
  auto root = ensure_role_volume_available(*store, data, drives.source());
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, data / "media");
  // Unlike the plain resolution, the guard creates the default root, so a first run has a folder
  // to write to.
  EXPECT_TRUE(fs::is_directory(data / "media"));

  plant_marker(drives.drive('F') / "QB", "id-3", "media");
  ASSERT_TRUE(store->set_config("media:custom_path", "E:\\QB"));
  ASSERT_TRUE(store->set_config("media:volume_id", "id-3"));
  // The configured drive is gone but the id is found under F, so the caller gets the new root in
  // the same call and need not ask again.
  EXPECT_EQ(ensure_role_volume_available(*store, data, drives.source()).value_or(""),
            drives.drive('F') / "QB");
  EXPECT_EQ(setting("media:custom_path"), (drives.drive('F') / "QB").string());

  const fs::path gone = tmp / "unplugged" / "QB";
  ASSERT_TRUE(store->set_config("media:custom_path", gone.string()));
  // With an id the search runs and finds nothing; without one the folder is given up at once. Both
  // end in the same text, except that the id is named only when there is one.
  for (const char* id : {"id-4", ""}) {
    ASSERT_TRUE(store->set_config("media:volume_id", id));
    auto missing = ensure_role_volume_available(*store, data, drives.source());
    ASSERT_FALSE(missing);
    // The whole text is compared because users read it; a change of wording has to be made here
    // too.
    EXPECT_EQ(missing.error(),
              fmt::format(
                  "El volumen de almacenamiento del rol 'media' no está disponible. Ruta configurada: {}{}. "
                  "Reconecta el disco, asigna la letra de unidad original, o cambia la ruta de "
                  "almacenamiento en Ajustes → Almacenamiento.",
                  gone.string(), *id ? " (volume_id=id-4)" : ""));
  }
  // A missing custom folder is not created. Otherwise new files would go to the system disk while
  // the real one is unplugged.
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace qb::core::volume_marker_test
