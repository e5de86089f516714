// The hubra view's two commands through the dispatcher, against a real store and media
// folder: this node's hubra statistics, and the live hubra nodes with the network totals
// drawn from the candidates (announced, listed, identified) and the gossip statistics.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/src/swarm_task/hubra_role.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::hubra_stats_commands_test {
namespace {

using namespace std::chrono_literals;
using core::fixture::kNow;
using core::fixture::ok;
using nlohmann::json;
using testing::peer_of;

namespace fs = std::filesystem;

// Fixture for the tests below: the helpers fill the store, the media folder and the shared state,
// and the tests then read the answers back through the dispatcher.
struct HubraStatsTest : testing::CommandTest {
  std::vector<PeerId> connected;

  void SetUp() override {
    CommandTest::SetUp();
    // The responder reads the member when the command arrives, so a test may assign the connected
    // peers after set-up. It answers no other network command.
    respond = [this](NetworkCommand& cmd) {
      if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) c->reply.send(connected);
    };
  }

  // A refused command is reported as a failure and yields a null JSON value; only a successful
  // answer is parsed, as an error text need not be JSON.
  json ask(const std::string& name) {
    const auto a = call(name);
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json();
  }
  void touch(const fs::path& p, std::size_t bytes = 3) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed before the function returns.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  // Stores a group either as a directory entry or as a group of this node; the scope cases tell
  // the two kinds apart by their counts.
  void group(const std::string& id, bool directory) {
    core::Group g;
    g.id = id;
    g.name = id;
    if (directory) {
      ok(store->upsert_directory_entry(g));
    } else {
      ok(store->upsert_group(g));
    }
  }
  void announce(std::vector<HubraNodeView> nodes) {
    // State and list go in as parameters, which the coroutine frame owns, not as captures, which
    // would live only in the lambda object. The assignment replaces the whole list, so a second
    // call would not append.
    block_on([](AppState* s, std::vector<HubraNodeView> v) -> Task<void> {
      auto list = co_await s->hubra_nodes->lock();
      *list = std::move(v);
    }(state.get(), std::move(nodes)));
  }
  static HubraNodeView node(std::string peer_id, std::string api_url = {}, std::uint64_t groups = 0,
                            std::uint64_t media = 0) {
    HubraNodeView v;
    v.peer_id = std::move(peer_id);
    // Four characters, unlike the longer short form expected further down for a node that was
    // never announced.
    v.peer_id_short = v.peer_id.substr(0, 4);
    v.api_url = std::move(api_url);
    v.groups_count = groups;
    v.media_count = media;
    return v;
  }
  // Files a statistics report under the given peer id, dated back by the given age; a second
  // report for the same id overwrites the first.
  void report(const std::string& id, std::set<std::string> groups, std::uint64_t storage,
              std::uint64_t messages, Duration age, std::set<std::string> clients = {}) {
    HubraStatsEntry e;
    e.group_ids = std::move(groups);
    e.client_peer_ids = std::move(clients);
    e.storage_bytes = storage;
    e.messages = messages;
    // Twice the messages, so that the two totals differ after division: two messages give 2 / 3 =
    // 0, their four media 4 / 3 = 1.
    e.media = messages * 2;
    e.received_at = clock.now() - age;
    state->hubra_stats->with([&](std::map<std::string, HubraStatsEntry>& m) { m[id] = e; });
  }
};

// One own group and three directory entries make each group count recognisable: 3 for the scope
// "all", 1 for "my_groups", and 1 again when disabled, whatever the scope says.
TEST_F(HubraStatsTest, StatsCountWhatThisNodeKeeps) {
  group("mine", false);
  for (const char* d : {"d1", "d2", "d3"}) group(d, true);
  const Bytes other(36, 0x42);
  auto foreign = core::fixture::msg("mine", "f", kNow - 5);
  // The sender decides what counts as storage: the 5000 bytes from another peer do, the 7000 bytes
  // this node sent do not. Both messages still count as stored.
  foreign.sender_peer_id = other;
  foreign.media_cid = std::string(64, 'f');
  foreign.media_size = 5000;
  ok(store->upsert_message(foreign));
  auto own = core::fixture::msg("mine", "o", kNow - 4);
  own.sender_peer_id = self.to_bytes();
  own.media_cid = std::string(64, 'e');
  own.media_size = 7000;
  ok(store->upsert_message(own));
  // Both media are indexed alike, so the index cannot be what leaves the own 7000 bytes out of the
  // total.
  ok(store->put_media_index(foreign.media_cid, foreign.media_cid));
  ok(store->put_media_index(own.media_cid, own.media_cid));
  // Files below the media root count, side files of MIME types do not.
  const fs::path media = data_dir / "media";
  touch(media / "a.jpg");
  touch(media / "a.jpg.mime");
  touch(media / "ff" / std::string(64, 'f'));
  touch(media / "deep" / "er" / "clip.mp4");

  struct Case {
    bool enabled;
    std::string scope;
    std::uint64_t groups;
  };
  for (const Case& c : std::vector<Case>{{true, "all", 3}, {true, "my_groups", 1}, {false, "all", 1}}) {
    SCOPED_TRACE(c.scope);
    state->hubra_enabled->set(c.enabled);
    state->hubra_scope->set(c.scope);
    // The whole object is compared, so an extra or missing field fails too. The media count of 3
    // is a.jpg, the file below ff and the clip two folders down.
    EXPECT_EQ(ask("get_hubra_stats"), json({{"enabled", c.enabled},
                                            {"scope", c.scope},
                                            {"groups_pinned", c.groups},
                                            {"messages_stored", 2},
                                            {"media_count", 3},
                                            {"storage_bytes", 5000}}));
  }
  // A custom media folder is the one walked.
  const fs::path custom = tmp / "elsewhere";
  touch(custom / "only.png");
  ok(store->set_config("media:custom_path", custom.string()));
  // The count drops from 3 to 1, so the default folder is not added to the custom one.
  EXPECT_EQ(ask("get_hubra_stats")["media_count"], 1);
}

TEST_F(HubraStatsTest, NetworkListsOnlyLiveNodesAndTotalsFreshStatistics) {
  const std::string fresh = peer_of(1).to_base58(), edge = peer_of(2).to_base58(),
                    stale = peer_of(3).to_base58(), met = peer_of(4).to_base58(),
                    away = peer_of(5).to_base58();
  // Each peer stands for one case: the first is connected and reports, the second only reports,
  // the third has an expired report, the fourth is connected but was never announced, the fifth is
  // known but neither connected nor reporting.
  connected = {peer_of(1), peer_of(4)};
  announce(
      {node(fresh, "http://10.0.0.1:8080"), node(edge, "http://10.0.0.2:8080"), node(stale), node(away)});
  // Peers 1 and 5 are also announced, so only peer 4 adds to the discovered count.
  state->hubra_peer_ids->with([&](PeerIdSet& s) { s = {peer_of(4), peer_of(5), peer_of(1)}; });
  // One listed entry is an announced node's address written otherwise; the other is new.
  std::ofstream(data_dir / "hubra_nodes.txt") << "10.0.0.1:8080/\nhttp://10.0.0.9:8080//\n";
  // 3'145'728 bytes are exactly 3 MiB. The group g2 and the client c1 occur in both fresh reports,
  // which separates a union from a sum.
  report(fresh, {"g1", "g2"}, 3'145'728, 1, 10s, {"c1"});
  report(edge, {"g2"}, 3'145'728, 1, 900s, {"c1", "c2"});  // exactly 900 s still counts
  report(stale, {"g3"}, 3'145'728, 1, 901s);

  const json info = ask("get_hubra_network");
  std::vector<std::string> listed;
  for (const auto& h : info["hubras"]) listed.push_back(h["peer_id"]);
  // The stale one is not connected; the one only met over Identify is.
  EXPECT_EQ(listed, (std::vector<std::string>{fresh, edge, met}));
  EXPECT_EQ(info["total_hubras"], 3);
  // Four announced, the new listed address, the identified one.
  EXPECT_EQ(info["discovered_hubras"], 6);
  const json& first = info["hubras"][0];
  // The announcement carried zero groups and media; these figures come from the node's report.
  EXPECT_EQ(first["groups_count"], 2);
  EXPECT_EQ(first["storage_used_mb"], 3);
  EXPECT_EQ(first["messages_count"], 1);
  EXPECT_EQ(first["media_count"], 2);
  EXPECT_EQ(first["connected"], true);
  // A node without an announcement gets a short id built from its full one: eight characters,
  // three dots and the last six.
  EXPECT_EQ(info["hubras"][2]["peer_id_short"], met.substr(0, 8) + "..." + met.substr(met.size() - 6));
  EXPECT_EQ(info["hubras"][2]["api_url"], "");
  // Totals over the two fresh reports.
  EXPECT_EQ(info["total_storage_mb"], 2);  // 2 × 3 MiB / 3
  EXPECT_EQ(info["total_messages"], 0);    // 2 / 3
  // Groups and clients are unions and are not divided: {g1, g2} and {c1, c2} give 2 each, where
  // adding would give 3. The expired g3 is left out.
  EXPECT_EQ(info["total_groups"], 2);
  EXPECT_EQ(info["total_clients"], 2);
  EXPECT_EQ(info["total_media"], 1);  // 4 / 3
}

TEST_F(HubraStatsTest, TotalsDivideByTheThreeCopiesKept) {
  // Three equal reports add up to 9 MiB and 3 messages, so dividing by three gives back one copy:
  // 3 MiB and 1 message. The shared group counts once.
  for (int i = 0; i < 3; ++i) report("h" + std::to_string(i), {"g"}, 3'145'728, 1, 0s);
  const json info = ask("get_hubra_network");
  EXPECT_EQ(info["total_storage_mb"], 3);
  EXPECT_EQ(info["total_messages"], 1);
  EXPECT_EQ(info["total_groups"], 1);
  // Reports alone make no node: with no candidates the list is an empty array, not null, although
  // the totals are filled.
  EXPECT_EQ(info["hubras"], json::array());
  EXPECT_EQ(info["discovered_hubras"], 0);
}

TEST_F(HubraStatsTest, DuplicatePeersKeepTheFirstPlaceAndTheRicherValues) {
  const std::string a = peer_of(7).to_base58(), b = peer_of(8).to_base58();
  connected = {peer_of(7), peer_of(8)};
  // Groups are compared before media: for the first peer (5, 0) beats (1, 1) despite having less
  // media. For the second, (2, 2) ties and (2, 3) wins.
  announce({node(a, "http://a", 1, 1), node(b, "http://b", 2, 2), node(a, "http://a2", 5, 0),
            node(b, "http://b2", 2, 2), node(b, "http://b3", 2, 3)});
  const json info = ask("get_hubra_network");
  ASSERT_EQ(info["hubras"].size(), 2u);
  // The later entry with more groups takes the first one's place.
  EXPECT_EQ(info["hubras"][0]["api_url"], "http://a2");
  // Equal counters: the first stays; more media at equal groups replaces it.
  EXPECT_EQ(info["hubras"][1]["api_url"], "http://b3");
  // The list collapses to two peers, but the discovered count keeps all five announced entries.
  EXPECT_EQ(info["discovered_hubras"], 5);
}

}  // namespace
}  // namespace qb::desktop::hubra_stats_commands_test
