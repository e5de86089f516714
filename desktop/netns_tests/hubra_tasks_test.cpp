// The hubra tasks against fake hubra nodes on loopback: the auto-sync pass (probes, list
// pruning, directory import, bootstrap check, message catch-up), the push of sent messages,
// the periodic message pull and the directory follower, all on a clock the test moves; and
// the two HTTP operations underneath (the text GET and the push POST).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/src/log.h"
#include "base/testing/test_support.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/discovery/http_post.h"
#include "desktop/src/main/hubra_directory_feed.h"
#include "desktop/src/main/hubra_list_pruning.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/main/hubra_push.h"
#include "desktop/src/main/hubra_sync.h"
#include "desktop/src/media_fetch/http_get_text.h"
#include "desktop/src/state/network_handle.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::hubra_tasks_test {
namespace {

using namespace std::chrono_literals;
using testing::FixtureResponse;
using testing::HttpFixtureServer;

// Base of the wall clock in these tests. Message times such as 100 or 250 lie far before it, while
// kStart + 1000 is in the future; ages of failures are counted back from it.
constexpr std::int64_t kStart = 1'700'000'000;
// Stands for a well-formed content id: rows carrying it are stored, while rows with "../x" or
// "nope" in a cid field are refused.
const std::string kMediaCid(64, 'c');

// A ManualClock that also remembers every deadline asked for, so a test can wait until a
// task has reached a given sleep (its own period, not a request limit) before moving time.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::int64_t unix_start = kStart) : inner_(unix_start) {}
  TimePoint now() const override { return inner_.now(); }
  std::int64_t unix_seconds() const override { return inner_.unix_seconds(); }
  std::uint64_t unix_millis() const override { return inner_.unix_millis(); }
  // A plain function, not a coroutine: the deadline is recorded at the call, before the caller
  // suspends. The lock ends with the inner block, so it is not held while the task sleeps and a
  // test woken by the notify can take it.
  asio::awaitable<bool> wait_until(TimePoint deadline) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.insert(deadline);
      cv_.notify_all();
    }
    return inner_.wait_until(deadline);
  }
  void advance(Duration d) { inner_.advance(d); }
  // Forgets the deadlines asked for so far, so that the next wait sees only new sleeps.
  void forget_sleeps() {
    // Needed when earlier requests asked for the same limit at the same standing time; their
    // leftover deadlines would satisfy the next wait at once.
    std::lock_guard lock(mu_);
    deadlines_.clear();
  }
  // Waits (bounded) until a sleep `d` from now was asked for, and forgets that one.
  bool wait_for_sleep(Duration d) {
    // Deadlines are compared exactly, which works because the clock stands still between advances.
    // After moving to start + 60 s, waiting for a 30 s sleep looks for start + 90 s; a sleep of
    // another length asked at that moment does not match.
    const TimePoint target = now() + d;
    std::unique_lock lock(mu_);
    // These 30 s are real time, so a task that never gets to its sleep fails the test instead of
    // hanging it.
    const bool seen = cv_.wait_for(lock, 30s, [&] { return deadlines_.contains(target); });
    // Erased by iterator, not by value: that takes out one entry and leaves an equal deadline of
    // another sleeper for a later wait.
    if (seen) deadlines_.erase(deadlines_.find(target));
    return seen;
  }

 private:
  ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // A multiset, because two tasks may ask for the same instant and each request has to be waited
  // for separately.
  std::multiset<TimePoint> deadlines_;
};

// The process's log, read from where the test began.
class LogTail {
 public:
  LogTail() {
    // Removed when the process ends, so that no run leaves its log folder behind; the log
    // writer only ever finds its file gone.
    static qb::testing::TempDir dir;
    // A static local, so logging is set up once per process and later fixtures reuse the outcome.
    // All tests therefore write to one file, and each has to remember its own starting offset.
    static const bool installed = log::init_logging(dir.path()).has_value();
    EXPECT_TRUE(installed);
    path_ = dir.path() / "quillbeam.log";
    // Byte offset of the end of the log at construction. text() cuts there, which relies on the
    // file only growing while the process runs.
    start_ = text_now().size();
  }
  std::string text() { return text_now().substr(start_); }
  bool has(std::string_view line) { return text().find(line) != std::string::npos; }
  std::size_t count(std::string_view line) {
    const std::string t = text();
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too:
    // "aa" is found twice in "aaa".
    for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::string text_now() {
    // Without the flush, lines not yet written out would be missed, and checks that a line is
    // absent could pass for the wrong reason.
    log::installed()->flush();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path path_;
  std::size_t start_ = 0;
};

// Events the tasks emitted, in order.
struct EventBook {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  EventBook() {
    // The callback captures this, so the book has to outlive every task that can still emit, even
    // though the handle itself is shared. It runs on the emitting task's thread, hence the lock.
    app->emit = [this](std::string_view name, std::string payload) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), std::move(payload));
      cv.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> all() {
    // Copies under the lock, so the caller can inspect the result while tasks go on emitting.
    std::lock_guard l(mu);
    return events;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return events.size() >= n; });
  }
};

// A node's shared state on a runtime thread of its own, with a real store.
class HubraTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
    // Built in order of dependence: the channels need the executor, the handle needs the channels,
    // the state needs the handle and the store. The thread starts last, so nothing runs on the
    // loop while these are being made.
    channels.emplace(make_network_channels(io.get_executor()));
    auto store = core::SqliteStore::open(dir / "db");
    ASSERT_TRUE(store);
    NetworkHandle handle(io.get_executor(), channels->commands, channels->downloads, channels->seeks);
    state = build_app_state(
        AppStateParts{.data_dir = dir.path(), .local_peer_id = PeerId{}, .store = *store, .network = handle});
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The runtime thread is joined before the environment variable is removed, so no task can read
    // the environment while it changes.
    stop_runtime();
    ::unsetenv("QUILLNODE_ALLOW_LOOPBACK");
  }
  // Ends the runtime and its tasks that never end (before the clock they sleep on goes).
  void stop_runtime() {
    // Dropping the work guard alone would not end run() while a task still sleeps; stop() makes it
    // return regardless. The joinable() check allows a second call, which happens when a test
    // stops the runtime itself and TearDown follows.
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Runs a task on the node's runtime; the future is ready when it ended.
  std::future<void> start(Task<void> task) {
    // Shared with the completion handler, because the promise has to live until the task ends,
    // long after this function returned. An exception leaving the task is stored in the future.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value();
      }
    });
    return ended;
  }
  // Bounded in real time, so a task stuck on the manual clock shows up as a failed assertion.
  static bool finished(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before a task started afterwards reads it.
  void write_file(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::string read_file(const std::string& name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::uint16_t closed_port() {
    asio::io_context scratch;
    // Port 0 lets the system pick a free port. The acceptor closes on return, so a later
    // connection to that number finds no listener and counts as a dead node.
    asio::ip::tcp::acceptor a(scratch, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  static std::string address_of(const HttpFixtureServer& s) {
    return "127.0.0.1:" + std::to_string(s.port());
  }
  core::SqliteStore& store() { return *state->store; }
  std::optional<core::ChatMessage> stored(const std::string& group, const std::string& id) {
    auto all = store().get_recent_messages(group, -1);
    // A failed read gives the same nullopt as a missing row.
    if (!all) return std::nullopt;
    for (auto& m : *all)
      if (m.id == id) return m;
    return std::nullopt;
  }
  std::vector<std::string> targets(const HttpFixtureServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.target);
    return out;
  }
  // The group ids the feed delivered, once it is closed.
  Task<void> collect(DirectoryGroupFeed::Receiver r, std::vector<std::string>* out) {
    for (;;) {
      DirectoryGroupFeed::Received next = co_await r.receive();
      // Any other alternative ends the loop, the closing of the feed among them. The vector
      // belongs to the test, which reads it only after the future is ready.
      if (!std::holds_alternative<std::string>(next)) break;
      out->push_back(std::get<std::string>(next));
    }
  }

  // Declared first and so destroyed last: the folder must outlive io, whose leftover tasks may
  // still hold the state, and the store opened inside it.
  qb::testing::TempDir dir;
  asio::io_context io;
  // Keeps io.run() from returning while no task is pending, which is the case between SetUp and
  // the first start().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::optional<NetworkChannels> channels;
  std::shared_ptr<AppState> state;
  EventBook events;
  // Built with the fixture, before SetUp runs, so each test sees the lines from its own set-up
  // onwards and none of an earlier test.
  LogTail log;
};

core::ChatMessage chat(std::string group, std::string id, std::int64_t ts, std::string text = "hola") {
  core::ChatMessage m;
  m.group_id = std::move(group);
  m.id = std::move(id);
  m.timestamp = ts;
  m.text = std::move(text);
  // The same three bytes that element() writes as the hex text "010203".
  m.sender_peer_id = {1, 2, 3};
  return m;
}

core::Group group(std::string id, std::string name) {
  core::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  return g;
}

// Body of a /messages answer. No elements give {"messages": []}, two give {"messages": [A,B]}.
std::string page(const std::vector<std::string>& elements) {
  std::string body = "{\"messages\": [";
  for (std::size_t i = 0; i < elements.size(); ++i) body += (i ? "," : "") + elements[i];
  return body + "]}";
}

std::string element(const std::string& group, const std::string& id, std::int64_t ts,
                    const std::string& extra = "") {
  // The extra text goes in verbatim before the closing brace, so it has to begin with a comma. It
  // may repeat a key already written, as the "rewritten" and "changed" rows do with text.
  return fmt::format(
      R"({{"id":"{}","group_id":"{}","sender_peer_id":"010203","timestamp":{},"text":"t-{}"{}}})", id, group,
      ts, id, extra);
}

FixtureResponse json(std::string body) { return FixtureResponse::text(std::move(body), "application/json"); }

// ---- auto-sync ----

TEST_F(HubraTasks, AutoSyncWithoutHubraNodesSkipsEverything) {
  // A dead bootstrap address, so that a cleanup pass would have something to report; with no hubra
  // list the pass has to end before it gets there.
  const std::string bootstrap = "/ip4/127.0.0.1/tcp/" + std::to_string(closed_port());
  write_file(kBootstrapNodesFile, bootstrap);
  RecordingClock clock;
  DirectoryGroupFeed feed(io.get_executor());
  auto ended = start(hubra_auto_sync_task(state, events.app, clock, feed));
  // The task sleeps one second before its first work. Its deadline is computed from the current
  // time, so advancing before the sleep was asked for would leave the task waiting for a moment
  // that never comes.
  ASSERT_TRUE(clock.wait_for_sleep(1s));
  clock.advance(1s);
  ASSERT_TRUE(finished(ended));
  EXPECT_TRUE(log.has("No hubra nodes configured, skipping auto-sync"));
  // No cleanup line, no event and an untouched file together show that the bootstrap check did not
  // run either.
  EXPECT_FALSE(log.has("[CLEANUP]"));
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(read_file(kBootstrapNodesFile), bootstrap);
}

TEST_F(HubraTasks, AutoSyncProbesImportsPrunesAndCatchesUp) {
  HttpFixtureServer a, b;
  const std::uint16_t dead = closed_port();
  const std::string entry_a = address_of(a) + "/";
  const std::string entry_b = "HTTP://" + address_of(b) + "//";
  const std::string entry_dead = "127.0.0.1:" + std::to_string(dead);
  // Mixes a CRLF ending, an empty line and padding around the dead entry, which must be looked up
  // without its spaces.
  const std::string hubras = entry_a + "\n" + entry_b + "\r\n\n  " + entry_dead + "  \n";
  write_file(kHubraNodesFile, hubras);
  // The first line points at server A's open port and so answers; the second points at the closed
  // port. The other four cannot be probed over IPv4 TCP: a DNS name, IPv6, UDP, and a port above
  // 65535.
  const std::vector<std::string> boot = {
      "/ip4/127.0.0.1/tcp/" + std::to_string(a.port()) + "/p2p/12D3KooWAlive",
      "/ip4/127.0.0.1/tcp/" + std::to_string(dead),
      "/dns4/boot.example/tcp/4001/p2p/12D3KooWName",
      "/ip6/::1/tcp/4001",
      "/ip4/127.0.0.1/udp/4001/quic-v1",
      "/ip4/127.0.0.1/tcp/70000",
  };
  std::string boot_text;
  for (const auto& l : boot) boot_text += l + "\n";
  write_file(kBootstrapNodesFile, boot_text);
  // B failed in an earlier run; answering now clears its first failure.
  ASSERT_TRUE(store().set_config(kFirstFailuresKey, fmt::format(R"({{"{}": {}}})", entry_b, kStart - 500)));

  ASSERT_TRUE(store().upsert_group(group("g&1", "Uno")));
  ASSERT_TRUE(store().upsert_group(group("g2", "Dos")));
  // The newest stored message of this group, at 100, sets the first lower bound A is asked with.
  // Its text must survive A sending the same id with other text.
  ASSERT_TRUE(store().upsert_message(chat("g&1", "m1", 100, "original")));
  core::Group known_row = group("known", "Known");
  // Avatar, creator and topics are absent from A's directory answer, so the import has to keep
  // them while it takes over the new name, tags and counts.
  known_row.avatar_cid = kMediaCid;
  known_row.creator_peer_id = {7};
  known_row.topic_ids = {"t1"};
  ASSERT_TRUE(store().upsert_directory_entry(known_row));

  for (auto* s : {&a, &b}) s->on("/health", FixtureResponse::text("ok"));
  // Three of the eight elements count as groups: known, d1 and big. The rest have an empty id, a
  // missing, empty or numeric name, or are no object at all.
  a.on("/directory", json(R"({"groups": [
      {"id": "known", "name": "Known2", "description": "d", "creator_name": "Eva", "created_at": 5,
       "member_count": 3, "tags": ["x", 1, "y"]},
      {"id": "d1", "name": "Nuevo", "member_count": -2, "created_at": 1.5},
      {"id": "", "name": "blank"}, {"id": "noname"}, {"id": "emptyname", "name": ""},
      {"id": "numname", "name": 5}, {"id": "big", "name": "Big", "member_count": 4294967297}, 7]})"));
  const std::int64_t future = kStart + 1000;
  // The "&" in the group id has to arrive as %26, or it would split the query. Of the five rows
  // only m2 is new and acceptable: m1 is stored already, foreign belongs to g2, badcid has a
  // malformed thumb_cid, and the last has no id.
  a.on("/messages?group_id=g%261&after=100&limit=500",
       json(page({element("g&1", "m1", 100, R"(,"text":"rewritten")"),
                  element("g&1", "m2", 200, R"(,"media_cid":")" + kMediaCid + "\""),
                  element("g2", "foreign", 150), element("g&1", "badcid", 160, R"(,"thumb_cid":"../x")"),
                  element("g&1", "", 170)})));
  // g2 has no messages yet, so its bound is 0. The row served is dated ahead of the clock, which
  // puts the cap on the next bound to the test.
  a.on("/messages?group_id=g2&after=0&limit=500", json(page({element("g2", "later", future)})));
  // B is asked with the bounds A's answers raised: the stored 200, and now for the
  // message dated in the future.
  b.on("/messages?group_id=g%261&after=200&limit=500", json(page({element("g&1", "m3", 250)})));
  // The stored time is kStart + 1000 but the clock stands at kStart + 1 after the first sleep, and
  // the smaller of the two is asked for. Without the cap, messages sent between now and that date
  // would be passed over.
  b.on(fmt::format("/messages?group_id=g2&after={}&limit=500", kStart + 1), json(page({})));

  RecordingClock clock;
  DirectoryGroupFeed feed(io.get_executor());
  std::vector<std::string> announced;
  // Subscribed before the task starts, because the feed drops what is sent while it has no
  // receiver.
  auto collected = start(collect(feed.subscribe(), &announced));
  auto ended = start(hubra_auto_sync_task(state, events.app, clock, feed));
  ASSERT_TRUE(clock.wait_for_sleep(1s));
  clock.advance(1s);
  ASSERT_TRUE(finished(ended));
  // Closed only after the pass ended: a send after closing is dropped, and the collector does not
  // finish until the feed is closed.
  feed.close();
  ASSERT_TRUE(finished(collected));

  // Probes: one "/health" per node, with one slash.
  EXPECT_EQ(targets(a).front(), "/health");
  EXPECT_EQ(targets(b).front(), "/health");
  EXPECT_EQ(state->live_hubra_addresses->get(),
            (TextSet{"http://" + address_of(a), "http://" + address_of(b)}));
  const auto seen = events.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"hubra-discovered", "2"}));
  // The payload is itself JSON, so the string keeps its quotes, whereas the node count above is a
  // bare number.
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"directory-updated", "\"hubra-fetch\""}));
  EXPECT_TRUE(log.has("[CLEANUP] Hubra alive: " + entry_a));
  EXPECT_TRUE(log.has("[CLEANUP] Hubra unreachable, keeping: " + entry_dead));
  EXPECT_FALSE(log.has("dead, removing"));
  EXPECT_FALSE(log.has("[CLEANUP] Removed"));
  // One failure is not enough to lose a line: both files stay as they were.
  EXPECT_EQ(read_file(kHubraNodesFile), hubras);
  EXPECT_EQ(read_file(kBootstrapNodesFile), boot_text);
  // Hubra and bootstrap entries share one record. B's earlier failure is gone because it answered,
  // and both new failures carry kStart + 1, the time after the initial sleep.
  EXPECT_EQ(read_first_failures(store()), (FirstFailures{{entry_dead, kStart + 1}, {boot[1], kStart + 1}}));
  EXPECT_TRUE(log.has("[CLEANUP] Bootstrap alive: " + boot[0].substr(0, 60)));
  EXPECT_TRUE(log.has("[CLEANUP] Bootstrap unreachable, keeping: " + boot[1]));
  EXPECT_EQ(log.count("[CLEANUP] Bootstrap not probeable over IPv4 TCP, keeping: "), 4u);

  // Directory: counted and merged, only the new group announced.
  EXPECT_TRUE(log.has("[DIR-FETCH] Imported 3 groups from hubra " + entry_a));
  // B has no /directory handler and answers 404. That costs only its directory; its messages are
  // still fetched.
  EXPECT_TRUE(log.has("[DIR-FETCH] Failed to fetch directory from " + entry_b + ": HTTP 404 Not Found"));
  // The known group is updated without being announced again.
  EXPECT_EQ(announced, (std::vector<std::string>{"d1", "big"}));
  auto known = store().get_directory_entry("known");
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->name, "Known2");
  EXPECT_EQ((*known)->avatar_cid, kMediaCid);
  EXPECT_EQ((*known)->creator_peer_id, (Bytes{7}));
  EXPECT_EQ((*known)->topic_ids, (std::vector<std::string>{"t1"}));
  // The number between the two strings in tags is skipped, and the remaining tags keep their
  // order.
  EXPECT_EQ((*known)->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*known)->member_count, 3u);
  EXPECT_EQ((*known)->created_at, 5);
  EXPECT_EQ((*known)->creator_name, "Eva");
  auto fresh = store().get_directory_entry("d1");
  ASSERT_TRUE(fresh && *fresh);
  // A negative member count is stored as 0, and the fractional created_at also becomes 0.
  EXPECT_EQ((*fresh)->member_count, 0u);
  EXPECT_EQ((*fresh)->created_at, 0);
  for (const char* refused : {"noname", "emptyname", "numname"})
    EXPECT_FALSE(store().get_directory_entry(refused).value_or(std::nullopt)) << refused;
  auto big = store().get_directory_entry("big");
  ASSERT_TRUE(big && *big);
  // 4294967297 is 2^32 + 1, and the low 32 bits are what remains: 1.
  EXPECT_EQ((*big)->member_count, 1u);

  // Messages: only new rows of the asked group with content ids; nothing rewritten.
  EXPECT_EQ(stored("g&1", "m1")->text, "original");
  EXPECT_TRUE(stored("g&1", "m2"));
  EXPECT_TRUE(stored("g&1", "m3"));
  EXPECT_TRUE(stored("g2", "later"));
  EXPECT_FALSE(stored("g2", "foreign"));
  EXPECT_FALSE(stored("g&1", "badcid"));
  EXPECT_TRUE(log.has("Auto-syncing from 2 hubra node(s)..."));
  // Once for m2 from A and once for m3 from B. With the one message of g2 that makes the total of
  // three.
  EXPECT_EQ(log.count("Auto-synced 1 msgs for group g&1"), 2u);
  EXPECT_TRUE(log.has("Auto-synced 1 msgs for group g2"));
  EXPECT_TRUE(log.has("Auto-sync complete: 3 messages recovered"));
  // Only m2 brought a media_cid.
  EXPECT_TRUE(log.has("[MEDIA] 1 media files pending from periodic sync"));

  // A day later the same entries still fail: now they go, and with them their times.
  RecordingClock later(kStart + 86'400 + 5);
  // A closed feed takes no more sends, so the second pass needs one of its own.
  DirectoryGroupFeed feed2(io.get_executor());
  std::vector<std::string> announced2;
  auto collected2 = start(collect(feed2.subscribe(), &announced2));
  auto ended2 = start(hubra_auto_sync_task(state, events.app, later, feed2));
  ASSERT_TRUE(later.wait_for_sleep(1s));
  later.advance(1s);
  ASSERT_TRUE(finished(ended2));
  feed2.close();
  ASSERT_TRUE(finished(collected2));
  EXPECT_TRUE(announced2.empty());
  EXPECT_TRUE(log.has("[CLEANUP] Hubra dead, removing: " + entry_dead));
  EXPECT_TRUE(log.has("[CLEANUP] Removed 1 dead hubra(s), 2 alive"));
  // Removing an entry rewrites the list: lines trimmed, empty ones dropped, joined by a newline
  // with none at the end.
  EXPECT_EQ(read_file(kHubraNodesFile), entry_a + "\n" + entry_b);
  EXPECT_TRUE(log.has("[CLEANUP] Bootstrap dead, removing: " + boot[1]));
  EXPECT_TRUE(log.has("[CLEANUP] Updated bootstrap_nodes.txt"));
  std::string kept;
  for (std::size_t i = 0; i < boot.size(); ++i)
    if (i != 1) kept += (kept.empty() ? "" : "\n") + boot[i];
  EXPECT_EQ(read_file(kBootstrapNodesFile), kept);
  EXPECT_TRUE(read_first_failures(store()).empty());
  // The bounds have moved on to 250 for g&1 and kStart + 1000 for g2. Neither server has a page
  // for those queries, so nothing is stored.
  EXPECT_TRUE(log.has("Auto-sync complete: no new messages"));
}

TEST_F(HubraTasks, AnOfflinePassChangesNoFileAndNoTime) {
  const std::string d1 = "127.0.0.1:" + std::to_string(closed_port());
  const std::string d2 = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string hubras = d1 + "\n" + d2;
  write_file(kHubraNodesFile, hubras);
  const std::string boot = "/ip4/127.0.0.1/tcp/" + std::to_string(closed_port()) + "\n/dns4/x.example/tcp/1";
  write_file(kBootstrapNodesFile, boot);
  // Failing for two days already: still not removed while nothing at all answers.
  const std::string record = fmt::format(R"({{"{}":{}}})", d1, kStart - 200'000);
  ASSERT_TRUE(store().set_config(kFirstFailuresKey, record));

  RecordingClock clock;
  DirectoryGroupFeed feed(io.get_executor());
  auto ended = start(hubra_auto_sync_task(state, events.app, clock, feed));
  ASSERT_TRUE(clock.wait_for_sleep(1s));
  clock.advance(1s);
  ASSERT_TRUE(finished(ended));

  // With nodes configured the count is reported even when it is zero; with none configured no
  // event is sent at all.
  EXPECT_EQ(events.all(), (std::vector<std::pair<std::string, std::string>>{{"hubra-discovered", "0"}}));
  EXPECT_TRUE(state->live_hubra_addresses->get().empty());
  EXPECT_EQ(read_file(kHubraNodesFile), hubras);
  EXPECT_EQ(read_file(kBootstrapNodesFile), boot);
  EXPECT_EQ(store().get_config(kFirstFailuresKey).value(), record);
  EXPECT_FALSE(log.has("dead, removing"));
  // The TCP line is judged by the same rule as the hubra entries: while no TCP probe gets through,
  // its failure is neither counted nor recorded.
  EXPECT_TRUE(log.has("[CLEANUP] Bootstrap unreachable, keeping: "));
  EXPECT_TRUE(log.has("No alive hubras, skipping auto-sync"));
}

TEST(HubraPruningRule, FatesByVerdictAndAge) {
  using V = ProbeVerdict;
  using F = EntryFate;
  // The verdicts are one pass's probe results in file order, and fates has one element for each of
  // them at the same index. before and after are the failure record around the call.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, V>> verdicts;
    FirstFailures before;
    std::vector<F> fates;
    FirstFailures after;
    bool offline;
  };
  const std::int64_t now = kStart;
  // The limit is inclusive: 86399 seconds of failing keeps an entry, 86400 removes it. Duplicate
  // lines share their fate, and a recorded name that was not probed, such as z, stays as it is.
  // Offline means that something was probed and nothing answered; a list with unprobeable entries
  // alone is not offline.
  const std::vector<Case> cases = {
      {"first failure is recorded",
       {{"a", V::alive}, {"b", V::dead}},
       {},
       {F::keep, F::keep_failing},
       {{"b", now}},
       false},
      {"under a day keeps failing",
       {{"a", V::alive}, {"b", V::dead}},
       {{"b", now - 86'399}},
       {F::keep, F::keep_failing},
       {{"b", now - 86'399}},
       false},
      {"a day of failures removes",
       {{"a", V::alive}, {"b", V::dead}, {"b", V::dead}},
       {{"b", now - 86'400}},
       {F::keep, F::remove, F::remove},
       {},
       false},
      {"a live probe clears",
       {{"a", V::alive}, {"b", V::dead}},
       {{"a", now - 90'000}, {"z", 1}},
       {F::keep, F::keep_failing},
       {{"b", now}, {"z", 1}},
       false},
      {"all failed: nothing changes",
       {{"a", V::dead}, {"b", V::dead}, {"c", V::unprobeable}},
       {{"a", now - 90'000}},
       {F::keep_failing, F::keep_failing, F::keep},
       {{"a", now - 90'000}},
       true},
      {"nothing probeable", {{"c", V::unprobeable}}, {}, {F::keep}, {}, false},
  };
  for (const auto& c : cases) {
    // A copy, because decide_pruning updates the record in place and c.before is needed again for
    // the last check.
    FirstFailures record = c.before;
    const PruneOutcome out = decide_pruning(c.verdicts, record, now);
    EXPECT_EQ(out.fates, c.fates) << c.what;
    EXPECT_EQ(record, c.after) << c.what;
    EXPECT_EQ(out.offline, c.offline) << c.what;
    // The flag has to be exact in both directions: true when the record differs, false when it
    // came out equal.
    EXPECT_EQ(out.record_changed, c.before != c.after) << c.what;
  }
}

TEST_F(HubraTasks, FirstFailuresReadDefensivelyAndListRemovalKeepsOtherLines) {
  // Empty text, a JSON value of the wrong type, cut-off JSON and non-integer times all read as no
  // failures instead of raising an error.
  for (const std::string bad : {"", "[]", "{", R"({"a": "x", "b": 1.5})"}) {
    ASSERT_TRUE(store().set_config(kFirstFailuresKey, bad));
    EXPECT_TRUE(read_first_failures(store()).empty()) << bad;
  }
  // The quote inside the key needs escaping on the way out, and a negative time must survive the
  // round trip.
  write_first_failures(store(), {{"a\"b", -1}, {"c", 5}});
  EXPECT_EQ(read_first_failures(store()), (FirstFailures{{"a\"b", -1}, {"c", 5}}));

  // Both "two" lines go, not just the first, and the rewrite also drops the CR, the empty line and
  // the padding.
  write_file("list.txt", "one\r\ntwo\n\n three \ntwo\nfour\n");
  remove_list_entries(dir / "list.txt", {"two", "absent"});
  EXPECT_EQ(read_file("list.txt"), "one\nthree\nfour");
  // When no line matches, the file is not rewritten, so the trailing newline is still there.
  write_file("same.txt", "x\n");
  remove_list_entries(dir / "same.txt", {"absent"});
  EXPECT_EQ(read_file("same.txt"), "x\n");
}

TEST(HubraBootstrapTarget, OnlyIpv4TcpWithA16BitPort) {
  struct Case {
    std::string entry;
    std::optional<std::string> target;  // "ip:port"
  };
  // What follows the port, such as the /p2p part, is ignored, and a leading plus sign is accepted.
  // 65535 is the highest port taken; 65536 has to be refused, not wrapped around to 0.
  const std::vector<Case> cases = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWX", "1.2.3.4:4001"},
      {"/ip4/1.2.3.4/tcp/+80", "1.2.3.4:80"},
      {"/ip4/1.2.3.4/tcp/65535", "1.2.3.4:65535"},
      {"/ip4/1.2.3.4/tcp/65536", std::nullopt},
      {"/ip4/1.2.3.4/tcp/70000", std::nullopt},
      {"/ip4/1.2.3.4/tcp/-1", std::nullopt},
      {"/ip4/1.2.3.4/tcp/", std::nullopt},
      {"/ip4/1.2.3.4/tcp", std::nullopt},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", std::nullopt},
      {"/dns4/example.com/tcp/4001", std::nullopt},
      {"/ip6/::1/tcp/4001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = bootstrap_probe_target(c.entry);
    const std::optional<std::string> got =
        t ? std::optional<std::string>(t->ip4 + ":" + std::to_string(t->port)) : std::nullopt;
    EXPECT_EQ(got, c.target) << c.entry;
  }
}

// ---- push ----

TEST_F(HubraTasks, PushPostsTheEnvelopeToEveryKnownNode) {
  HttpFixtureServer a, b;
  FixtureResponse created;
  // Shows that a success status other than 200 counts as delivered. B has no handler for the path
  // and answers 404.
  created.status = 201;
  a.on("/push-message", created);
  const std::string url_a = "http://" + address_of(a) + "/";
  const std::string url_b = "http://" + address_of(b);
  const std::string url_dead = "http://127.0.0.1:" + std::to_string(closed_port());
  // Mixes four outcomes: accepted, refused by status, connection refused, and an entry that is no
  // URL. Each must leave the others unaffected, and the task must still end normally.
  state->live_hubra_addresses->set(TextSet{url_a, url_b, url_dead, "not a url"});
  // Contains a zero byte, bytes that are not valid UTF-8 and a line ending, so any handling of the
  // body as text would change what the server receives.
  const Bytes envelope = {0x0a, 0x00, 0xff, 0x80, '\r', '\n', 0x7f};
  RecordingClock clock;
  auto ended = start(hubra_push_task(state, clock, envelope));
  ASSERT_TRUE(finished(ended));
  ASSERT_EQ(a.requests().size(), 1u);
  const auto pushed = a.requests().front();
  EXPECT_EQ(pushed.method, "POST");
  // The address ends in a slash, yet the path has just one.
  EXPECT_EQ(pushed.target, "/push-message");
  EXPECT_EQ(pushed.body, to_string(envelope));
  // The refusal of one node does not stop the others.
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(b.requests().front().body, to_string(envelope));
  EXPECT_TRUE(log.has("[HUBRA-PUSH] Message pushed to " + url_a));
  // Refusals and failures go to DEBUG, which the default filter leaves out.
  EXPECT_EQ(log.count("[HUBRA-PUSH]"), 1u);
}

TEST_F(HubraTasks, PushWithoutKnownNodesDoesNothing) {
  HttpFixtureServer a;
  RecordingClock clock;
  auto ended = start(hubra_push_task(state, clock, Bytes{1}));
  ASSERT_TRUE(finished(ended));
  EXPECT_TRUE(a.requests().empty());
  EXPECT_FALSE(log.has("[HUBRA-PUSH]"));
}

// ---- message pull ----

TEST_F(HubraTasks, PullAsksOneNodePerPassAndReportsOnlyNewRows) {
  HttpFixtureServer a;
  ASSERT_TRUE(store().upsert_group(group("g&1", "Uno")));
  ASSERT_TRUE(store().upsert_group(group("g2", "Dos")));
  ASSERT_TRUE(store().upsert_message(chat("g&1", "m0", 100, "mine")));
  // Of the six rows p1, p2 and p3 are new. m0 is stored already, x names another group, and p4 has
  // a malformed hls_segment_cids.
  a.on("/messages?group_id=g%261&after=100&limit=500",
       json(page({element("g&1", "m0", 100, R"(,"text":"changed")"), element("g&1", "p1", 110),
                  element("g&1", "p2", 120), element("g&1", "p3", 130), element("g9", "x", 130),
                  element("g&1", "p4", 140, R"(,"hls_segment_cids":"nope")")})));
  a.on("/messages?group_id=g2&after=0&limit=500",
       json(page({element("g2", "q1", 5), element("g2", "q2", 6)})));

  RecordingClock clock;
  auto forwarder = start(new_message_forwarder(state, events.app, clock));
  // No known node yet: the first pass asks nobody and says nothing.
  ASSERT_TRUE(clock.wait_for_sleep(60s));
  // The first pass comes after 60 s and the following ones 30 s apart. Seeing the next 30 s sleep
  // requested also proves that the pass before it is finished, so the checks after it race with
  // nothing.
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_for_sleep(30s));
  EXPECT_TRUE(a.requests().empty());
  state->live_hubra_addresses->set(TextSet{"http://" + address_of(a) + "//"});
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleep(30s));
  EXPECT_EQ(targets(a), (std::vector<std::string>{"/messages?group_id=g%261&after=100&limit=500",
                                                  "/messages?group_id=g2&after=0&limit=500"}));
  // p1, p2, p3, q1 and q2, summed over both groups; the whole pass sends a single event.
  EXPECT_EQ(log.count("[HTTP-PULL] Synced 5 new messages from hubra"), 1u);
  EXPECT_EQ(events.all(),
            (std::vector<std::pair<std::string, std::string>>{{"new-message", "\"http-pull\""}}));
  EXPECT_EQ(stored("g&1", "m0")->text, "mine");
  EXPECT_TRUE(stored("g2", "q2"));
  EXPECT_FALSE(stored("g&1", "p4"));
  // The next pass asks after the new bounds; nothing new: no line, no event.
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleep(30s));
  const auto asked = targets(a);
  ASSERT_EQ(asked.size(), 4u);
  // The bound is 130, from p3. The refused p4 was dated 140 but not stored, so it does not move
  // the bound and would be asked for again.
  EXPECT_EQ(asked[2], "/messages?group_id=g%261&after=130&limit=500");
  EXPECT_EQ(asked[3], "/messages?group_id=g2&after=6&limit=500");
  EXPECT_EQ(log.count("[HTTP-PULL]"), 1u);
  EXPECT_EQ(events.all().size(), 1u);
  EXPECT_NE(forwarder.wait_for(0s), std::future_status::ready);
  // The forwarder loops without end and sleeps on the local clock, which is destroyed when this
  // body returns, before TearDown. The runtime therefore has to stop here.
  stop_runtime();
}

TEST_F(HubraTasks, PullBoundIsNeverInTheFuture) {
  ASSERT_TRUE(store().upsert_message(chat("g", "m", kStart + 5000)));
  // The newest message is dated 5000 seconds ahead, so the bound is cut to the current time. A
  // group without messages gives 0, and a negative time is raised to 0 as well.
  EXPECT_EQ(hubra_after_bound(store(), "g", kStart), kStart);
  EXPECT_EQ(hubra_after_bound(store(), "none", kStart), 0);
  ASSERT_TRUE(store().upsert_message(chat("old", "m", -7)));
  EXPECT_EQ(hubra_after_bound(store(), "old", kStart), 0);
}

// ---- directory follower ----

TEST_F(HubraTasks, DirectoryFollowerSubscribesWhenARoleCoversTheGroup) {
  struct Case {
    bool vessa;
    bool hubra;
    std::string scope;
    bool follows;
  };
  // The follower acts when vessa is on, or when hubra is on and its scope is "all". A hubra
  // limited to "mine" is not enough by itself.
  const std::vector<Case> cases = {
      {false, false, "all", false}, {false, true, "mine", false}, {false, true, "all", true},
      {true, false, "mine", true},  {true, true, "all", true},
  };
  ASSERT_TRUE(store().upsert_group(group("joined", "J")));
  for (const auto& c : cases) {
    // try_lock succeeds because the previous iteration waited for its follower to end, so nobody
    // else holds the configuration here.
    state->vessa_config->try_lock().value()->enabled = c.vessa;
    state->hubra_enabled->set(c.hubra);
    state->hubra_scope->set(c.scope);
    DirectoryGroupFeed feed(io.get_executor());
    auto ended = start(vessa_directory_subscriber(state, events.app, Clock::real(), feed.subscribe()));
    // Already a stored group, so it must be skipped even when a role covers it; the two ids after
    // it are new.
    feed.send("joined");
    feed.send("directory-group-1");
    feed.send("d2");
    // What was sent before closing is still delivered; the follower then sees the end of the feed
    // and its task returns.
    feed.close();
    ASSERT_TRUE(finished(ended));
    std::vector<std::string> topics;
    // Read only after the task ended, so every command it sent is in the channel. Draining it also
    // leaves the channel empty for the next case.
    while (auto cmd = channels->commands.try_receive())
      if (auto* sub = std::get_if<net_cmd::Subscribe>(&*cmd)) topics.push_back(sub->topic);
    const std::vector<std::string> expected =
        c.follows ? std::vector<std::string>{core::group_topic("directory-group-1"), core::group_topic("d2")}
                  : std::vector<std::string>{};
    EXPECT_EQ(topics, expected) << c.vessa << c.hubra << c.scope;
  }
  // The log shows the first eight characters of the id: "directory-group-1" becomes "director",
  // while "d2" is short enough to appear whole.
  EXPECT_TRUE(
      log.has("[VESSA-AUTO] subscribed to new directory group director (vessa_on=false hubra_all=true)"));
  EXPECT_TRUE(log.has("[VESSA-AUTO] subscribed to new directory group d2 (vessa_on=true hubra_all=false)"));
}

TEST_F(HubraTasks, DirectoryFollowerLogsALagAndGoesOn) {
  state->vessa_config->try_lock().value()->enabled = true;
  // Room for two undelivered ids. All five are sent before the follower starts, so a, b and c are
  // pushed out, the lag is exactly 3, and d and e remain.
  DirectoryGroupFeed feed(io.get_executor(), 2);
  auto receiver = feed.subscribe();
  for (const std::string id : {"a", "b", "c", "d", "e"}) feed.send(id);
  feed.close();
  auto ended = start(vessa_directory_subscriber(state, events.app, Clock::real(), std::move(receiver)));
  ASSERT_TRUE(finished(ended));
  EXPECT_TRUE(log.has("[VESSA-AUTO] directory follower lagged, 3 groups skipped"));
  std::vector<std::string> topics;
  while (auto cmd = channels->commands.try_receive())
    if (auto* sub = std::get_if<net_cmd::Subscribe>(&*cmd)) topics.push_back(sub->topic);
  EXPECT_EQ(topics, (std::vector<std::string>{core::group_topic("d"), core::group_topic("e")}));
}

TEST_F(HubraTasks, DirectoryFeedDropsSendsWithoutReceivers) {
  DirectoryGroupFeed feed(io.get_executor());
  feed.send("before");
  std::vector<std::string> got;
  // subscribe() runs while the arguments are evaluated, so the receiver exists before start()
  // returns. The count in the next line holds even if the collector has not begun to run.
  auto collected = start(collect(feed.subscribe(), &got));
  EXPECT_EQ(feed.receiver_count(), 1u);
  feed.send("after");
  feed.close();
  // Sent after closing, so it is dropped, while "after" was queued in time and still arrives.
  feed.send("closed");
  ASSERT_TRUE(finished(collected));
  EXPECT_EQ(got, (std::vector<std::string>{"after"}));
}

// ---- the HTTP operations underneath ----

template <class T>
T run_on_thread(Task<T> task) {
  // An optional, so that T needs no default constructor. The value is written on the helper thread
  // and read after join(), which makes further locking unnecessary.
  std::optional<T> out;
  std::thread t([&] { out.emplace(block_on(std::move(task))); });
  t.join();
  return std::move(*out);
}

TEST_F(HubraTasks, TextGetAnswersBodiesAndErrorTexts) {
  HttpFixtureServer s;
  // The byte FF is not valid UTF-8. The reader replaces it with U+FFFD, whose encoding is the
  // three bytes EF BF BD in the expected text.
  s.on("/ok", FixtureResponse::text("hola \xFF!"));
  s.on("/moved", FixtureResponse::redirect("/ok", 301));
  RecordingClock clock;
  EXPECT_EQ(run_on_thread(media_fetch::http_get_text(clock, s.url("/ok"))), "hola \xEF\xBF\xBD!");
  // Covers two things at once: spaces around the URL are trimmed, and the 301 is followed to /ok.
  EXPECT_EQ(run_on_thread(media_fetch::http_get_text(clock, " " + s.url("/moved") + " ")),
            "hola \xEF\xBF\xBD!");
  EXPECT_EQ(run_on_thread(media_fetch::http_get_text(clock, s.url("/none"))),
            std::unexpected(std::string("HTTP 404 Not Found")));
  auto bad = run_on_thread(media_fetch::http_get_text(clock, "ftp://x/"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("HTTP request failed: ")) << bad.error();
  s.on("/silent", FixtureResponse::no_answer());
  // The requests above asked for their 15 s limit at this same clock time. Unless those are
  // forgotten, the wait below would succeed at once and the clock could move before the silent
  // request has set its own limit.
  clock.forget_sleeps();
  std::expected<std::string, std::string> silent;
  // On a thread of its own, because block_on holds its thread until the answer, and this one has
  // to move the clock meanwhile.
  std::thread waiting([&] { silent = block_on(media_fetch::http_get_text(clock, s.url("/silent"))); });
  ASSERT_TRUE(clock.wait_for_sleep(15s));
  clock.advance(16s);
  waiting.join();
  EXPECT_EQ(silent, std::unexpected(std::string("HTTP request failed: timed out after 15 s")));
}

TEST_F(HubraTasks, PostAnswersTheStatusOrAnErrorText) {
  HttpFixtureServer s;
  FixtureResponse teapot;
  // A status without a registered reason phrase, to reach the placeholder text.
  teapot.status = 799;
  s.on("/teapot", teapot);
  s.on("/ok", FixtureResponse::text("fine"));
  RecordingClock clock;
  auto ok = run_on_thread(discovery::http_post_bytes(clock, s.url("/ok"), Bytes{1, 2}, 10s));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->accepted());
  // The body is two bytes long, and the length is announced in the header.
  EXPECT_EQ(s.requests().back().header("Content-Length"), "2");
  auto missing = run_on_thread(discovery::http_post_bytes(clock, s.url("/nothing"), Bytes{}, 10s));
  // An HTTP error status is still an answer: the result holds a value and accepted() says no. The
  // error side is for requests that got no answer at all.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->accepted());
  EXPECT_EQ(missing->status_text(), "404 Not Found");
  auto tea = run_on_thread(discovery::http_post_bytes(clock, s.url("/teapot"), Bytes{}, 10s));
  ASSERT_TRUE(tea);
  EXPECT_EQ(tea->status_text(), "799 <unknown status code>");
  // An unsupported scheme, text that is no URL, and a refused connection: all three report through
  // the error text with the same prefix.
  for (const std::string& url : {std::string("ftp://h/x"), std::string("nonsense"),
                                 "http://127.0.0.1:" + std::to_string(closed_port()) + "/push-message"}) {
    auto failed = run_on_thread(discovery::http_post_bytes(clock, url, Bytes{}, 10s));
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().starts_with("HTTP request failed: ")) << failed.error();
  }
  s.on("/silent", FixtureResponse::no_answer());
  // As with the GET, the earlier posts left 10 s deadlines at this very clock time.
  clock.forget_sleeps();
  std::expected<discovery::PostAnswer, std::string> silent;
  std::thread waiting(
      [&] { silent = block_on(discovery::http_post_bytes(clock, s.url("/silent"), Bytes{}, 10s)); });
  ASSERT_TRUE(clock.wait_for_sleep(10s));
  // Moves exactly to the limit; reaching the deadline is enough for the timeout.
  clock.advance(10s);
  waiting.join();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "HTTP request failed: timed out after 10 s");
}

TEST_F(HubraTasks, PostOverTlsChecksTheCertificate) {
  // Declared before the server, which is given its address, so it is destroyed after it.
  const auto identity = testing::TlsIdentity::self_signed("127.0.0.1");
  HttpFixtureServer s("127.0.0.1", &identity);
  RecordingClock clock;
  // The test certificate is in no trust store: the handshake must fail, not be skipped.
  auto refused = run_on_thread(discovery::http_post_bytes(clock, s.url("/push-message"), Bytes{1}, 10s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
  // The handshake failed before any HTTP was sent, so the server saw no request and the body never
  // left the client.
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
}  // namespace qb::desktop::hubra_tasks_test
