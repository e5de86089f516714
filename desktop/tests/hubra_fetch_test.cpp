// The hubra fallback against fake hubra nodes on loopback: the URL each list line leads to,
// which answers are skipped and which end the call, where a fetched file lands and what it
// records, and the three passes on a manual clock.
#include "desktop/src/media_fetch/hubra_fetch.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "core/src/moderation/content_filter.h"
#include "core/tests/store_fixture.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::hubra_fetch_test {
namespace {

namespace fs = std::filesystem;
using media_fetch::fetch_media_from_hubra;
using media_fetch::hubra_media_url;
using testing::FixtureResponse;
using testing::HttpFixtureServer;

// A cid is the SHA-256 of the content in lower-case hex, 64 characters. Tests can therefore work
// out the name of a file before any node serves it.
std::string cid_of(const std::string& bytes) { return sha256_hex(as_bytes(bytes)); }
// The log lines show only the first 16 characters of a cid, so expected lines are built with this.
std::string prefix(const std::string& cid) { return cid.substr(0, 16); }

// A file that is missing or cannot be opened reads as an empty string. Comparing with non-empty
// text therefore also checks that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FixtureResponse blob(std::string bytes, std::string type = "image/jpeg") {
  return FixtureResponse::text(std::move(bytes), std::move(type));
}

// The lines this module logs, as "LEVEL text", in order.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the mutex that base_sink holds while it logs, since the fetch logs
  // from its own thread.
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload
  // is only a view into the message and is formatted into a string of its own before the call
  // returns.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The fetch's clock: time stands still, and every wait the fetch asks for is noted, so the
// test sees it settle into a pause between passes before moving time on.
class WatchedClock final : public Clock {
 public:
  TimePoint now() const override { return manual_.now(); }
  std::int64_t unix_seconds() const override { return manual_.unix_seconds(); }
  std::uint64_t unix_millis() const override { return manual_.unix_millis(); }
  // Notes the wait first and then hands it to the manual clock. The deadline is absolute, so time
  // that a test moves between the two steps still counts towards it.
  Task<bool> wait_until(TimePoint deadline) override {
    {
      // The lock lives in its own block so that it is released before the coroutine suspends. Held
      // across the co_await, it would block the test's thread in pauses() or run_out().
      std::lock_guard l(mu_);
      // Kept as the time left rather than the deadline, so that pauses can be compared with plain
      // durations such as 5 s.
      asked_.push_back(deadline - manual_.now());
    }
    cv_.notify_all();
    Task<bool> wait = manual_.wait_until(deadline);
    co_return co_await std::move(wait);
  }

  void advance(Duration d) { manual_.advance(d); }
  // A new call starts: its pauses are counted from here.
  void begin() {
    std::lock_guard l(mu_);
    done_ = false;
    // Pauses from earlier calls stay in the record. This index marks where the new call's pauses
    // start, so waiting for pause n means first_ + n entries in all.
    first_ = pauses_locked().size();
  }
  void finished() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The pauses between passes asked so far: every wait shorter than one request's limit.
  std::vector<Duration> pauses() const {
    // Covers every call made on this clock so far, not just the latest one: begin() moves first_
    // but removes nothing.
    std::lock_guard l(mu_);
    return pauses_locked();
  }
  // Waits until the fetch has asked for its n-th pause (without moving time).
  bool wait_for_pause(std::size_t n) {
    // Counts from 1 within the current call. The 30 s are real time and only bound a hang; false
    // means that the pause never came.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return pauses_locked().size() >= first_ + n; });
  }
  // Moves time through every pause the fetch takes, until it ends. The bound only keeps a
  // hang from stalling the suite.
  bool run_out() {
    std::unique_lock l(mu_);
    std::size_t passed = first_;
    for (;;) {
      // Wakes for either the end of the call or a pause not yet passed. The predicate also holds
      // for events that happened before this wait, so no notification can be missed.
      const bool woke =
          cv_.wait_for(l, std::chrono::seconds(30), [&] { return done_ || pauses_locked().size() > passed; });
      if (!woke) return false;
      const auto pauses = pauses_locked();
      // Awake with no new pause means that done_ is set. Testing the pauses first lets one that
      // was noted just before the end still be counted.
      if (pauses.size() == passed) return true;
      const Duration d = pauses[passed++];
      // Moving time lets the fetch run on to its next wait_until(), which takes mu_. Holding the
      // lock here could block it. The local copy of the pauses stays valid meanwhile.
      l.unlock();
      manual_.advance(d);
      l.lock();
    }
  }

 private:
  // The caller must hold mu_. Each request also asks the clock for its 60 s limit; dropping waits
  // of that length leaves the pauses between passes, such as 5 s and 15 s.
  std::vector<Duration> pauses_locked() const {
    std::vector<Duration> out;
    for (auto d : asked_)
      if (d < media_fetch::kHubraMediaTimeout) out.push_back(d);
    return out;
  }

  ManualClock manual_;
  // Guards asked_, done_ and first_, which the fetch's thread and the test's thread both use. It
  // is mutable so that the const pauses() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> asked_;
  bool done_ = false;
  std::size_t first_ = 0;
};

// Each test gets its own data folder, two nodes, and a record of events and log lines. A test
// writes the node list with list(), then either runs a call to its end with fetch() or steps
// through it with start().
struct HubraFetchTest : core::fixture::StoreTest {
  fs::path data_dir = tmp / "data";
  HttpFixtureServer node_a, node_b;
  WatchedClock fetch_clock;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  // Guards events: emit is called from the thread that runs the fetch while the test reads from
  // its own.
  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;
  // Shared with filter below, so a test can change the blocked set through this pointer and the
  // fetch sees the change.
  std::shared_ptr<core::moderation::ContentFilterState> filter_state =
      core::moderation::new_content_filter_state();
  std::shared_ptr<media_fetch::SharedContentFilter> filter =
      std::make_shared<media_fetch::SharedContentFilter>(filter_state);
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::shared_ptr<spdlog::logger> logger;

  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(data_dir);
    core::fixture::log_file();
    logger = log::logger(media_fetch::kMediaFetchLog);
    ASSERT_TRUE(logger);
    logger->set_level(log::Level::info);
    // The logger's list of sinks is not locked, so the sink is added before any call starts and
    // removed after the calls have been joined.
    logger->sinks().push_back(sink);
    app->emit = [this](std::string_view name, std::string payload) {
      std::lock_guard l(events_mu);
      events.emplace_back(std::string(name), std::move(payload));
    };
  }
  void TearDown() override {
    // Takes the sink off so that a logger living on past this test does not keep writing into it.
    // The check covers a SetUp that stopped before it had a logger.
    if (logger) std::erase(logger->sinks(), sink);
  }

  // Opening the stream truncates the file, so each call replaces the whole list. The order of the
  // lines is the order in which the nodes are asked. The stream closes on return, before a fetch
  // reads the file.
  void list(const std::vector<std::string>& lines) {
    std::ofstream out(data_dir / media_fetch::kHubraNodesFile);
    for (const auto& l : lines) out << l << "\n";
  }
  // An empty path gives just the scheme, host and port, which is one of the forms a list line may
  // take.
  std::string a() const { return node_a.url(""); }
  std::string b() const { return node_b.url(""); }

  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard l(events_mu);
    return events;
  }
  std::vector<std::string> lines() { return sink->lines(); }
  // Counts lines equal to the whole "LEVEL text" string. A check for 0 therefore holds only
  // against that exact wording.
  int count(std::string_view line) {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  // One call on an io_context and a thread of its own, so the test can move the clock and
  // watch the nodes meanwhile.
  struct Call {
    asio::io_context io;
    std::promise<void> done;
    std::future<void> result = done.get_future();
    std::thread thread;
    Call(Task<void> fetch, WatchedClock& clock) {
      // Comes before the thread starts, so no pause of this call can be noted ahead of the mark
      // that begin() sets.
      clock.begin();
      asio::co_spawn(io, std::move(fetch), [this, &clock](std::exception_ptr e) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value();
        }
        // Called after the promise is set: once run_out() sees the end, the result is already
        // there for ended() and get().
        clock.finished();
      });
      thread = std::thread([this] { io.run(); });
    }
    // Stops a call that is still waiting, then joins, so the thread no longer touches io, done or
    // the clock when they are destroyed.
    ~Call() {
      io.stop();
      thread.join();
    }
    // Waits up to 30 s of real time for the end, so a false result means a hang and not merely
    // that the call is still busy.
    bool ended() { return result.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  };

  // Starts the call and returns at once. Call sits behind a pointer because its handlers hold its
  // address and it cannot be moved. Turning off with_store or with_filter passes null for that
  // argument.
  std::unique_ptr<Call> start(std::string cid, std::optional<std::string> group = std::nullopt,
                              bool with_store = true, bool with_filter = true) {
    return std::make_unique<Call>(
        fetch_media_from_hubra(app, data_dir, std::move(cid), std::move(group), with_store ? store : nullptr,
                               with_filter ? filter : nullptr, fetch_clock),
        fetch_clock);
  }
  // Runs a call through all its passes.
  void fetch(std::string cid, std::optional<std::string> group = std::nullopt, bool with_store = true,
             bool with_filter = true) {
    auto call = start(std::move(cid), std::move(group), with_store, with_filter);
    // run_out() has to be going while the call runs, because the pauses between passes end only
    // when somebody moves the clock.
    ASSERT_TRUE(fetch_clock.run_out()) << "the fetch did not end";
    ASSERT_TRUE(call->ended());
    // Rethrows an exception from the fetch, so that it fails the test instead of being lost.
    call->result.get();
  }

  // The event payload is the cid as a JSON string. Hex digits need no escaping, so adding quotes
  // is enough.
  std::string ready_payload(const std::string& cid) { return "\"" + cid + "\""; }
};

TEST(HubraMediaUrl, EveryFormOfAListLine) {
  const std::string c(64, 'c');
  struct Case {
    std::string line;
    std::string url;
  };
  // With a scheme, all trailing slashes are removed, so "//" at the end leaves none, and a path
  // such as /api is kept in front of /media/.
  const std::vector<Case> cases = {
      {"10.0.0.1:8080", "http://10.0.0.1:8080/media/" + c},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080/media/" + c},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080/media/" + c},
      {"http://10.0.0.1:8080//", "http://10.0.0.1:8080/media/" + c},
      {"https://hubra.example/api/", "https://hubra.example/api/media/" + c},
      // Without a scheme the line is taken as it stands, a trailing "/" included.
      {"10.0.0.1:8080/", "http://10.0.0.1:8080//media/" + c},
      // Only a lower-case scheme counts as one.
      {"HTTP://10.0.0.1:8080", "http://HTTP://10.0.0.1:8080/media/" + c},
      // A host whose name starts with "http" still gets its scheme.
      {"httpd.lan:8080", "http://httpd.lan:8080/media/" + c},
  };
  for (const auto& k : cases) EXPECT_EQ(hubra_media_url(k.line, c), k.url) << k.line;
}

TEST_F(HubraFetchTest, EachLineFormReachesTheNode) {
  const std::string host = "127.0.0.1:" + std::to_string(node_a.port());
  struct Case {
    std::string line;
    std::string target_prefix;
  };
  const std::vector<Case> cases = {
      {host, "/media/"},
      {"http://" + host + "/", "/media/"},
      {"http://" + host + "//", "/media/"},
      {host + "/", "//media/"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    // Different content for each case gives a different cid. With the same cid, the file stored by
    // the first case would keep the later ones from asking the node.
    const std::string bytes = "thumbnail " + std::to_string(i);
    const std::string cid = cid_of(bytes);
    node_a.on(cases[i].target_prefix + cid, blob(bytes));
    list({cases[i].line});
    fetch(cid);
    EXPECT_EQ(node_a.requests().back().target, cases[i].target_prefix + cid);
    EXPECT_EQ(read_file(data_dir / "media" / cid), bytes);
  }
  // One request for each case: none of the forms needed a second try.
  EXPECT_EQ(node_a.requests().size(), cases.size());
}

TEST_F(HubraFetchTest, WrongContentIsSkippedForTheNextNode) {
  const std::string bytes = "the real thumbnail";
  const std::string cid = cid_of(bytes);
  const std::string other = "some other file";
  // Node a answers with a success whose bytes hash to another cid, so only the check of the
  // content can turn it down.
  node_a.on("/media/" + cid, blob(other));
  node_b.on("/media/" + cid, blob(bytes, "image/webp"));
  list({a(), b()});
  fetch(cid, "g1");

  EXPECT_EQ(node_a.requests().size(), 1u);
  EXPECT_EQ(node_b.requests().size(), 1u);
  // The number in a line is the pass, not the node, so both nodes log "attempt 1". The mismatch
  // has its own warning in place of the general "fetch failed" line.
  const std::vector<std::string> want = {
      "info Hubra media fetch attempt 1 for " + prefix(cid),
      "warning Hubra media CID mismatch: expected " + prefix(cid) + ", got " + prefix(cid_of(other)),
      "info Hubra media fetch attempt 1 for " + prefix(cid),
      fmt::format("info Media {} fetched from hubra: {} bytes", prefix(cid), bytes.size()),
  };
  EXPECT_EQ(lines(), want);
  const std::vector<std::pair<std::string, std::string>> ready = {{"media-ready", ready_payload(cid)}};
  EXPECT_EQ(sent(), ready);
  // The second node succeeded within the first pass, so there was nothing to wait for.
  EXPECT_TRUE(fetch_clock.pauses().empty());
}

TEST_F(HubraFetchTest, BadAnswersMoveOnToTheNextNode) {
  // One byte over the cap, 16777217 against 16777216. In chunks no length is announced, so the
  // excess shows only during the read.
  FixtureResponse chunked = blob(std::string(media_fetch::kHubraMediaBodyCap + 1, 'x'));
  chunked.chunked = true;
  FixtureResponse no_answer = FixtureResponse::no_answer();
  struct Case {
    std::string name;
    FixtureResponse answer;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"missing", FixtureResponse::text("", "text/plain", 404), "HTTP 404 Not Found"},
      // The body is never sent: a longer announcement is refused at once.
      {"announced too large",
       FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", true),
       "Failed to read body: body larger than 16777216 bytes"},
      {"chunked too large", chunked, "Failed to read body: body larger than 16777216 bytes"},
      {"cut short", FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       "Failed to read body: partial message"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string bytes = "good copy " + std::to_string(i);
    const std::string cid = cid_of(bytes);
    node_a.on("/media/" + cid, cases[i].answer);
    node_b.on("/media/" + cid, blob(bytes));
    list({a(), b()});
    const std::size_t before = lines().size();
    fetch(cid);
    const auto all = lines();
    // A call here logs four lines: the attempt at node a, its failure, the attempt at node b and
    // the success. The failure is thus at before + 1, and the assertion protects that index.
    ASSERT_EQ(all.size(), before + 4);
    EXPECT_EQ(all[before + 1], "warning Hubra media fetch failed (attempt 1): " + cases[i].failure);
    EXPECT_EQ(read_file(data_dir / "media" / cid), bytes);
  }
  EXPECT_EQ(sent().size(), cases.size());
  EXPECT_TRUE(fetch_clock.pauses().empty());
}

TEST_F(HubraFetchTest, RedirectLoopEndsAfterTenRedirects) {
  const std::string bytes = "looped";
  const std::string cid = cid_of(bytes);
  node_a.on("/media/" + cid, FixtureResponse::redirect("/media/" + cid));
  node_b.on("/media/" + cid, blob(bytes));
  list({a(), b()});
  fetch(cid);
  // The first request plus ten followed redirects make 11. The eleventh redirect answer ends this
  // node's attempt, and the list goes on to node b.
  EXPECT_EQ(node_a.requests().size(), 11u);
  EXPECT_EQ(
      count("warning Hubra media fetch failed (attempt 1): HTTP request failed: too many redirects (more "
            "than 10)"),
      1);
  EXPECT_TRUE(fs::exists(data_dir / "media" / cid));
}

TEST_F(HubraFetchTest, ANodeThatNeverAnswersIsLeftAfterSixtySeconds) {
  const std::string bytes = "slow";
  const std::string cid = cid_of(bytes);
  node_a.on("/media/" + cid, FixtureResponse::no_answer());
  node_b.on("/media/" + cid, blob(bytes));
  list({a(), b()});
  // Uses start() because run_out() moves time only through pauses shorter than a request's limit
  // and would never reach the 60 s needed here.
  auto call = start(cid);
  // The request has to be at the node before time moves, so that the limit runs out on a node that
  // was really asked.
  ASSERT_TRUE(node_a.wait_for_requests(1));
  fetch_clock.advance(media_fetch::kHubraMediaTimeout);
  ASSERT_TRUE(call->ended());
  EXPECT_EQ(count("warning Hubra media fetch failed (attempt 1): HTTP request failed: timed out after 60 s"),
            1);
  EXPECT_TRUE(fs::exists(data_dir / "media" / cid));
  // Node b is asked in the same pass; the timeout costs one node, not the whole call.
  EXPECT_EQ(node_b.requests().size(), 1u);
}

TEST_F(HubraFetchTest, BlockedContentEndsTheWholeCall) {
  const std::string bytes = "listed picture";
  const std::string cid = cid_of(bytes);
  // A cid is already the SHA-256 of the content, so it can go into the set of blocked hashes as it
  // is.
  filter_state->sha256_set.replace({cid});
  node_a.on("/media/" + cid, blob(bytes));
  node_b.on("/media/" + cid, blob(bytes));
  list({a(), b()});
  fetch(cid, "g1");

  EXPECT_EQ(node_a.requests().size(), 1u);
  // Another node would serve the same bytes under the same cid, so a block ends the call instead
  // of moving on as a mismatch does.
  EXPECT_TRUE(node_b.requests().empty());
  EXPECT_EQ(count("warning [CONTENT-FILTER] Blocked hubra media " + prefix(cid)), 1);
  // A block is a final outcome and not a failure to find the file, so the closing "all failed"
  // line must not appear.
  EXPECT_EQ(count("warning All hubra fallback attempts failed for media " + prefix(cid)), 0);
  EXPECT_EQ(store->count_blocked_events(), 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(fetch_clock.pauses().empty());
  EXPECT_FALSE(core::media::find_media_file(data_dir, data_dir / "media", cid, std::nullopt));

  // Without a store or a filter there is nothing to check against.
  fetch(cid, std::nullopt, true, false);
  // The same content from the same node is now stored, because the call was given a null filter.
  // The blocked set itself has not changed.
  EXPECT_EQ(read_file(data_dir / "media" / cid), bytes);
}

TEST_F(HubraFetchTest, GroupDecidesFolderAndIndexRow) {
  const fs::path custom = tmp / "elsewhere";
  // Set for every case, although only the calls with both a group and a store end up under this
  // path.
  ASSERT_TRUE(store->set_config("media:custom_path", custom.string()));
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g1", "Fotos")));
  struct Case {
    std::string name;
    std::optional<std::string> group;
    bool with_store;
    fs::path folder;  // where the blob and its side file land
    // The folder part of the index entry; the cid is added when it is compared. nullopt means that
    // no path is recorded.
    std::optional<std::string> index_row;
  };
  const std::string known = core::media::group_folder_name("g1", "Fotos");
  // A group that the store does not know gets a folder name built from its id and an empty name.
  const std::string unknown = core::media::group_folder_name("g9", "");
  // The custom path is used only when there is a group and a store to read the setting from.
  // Without either, the file goes to the media folder under data_dir and no path is indexed.
  const std::vector<Case> cases = {
      {"stored group", "g1", true, custom / known, known},
      {"group not stored", "g9", true, custom / unknown, unknown},
      {"no group", std::nullopt, true, data_dir / "media", std::nullopt},
      {"no store", "g1", false, data_dir / "media", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string bytes = "placed " + std::to_string(i);
    const std::string cid = cid_of(bytes);
    node_a.on("/media/" + cid, blob(bytes, "image/png"));
    list({a()});
    fetch(cid, c.group, c.with_store);
    EXPECT_EQ(read_file(c.folder / cid), bytes);
    EXPECT_EQ(read_file(c.folder / (cid + ".mime")), "image/png");
    // Two layers: the outer value tells whether the query worked, the inner one whether a path is
    // recorded. The fixture's own store is asked even in the case where the fetch had none.
    auto row = store->get_media_path(cid);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, c.index_row ? std::optional<std::string>(*c.index_row + "/" + cid) : std::nullopt);
  }
  EXPECT_EQ(sent().size(), cases.size());
}

TEST_F(HubraFetchTest, TypeTextIsStoredOnlyInItsPlainForm) {
  struct Case {
    std::optional<std::string> content_type;
    std::string stored;
  };
  // A type that is not in plain form is replaced as a whole, not trimmed: "text/html;
  // charset=utf-8" does not become "text/html". Non-ASCII letters, an empty subtype and a missing
  // header end the same way, while the "+" in "image/svg+xml" is accepted.
  const std::vector<Case> cases = {
      {"image/jpeg", "image/jpeg"},
      {"image/svg+xml", "image/svg+xml"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"image/j\xC3\xA9pg", "application/octet-stream"},
      {"image/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content_type.value_or("(none)"));
    const std::string bytes = "typed " + std::to_string(i);
    const std::string cid = cid_of(bytes);
    // Built by hand instead of with blob(), so that the last case can leave the Content-Type
    // header out altogether.
    FixtureResponse r;
    r.body = bytes;
    if (cases[i].content_type) r.headers.emplace_back("Content-Type", *cases[i].content_type);
    node_a.on("/media/" + cid, r);
    list({a()});
    fetch(cid);
    EXPECT_EQ(read_file(data_dir / "media" / (cid + ".mime")), cases[i].stored);
  }
}

TEST_F(HubraFetchTest, ThreePassesThenOneFinalLine) {
  // Nothing is registered on node a for this cid, so it answers 404, while node b answers 500. The
  // two failures stay distinguishable in the log.
  const std::string cid = cid_of("nobody has it");
  node_b.on("/media/" + cid, FixtureResponse::text("oops", "text/plain", 500));
  list({a(), b()});
  fetch(cid, "g1");

  EXPECT_EQ(node_a.requests().size(), 3u);
  EXPECT_EQ(node_b.requests().size(), 3u);
  // Three passes have two gaps, 5 s and then 15 s. There is no pause after the last pass; the call
  // ends there.
  const std::vector<Duration> pauses = {std::chrono::seconds(5), std::chrono::seconds(15)};
  EXPECT_EQ(fetch_clock.pauses(), pauses);
  std::vector<std::string> want;
  // Every pass asks both nodes in list order and logs two lines for each, so 3 passes give 12
  // lines and the final one makes 13.
  for (int pass = 1; pass <= 3; ++pass) {
    want.push_back(fmt::format("info Hubra media fetch attempt {} for {}", pass, prefix(cid)));
    want.push_back(fmt::format("warning Hubra media fetch failed (attempt {}): HTTP 404 Not Found", pass));
    want.push_back(fmt::format("info Hubra media fetch attempt {} for {}", pass, prefix(cid)));
    want.push_back(
        fmt::format("warning Hubra media fetch failed (attempt {}): HTTP 500 Internal Server Error", pass));
  }
  want.push_back("warning All hubra fallback attempts failed for media " + prefix(cid));
  EXPECT_EQ(lines(), want);
  EXPECT_TRUE(sent().empty());
}

TEST_F(HubraFetchTest, AFailedWriteIsAFailedAttempt) {
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g1", "Fotos")));
  const std::string bytes = "cannot be kept";
  const std::string cid = cid_of(bytes);
  // The group's folder cannot be made: a file holds its name.
  fs::create_directories(data_dir / "media");
  // A plain file with the folder's name makes creating that directory fail, while the download
  // itself still succeeds.
  std::ofstream(data_dir / "media" / core::media::group_folder_name("g1", "Fotos")) << "in the way";
  node_a.on("/media/" + cid, blob(bytes));
  list({a()});
  fetch(cid, "g1");

  // The node delivered the right content three times: a failed write counts like a failed
  // download, so the later passes fetch the file again.
  EXPECT_EQ(node_a.requests().size(), 3u);
  int write_failures = 0;
  for (const auto& l : lines())
    if (l.starts_with("warning Hubra media fetch failed (attempt ") &&
        l.find("no se pudo crear el directorio") != std::string::npos)
      ++write_failures;
  EXPECT_EQ(write_failures, 3);
  EXPECT_EQ(count("warning All hubra fallback attempts failed for media " + prefix(cid)), 1);
  EXPECT_EQ(count(fmt::format("info Media {} fetched from hubra: {} bytes", prefix(cid), bytes.size())), 0);
  EXPECT_TRUE(sent().empty());
  auto row = store->get_media_path(cid);
  ASSERT_TRUE(row);
  // The query worked but holds no path, so a failed write leaves no index entry pointing to a file
  // that does not exist.
  EXPECT_FALSE(*row);
}

TEST_F(HubraFetchTest, AFileThatArrivesDuringAPauseEndsTheCall) {
  const std::string bytes = "came by a peer";
  const std::string cid = cid_of(bytes);
  list({a()});
  auto call = start(cid);
  // Node a has no answer for this cid, so the first pass fails and the call settles into its
  // pause. Storing the file before that point could end the call without a request.
  ASSERT_TRUE(fetch_clock.wait_for_pause(1));
  ASSERT_TRUE(core::media::store_blob(data_dir, as_bytes(bytes), "image/jpeg"));
  // Exactly the first pause. The call wakes, finds the file and ends, so neither a second request
  // nor the 15 s pause follows.
  fetch_clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(call->ended());

  EXPECT_EQ(node_a.requests().size(), 1u);
  EXPECT_EQ(fetch_clock.pauses().size(), 1u);
  EXPECT_EQ(count("warning All hubra fallback attempts failed for media " + prefix(cid)), 0);
  // The event announces a file that this call fetched. This one came from elsewhere, so the call
  // stays silent.
  EXPECT_TRUE(sent().empty());
}

TEST_F(HubraFetchTest, NothingIsAskedWithoutACidOrAList) {
  const std::string cid = cid_of("present");
  std::string upper = cid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
  list({a()});
  // Wrong in case, one character short, one too long, a path and an empty string. Since the cid
  // becomes part of a file name and a URL, anything but 64 lower-case hex digits ends the call
  // before a node is asked.
  for (const std::string& bad :
       {upper, cid.substr(0, 63), cid + "0", std::string("../../etc/passwd"), std::string()})
    fetch(bad);
  // A file already stored is not asked for either.
  ASSERT_TRUE(core::media::store_blob(data_dir, as_bytes(std::string("present")), "image/jpeg"));
  fetch(cid);
  // Neither is anything without a list, or with a list of blank lines.
  const std::string missing = cid_of("missing");
  // Removes the list, so the next call has a valid cid that is not stored and still no node to
  // ask.
  fs::remove(data_dir / media_fetch::kHubraNodesFile);
  fetch(missing);
  list({"", "   "});
  fetch(missing);

  EXPECT_TRUE(node_a.requests().empty());
  // These calls end before the first "attempt" line, and the closing "all failed" line is not
  // logged for them either.
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace qb::desktop::hubra_fetch_test
