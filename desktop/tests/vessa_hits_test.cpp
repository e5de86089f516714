// The count of fragments served today starts again at 0 on a new local date.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "desktop/src/swarm_task/media_v2.h"

namespace qb::desktop::vessa_hits_test {
namespace {

// Runs the test in UTC and puts the process's zone back after it.
struct VessaHits : ::testing::Test {
  std::optional<std::string> saved;
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
};

TEST_F(VessaHits, CountPerLocalDate) {
  const std::int64_t day1 = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(local_date_number(day1), 20231114);
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::int64_t> day{0};
  count_vessa_hit(hits, day, day1);
  count_vessa_hit(hits, day, day1 + 100);
  EXPECT_EQ(hits.load(), 2u);
  EXPECT_EQ(vessa_hits_on(hits, day, day1), 2u);
  EXPECT_EQ(vessa_hits_on(hits, day, day1 + 86400), 0u) << "read on the next day, before any serve";
  count_vessa_hit(hits, day, day1 + 2 * 3600);  // past midnight
  EXPECT_EQ(hits.load(), 1u);
  EXPECT_EQ(day.load(), 20231115);
}

}  // namespace
}  // namespace qb::desktop::vessa_hits_test
