/*
 * Runs ensure_firewall_rule to its end against a scripted firewall, a clock that stands still and
 * a store in a temporary folder, then checks the "Firewall" status entry, the events, the log and
 * the stored refusal time. FakeFirewall supplies the callbacks: they take their answers from the
 * script and copy the entry at the moment a rule is requested, which shows that the pending state
 * was told first. A test therefore scripts the fake before it calls run. Events and log text pile
 * up from one run to the next, so the table compares them with marks taken before each run.
 */
#include "desktop/src/discovery/firewall_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <limits>
#include <stdexcept>

#include "base/testing/test_support.h"
#include "core/tests/store_fixture.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::firewall_rule_test {
namespace {

using namespace discovery;
constexpr std::int64_t kNow = 1'700'000'000;
const std::filesystem::path kExe = "/opt/Quill Beam/quillbeam";

std::size_t count_events(const testing::HostDouble& host, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(host.events.begin(), host.events.end(), [&](const auto& e) { return e.first == name; }));
}

// A firewall that answers the checks from a script and records what it was asked.
struct FakeFirewall {
  std::vector<std::optional<bool>> answers;  // per check, in order; nullopt: cannot run
  bool throw_on_check = false;
  bool has_exe = true;
  // Doubles as the index of the next scripted answer. A check that throws adds to paths but leaves
  // this as it was.
  int checks = 0;
  int requests = 0;
  std::vector<std::filesystem::path> paths;
  // The entry and the events as they stood when the rule was requested.
  std::optional<NamedStatus> entry_at_request;
  std::size_t events_at_request = 0;

  // The callbacks keep pointers to this fake and to the host, so both must outlive the run.
  // Assigning a new FakeFirewall between runs is fine, because the object stays at the same
  // address.
  FirewallBackend backend(const Cell<NetworkStatus>& status, testing::HostDouble& host) {
    FirewallBackend b;
    b.executable = [this]() -> std::optional<std::filesystem::path> {
      if (!has_exe) return std::nullopt;
      return kExe;
    };
    b.rule_present = [this](std::filesystem::path exe) -> std::optional<bool> {
      paths.push_back(exe);
      if (throw_on_check) throw std::runtime_error("job failed");
      const auto i = static_cast<std::size_t>(checks++);
      // Checks beyond the end of the script report the rule as missing, so a default fake with no
      // answers acts like a machine without the rule.
      return i < answers.size() ? answers[i] : std::optional<bool>(false);
    };
    b.add_rule = [this, status, &host](std::filesystem::path exe) {
      paths.push_back(exe);
      ++requests;
      // Taken inside the request itself, since the entry is overwritten again once the second
      // check has answered.
      entry_at_request = firewall_entry(status);
      events_at_request = count_events(host, "network-status");
    };
    return b;
  }

  static std::optional<NamedStatus> firewall_entry(const Cell<NetworkStatus>& status) {
    // Returns a copy of the entry, so callers can go on using it after with() has returned. Empty
    // means that no entry named "Firewall" has been set.
    return status->with([](const NetworkStatus& s) -> std::optional<NamedStatus> {
      for (const auto& e : s.strategies)
        if (e.name == "Firewall") return e;
      return std::nullopt;
    });
  }
};

struct FirewallTask : ::testing::Test {
  // dir and stores must stay declared before store: members are initialised in declaration order,
  // and the initialiser of store calls fresh_store(), which uses both.
  qb::testing::TempDir dir;
  int stores = 0;
  std::shared_ptr<core::SqliteStore> store = fresh_store();
  ManualClock clock{kNow};
  testing::HostDouble host;
  Cell<NetworkStatus> status = make_cell<NetworkStatus>();
  FakeFirewall fake;

  void run(asio::thread_pool* pool = nullptr) {
    block_on(ensure_firewall_rule(host.app, status, store, clock, pool, fake.backend(status, host)));
  }
  // A store of its own for each case, so that no case sees another's setting.
  std::shared_ptr<core::SqliteStore> fresh_store() {
    return core::SqliteStore::open(dir.path() / std::to_string(++stores)).value();
  }
  // value() unwraps the result of the read; the optional that is left is empty when no refusal is
  // stored.
  std::optional<std::string> stored() { return store->get_config(kFirewallDeclinedKey).value(); }
  std::optional<NamedStatus> entry() { return FakeFirewall::firewall_entry(status); }
};

TEST(FirewallRefusalTime, ParsesOnlySignedDecimalIntegers) {
  EXPECT_EQ(parse_refusal_time("1700000000"), 1'700'000'000);
  EXPECT_EQ(parse_refusal_time("+5"), 5);
  EXPECT_EQ(parse_refusal_time("-5"), -5);
  EXPECT_EQ(parse_refusal_time("007"), 7);
  EXPECT_EQ(parse_refusal_time("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_refusal_time("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // The last value is one above the largest 64-bit signed integer, so a number that does not fit
  // is rejected rather than clamped.
  for (const char* bad : {"", "+", "-", " 5", "5 ", "1e5", "abc", "+-5", "-+5", "5.0", "9223372036854775808"})
    EXPECT_EQ(parse_refusal_time(bad), std::nullopt) << bad;
}

// The decision table: first check, stored refusal, second check → entry and setting.
TEST_F(FirewallTask, FollowsTheDecisionTable) {
  struct Case {
    const char* what;
    std::vector<std::optional<bool>> answers;
    std::optional<std::string> refusal;  // stored before the run
    int requests;
    const char* state;
    std::string_view detail;
    bool writes_now;  // the refusal time afterwards is kNow
    const char* log_line;
  };
  // Gives the stored text for a refusal d seconds ago; a negative d lies ahead of the clock, so
  // at(-7200) is two hours in the future.
  const auto at = [](std::int64_t d) { return std::to_string(kNow - d); };
  // A refusal holds for 604800 s, which is seven days. One second less still blocks the request
  // and is logged as 604799 / 3600 = 167 whole hours; at exactly 604800 the user is asked again. A
  // time in the future blocks as well. The smallest 64-bit value must count as old, although kNow
  // minus that value does not fit in 64 signed bits.
  const std::vector<Case> cases = {
      {"present at once",
       {true},
       at(10),
       0,
       "ok",
       kFirewallRuleActive,
       false,
       "Inbound allow rule present for"},
      {"refused 604799 s ago", {false}, at(604'799), 0, "fail", kFirewallDenied, false, "declined 167h ago"},
      {"refused 7199 s ago", {false}, at(7199), 0, "fail", kFirewallDenied, false, "declined 1h ago"},
      {"refused 3599 s ago", {false}, at(3599), 0, "fail", kFirewallDenied, false, "declined 0h ago"},
      {"refused in the future", {false}, at(-7200), 0, "fail", kFirewallDenied, false, "declined -2h ago"},
      {"refused 604800 s ago, then created",
       {false, true},
       at(604'800),
       1,
       "ok",
       kFirewallRuleCreated,
       false,
       "Inbound rule created for"},
      {"never refused, then refused",
       {false, false},
       std::nullopt,
       1,
       "fail",
       kFirewallDenied,
       true,
       "Rule still missing after elevation"},
      {"an old refusal is replaced",
       {false, false},
       at(604'800),
       1,
       "fail",
       kFirewallDenied,
       true,
       "requesting UAC elevation"},
      {"a refusal far in the past",
       {false, false},
       "-9223372036854775808",
       1,
       "fail",
       kFirewallDenied,
       true,
       "requesting UAC elevation"},
      {"first check cannot run",
       {std::nullopt},
       std::nullopt,
       0,
       "fail",
       kFirewallUnchecked,
       false,
       "Could not check the inbound rule"},
      {"second check cannot run",
       {false, std::nullopt},
       std::nullopt,
       1,
       "fail",
       kFirewallUnchecked,
       false,
       "Could not check the inbound rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store = fresh_store();
    if (c.refusal) {
      ASSERT_TRUE(store->set_config(kFirewallDeclinedKey, *c.refusal));
    }
    status->set(NetworkStatus{});
    fake = FakeFirewall{};
    fake.answers = c.answers;
    // The host and the log are shared by all cases, so only what is added after these two marks
    // belongs to this one.
    const std::size_t events_before = count_events(host, "network-status");
    const std::size_t log_mark = core::fixture::log_text().size();

    run();

    EXPECT_EQ(fake.requests, c.requests);
    const auto e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.state);
    EXPECT_EQ(e->detail, c.detail);
    // One event per change of the entry: the pending state is told before the request.
    EXPECT_EQ(count_events(host, "network-status") - events_before, c.requests ? 2u : 1u);
    if (c.requests) {
      ASSERT_TRUE(fake.entry_at_request);
      EXPECT_EQ(fake.entry_at_request->status, "pending");
      EXPECT_EQ(fake.entry_at_request->detail, kFirewallAsking);
      EXPECT_EQ(fake.events_at_request - events_before, 1u);
    }
    // Only a rule still missing after the request stores a new time. In the other cases the
    // setting keeps its earlier value, even when the rule has just been created.
    EXPECT_EQ(stored(), c.writes_now ? std::optional<std::string>(std::to_string(kNow)) : c.refusal);
    EXPECT_GE(core::fixture::log_count_since(log_mark, c.log_line), 1)
        << core::fixture::log_text().substr(log_mark);
    for (const auto& p : fake.paths) EXPECT_EQ(p, kExe);
  }
}

TEST_F(FirewallTask, UnreadableRefusalsCountAsNone) {
  for (const char* value : {"", " 5", "1e5", "abc", "+-5"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(store->set_config(kFirewallDeclinedKey, value));
    fake = FakeFirewall{};
    fake.answers = {false, false};
    // The previous round left a valid time in the same store; set_config has replaced it,
    // otherwise this run would find a fresh refusal and make no request.
    run();
    EXPECT_EQ(fake.requests, 1);
    EXPECT_EQ(stored(), std::to_string(kNow));
  }
}

TEST_F(FirewallTask, FailedJobsAndAMissingProgramPath) {
  // A check whose job fails cannot tell either way: no request, no refusal stored.
  asio::thread_pool pool(1);
  fake.throw_on_check = true;
  run(&pool);
  EXPECT_EQ(fake.requests, 0);
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->detail, kFirewallUnchecked);
  EXPECT_EQ(stored(), std::nullopt);

  // Without the program's path nothing is checked, set or told.
  status->set(NetworkStatus{});
  const std::size_t events = count_events(host, "network-status");
  fake = FakeFirewall{};
  fake.has_exe = false;
  run(&pool);
  // The fake is new, so zero means that the missing path ended the run before the first check.
  EXPECT_EQ(fake.checks, 0);
  EXPECT_FALSE(entry());
  EXPECT_EQ(count_events(host, "network-status"), events);
  pool.join();
}

TEST_F(FirewallTask, OnThisSystemTheRuleIsPresent) {
  asio::thread_pool pool(1);
  // No backend is passed, so this goes through the function's default one. The expected detail is
  // spelled out instead of using a constant, which pins the wording itself.
  block_on(ensure_firewall_rule(host.app, status, store, clock, &pool));
  pool.join();
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->status, "ok");
  EXPECT_EQ(entry()->detail, "Regla de entrada activa");
  EXPECT_EQ(count_events(host, "network-status"), 1u);
  EXPECT_EQ(host.events.back().second, "null");
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace qb::desktop::firewall_rule_test
