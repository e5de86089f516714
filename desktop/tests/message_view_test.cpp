/*
 * Checks the clock text and the view built from a stored message. The time tests and the row-copy
 * test pin the zone with a ZoneScope, since the expected text depends on it. The view tests go
 * through one fixture helper that passes the own peer id bytes, the store and a media folder below
 * the temporary path. Files are planted there between calls on the same row, so a flag that
 * changes can only have changed because of the disk.
 */
#include "desktop/src/state/message_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/tests/store_fixture.h"
#include "desktop/tests/zone_scope.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::message_view_test {
namespace {

namespace fs = std::filesystem;

using testing::ZoneScope;

TEST(LocalTimeHhmm, FormatsTheTimeOfDayInTheLocalZone) {
  struct Case {
    const char* tz;
    std::int64_t ts;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "00:00"},
      {"UTC0", 86399, "23:59"},
      {"UTC0", -60, "23:59"},  // before 1970 falls on the day before
      {"CET-1", 0, "01:00"},   // one hour ahead of UTC
      {"EST5", 3600 * 7 + 60 * 5, "02:05"},
  };
  for (const auto& c : cases) {
    // The scope lives for one iteration, so each case is formatted in its own zone. EST5 is five
    // hours behind UTC: 7 h 5 min after midnight UTC reads 02:05 there.
    ZoneScope zone(c.tz);
    EXPECT_EQ(local_time_hhmm(c.ts), c.want) << c.tz << " " << c.ts;
  }
}

// Both ends of the 64-bit range lie in years calendar time cannot hold; the result is then an
// empty text.
TEST(LocalTimeHhmm, AnUnrepresentableDateIsEmpty) {
  ZoneScope zone("UTC0");
  EXPECT_EQ(local_time_hhmm(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(local_time_hhmm(std::numeric_limits<std::int64_t>::min()), "");
}

struct MessageViewTest : core::fixture::StoreTest {
  p2p::Keypair own = p2p::Keypair::generate();
  p2p::Keypair other = p2p::Keypair::generate();
  fs::path data_dir() const { return tmp.path(); }
  fs::path media_root() const { return tmp / "media"; }

  void put_file(const std::string& cid) {
    fs::create_directories(media_root());
    std::ofstream(media_root() / cid) << "bytes";
  }
  MessageView view(const core::ChatMessage& m) {
    return message_to_view(m, own.peer_id().to_bytes(), *store, data_dir(), media_root());
  }
};

// One repeated character gives distinct ids that also serve as file names.
std::string cid_of(char c) { return std::string(64, c); }

TEST_F(MessageViewTest, CopiesTheRowAndDecidesSenderAndOwnership) {
  ZoneScope zone("UTC0");
  core::ChatMessage m = core::fixture::msg("g1", "m1", 3600 + 120);
  m.sender_peer_id = other.peer_id().to_bytes();
  m.reply_to_id = "m0";
  m.thumb_data = {1, 2, 3};
  m.media_size = 42;
  auto v = view(m);
  EXPECT_EQ(v.id, "m1");
  EXPECT_EQ(v.group_id, "g1");
  EXPECT_EQ(v.sender_name, "ana");
  EXPECT_EQ(v.sender_peer_id, other.peer_id().to_base58());
  EXPECT_EQ(v.text, m.text);
  EXPECT_EQ(v.timestamp, 3720);
  EXPECT_EQ(v.time_str, "01:02");
  EXPECT_FALSE(v.is_own);
  EXPECT_EQ(v.media_size, 42u);
  EXPECT_EQ(v.thumb_data_b64, (Bytes{1, 2, 3}));
  EXPECT_EQ(v.reply_to_id, "m0");
  // A text message: available, but nothing on disk and nothing to start.
  EXPECT_TRUE(v.media_available);
  EXPECT_FALSE(v.media_on_disk);
  EXPECT_FALSE(v.media_start_ready);

  m.sender_peer_id = own.peer_id().to_bytes();
  EXPECT_TRUE(view(m).is_own);

  // Bytes that are not a peer id: no sender text, never our own.
  m.sender_peer_id = {0xff, 0x01};
  v = view(m);
  EXPECT_EQ(v.sender_peer_id, "");
  EXPECT_FALSE(v.is_own);
}

TEST_F(MessageViewTest, MediaPresenceComesFromTheLocalStore) {
  core::ChatMessage video = core::fixture::msg("g1", "v1", 10);
  video.media_cid = cid_of('a');
  video.media_type = "video/mp4";
  video.hls_init_cid = cid_of('b');
  video.hls_segment_cids = {cid_of('c')};

  auto v = view(video);
  EXPECT_FALSE(v.media_on_disk);
  EXPECT_FALSE(v.media_start_ready);
  // The init segment and the only segment are enough to start.
  put_file(cid_of('b'));
  put_file(cid_of('c'));
  v = view(video);
  // The main file is still absent: ready to start and on disk are separate answers.
  EXPECT_FALSE(v.media_on_disk);
  EXPECT_TRUE(v.media_start_ready);
  put_file(cid_of('a'));
  v = view(video);
  EXPECT_TRUE(v.media_on_disk);
  EXPECT_TRUE(v.media_start_ready);
}

}  // namespace
}  // namespace qb::desktop::message_view_test
