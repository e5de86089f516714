// The group upkeep, media availability and reputation tasks on a manual clock, against a
// real store and a network handle whose commands a recorder takes, stamps with the clock's
// time and answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/main/group_tasks.h"
#include "desktop/src/main/media_tasks.h"
#include "desktop/src/main/reputation_task.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::upkeep_tasks_test {
namespace {

using namespace std::chrono_literals;
using core::fixture::log_count_since;
using core::fixture::log_text;

PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }
std::string cid_of(int i) { return fmt::format("{:064x}", i); }
long ms(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One command as the network task took it: when, what, for which key.
struct Sent {
  long at_ms = 0;
  std::string kind;
  std::string key;  // group id, record key, topic or CID
  Bytes data;       // record value or published payload
  std::vector<PinEntry> pins;
};

// Scores every peer the same and remembers whom it was asked about.
struct FixedScorer final : core::moderation::GroupScorer {
  double score = 0.75;
  mutable std::vector<std::tuple<std::string, std::string, std::string>> asked;  // group, text, key
  double compute_group_score(const core::SqliteStore&, std::string_view group_id, std::string_view peer_text,
                             std::string_view peer_hex) const override {
    asked.emplace_back(std::string(group_id), std::string(peer_text), std::string(peer_hex));
    return score;
  }
};

struct UpkeepTest : core::fixture::StoreTest {
  testing::HostDouble host;
  asio::io_context io;
  NetworkChannels ch = make_network_channels(io.get_executor());
  const PeerId self = new_peer();
  std::shared_ptr<AppState> state;
  std::filesystem::path data_dir = tmp / "data";
  std::size_t log_mark = 0;

  // What the recorder answers. A group or CID without an entry has its answer dropped.
  std::map<std::string, PeerSet> members;
  std::map<std::string, PeerSet> providers;
  std::vector<PeerId> connected;
  // Provider lookups are held (not answered) while this is set, so a test sees how many are
  // in flight at once.
  bool hold_lookups = false;
  std::vector<std::pair<std::string, OneShotSender<PeerSet>>> held;
  std::vector<Sent> sent;

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    log_mark = log_text().size();
    state = build_app_state(AppStateParts{
        .data_dir = data_dir,
        .local_peer_id = self,
        .store = store,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock),
    });
    asio::co_spawn(io, record(this), asio::detached);
    poll();
  }

  static Task<void> record(UpkeepTest* t) {
    for (;;) {
      auto cmd = co_await t->ch.commands.receive();
      if (!cmd) break;
      t->take(*cmd);
    }
  }

  void take(NetworkCommand& cmd) {
    Sent s;
    s.at_ms = ms(clock.now().time_since_epoch());
    if (auto* c = std::get_if<net_cmd::ProvideGroupMembership>(&cmd)) {
      s.kind = "provide-membership", s.key = c->group_id;
    } else if (auto* c = std::get_if<net_cmd::CountGroupMembers>(&cmd)) {
      s.kind = "count-members", s.key = c->group_id;
      if (auto it = members.find(c->group_id); it != members.end()) c->reply.send(it->second);
    } else if (auto* c = std::get_if<net_cmd::PutGroupRecord>(&cmd)) {
      s.kind = "put-record", s.key = c->key, s.data = c->value;
    } else if (auto* c = std::get_if<net_cmd::Publish>(&cmd)) {
      s.kind = "publish", s.key = c->topic, s.data = c->data;
    } else if (auto* c = std::get_if<net_cmd::StartProviding>(&cmd)) {
      s.kind = "start-providing", s.key = c->cid;
    } else if (auto* c = std::get_if<net_cmd::FindMediaProviders>(&cmd)) {
      s.kind = "find-providers", s.key = c->cid;
      if (hold_lookups) {
        held.emplace_back(c->cid, std::move(c->reply));
      } else if (auto it = providers.find(c->cid); it != providers.end()) {
        c->reply.send(it->second);
      }
    } else if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) {
      s.kind = "connected-peers";
      c->reply.send(connected);
    } else if (auto* c = std::get_if<net_cmd::SmartPin>(&cmd)) {
      s.kind = "smart-pin", s.pins = c->pins;
    } else {
      s.kind = "other";
    }
    sent.push_back(std::move(s));
  }

  void poll() {
    io.restart();
    io.poll();
  }
  // Moves the clock to `t` after the start in 100 ms steps, running what each step wakes, so
  // every pause (all whole multiples of 100 ms) ends at its own deadline.
  void run_to(Duration t) {
    while (clock.now().time_since_epoch() < t) {
      clock.advance(100ms);
      poll();
    }
  }

  void spawn(Task<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    poll();
  }
  void spawn_all(std::shared_ptr<const core::moderation::GroupScorer> scorer) {
    spawn(media_provider_announcer(state, host.app, clock));
    spawn(membership_announcer(state, host.app, clock));
    spawn(health_updater_task(state, host.app, clock));
    spawn(directory_reannouncer(state, host.app, clock));
    spawn(group_member_count_task(state, host.app, clock));
    spawn(group_record_republisher(state, host.app, clock));
    spawn(reputation_updater_task(state, host.app, clock, std::move(scorer)));
  }

  std::vector<long> times_of(std::string_view kind) const {
    std::vector<long> out;
    for (const auto& s : sent)
      if (s.kind == kind) out.push_back(s.at_ms);
    return out;
  }
  std::vector<std::string> keys_of(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.kind == kind) out.push_back(s.key);
    return out;
  }
  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : host.events) n += e.first == name && e.second == "null";
    return n;
  }
  int logged(std::string_view needle) { return log_count_since(log_mark, needle); }

  void add_media_message(const std::string& group, const std::string& id, const std::string& cid) {
    auto m = core::fixture::msg(group, id, 1000);
    m.media_cid = cid;
    m.media_type = "image/png";
    core::fixture::ok(store->upsert_message(m));
  }
  void write_media_file(const std::string& cid, std::string_view bytes) {
    std::filesystem::create_directories(data_dir / "media");
    std::ofstream(data_dir / "media" / cid, std::ios::binary) << bytes;
  }
  std::vector<std::string> stored_group_ids() {
    std::vector<std::string> ids;
    for (const auto& g : core::fixture::ok(store->list_groups())) ids.push_back(g.id);
    return ids;
  }
};

TEST_F(UpkeepTest, WithNothingJoinedOrReferencedTheTasksOnlyWaitAndAskForPeers) {
  // An expired like is still removed: the expiry pass does not depend on the groups.
  const std::int64_t cutoff = clock.unix_seconds() + 3600 - kModerationRecordLifetime;
  ASSERT_TRUE(core::fixture::ok(store->add_like("l-old", "m", "g", "voter", 0.5, cutoff - 1, {})));
  spawn_all(std::make_shared<FixedScorer>());
  run_to(61s);
  // The census asks who is connected before it finds nothing to look up; nothing else goes.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "connected-peers");
  EXPECT_EQ(sent[0].at_ms, 45'000);
  // The four one-pass tasks have ended; the periodic ones sleep.
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_TRUE(host.events.empty());
  for (const char* line : {"[DHT]", "[ANNOUNCE]", "[HEALTH]", "[SMART-PIN]", "[REPUTATION]"})
    EXPECT_EQ(logged(line), 0) << line;

  run_to(3599s);
  EXPECT_EQ(count("likes"), 1);
  run_to(3600s);  // the 60th reputation cycle
  EXPECT_EQ(count("likes"), 0);
  EXPECT_EQ(logged("[CLEANUP] Expired 1 likes, 0 reports, 0 orphaned tombstones"), 1);
  EXPECT_EQ(times_of("connected-peers"),
            (std::vector<long>{45'000, 345'000, 645'000, 945'000, 1'245'000, 1'545'000, 1'845'000, 2'145'000,
                               2'445'000, 2'745'000, 3'045'000, 3'345'000}));
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(logged("[REPUTATION]"), 0);
  EXPECT_EQ(times_of("put-record"), std::vector<long>{});
}

struct ThreeGroups : UpkeepTest {
  const PeerId p1 = new_peer(), p2 = new_peer(), far = new_peer();

  void SetUp() override {
    UpkeepTest::SetUp();
    // A placeholder name, one that only looks like one (capital G), and a proper one.
    core::fixture::ok(store->upsert_group(core::fixture::group("ga", "Alpha")));
    core::fixture::ok(store->upsert_group(core::fixture::group("gb", "grupo_b")));
    core::fixture::ok(store->upsert_group(core::fixture::group("gc", "Grupo_c")));
    // Three referenced CIDs: one held here, one an empty file, one missing.
    add_media_message("ga", "m1", cid_of(1));
    add_media_message("gb", "m2", cid_of(2));
    add_media_message("gc", "m3", cid_of(3));
    write_media_file(cid_of(1), "png bytes");
    write_media_file(cid_of(2), "");
    members = {{"ga", {p1, p2}}, {"gb", {}}};  // gc's answer is lost
    connected = {p1, p2};
    state->hubra_peer_ids->set({p2});
    // Held here, by two connected peers (one a hubra node) and by one not connected.
    providers = {{cid_of(1), {self, p1, p2, far}}, {cid_of(2), {}}};  // cid 3's answer is lost
  }
};

TEST_F(ThreeGroups, EachTaskSendsLogsAndEmitsOnItsTimetable) {
  spawn_all(std::make_shared<FixedScorer>());
  const std::vector<std::string> order = stored_group_ids();
  ASSERT_EQ(order.size(), 3u);

  run_to(29'900ms);
  EXPECT_TRUE(sent.empty());

  // 30 s: the file held here is announced; the empty and the missing one are skipped.
  run_to(30s);
  EXPECT_EQ(keys_of("start-providing"), std::vector<std::string>{cid_of(1)});
  EXPECT_EQ(times_of("start-providing"), std::vector<long>{30'000});
  run_to(32s);
  EXPECT_EQ(logged("[DHT] Bulk announce complete (1 announced, 2 skipped empty/missing)"), 1);

  // 35 s: membership, one group every 2 s, between two lines.
  run_to(35s);
  EXPECT_EQ(logged("[DHT] Announcing membership for 3 groups"), 1);
  run_to(40'900ms);
  EXPECT_EQ(logged("[DHT] Group membership announce complete"), 0);
  run_to(41s);
  EXPECT_EQ(logged("[DHT] Group membership announce complete"), 1);
  EXPECT_EQ(keys_of("provide-membership"), order);
  EXPECT_EQ(times_of("provide-membership"), (std::vector<long>{35'000, 37'000, 39'000}));

  // 45 s: the directory hears every group, a group's own topic all but the placeholder,
  // 100 ms apart; the census looks up the three CIDs at once.
  run_to(45'400ms);
  EXPECT_EQ(logged("[ANNOUNCE] Re-announcing 3 groups to directory"), 1);
  EXPECT_EQ(logged("[ANNOUNCE] Re-announced 3 groups to directory + group topics"), 1);
  std::vector<std::tuple<long, std::string, std::int32_t, std::string>> published;
  for (const auto& s : sent) {
    if (s.kind != "publish") continue;
    auto env = core::decode_record<core::GossipEnvelope>(s.data);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->sender_peer_id, self.to_bytes());
    EXPECT_EQ(env->timestamp, core::fixture::kNow + s.at_ms / 1000);
    auto g = core::decode_record<core::Group>(env->payload);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, core::fixture::ok(store->get_group(g->id)).value_or(core::Group{}));
    published.emplace_back(s.at_ms, s.key, env->envelope_type, g->id);
  }
  std::vector<std::tuple<long, std::string, std::int32_t, std::string>> expected;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const long at = 45'000 + 100 * static_cast<long>(i);
    expected.emplace_back(at, core::kDirectoryTopic, 8, order[i]);
    if (order[i] != "gb") expected.emplace_back(at, core::group_topic(order[i]), 7, order[i]);
  }
  EXPECT_EQ(published, expected);

  EXPECT_EQ(times_of("connected-peers"), std::vector<long>{45'000});
  EXPECT_EQ(times_of("find-providers"), (std::vector<long>{45'000, 45'000, 45'000}));
  EXPECT_EQ(events_named("health-updated"), 0u);
  EXPECT_EQ(times_of("smart-pin"), std::vector<long>{});
  run_to(45'500ms);
  EXPECT_EQ(logged("[HEALTH] Updated health for 3 CIDs (connected peers: 2)"), 1);
  EXPECT_EQ(events_named("health-updated"), 1u);
  const auto health = state->holder_lists->get();
  ASSERT_EQ(health.size(), 3u);
  const HolderList& held_here = health.at(cid_of(1));
  EXPECT_EQ(std::set<std::string>(held_here.holders.begin(), held_here.holders.end()),
            (std::set<std::string>{self.to_base58(), p1.to_base58(), p2.to_base58()}));
  EXPECT_EQ(held_here.replicas, 2u);  // the hubra node holds a copy but is no replica
  EXPECT_EQ(held_here.checked_at, core::fixture::kNow + 45);
  EXPECT_TRUE(health.at(cid_of(2)).holders.empty());
  EXPECT_EQ(health.at(cid_of(3)).replicas, 0u);
  EXPECT_EQ(logged("[SMART-PIN] Found 3 at-risk CIDs, notifying hubras"), 1);
  ASSERT_EQ(times_of("smart-pin"), std::vector<long>{45'500});
  std::vector<std::pair<std::string, std::uint32_t>> pins;
  for (const auto& p : sent.back().pins) pins.emplace_back(p.cid, p.count);
  EXPECT_EQ(pins, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {cid_of(1), 2}, {cid_of(2), 0}, {cid_of(3), 0}}));

  // 50 s: the counts, 200 ms apart, one event, then membership again every 2 s.
  run_to(50'500ms);
  EXPECT_EQ(times_of("count-members"), (std::vector<long>{50'000, 50'200, 50'400}));
  EXPECT_EQ(events_named("group-members-updated"), 0u);
  run_to(50'600ms);
  EXPECT_EQ(events_named("group-members-updated"), 1u);
  EXPECT_EQ(logged("[DHT] Updated member counts for 3 groups"), 1);
  EXPECT_EQ(state->group_member_counts->get(),
            (std::map<std::string, std::uint64_t>{{"ga", 2}, {"gb", 0}, {"gc", 0}}));

  // 60 s: the three records, at once; the reputation cycle finds no reputation rows.
  run_to(59'900ms);
  EXPECT_EQ(times_of("put-record"), std::vector<long>{});
  run_to(60s);
  EXPECT_EQ(times_of("put-record"), (std::vector<long>{60'000, 60'000, 60'000}));
  std::vector<std::string> record_keys;
  for (const auto& s : sent) {
    if (s.kind != "put-record") continue;
    record_keys.push_back(s.key);
    auto g = core::decode_record<core::Group>(s.data);
    ASSERT_TRUE(g);
    EXPECT_EQ(s.key, "grp:" + g->id);
  }
  EXPECT_EQ(record_keys, (std::vector<std::string>{"grp:" + order[0], "grp:" + order[1], "grp:" + order[2]}));
  EXPECT_EQ(logged("[DHT] Re-published 3 joined groups to DHT"), 1);
  EXPECT_EQ(times_of("provide-membership"),
            (std::vector<long>{35'000, 37'000, 39'000, 50'600, 52'600, 54'600}));
  EXPECT_EQ(events_named("reputation-updated"), 0u);

  // Each period: counts again 300 s after the last re-announcement, the census 300 s after
  // its pin request, the records 14400 s after the first put.
  run_to(356'500ms);
  EXPECT_EQ(times_of("count-members").size(), 3u);
  EXPECT_EQ(times_of("connected-peers"), (std::vector<long>{45'000, 345'500}));
  run_to(357s);
  EXPECT_EQ(times_of("count-members"),
            (std::vector<long>{50'000, 50'200, 50'400, 356'600, 356'800, 357'000}));
  EXPECT_EQ(times_of("smart-pin"), (std::vector<long>{45'500, 346'000}));
  EXPECT_EQ(events_named("health-updated"), 2u);
  run_to(14'459'900ms);
  EXPECT_EQ(times_of("put-record").size(), 3u);
  run_to(14'460s);
  EXPECT_EQ(times_of("put-record").size(), 6u);
  EXPECT_EQ(logged("[DHT] Re-published 3 joined groups to DHT"), 2);
  // The one-pass tasks never ran again.
  EXPECT_EQ(times_of("start-providing").size(), 1u);
  EXPECT_EQ(logged("[ANNOUNCE] Re-announcing"), 1);
  EXPECT_EQ(logged("[DHT] Announcing membership"), 1);
}

TEST_F(UpkeepTest, TheCensusLooksUpTenAtATimeAndPinsWhatHasFewerThanFiveReplicas) {
  std::vector<PeerId> five;
  for (int i = 0; i < 5; ++i) five.push_back(new_peer());
  connected = five;
  for (int i = 0; i < 25; ++i) add_media_message("g", "m" + std::to_string(i), cid_of(i));
  const std::vector<std::string> cids = core::fixture::ok(store->list_referenced_media_cids());
  ASSERT_EQ(cids.size(), 25u);
  // The first CID has five ordinary holders, the second four.
  providers[cids[0]] = PeerSet(five.begin(), five.end());
  providers[cids[1]] = PeerSet(five.begin(), five.begin() + 4);
  hold_lookups = true;
  spawn(health_updater_task(state, host.app, clock));

  // A chunk's lookups are all in flight before the next chunk starts.
  run_to(45s);
  EXPECT_EQ(held.size(), 10u);
  run_to(46s);
  EXPECT_EQ(held.size(), 10u);
  auto answer_held = [&] {
    for (auto& h : held) {
      auto it = providers.find(h.first);
      h.second.send(it == providers.end() ? PeerSet{} : it->second);
    }
    held.clear();
    poll();
  };
  answer_held();
  run_to(46'400ms);
  EXPECT_TRUE(held.empty());  // the pause after the chunk
  run_to(46'500ms);
  EXPECT_EQ(held.size(), 10u);
  answer_held();
  run_to(47'000ms);
  EXPECT_EQ(held.size(), 5u);
  answer_held();
  run_to(47'400ms);
  EXPECT_EQ(logged("[HEALTH] Updated health"), 0);
  run_to(47'500ms);
  EXPECT_EQ(logged("[HEALTH] Updated health for 25 CIDs (connected peers: 5)"), 1);
  EXPECT_EQ(keys_of("find-providers"), cids);
  EXPECT_EQ(state->holder_lists->get().at(cids[0]).replicas, 5u);
  ASSERT_EQ(times_of("smart-pin"), std::vector<long>{47'500});
  std::map<std::string, std::uint32_t> pinned;
  for (const auto& p : sent.back().pins) pinned[p.cid] = p.count;
  EXPECT_EQ(pinned.size(), 24u);
  EXPECT_FALSE(pinned.contains(cids[0]));
  EXPECT_EQ(pinned.at(cids[1]), 4u);

  // A CID no longer referenced leaves the census and the pin list with the next cycle.
  hold_lookups = false;
  const std::string gone = cids[1];
  for (int i = 0; i < 25; ++i)
    if (cid_of(i) == gone) core::fixture::ok(store->delete_message("g", "m" + std::to_string(i)));
  run_to(349s);
  ASSERT_EQ(times_of("smart-pin").size(), 2u);
  EXPECT_EQ(sent.back().pins.size(), 23u);
  for (const auto& p : sent.back().pins) EXPECT_NE(p.cid, gone);
  EXPECT_FALSE(state->holder_lists->get().contains(gone));
  EXPECT_EQ(state->holder_lists->get().size(), 24u);
}

TEST_F(UpkeepTest, ReputationIsRecomputedEveryMinuteAndExpiredRecordsGoHourly) {
  const PeerId peer = new_peer();
  const std::string text = peer.to_base58();
  core::fixture::ok(store->upsert_group(core::fixture::group("g1", "Uno")));
  core::fixture::ok(store->upsert_group(core::fixture::group("g2", "Dos")));
  core::fixture::ok(store->ensure_reputation_row("g1", text));
  core::fixture::ok(store->ensure_reputation_row("g2", text));
  // Rows whose text is not base58 at all, or base58 of bytes that are no peer id.
  core::fixture::ok(store->ensure_reputation_row("g1", "not-a-peer-0OIl"));
  core::fixture::ok(store->ensure_reputation_row("g1", "abc"));
  // Moderation records around the cutoff of the 60th cycle (3600 s after the start).
  const std::int64_t cutoff = clock.unix_seconds() + 3600 - kModerationRecordLifetime;
  ASSERT_TRUE(core::fixture::ok(store->add_like("l-edge", "m1", "g1", "v", 0.5, cutoff, {})));
  ASSERT_TRUE(core::fixture::ok(store->add_like("l-old", "m1", "g1", "w", 0.5, cutoff - 1, {})));
  ASSERT_TRUE(core::fixture::ok(store->add_report("r-old", "m2", "g1", "v", 0.5, "spam", cutoff - 1, {})));
  core::fixture::ok(store->put_tombstone("m2", "g1", 0.5, cutoff));
  auto scorer = std::make_shared<FixedScorer>();
  spawn(reputation_updater_task(state, host.app, clock, scorer));

  run_to(59'900ms);
  EXPECT_TRUE(scorer->asked.empty());
  run_to(60s);
  const std::string key = hex_encode(peer.to_bytes());
  using Asked = std::vector<std::tuple<std::string, std::string, std::string>>;
  EXPECT_EQ(scorer->asked, (Asked{{"g1", text, key}, {"g2", text, key}}));
  EXPECT_EQ(count("reputation WHERE peer_id = '" + text + "' AND abs(score - 0.75) < 1e-9"), 2);
  EXPECT_EQ(count("reputation WHERE peer_id = 'abc' AND abs(score - 0.5) < 1e-9"), 1);  // untouched
  auto global = core::fixture::ok(store->get_global_reputation(text));
  ASSERT_TRUE(global);
  EXPECT_NEAR(global->global_score, 0.75, 1e-9);
  EXPECT_EQ(count("global_reputation"), 1);  // once, though known in two groups
  EXPECT_EQ(logged("[REPUTATION] Recalculated 1 peers across 2 groups"), 1);
  EXPECT_EQ(events_named("reputation-updated"), 1u);

  run_to(120s);
  EXPECT_EQ(scorer->asked.size(), 4u);
  EXPECT_EQ(events_named("reputation-updated"), 2u);

  run_to(3540s);  // the 59th cycle
  EXPECT_EQ(count("likes"), 2);
  EXPECT_EQ(logged("[CLEANUP]"), 0);
  run_to(3600s);
  EXPECT_EQ(events_named("reputation-updated"), 60u);
  EXPECT_EQ(count("likes WHERE id = 'l-edge'"), 1);
  EXPECT_EQ(count("likes"), 1);
  EXPECT_EQ(count("reports"), 0);
  EXPECT_EQ(count("tombstones"), 0);
  EXPECT_EQ(logged("[CLEANUP] Expired 1 likes, 1 reports, 1 orphaned tombstones"), 1);

  // The cutoff moves on with the clock: the like that sat on it goes at the next pass, and
  // a pass with nothing left to delete logs nothing.
  run_to(7200s);
  EXPECT_EQ(logged("[CLEANUP] Expired 1 likes, 0 reports, 0 orphaned tombstones"), 1);
  EXPECT_EQ(count("likes"), 0);
  run_to(10800s);
  EXPECT_EQ(logged("[CLEANUP]"), 2);
}

}  // namespace
}  // namespace qb::desktop::upkeep_tasks_test
