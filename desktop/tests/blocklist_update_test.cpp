// The blocklist update against fake hubra nodes: which sources one run asks and in what
// order, what each failure logs and stores (nothing), the bounds on a source, what a good
// source stores, the live reload and the scan, and the schedule on the manual clock.
#include "desktop/src/content_filter/blocklist_update.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/store_fixture.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/testing/http_fixture_server.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::blocklist_update_test {
namespace {

namespace fs = std::filesystem;
using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
namespace cf = content_filter;

// Both have the shape of a lower-case SHA-256 digest, 64 hex digits, so entries carrying them are
// storable. The same letter in capitals is not, which the storing test relies on.
const std::string kShaX(64, 'a');
const std::string kShaY(64, 'b');
constexpr const char* kPhash = "8300008f4fefef9f";

// Writes the object form of an entry. With a 64-digit hash, "sha256" and "csam" it is exactly 109
// characters long, and the column numbers in the failure table are counted from that length.
std::string entry(std::string_view hash, std::string_view type, std::string_view category = "csam") {
  return fmt::format(R"({{"hash":"{}","type":"{}","category":"{}"}})", hash, type, category);
}
FixtureResponse json_body(std::string body) {
  return FixtureResponse::text(std::move(body), "application/json");
}

// A line of the log as this module writes it at `level` (" INFO", " WARN", "DEBUG", "ERROR").
std::string line(std::string_view level, std::string_view text) {
  // Joins level, module name and text exactly as they stand in the log, so a match pins the level
  // as well as the wording.
  return fmt::format("{} {}: {}", level, cf::kContentFilterLog, text);
}

struct BlocklistUpdateTest : core::fixture::StoreTest {
  asio::io_context io;
  HttpFixtureServer hubra;
  fs::path data_dir = tmp / "data";
  // The test keeps its own pointer to the state the updater reloads, so it can look into the sets
  // after a run.
  std::shared_ptr<core::moderation::ContentFilterState> filter = core::moderation::new_content_filter_state();
  cf::BlocklistUpdater updater;
  std::size_t log_mark = 0;

  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(data_dir);
    // The failure rows log at debug level.
    core::fixture::log_file();
    // The logger may be absent, hence the check. Without the lower level the DEBUG lines that most
    // failure cases count would not be written.
    if (auto l = log::logger(cf::kContentFilterLog)) l->set_level(log::Level::debug);
    updater = cf::BlocklistUpdater{
        .data_dir = data_dir,
        .store = store,
        .discovered_hubras = make_async_cell<std::vector<HubraNodeView>>(),
        .hubra_peer_ids = make_cell<PeerIdSet>(),
        .filter =
            std::make_shared<SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>>(filter),
        .clock = &clock,
    };
    // Taken last, so that whatever the set-up itself logged stays out of the counts.
    log_mark = log_text().size();
  }

  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }
  void mark_log() { log_mark = log_text().size(); }

  // Runs the io without moving the clock until `done` holds: the exchanges with the fake
  // hubra need real sockets, and a moving clock would run out their limits. The bound only
  // keeps a lost answer from hanging the test.
  template <class Pred>
  bool pump_until(Pred done) {
    // Real time on purpose: the manual clock stands still here and could not end the wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // An io_context that has run out of work stays stopped, and poll() on it returns at once
      // without running handlers. It needs a restart before each further poll.
      io.restart();
      io.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void run_once() {
    bool done = false;
    // The lambda takes pointers as parameters instead of capturing. The closure is a temporary
    // that is gone after this statement, while parameters are copied into the coroutine's frame
    // and survive its suspensions.
    asio::co_spawn(
        io,
        [](cf::BlocklistUpdater* u, bool* finished) -> Task<void> {
          co_await cf::run_blocklist_update(*u);
          *finished = true;
        }(&updater, &done),
        asio::detached);
    ASSERT_TRUE(pump_until([&] { return done; })) << "the run did not end";
  }

  void configure(const std::string& url) { ASSERT_TRUE(store->set_config(cf::kBlocklistUrlKey, url)); }
  void write_hubra_list(const std::vector<std::string>& lines) {
    // Opening truncates the old list, and the stream closes on return, so a run started afterwards
    // reads the complete file.
    std::ofstream out(data_dir / "hubra_nodes.txt");
    for (const auto& l : lines) out << l << "\n";
  }
  void discover(const std::string& peer_id, const std::string& api_url) {
    // A plain function cannot co_await the async lock, so it tries once. The guard is released on
    // return, before a run needs the list.
    auto nodes = updater.discovered_hubras->try_lock();
    ASSERT_TRUE(nodes);
    HubraNodeView node;
    node.peer_id = peer_id;
    node.api_url = api_url;
    (*nodes)->push_back(std::move(node));
  }

  // Every blocked_hashes row as "hash|type|category|source|added_at", by hash then type.
  std::vector<std::string> rows() {
    auto c = raw();
    // Plain SQL shows what is really in the table. A failed query fails the test here, so the
    // empty list returned below cannot pass for an empty table.
    auto r = c.query(
        "SELECT hash || '|' || hash_type || '|' || category || '|' || source || '|' || added_at "
        "FROM blocked_hashes ORDER BY hash, hash_type",
        [](const core::Row& row) { return row.text(0); });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  // Empty until a run has loaded at least one source. A run in which no source loads leaves it
  // untouched.
  std::optional<std::string> last_update() {
    return core::fixture::ok(store->get_config(cf::kLastUpdateKey));
  }

  static std::vector<std::string> targets(const HttpFixtureServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.target);
    return out;
  }
};

// A real key pair is needed because the tests parse this text back and dereference the result
// without a check.
std::string peer_text() { return p2p::Keypair::generate().peer_id().to_base58(); }

// ---- sources

TEST_F(BlocklistUpdateTest, NoSourceAtAllLogsOnlyTheSkip) {
  run_once();
  EXPECT_EQ(logged(line("DEBUG", "[CONTENT-FILTER] No hubra URLs found, skipping blocklist update")), 1);
  // Counting the bare tag shows that the skip line was the only one written under it.
  EXPECT_EQ(logged("[CONTENT-FILTER]"), 1);
  EXPECT_FALSE(last_update());
  EXPECT_TRUE(hubra.requests().empty());
}

TEST_F(BlocklistUpdateTest, SourcesInOrderWithoutRepeatsAndOnlyConfirmedHubras) {
  HttpFixtureServer second, strangers;
  // Three kinds of discovered node: one identified and answering as itself, one never identified,
  // and one identified whose address answers with a different peer id.
  const std::string confirmed = peer_text(), unlisted = peer_text(), impostor = peer_text();
  const auto port = std::to_string(hubra.port());
  // The configured address is asked as it is, trailing "/" and all.
  configure(hubra.url("/lists/custom/"));
  hubra.on("/lists/custom/", json_body("[" + entry(kShaX, "sha256") + "]"));
  // The health answer names the peer id under which this node is discovered below. That match is
  // what lets its address become a source.
  hubra.on("/health", FixtureResponse::text(R"({"status":"ok","peer_id":")" + confirmed + R"("})"));
  hubra.on("/blocklist.json", json_body(" [ ]\n"));
  strangers.on("/health", FixtureResponse::text(R"({"peer_id":"someone else"})"));
  // Confirmed, and the same node as the file's first line.
  discover(confirmed, hubra.url("/"));
  // Never identified as a hubra node, and identified but answering for another peer.
  discover(unlisted, strangers.url(""));
  {
    auto ids = updater.hubra_peer_ids;
    ids->with([&](PeerIdSet& s) {
      // Only these two count as identified. The unlisted peer is left out, so its address must not
      // be contacted even for a health check.
      s.insert(*PeerId::parse(confirmed));
      s.insert(*PeerId::parse(impostor));
    });
  }
  discover(impostor, strangers.url("/"));
  // A node with neither id nor address must add no source and no request.
  discover("", "");
  // Address forms to be normalised: no scheme, an upper-case scheme with two slashes, and three
  // trailing slashes. The first and third lead to the same /blocklist.json as the confirmed node,
  // so only the second adds a source. With the configured address that makes three.
  write_hubra_list(
      {"127.0.0.1:" + port, "HTTP://127.0.0.1:" + std::to_string(second.port()) + "//", hubra.url("///")});

  run_once();
  // The health check comes before any list is fetched. The configured list follows, and
  // /blocklist.json is asked once although three entries lead to it.
  EXPECT_EQ(targets(hubra), (std::vector<std::string>{"/health", "/lists/custom/", "/blocklist.json"}));
  EXPECT_EQ(targets(second), std::vector<std::string>{"/blocklist.json"});
  // Two discovered nodes share this server, yet it sees one request: the identified one is checked
  // and then turned down, the other is never asked.
  EXPECT_EQ(targets(strangers), std::vector<std::string>{"/health"});
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Fetching blocklist from 3 hubra(s)")), 1);
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Loaded 1 entries from " + hubra.url("/lists/custom/"))),
            1);
  // An empty list is a loaded source.
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Loaded 0 entries from " + hubra.url("/blocklist.json"))),
            1);
  EXPECT_EQ(logged(line("DEBUG", "[CONTENT-FILTER] " + second.url("/blocklist.json") +
                                     " returned HTTP 404 Not Found")),
            1);
  // The second server has nothing scripted and answers 404, so two of the three sources count as
  // loaded, one of them with no entries.
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Blocklist update complete: 1 entries from 2/3 hubras")),
            1);
  EXPECT_EQ(last_update(), std::to_string(kNow));
}

TEST_F(BlocklistUpdateTest, AnEmptyListIsLoadedButNeedsNoScan) {
  configure(hubra.url("/empty"));
  hubra.on("/empty", json_body("[]"));
  // The media directory exists, so a missing scan line cannot be put down to there being nothing
  // to scan.
  fs::create_directories(data_dir / "media");
  run_once();
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Blocklist update complete: 0 entries from 1/1 hubras")),
            1);
  // Zero entries still count as a successful update, so the time is stored. The stored time
  // therefore does not show that entries arrived.
  EXPECT_EQ(last_update(), std::to_string(kNow));
  EXPECT_EQ(logged("Scan complete"), 0);
}

// ---- what a source stores

TEST_F(BlocklistUpdateTest, StoresTheMatchableEntriesReloadsTheSetsAndScans) {
  // An older row for the same hash and type. The import has to replace its category, source and
  // time, not keep it or add a second row.
  exec("INSERT INTO blocked_hashes VALUES('" + kShaX + "', 'sha256', 'old', 'manual', 5)");
  const Bytes listed_blob = {'l', 'i', 's', 't', 'e', 'd'};
  // Media files are named by the digest of their content. The file written below holds the same
  // six bytes, so its name is the hash the list will carry.
  const std::string listed = sha256_hex(listed_blob);
  fs::create_directories(data_dir / "media");
  std::ofstream(data_dir / "media" / listed) << "listed";
  std::string upper = kShaY;
  // Still 64 hex digits, but in capitals. Such a hash is skipped, not folded to lower case.
  for (char& c : upper) c = 'B';
  configure(hubra.url("/list"));
  // Five entries: an object replacing the old row, an object with an unknown member, a
  // three-element array in the order hash, type, category, then a capital hash and an md5 type.
  // The first three are stored. The last two are skipped without refusing the list.
  hubra.on("/list", json_body("[" + entry(kShaX, "sha256", "new") + ",\n" +
                              R"({"note":"extra members are skipped","hash":")" + listed +
                              R"(","type":"sha256","category":"csam"},)" +
                              fmt::format(R"(["{}","phash","csam"],)", kPhash) + entry(upper, "sha256") +
                              "," + entry(std::string(32, 'c'), "md5") + "]"));

  run_once();
  const std::string at = std::to_string(kNow);
  // Sorted by hash: 5654..., 8300..., aaaa.... No row remains of the capital hash or the md5
  // entry.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        listed + "|sha256|csam|remote_blocklist|" + at,  // 5654...
                        kPhash + std::string("|phash|csam|remote_blocklist|") + at,
                        kShaX + "|sha256|new|remote_blocklist|" + at,
                    }));
  EXPECT_EQ(logged(line("DEBUG", "[CONTENT-FILTER] Skipped 2 malformed entries from " + hubra.url("/list"))),
            1);
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Loaded 3 entries from " + hubra.url("/list"))), 1);
  // The new entries count at once, without a restart.
  EXPECT_TRUE(cf::string_set_contains(filter->sha256_set, listed));
  EXPECT_TRUE(cf::string_set_contains(filter->phash_set, kPhash));
  // The check gives a false result for bytes whose digest is listed, here through the sets the run
  // has just reloaded.
  EXPECT_FALSE(cf::check_media_blocked(listed_blob, *filter, *store, "send_media_file"));
  EXPECT_EQ(logged(line(" INFO",
                        "[CONTENT-FILTER] Scan complete: 1 blocked files flagged (kept on disk, not "
                        "served to peers)")),
            1);
  EXPECT_TRUE(fs::exists(data_dir / "media" / listed));
}

TEST_F(BlocklistUpdateTest, RedirectsAreFollowed) {
  configure(hubra.url("/moved"));
  hubra.on("/moved", FixtureResponse::redirect(hubra.url("/real")));
  hubra.on("/real", json_body("[" + entry(kShaX, "sha256") + "]"));
  run_once();
  EXPECT_EQ(targets(hubra), (std::vector<std::string>{"/moved", "/real"}));
  // The log names the address that was configured, not the one the redirect led to.
  EXPECT_EQ(logged(line(" INFO", "[CONTENT-FILTER] Loaded 1 entries from " + hubra.url("/moved"))), 1);
  EXPECT_EQ(rows().size(), 1u);
}

// ---- failures: each logs its row, stores nothing and leaves the last update alone

TEST_F(BlocklistUpdateTest, EachFailedSourceLogsItsReasonAndStoresNothing) {
  const std::string good = entry(kShaX, "sha256");
  std::string many = "[";
  // The loop runs to the bound inclusive, giving 100001 entries. At 14 characters each the body is
  // about 1.4 million bytes, well below the size limit, so the entry count is what refuses it.
  for (std::size_t i = 0; i <= cf::kMaxBlocklistEntries; ++i) many += R"(["h","t","c"],)";
  many.back() = ']';
  // 9437184 spaces, above the limit of 8388608 bytes. Trailing blanks are valid JSON, so a list
  // padded with them can only be refused for its size.
  const std::string nine_mib(9 * 1024 * 1024, ' ');
  FixtureResponse chunked = json_body("[" + good + "]" + nine_mib);
  // A chunked body announces no length in advance, so the limit has to hold while the body is
  // being read.
  chunked.chunked = true;
  // The path redirects to itself, so following it ends only at the redirect limit.
  FixtureResponse looping = FixtureResponse::redirect("/loop");

  struct Case {
    std::string path;
    std::optional<FixtureResponse> response;  // none: the path stays unscripted (404)
    std::string level;
    std::string logged;  // after the URL
  };
  // Columns count from 1. A good first entry fills columns 2 to 110 and the comma takes 111, so
  // the second value starts at 112. In "/two", ["a","b"] then closes at column 120, where its
  // length is known to be wrong. In "/number" the 5 also stands at 120, after {"hash":.
  const std::vector<Case> cases = {
      {"/missing", std::nullopt, "DEBUG", " returned HTTP 404 Not Found"},
      {"/broken", FixtureResponse::text("oops", "text/plain", 500), "DEBUG",
       " returned HTTP 500 Internal Server Error"},
      {"/loop", looping, "DEBUG", ": too many redirects (more than 10)"},
      {"/big", json_body("[" + good + "]" + nine_mib), "DEBUG", ": body larger than 8388608 bytes"},
      {"/big-chunked", chunked, "DEBUG", ": body larger than 8388608 bytes"},
      {"/bom", json_body("\xEF\xBB\xBF[" + good + "]"), "DEBUG",
       ": expected a value, found a byte-order mark at line 1 column 1"},
      {"/duplicate", json_body(R"([{"hash":")" + kShaX + R"(","type":"sha256","category":"c","hash":"x"}])"),
       "DEBUG", ": duplicate field `hash` at line 1 column 113"},
      {"/no-category", json_body("[" + good + R"(,{"hash":")" + kShaY + R"(","type":"sha256"}])"), "DEBUG",
       ": missing field `category` at line 1 column 202"},
      {"/number", json_body("[" + good + R"(,{"hash":5,"type":"sha256","category":"c"}])"), "DEBUG",
       ": invalid type: integer `5`, expected a string at line 1 column 120"},
      {"/two", json_body("[" + good + R"(,["a","b"]])"), "DEBUG",
       ": invalid length 2, expected struct BlocklistEntry with 3 elements at line 1 column 120"},
      {"/four", json_body("[" + good + R"(,["a","b","c","d"]])"), "DEBUG",
       ": invalid length 4, expected struct BlocklistEntry with 3 elements at line 1 column 128"},
      {"/object", json_body(R"({"entries":[]})"), "DEBUG",
       ": invalid type: map, expected a sequence at line 1 column 1"},
      {"/many", json_body(many), "DEBUG", ": more than 100000 entries"},
  };
  // The cases share one store and nothing is cleared between them, so a row or time stored by one
  // would also fail those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.response) hubra.on(c.path, *c.response);
    configure(hubra.url(c.path));
    mark_log();
    run_once();
    const std::string url = hubra.url(c.path);
    // The stage that failed is read from the expected text. ": too many redirects" belongs to
    // fetching and ": body larger" to reading. ": more than 100000 entries" matches neither and
    // falls through to parsing.
    const bool fetch_stage = c.logged.starts_with(": too many");
    const bool read_stage = c.logged.starts_with(": body larger");
    const bool status_stage = c.logged.starts_with(" returned");
    std::string head = status_stage  ? "[CONTENT-FILTER] " + url
                       : fetch_stage ? "[CONTENT-FILTER] Failed to fetch " + url
                       : read_stage  ? "[CONTENT-FILTER] Failed to read response from " + url
                                     : "[CONTENT-FILTER] Failed to parse JSON from " + url;
    // The newline in the needle pins the end of the line, so extra text after the reason would not
    // match.
    EXPECT_EQ(logged(line(c.level, head + c.logged) + "\n"), 1) << log_text().substr(log_mark);
    EXPECT_EQ(logged("Blocklist update complete"), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(last_update());
  }

  // A request that cannot connect at all.
  configure("http://127.0.0.1:1/blocklist.json");
  mark_log();
  run_once();
  // The needle stops after the colon because the rest is the system's own wording for the failed
  // connection.
  EXPECT_EQ(logged(line("DEBUG", "[CONTENT-FILTER] Failed to fetch http://127.0.0.1:1/blocklist.json: ")), 1);
  EXPECT_FALSE(last_update());
}

TEST_F(BlocklistUpdateTest, ARefusedSourceLeavesTheOthersLoading) {
  HttpFixtureServer second;
  configure(hubra.url("/bad"));
  // The second entry lacks two fields. That refuses the whole source, so the well-formed kShaY
  // before it must not be stored either.
  hubra.on("/bad", json_body("[" + entry(kShaY, "sha256") + R"(,{"hash":"x"}])"));
  second.on("/blocklist.json", json_body("[" + entry(kShaX, "sha256") + "]"));
  write_hubra_list({second.url("")});
  run_once();
  EXPECT_EQ(rows(),
            std::vector<std::string>{kShaX + "|sha256|csam|remote_blocklist|" + std::to_string(kNow)});
  EXPECT_EQ(logged("[CONTENT-FILTER] Blocklist update complete: 1 entries from 1/2 hubras"), 1);
}

TEST_F(BlocklistUpdateTest, ImportFailureRollsBackItsSource) {
  configure(hubra.url("/list"));
  hubra.on("/list", json_body("[" + entry(kShaX, "sha256") + "]"));
  // Renaming the table makes the import fail after the list was fetched and parsed without
  // trouble.
  exec("ALTER TABLE blocked_hashes RENAME TO blocked_hashes_away");
  run_once();
  EXPECT_EQ(logged(line(" WARN", "[CONTENT-FILTER] Failed to load batch from " + hubra.url("/list") + ": ")),
            1);
  EXPECT_FALSE(last_update());
}

TEST(BlocklistBound, TheEntryAfterTheBoundRefusesTheList) {
  const std::string three = R"([["a","t","c"],["b","t","c"],["c","t","c"]])";
  auto ok = core::json::parse_blocklist(three, 3);
  ASSERT_TRUE(ok) << ok.error().text();
  // Exactly as many entries as the bound allows are accepted. The same text is refused with a
  // bound of 2.
  EXPECT_EQ(ok->size(), 3u);
  auto refused = core::json::parse_blocklist(three, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "more than 2 entries");
  // Bad form before the bound is still the form's refusal.
  EXPECT_EQ(core::json::parse_blocklist(R"([["a"],["b","t","c"]])", 1).error().text(),
            "invalid length 1, expected struct BlocklistEntry with 3 elements at line 1 column 6");
}

// ---- the in-memory sets after a failed load

TEST_F(BlocklistUpdateTest, AFailedLoadIsRetriedBeforeTheRun) {
  exec("ALTER TABLE blocked_hashes RENAME TO blocked_hashes_away");
  // This first failure sets load_failed, the flag that makes the next run try the load again.
  ASSERT_FALSE(core::moderation::load_blocklist_into_memory(*filter, *store));
  // Still failing: logged again, and the run goes on.
  run_once();
  EXPECT_EQ(logged(line("ERROR", "[CONTENT-FILTER] Failed to load blocklist into memory: ")), 1);
  EXPECT_EQ(logged("[CONTENT-FILTER] No hubra URLs found"), 1);
  EXPECT_TRUE(filter->load_failed.load());

  exec("ALTER TABLE blocked_hashes_away RENAME TO blocked_hashes");
  // No source is configured, so this row can reach the in-memory set only through the retried
  // load.
  exec("INSERT INTO blocked_hashes VALUES('" + kShaX + "', 'sha256', 'c', 'manual', 1)");
  mark_log();
  run_once();
  EXPECT_FALSE(filter->load_failed.load());
  EXPECT_TRUE(cf::string_set_contains(filter->sha256_set, kShaX));
  EXPECT_EQ(logged("Failed to load blocklist into memory"), 0);
}

// ---- the schedule

TEST_F(BlocklistUpdateTest, FirstRunAfterSixtySecondsThenADayAfterEachRunEnds) {
  configure(hubra.url("/slow"));
  hubra.on("/slow", FixtureResponse::no_answer());
  asio::co_spawn(io, cf::run_blocklist_updates(updater), asio::detached);
  // The loop must be asleep before the clock moves. Otherwise its delay would be counted from the
  // later time.
  ASSERT_TRUE(pump_until([&] { return clock.sleepers() == 1; }));

  clock.advance(cf::kFirstBlocklistDelay - 1ms);
  io.restart();
  io.poll();
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(logged("[CONTENT-FILTER] Fetching blocklist"), 0);
  clock.advance(1ms);
  // Once the server holds the request, the next advance falls within this run and uses up its time
  // limit.
  ASSERT_TRUE(pump_until([&] { return hubra.requests().size() == 1; }));

  // The run takes the request's whole 15 s before it ends.
  clock.advance(15s);
  ASSERT_TRUE(
      pump_until([&] { return logged("[CONTENT-FILTER] Failed to fetch " + hubra.url("/slow")) == 1; }));
  // A sleeper again means the run is over and the loop has begun its pause, so the period is
  // counted from here.
  ASSERT_TRUE(pump_until([&] { return clock.sleepers() == 1; }));

  // A day after the end of the run, not after its start.
  clock.advance(cf::kBlocklistPeriod - 1ms);
  io.restart();
  io.poll();
  EXPECT_EQ(logged("[CONTENT-FILTER] Fetching blocklist"), 1);
  EXPECT_EQ(hubra.requests().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(pump_until([&] { return hubra.requests().size() == 2; }));
  EXPECT_EQ(logged("[CONTENT-FILTER] Fetching blocklist"), 2);
}

}  // namespace
}  // namespace qb::desktop::blocklist_update_test
