/*
 * Follows log records from their formatting and filtering to the file on disk, and then the
 * process-wide install. The pipeline tests fill Options, log through named loggers and call flush
 * before they read the file, because records pass through a queue to a writer and may not have
 * arrived when the logging call returns. The install tests must set the environment variable
 * before init_logging, and they change state that lasts for the whole process.
 */
#include "base/src/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/test_support.h"

namespace qb::log::log_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a caller that polls just finds no
// match yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFormat, LineHasUtcMicrosLevelAndSource) {
  using namespace std::chrono;
  auto t = sys_days(year(2026) / 1 / 31) + 9h + 15min + 2s + microseconds(123456);
  EXPECT_EQ(format_line(t, Level::info, "quillbeam::storage::sqlite_store", "[DB] ready"),
            "2026-01-31T09:15:02.123456Z  INFO quillbeam::storage::sqlite_store: [DB] ready");
  EXPECT_EQ(format_line(t, Level::err, "quillbeam_desktop", "x"),
            "2026-01-31T09:15:02.123456Z ERROR quillbeam_desktop: x");
  // The stamp takes 27 characters, so position 27 starts the level field: a space, the level
  // right-aligned to five places, and a space. Sources therefore start in the same column at every
  // level.
  EXPECT_EQ(format_line(t, Level::warn, "libp2p_swarm", "y").substr(27, 7), "  WARN ");
}

TEST(LogFormat, StampsMatchTheCalendarAcrossDaysMonthsAndYears) {
  using namespace std::chrono;
  struct Case {
    sys_time<microseconds> t;
    const char* stamp;
  };
  // The cases sit on calendar edges: the epoch, a leap day, both sides of a new year, and March
  // 2100, a century year without a leap day. Fractions of 1 and 500 microseconds check the padding
  // with zeros.
  const Case cases[] = {
      {sys_days(year(1970) / 1 / 1) + microseconds(0), "1970-01-01T00:00:00.000000Z"},
      {sys_days(year(2024) / 2 / 29) + 23h + 59min + 59s + microseconds(999999),
       "2024-02-29T23:59:59.999999Z"},
      {sys_days(year(2026) / 12 / 31) + 23h + 59min + 59s + microseconds(1), "2026-12-31T23:59:59.000001Z"},
      {sys_days(year(2027) / 1 / 1) + 10h + microseconds(500), "2027-01-01T10:00:00.000500Z"},
      {sys_days(year(2100) / 3 / 1) + 7h + 8min + 9s, "2100-03-01T07:08:09.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.t, Level::info, "s", "m"), std::string(c.stamp) + "  INFO s: m") << c.stamp;
  }
  // Sub-microsecond parts are dropped, not rounded up into the next second.
  auto edge = sys_days(year(2026) / 6 / 30) + 23h + 59min + 59s + nanoseconds(999'999'999);
  // The cast brings the time to the system clock's own resolution, which differs between
  // platforms. The 34 characters are 27 of stamp and 7 of level field.
  EXPECT_EQ(format_line(time_point_cast<system_clock::duration>(edge), Level::debug, "s", "").substr(0, 34),
            "2026-06-30T23:59:59.999999Z DEBUG ");

  // Against the C library's calendar, one stamp every 37 days and some hours from 1970 on.
  for (long long s = 0; s < 4'000'000'000LL; s += 37LL * 86400 + 3 * 3600 + 17 * 60 + 41) {
    // The loop runs up to 4,000,000,000 seconds, into the 2090s, so the later rounds need a time_t
    // wider than 32 bits.
    std::time_t tt = static_cast<std::time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[40];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
    // The fraction is derived from the seconds to vary it at no cost: the second round has s =
    // 3208661 and so .208661.
    auto t = sys_seconds(seconds(s)) + microseconds(s % 1'000'000);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lldZ", s % 1'000'000);
    ASSERT_EQ(format_line(t, Level::warn, "x", "y"), std::string(want) + frac + "  WARN x: y") << s;
  }
}

TEST(LogFilter, ParsesDirectiveListsAndRejectsGarbage) {
  // The space after the comma and the upper-case level are accepted on purpose.
  auto f = parse_filter("quillbeam=debug, libp2p_gossipsub=WARN");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].target, "quillbeam");
  EXPECT_EQ((*f)[0].level, Level::debug);
  EXPECT_EQ((*f)[1].level, Level::warn);
  // One bad item rejects the whole list, even after a good directive. In turn: nothing at all, a
  // word that is not a level, an unknown level, an empty target, a space in the target, and an
  // empty item.
  for (const char* bad : {"", "quillbeam", "quillbeam=loud", "=info", "a b=info", "quillbeam=debug,,x"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogFilter, PrefixDirectivesDecideTheLevel) {
  auto def = default_filter();
  // Sources that no directive matches are off, so a library such as hyper stays silent by default.
  EXPECT_EQ(admitted_level(def, "quillbeam::storage::sqlite_store"), Level::info);
  EXPECT_EQ(admitted_level(def, "quillbeam_desktop"), Level::info);
  EXPECT_EQ(admitted_level(def, "libp2p_swarm"), Level::info);
  EXPECT_EQ(admitted_level(def, "hyper"), Level::off);
  auto custom = *parse_filter("quillbeam=debug");
  // The match is on plain text, not on whole path segments: "quillbeam" also covers
  // "quillbeam_desktop".
  EXPECT_EQ(admitted_level(custom, "quillbeam_desktop"), Level::debug);
  EXPECT_EQ(admitted_level(custom, "libp2p_swarm"), Level::off);
  // A bare level is every target's.
  const struct {
    const char* filter;
    const char* source;
    Level level;
  } bare[] = {{"debug", "quillbeam_desktop", Level::debug},
              {"debug", "libp2p_swarm", Level::debug},
              {"debug", "hyper", Level::debug},
              {"warn,quillbeam=trace", "quillbeam_desktop", Level::trace},
              {"warn,quillbeam=trace", "libp2p_swarm", Level::warn},
              {" ERROR ", "anything", Level::err}};
  // With "warn,quillbeam=trace" the prefix directive decides for quillbeam_desktop, and the bare
  // level is left for sources without a directive of their own.
  for (const auto& b : bare) {
    auto f = parse_filter(b.filter);
    ASSERT_TRUE(f) << b.filter;
    EXPECT_EQ(admitted_level(*f, b.source), b.level) << b.filter << " / " << b.source;
  }
}

TEST(LogPipeline, WritesAdmittedRecordsOnly) {
  testing::TempDir dir;
  Options o;
  o.file = dir / "quillbeam.log";
  Pipeline p(o);
  p.logger("quillbeam_desktop")->info("[INIT] hello {}", 1);
  p.logger("quillbeam_desktop")->debug("hidden");
  p.logger("some_library")->info("hidden too");
  p.logger("libp2p_swarm")->warn("dial failed");
  p.flush();
  auto text = slurp(o.file);
  // The newline at the end of the pattern shows that the record ends there and that nothing
  // follows the message.
  EXPECT_NE(text.find(" INFO quillbeam_desktop: [INIT] hello 1\n"), std::string::npos);
  EXPECT_NE(text.find(" WARN libp2p_swarm: dial failed\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // One logger per name, found again by a name that is only a view into other text.
  const std::string names = "quillbeam::network::vessa libp2p_swarm";
  // The first 25 characters are followed by a space and more text, not by a terminator, so the
  // lookup must respect the length of the view.
  auto first = p.logger(std::string_view(names).substr(0, 25));
  EXPECT_EQ(first->name(), "quillbeam::network::vessa");
  // Comparing the pointers shows that it is the same logger, not a second one with an equal name.
  EXPECT_EQ(p.logger("quillbeam::network::vessa"), first);
  EXPECT_EQ(p.logger(std::string_view(names).substr(26)), p.logger("libp2p_swarm"));
  EXPECT_NE(p.logger("quillbeam::network"), first);
}

TEST(LogPipeline, RotatesBySizeKeepingFourOlderFiles) {
  testing::TempDir dir;
  Options o;
  o.file = dir / "quillbeam.log";
  o.max_bytes = 1000;
  Pipeline p(o);
  auto l = p.logger("quillbeam");
  // Each line is ~100 bytes; 70 lines cross the limit six times.
  for (int i = 0; i < 70; ++i) l->info("line {:03d} {}", i, std::string(50, 'x'));
  p.flush();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // directory_iterator gives its entries in no particular order.
  std::sort(names.begin(), names.end());
  // The whole list is compared, so a leftover fifth older file would fail the test as surely as a
  // missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"quillbeam.log", "quillbeam.log.1", "quillbeam.log.2",
                                             "quillbeam.log.3", "quillbeam.log.4"}));
  // The size must be checked before a line is written. With its newline a line takes 105 bytes:
  // nine make 945 and fit, a tenth would make 1050 and has to go into a new file.
  for (const auto& n : names) EXPECT_LE(fs::file_size(dir / n), 1000u);
  // The newest line is in the live file, and .1 holds what came just before it.
  EXPECT_NE(slurp(dir / "quillbeam.log").find("line 069"), std::string::npos);
  EXPECT_EQ(slurp(dir / "quillbeam.log.1").find("line 069"), std::string::npos);
}

TEST(LogPipeline, AppendsToAnExistingLog) {
  testing::TempDir dir;
  { std::ofstream(dir / "quillbeam.log") << "old line\n"; }
  Options o;
  o.file = dir / "quillbeam.log";
  // The old line is on disk by now, as the temporary stream was closed at the end of its
  // statement.
  Pipeline p(o);
  p.logger("quillbeam")->info("new line");
  p.flush();
  auto text = slurp(o.file);
  // With a start position of 0, rfind can match only at the beginning, so this means "starts
  // with".
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find("new line"), std::string::npos);
}

TEST(LogPipeline, FullQueueDropsInsteadOfBlocking) {
  testing::TempDir dir;
  Options o;
  o.file = dir / "quillbeam.log";
  // Four places against 5000 records in a tight loop make a full queue likely, but the test also
  // holds if the writer keeps up and drops nothing.
  o.queue_lines = 4;
  Pipeline p(o);
  auto l = p.logger("quillbeam");
  for (int i = 0; i < 5000; ++i) l->info("burst {}", i);
  // The lines are counted only after the flush; a record still queued would be neither in the file
  // nor among the dropped ones.
  p.flush();
  // Whatever the writer managed to take, nothing blocked and the count adds up.
  std::ifstream in(o.file);
  std::uint64_t lines = 0;
  for (std::string s; std::getline(in, s);) ++lines;
  EXPECT_EQ(lines + p.dropped(), 5000u);
}

// The log is read while the program runs: a line reaches the file without a flush, also one
// logged while the writer is still busy with the line before it.
TEST(LogPipeline, EveryLineReachesTheFileWithoutAFlush) {
  testing::TempDir dir;
  Options o;
  o.file = dir / "quillbeam.log";
  Pipeline p(o);
  auto l = p.logger("quillbeam");
  auto arrives = [&](const std::string& text) {
    // The deadline only bounds a failing run; a passing one leaves the loop as soon as the text
    // shows up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(o.file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (int round = 0; round < 5; ++round) {
    // Long enough for the writer to go back to waiting for work, so that the first line
    // finds it idle and the second finds it busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The round number keeps a line of an earlier round from satisfying the search.
    const std::string first = "first " + std::to_string(round), second = "second " + std::to_string(round);
    l->info("{}", first);
    ASSERT_TRUE(arrives(first));
    l->info("{}", second);
    ASSERT_TRUE(arrives(second));
  }
}

// Each test runs in its own process under CTest, so the process-wide install is testable.
TEST(InitLogging, EnvironmentOverridesTheDefaultFilterOnce) {
  testing::TempDir dir;
  ::setenv(kFilterEnv, "quillbeam=debug", 1);
  ASSERT_TRUE(init_logging(dir.path()));
  // A second install in the same process is refused and reported by the return value.
  EXPECT_FALSE(init_logging(dir.path()));
  debug("quillbeam_desktop", "debug visible");
  info("libp2p_swarm", "stack hidden");
  installed()->flush();
  auto text = slurp(dir / "quillbeam.log");
  EXPECT_NE(text.find("DEBUG quillbeam_desktop: debug visible"), std::string::npos);
  // The default filter admits info from libp2p_swarm, so its absence shows that the variable
  // replaces the default and does not add to it.
  EXPECT_EQ(text.find("stack hidden"), std::string::npos);
}

TEST(InitLogging, UnparsableEnvironmentFallsBackToDefault) {
  testing::TempDir dir;
  ::setenv(kFilterEnv, "verbose please", 1);
  // A filter that cannot be parsed does not make the install fail.
  ASSERT_TRUE(init_logging(dir.path()));
  debug("quillbeam_desktop", "no debug");
  info("libp2p_swarm", "stack info");
  installed()->flush();
  auto text = slurp(dir / "quillbeam.log");
  EXPECT_EQ(text.find("no debug"), std::string::npos);
  // This line is what proves the fallback: with everything switched off, the check above would
  // pass as well.
  EXPECT_NE(text.find("INFO libp2p_swarm: stack info"), std::string::npos);
}

}  // namespace
}  // namespace qb::log::log_test
