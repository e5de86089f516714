// The storage commands through the dispatcher on a real store and real folders: folders
// that play drive roots (core's one fake of the attached volumes), planted messages that
// give media files their groups, and whole folder trees read back for byte-for-byte checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/tests/mount_fixture.h"
#include "core/tests/volume_fixture.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::testing {

namespace storage_fixture {
namespace fs = std::filesystem;

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Every regular file below `root` by its path relative to it ("grp/a.jpg"), with its bytes;
// links are not followed.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      out[it->path().lexically_relative(root).generic_string()] = text_of(it->path());
  }
  return out;
}
}  // namespace storage_fixture

struct StorageCommandTest : CommandTest {
  core::fixture::FakeDrives drives{tmp.path(), "EFG"};

  void SetUp() override {
    CommandTest::SetUp();
    state->volume_roots = drives.source();
  }

  std::string setting(std::string_view key) { return store->get_config(key).value().value_or("<absent>"); }
  void set(std::string_view key, const std::string& value) { ASSERT_TRUE(store->set_config(key, value)); }
  std::filesystem::path default_root() const { return data_dir / "media"; }

  // The command's JSON value; a failure of the test when it failed.
  nlohmann::json ok(const std::string& name, const std::string& args = "{}") {
    const Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }
  // The command's error text; a failure of the test when it succeeded.
  std::string refused(const std::string& name, const std::string& args = "{}") {
    const Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.text;
    return a.text;
  }
  static nlohmann::json counts(std::uint32_t moved, std::uint32_t skipped, std::uint32_t errors) {
    return {{"moved", moved}, {"skipped", skipped}, {"errors", errors}};
  }

  // A stored group and a message of it whose media is `cid` (with `thumb` as thumbnail).
  void media_message(const std::string& group_id, const std::string& group_name, const std::string& cid,
                     const std::string& thumb = "") {
    if (!group_name.empty()) {
      ASSERT_TRUE(store->upsert_group(core::fixture::group(group_id, group_name)));
    }
    auto m = core::fixture::msg(group_id, "m-" + cid.substr(0, 12), core::fixture::kNow);
    m.media_cid = cid;
    m.media_type = "image/png";
    m.thumb_cid = thumb;
    ASSERT_TRUE(store->upsert_message(m));
  }
  std::string indexed(const std::string& cid) {
    return store->get_media_path(cid).value().value_or("<none>");
  }
};

}  // namespace qb::desktop::testing
