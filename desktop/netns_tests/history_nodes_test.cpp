// Messages of one second through the real program: A and B in a group; B goes down while A
// sends twenty messages inside the second where B's history was last known whole, and gets
// them all when it comes back; a history of more than one page whose page ends inside one
// second arrives whole; files sent together keep the order they were chosen in. Every node
// lists the messages of one second in the order it stored them, which for what arrives by
// sync or gossip is the sender's order. And a busy group: while A sends forty messages a
// second, B is killed and started again and again, and ends up holding every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::history_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::ProgramPeer;
using namespace std::chrono_literals;

// The columns of a message row as the program writes them, its stored place aside.
constexpr const char* kRowColumns =
    "id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
    "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
    "hls_init_cid, hls_segment_cids, reshare_of_msg_id";

// The planted history of the paging case: 5,100 messages, seven to a second, planted with
// ids that sort against their order; the first page (5,000) ends inside a second.
constexpr int kHistory = 5100;
constexpr int kPerSecond = 7;
constexpr std::int64_t kHistoryStart = 1'600'000'000;

// Waits until the wall clock is at most 50 ms into a second, so that a burst started now
// has most of that second to itself.
bool wait_for_a_fresh_second() {
  return ph::wait_until([] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms % 1000 < 50;
  });
}

// The ids of `page` (a list of MessageView) that are among `wanted`, in the page's order.
std::vector<std::string> ids_among(const json& page, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  if (!page.is_array()) return out;
  for (const auto& m : page) {
    const std::string id = m.value("id", "");
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) out.push_back(id);
  }
  return out;
}

std::vector<std::string> ids_of(const json& page) {
  std::vector<std::string> out;
  if (page.is_array())
    for (const auto& m : page) out.push_back(m.value("id", ""));
  return out;
}

std::string in_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "'" : ",'") + id + "'";
  return out;
}

// The node's mark of how far the group's history is whole; none without one.
std::optional<std::int64_t> whole_mark(const ProgramPeer& n, const std::string& group_id) {
  const std::string v = n.sql(fmt::format(
      "select whole_until from group_sync_state where group_id='{}' and whole_until is not null", group_id));
  if (v.empty() || v.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(v);
}

// Sends text messages to a group through a bridge of its own, one every `every`, until it
// is stopped or a call fails; keeps the ids the program acknowledged.
class SteadySender {
 public:
  SteadySender(std::uint16_t port, std::string token, std::string group_id, std::chrono::milliseconds every)
      : thread_([this, port, token = std::move(token), group_id = std::move(group_id), every] {
          ph::BridgeClient bridge(port, token);
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; bridge.connected() && !stop_.load(); ++i) {
            auto view = bridge.call("send_message",
                                    {{"groupId", group_id}, {"text", fmt::format("constante {}", i)}});
            if (!view) {
              failure_ = view.error();
              break;
            }
            {
              std::lock_guard lock(mutex_);
              acked_.push_back(view->value("id", ""));
            }
            // A sender that fell behind goes on at its pace instead of catching up at once.
            next = std::max(next + every, std::chrono::steady_clock::now() - every);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~SteadySender() { stop(); }
  SteadySender(const SteadySender&) = delete;
  SteadySender& operator=(const SteadySender&) = delete;

  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return acked_.size();
  }
  // Waits until `more` messages were acknowledged after the `since`-th one.
  bool wait_sent(std::size_t since, std::size_t more) {
    return ph::wait_until([&] { return sent() >= since + more; });
  }
  // Ends the sending; the ids acknowledged and why it ended early, when it did.
  std::vector<std::string> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return acked_;
  }
  const std::string& failure() const { return failure_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> acked_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HistoryNodesTest : public testing::ProgramNodesTest {};

TEST_F(HistoryNodesTest, MessagesOfOneSecondArriveWholeAndInTheSendersOrder) {
  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";
  const std::string group_id = create_group_and_join(a, "Segundos", {&b});
  ASSERT_FALSE(group_id.empty());

  // B comes back after a kill and waits until it is connected to A again; the mark of B's
  // log before its start.
  auto bring_back_b = [&]() -> std::optional<std::size_t> {
    const std::size_t mark_a = a.program->log_mark();
    const std::size_t mark_b = b.program->log_mark();
    if (!restart_node(b)) return std::nullopt;
    if (!b.program->wait_log("peer " + a.peer.to_base58() + " via", mark_b) ||
        !a.program->wait_log("peer " + b.peer.to_base58() + " via", mark_a)) {
      ADD_FAILURE() << "A and B never connected again";
      return std::nullopt;
    }
    return mark_b;
  };

  section("twenty messages inside the second of B's newest, sent while B is down", [&] {
    kill_node(b);
    // A's burst: each message answers the one before. A burst that a second boundary cut is
    // sent again after the next boundary: the case needs all of it inside one second.
    std::vector<std::string> sent;
    std::int64_t second = 0;
    for (int attempt = 0; attempt < 5 && sent.empty(); ++attempt) {
      ASSERT_TRUE(wait_for_a_fresh_second());
      std::vector<std::string> burst;
      std::set<std::int64_t> seconds;
      for (int i = 0; i <= 20; ++i) {
        json args = {{"groupId", group_id}, {"text", fmt::format("rafaga {} mensaje {}", attempt, i)}};
        if (!burst.empty()) args["replyToId"] = burst.back();
        auto view = a.call("send_message", args);
        ASSERT_TRUE(view && view->is_object());
        burst.push_back(view->value("id", ""));
        seconds.insert(view->value("timestamp", std::int64_t{0}));
      }
      if (seconds.size() == 1) {
        sent = burst;
        second = *seconds.begin();
      }
    }
    ASSERT_EQ(sent.size(), 21u) << "no burst of A's fit inside one second";

    // B went down right after a sync that ended at the burst's first message: its newest, in
    // the burst's second, and the second its history is known whole up to. The row is A's,
    // copied as B would have stored it.
    b.sql(
        fmt::format("ATTACH '{}' AS a; INSERT INTO messages ({}) SELECT {} FROM a.messages WHERE "
                    "group_id = '{}' AND id = '{}';"
                    "INSERT INTO group_sync_state (group_id, whole_until) VALUES ('{}', {}) "
                    "ON CONFLICT(group_id) DO UPDATE SET whole_until = excluded.whole_until;",
                    a.db().string(), kRowColumns, kRowColumns, group_id, sent.front(), group_id, second));
    ASSERT_EQ(b.sql(fmt::format("select max(timestamp) from messages where group_id='{}'", group_id)),
              std::to_string(second));

    const auto mark = bring_back_b();
    ASSERT_TRUE(mark);
    const std::string burst_count = fmt::format(
        "select count(*) from messages where group_id='{}' and id in ({})", group_id, in_list(sent));
    EXPECT_TRUE(b.wait_sql(burst_count, "21")) << "B holds " << b.sql(burst_count) << " of the burst's 21";
    // It got them by the delta sync from that second.
    EXPECT_TRUE(b.program->wait_log(fmt::format("[SYNC-PAGE] Requesting group {} from {} after_ts={}",
                                                group_id.substr(0, 8), a.peer.to_base58(), second),
                                    *mark));

    // Both list the burst in the order A sent it, each message below the one it answers.
    for (ProgramPeer* n : {&a, &b}) {
      auto page = n->call("get_messages", {{"groupId", group_id}, {"limit", 50}});
      ASSERT_TRUE(page);
      EXPECT_EQ(ids_among(*page, sent), sent) << n->label;
    }
    auto page = b.call("get_messages", {{"groupId", group_id}, {"limit", 50}});
    ASSERT_TRUE(page);
    std::string above;
    for (const auto& m : *page) {
      if (std::find(sent.begin(), sent.end(), m.value("id", "")) == sent.end()) continue;
      EXPECT_EQ(m.value("reply_to_id", ""), above) << m.dump();
      above = m.value("id", "");
    }
  });

  section("a history of more than one page whose first page ends inside one second", [&] {
    auto created =
        a.call("create_new_group", {{"name", "Archivo"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    const std::string archive = created->value("id", "");
    ASSERT_FALSE(archive.empty());
    // A's history, stored in the order of i; the ids run backwards.
    a.sql(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text) "
        "SELECT printf('h%04d', {} - i), '{}', x'{}', 'A', {} + i / {}, 'pagina ' || i FROM n ORDER BY i;",
        kHistory - 1, kHistory - 1, archive, a.peer_hex(), kHistoryStart, kPerSecond));
    std::vector<std::string> history;
    for (int i = 0; i < kHistory; ++i) history.push_back(fmt::format("h{:04}", kHistory - 1 - i));
    // The first page's last message and the one after it share a second.
    static_assert(4999 / kPerSecond == 5000 / kPerSecond);
    const std::int64_t cut = kHistoryStart + 4999 / kPerSecond;

    ASSERT_TRUE(b.wait_sql("select count(*) from directory where id='" + archive + "'", "1"))
        << "B never received the announce";
    const std::size_t mark = b.program->log_mark();
    ASSERT_TRUE(b.call("join_group", {{"groupId", archive}}));
    const std::string held = fmt::format("select count(*) from messages where group_id='{}'", archive);
    EXPECT_TRUE(b.wait_sql(held, std::to_string(kHistory))) << "B holds " << b.sql(held);
    EXPECT_TRUE(
        b.program->wait_log(fmt::format("[SYNC-PAGE] Got 5000 msgs, requesting next page after_ts={} from {}",
                                        cut, a.peer.to_base58()),
                            mark));
    for (ProgramPeer* n : {&a, &b}) {
      auto page = n->call("get_messages", {{"groupId", archive}, {"limit", kHistory + 10}});
      ASSERT_TRUE(page);
      EXPECT_EQ(ids_of(*page), history) << n->label;
    }
  });

  section("files sent together keep the order they were chosen in", [&] {
    const fs::path files = tmp_ / "files";
    fs::create_directories(files);
    std::vector<std::string> paths;
    for (const char* name : {"tercero.pdf", "primero.pdf", "quinto.pdf", "cuarto.pdf", "segundo.pdf"}) {
      const fs::path p = files / name;
      std::ofstream(p, std::ios::binary) << "%PDF-1.4\n% " << name << "\ntrailer << >>\n%%EOF\n";
      paths.push_back(p.string());
    }
    auto tokens = a.bridge->choose_files(paths);
    ASSERT_EQ(tokens.size(), paths.size());
    // One send of several files shares its timestamp, as the page sends them.
    const std::int64_t batch =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<std::string> sent;
    for (const auto& token : tokens) {
      auto view = a.call(
          "send_media_file",
          {{"groupId", group_id}, {"filePath", token}, {"mimeType", "application/pdf"}, {"batchTs", batch}});
      ASSERT_TRUE(view && view->is_object());
      EXPECT_EQ(view->value("timestamp", std::int64_t{0}), batch);
      sent.push_back(view->value("id", ""));
    }
    const std::string arrived = fmt::format(
        "select count(*) from messages where group_id='{}' and id in ({})", group_id, in_list(sent));
    EXPECT_TRUE(b.wait_sql(arrived, "5")) << "B holds " << b.sql(arrived) << " of the 5 files";
    for (ProgramPeer* n : {&a, &b}) {
      SCOPED_TRACE(n->label);
      auto page = n->call("get_messages", {{"groupId", group_id}, {"limit", 50}});
      ASSERT_TRUE(page);
      EXPECT_EQ(ids_among(*page, sent), sent);
      auto gallery = n->call("get_group_media", {{"groupId", group_id}});
      ASSERT_TRUE(gallery);
      EXPECT_EQ(ids_among(*gallery, sent), sent);
    }
  });

  print_outcomes();
}

// Restarts of B after SIGKILL, at moments chosen by what B does, while A sends forty
// messages a second.
constexpr int kRestarts = 8;
constexpr auto kSendEvery = 25ms;

// A sends steadily; B is killed and started again eight times: as soon as it is connected
// again, while its delta sync is between two pages, and once that sync has ended. Live
// gossip reaches B between the kills and carries its newest message past what it misses.
// After the last start every message A sent is on B, and the gossip that came after B's
// sync left B's mark of whole history where that sync ended.
TEST_F(HistoryNodesTest, ABusyGroupLosesNothingWhileAMemberIsKilledAndStartedAgain) {
  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";
  const std::string group_id = create_group_and_join(a, "Concurrido", {&b});
  ASSERT_FALSE(group_id.empty());
  // B's join asked for the whole (empty) history.
  ASSERT_TRUE(ph::wait_until([&] { return whole_mark(b, group_id).has_value(); }))
      << "B's join sync never ended";
  const std::string g8 = group_id.substr(0, 8);
  const auto port = a.program->wait_bridge_port();
  ASSERT_TRUE(port);
  SteadySender sender(*port, a.program->token(), group_id, kSendEvery);
  ASSERT_TRUE(sender.wait_sent(0, 40)) << "A sends no messages: " << sender.failure();
  const std::string held_by_b =
      fmt::format("select count(*) from messages where group_id='{}' and text like 'constante %'", group_id);
  ASSERT_TRUE(ph::wait_until([&] { return b.sql(held_by_b) != "0"; })) << "no gossip reached B";

  std::int64_t last_mark = *whole_mark(b, group_id);
  std::size_t from_b = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE(fmt::format("kill {} of B", round + 1));
    // Where B is killed; the first time, after it held the group for a while.
    switch (round % 3) {
      case 0:  // as soon as it is connected again
        break;
      case 1:  // its delta sync between two pages
        ASSERT_TRUE(b.program->wait_log("[SYNC-PAGE] Got ", from_b)) << "B's delta sync brought no full page";
        break;
      case 2:  // its delta sync ended, and gossip came after it
        ASSERT_TRUE(ph::wait_until([&] { return whole_mark(b, group_id).value_or(0) > last_mark; }))
            << "B's delta sync never ended";
        ASSERT_TRUE(sender.wait_sent(sender.sent(), 20)) << sender.failure();
        break;
    }
    kill_node(b);
    // The mark never moves back, whatever the kill interrupted.
    const auto mark = whole_mark(b, group_id);
    ASSERT_TRUE(mark);
    EXPECT_GE(*mark, last_mark);
    last_mark = *mark;
    // A goes on while B is down.
    ASSERT_TRUE(sender.wait_sent(sender.sent(), 60)) << sender.failure();
    from_b = b.program->log_mark();
    const std::size_t from_a = a.program->log_mark();
    ASSERT_TRUE(restart_node(b));
    ASSERT_TRUE(b.program->wait_log("peer " + a.peer.to_base58() + " via", from_b) &&
                a.program->wait_log("peer " + b.peer.to_base58() + " via", from_a))
        << "A and B never connected again";
  }

  // B's last start: its delta sync ends, then gossip alone brings what A sends.
  ASSERT_TRUE(ph::wait_until([&] { return whole_mark(b, group_id).value_or(0) > last_mark; }))
      << "B's last delta sync never ended";
  const std::int64_t synced_to = *whole_mark(b, group_id);
  const std::string past_mark = fmt::format(
      "select count(*) > 0 from messages where group_id='{}' and timestamp > {}", group_id, synced_to + 1);
  EXPECT_TRUE(b.wait_sql(past_mark, "1")) << "no gossip after B's sync reached it";
  EXPECT_EQ(whole_mark(b, group_id), synced_to) << "gossip moved B's mark";
  ASSERT_TRUE(sender.wait_sent(sender.sent(), 80)) << sender.failure();
  std::vector<std::string> sent = sender.stop();
  EXPECT_TRUE(sender.failure().empty()) << sender.failure();
  std::sort(sent.begin(), sent.end());

  const std::string ids = fmt::format(
      "select id from messages where group_id='{}' and text like 'constante %' order by id", group_id);
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  };
  EXPECT_EQ(lines(a.sql(ids)), sent) << "A does not hold what it acknowledged";
  const bool whole = ph::wait_until([&] { return lines(b.sql(ids)) == sent; }, 60s);
  const auto held = lines(b.sql(ids));
  std::vector<std::string> missing;
  std::set_difference(sent.begin(), sent.end(), held.begin(), held.end(), std::back_inserter(missing));
  EXPECT_TRUE(whole) << "60 s after A's last message B misses " << missing.size() << " of " << sent.size()
                     << " and holds " << held.size();
  std::printf("[ figures  ] A sent %zu messages over %.0f s and %d starts of B; B misses %zu\n", sent.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              kRestarts + 1, missing.size());
}

}  // namespace
}  // namespace qb::desktop::history_nodes_test
