// The media library commands' tests share this: the command fixture with real files in
// the media store, messages planted as this node's or another member's, and reads of
// what lies on disk afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/src/encoding.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::library_testing {

namespace fs = std::filesystem;

// Another member's peer id bytes.
inline Bytes other_member() {
  Bytes seed(32, 0x5a);
  return p2p::Keypair::from_seed(seed).value().peer_id().to_bytes();
}

using testing::cid_of;

struct LibraryTest : testing::CommandTest {
  std::size_t log_mark = 0;

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    log_mark = core::fixture::log_text().size();
  }

  int logged(std::string_view needle) { return core::fixture::log_count_since(log_mark, needle); }

  fs::path media() const { return data_dir / "media"; }
  fs::path root() const { return core::media::media_root_or_default(*store, data_dir); }

  // Writes `content` at `p` (folders created) and returns its CID.
  static std::string put_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return cid_of(content);
  }
  static std::optional<std::string> file_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }

  // A media message in `group`, from this node unless `sender` is given.
  core::ChatMessage media_message(const std::string& group, const std::string& id, const std::string& cid,
                                  std::int64_t ts = core::fixture::kNow - 100) {
    auto m = core::fixture::msg(group, id, ts, 10);
    m.sender_peer_id = self.to_bytes();
    m.text.clear();
    m.media_cid = cid;
    m.media_type = "image/jpeg";
    m.media_filename = "photo.jpg";
    return m;
  }
  void put_message(const core::ChatMessage& m) { core::fixture::ok(store->upsert_message(m)); }
  void put_group(const std::string& id, const std::string& name) {
    core::fixture::ok(store->upsert_group(core::fixture::group(id, name)));
  }

  std::optional<std::string> index_of(const std::string& cid) {
    auto r = store->get_media_path(cid);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  nlohmann::ordered_json ok_json(const testing::Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? nlohmann::ordered_json::parse(a.text) : nlohmann::ordered_json();
  }
};

}  // namespace qb::desktop::library_testing
