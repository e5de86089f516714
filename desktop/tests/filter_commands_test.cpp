// The content filter's status and switch commands through the real dispatcher, against a
// real store: the counts and the last update with their fallbacks, the switch in memory and
// across a restart, and that the switch gates no check.
#include <gtest/gtest.h>

#include <string>

#include "core/src/moderation/content_filter.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::filter_commands_test {
namespace {

// Wraps the commands so that a failed call is reported with its text, and reads the stored switch
// straight from the config table. That lets a test compare the value in memory with the one on
// disk.
struct FilterCommandsTest : testing::CommandTest {
  std::string status() {
    auto a = call("get_content_filter_status");
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  }
  std::string enabled() {
    auto a = call("get_filter_enabled");
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  }
  std::optional<std::string> stored_switch() {
    return core::fixture::ok(store->get_config("moderation:filter_enabled"));
  }
};

// The expected answer, with the field order fixed because it is compared as text. Both active
// flags are true in every expected status, and the last update is quoted even when it is a number
// of seconds.
std::string status_json(int sha256, int phash, int events, std::string_view last) {
  return fmt::format(
      R"({{"csam_active":true,"terrorism_active":true,"blocklist_sha256_count":{},"blocklist_phash_count":{},)"
      R"("total_blocked_events":{},"last_blocklist_update":"{}"}})",
      sha256, phash, events, last);
}

TEST_F(FilterCommandsTest, StatusCountsTheStoredEntriesAndEventsByExactType) {
  EXPECT_EQ(status(), status_json(0, 0, 0, "Nunca"));

  // Only a and b count as sha256 and only c as phash. The other spellings and md5 fall in neither
  // count, so six rows give 2 and 1.
  exec(
      "INSERT INTO blocked_hashes(hash, hash_type) VALUES ('a', 'sha256'), ('b', 'sha256'), ('c', 'phash'), "
      "('d', 'SHA256'), ('e', 'md5'), ('f', 'pHash')");
  exec("INSERT INTO blocked_events(cid) VALUES ('x'), ('y'), ('z')");
  ASSERT_TRUE(store->set_config("content_filter:last_update", "1700000123"));
  EXPECT_EQ(status(), status_json(2, 1, 3, "1700000123"));

  // A stored value is given back as it is, even empty.
  ASSERT_TRUE(store->set_config("content_filter:last_update", ""));
  EXPECT_EQ(status(), status_json(2, 1, 3, ""));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(FilterCommandsTest, StatusFallsBackWhenTheStoreCannotBeRead) {
  ASSERT_TRUE(store->set_config("content_filter:last_update", "5"));
  exec("INSERT INTO blocked_hashes(hash, hash_type) VALUES ('a', 'sha256')");
  // Renaming the tables makes each of the status queries fail. The values stored above would give
  // 1 and "5" if they could still be read, so the zeros and "Nunca" can only come from the
  // fallbacks.
  exec(
      "ALTER TABLE blocked_hashes RENAME TO bh_away; ALTER TABLE blocked_events RENAME TO be_away; "
      "ALTER TABLE config RENAME TO config_away");
  EXPECT_EQ(status(), status_json(0, 0, 0, "Nunca"));
}

TEST_F(FilterCommandsTest, SwitchIsKeptInMemoryAndAcrossARestart) {
  EXPECT_EQ(enabled(), "true");  // nothing stored
  auto off = call("set_filter_enabled", R"({"enabled":false})");
  EXPECT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.text, "null");
  EXPECT_EQ(enabled(), "false");
  EXPECT_EQ(stored_switch(), "false");
  EXPECT_FALSE(read_filter_enabled(*store));  // what the next start reads

  EXPECT_EQ(call("set_filter_enabled", R"({"enabled":true})").text, "null");
  EXPECT_EQ(enabled(), "true");
  EXPECT_EQ(stored_switch(), "true");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(FilterCommandsTest, ArgumentErrorsChangeNothing) {
  // A missing field, a text, a number and null are all refused. None is taken as false, so the
  // switch keeps its default of true, and the check after the loop shows that nothing was written
  // either.
  for (const char* args : {"{}", R"({"enabled":"false"})", R"({"enabled":0})", R"({"enabled":null})"}) {
    auto a = call("set_filter_enabled", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(enabled(), "true") << args;
  }
  EXPECT_FALSE(stored_switch());
}

TEST_F(FilterCommandsTest, AFailedWriteKeepsTheNewValueInMemory) {
  exec("ALTER TABLE config RENAME TO config_away");
  // The command still answers null, as on success, although the config table is gone. The new
  // value therefore lasts only for this run, since nothing was stored for the next start to read.
  EXPECT_EQ(call("set_filter_enabled", R"({"enabled":false})").text, "null");
  EXPECT_EQ(enabled(), "false");
}

TEST_F(FilterCommandsTest, SwitchOffGatesNoCheckAndNoStatusField) {
  auto filter = core::moderation::new_content_filter_state();
  const Bytes blob = {'b', 'a', 'd'};
  // The blob's hash goes into the filter's set in memory for the check and, in the next line, into
  // the table that the status counts. The status is then taken before the switch goes off, to be
  // compared with the one after.
  filter->sha256_set.replace({sha256_hex(blob)});
  exec("INSERT INTO blocked_hashes(hash, hash_type) VALUES ('" + sha256_hex(blob) + "', 'sha256')");
  const std::string before = status();
  ASSERT_TRUE(call("set_filter_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(status(), before);
  auto r = content_filter::check_media_blocked(blob, *filter, *store, "share_file_data");
  // The check hands back an error for the blocked blob even though the switch is off, and the text
  // is the one given to the user.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Contenido bloqueado por filtro de seguridad");
}

TEST(FilterSwitchAtStart, OnlyTheExactTextTrueTurnsItOn) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  };
  // An absent value means on, while a stored empty text means off. Case and surrounding spaces
  // count, so "TRUE" and "true " both read as off.
  const Case cases[] = {
      {std::nullopt, true}, {"true", true},   {"false", false}, {"TRUE", false}, {"True", false},
      {"1", false},         {" true", false}, {"true ", false}, {"", false},
  };
  for (const auto& c : cases) {
    ::qb::testing::TempDir dir;
    // Each case opens a new store in its own folder, so the absent case really has no row and no
    // value carries over from the case before.
    auto store = core::SqliteStore::open(dir.path() / "db").value();
    if (c.stored) {
      ASSERT_TRUE(store->set_config("moderation:filter_enabled", *c.stored));
    }
    EXPECT_EQ(read_filter_enabled(*store), c.on) << c.stored.value_or("(absent)");
  }
}

}  // namespace
}  // namespace qb::desktop::filter_commands_test
