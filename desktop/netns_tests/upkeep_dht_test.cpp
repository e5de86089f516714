// The DHT upkeep tasks between two real network tasks: what one node's announcers put into
// the DHT, the other node's counting and census tasks find. The tasks run on a manual clock
// that the test moves; the nodes themselves run on the real one.
#include <filesystem>
#include <fstream>

#include "core/src/wire/gossip.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/main/group_tasks.h"
#include "desktop/src/main/media_tasks.h"
#include "desktop/src/swarm_task/command_executor.h"

namespace qb::desktop::upkeep_dht_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using UpkeepDhtTest = testing::TaskTest;

core::Group test_group() {
  core::Group g;
  g.id = "upkeep-g";
  g.name = "Upkeep";
  g.description = "two nodes";
  g.created_at = 100;
  return g;
}

void refer_to_media(TaskNode& n, const std::string& cid) {
  core::ChatMessage m;
  m.id = "m1";
  m.group_id = test_group().id;
  m.sender_peer_id = {1, 2, 3};
  m.timestamp = 1000;
  m.media_cid = cid;
  m.media_type = "image/png";
  ASSERT_TRUE(n.shared->store->upsert_message(m));
}

TEST_F(UpkeepDhtTest, WhatOneNodesAnnouncersProvideTheOtherCountsAndFinds) {
  ManualClock tasks_clock;
  run([this, &tasks_clock](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    b->stop_local_discovery();
    const core::Group group = test_group();
    const std::string cid(64, 'c');
    for (TaskNode* n : {a.get(), b.get()}) {
      EXPECT_TRUE(n->shared->store->upsert_group(group));
      refer_to_media(*n, cid);
    }
    // Only A holds the file.
    std::filesystem::create_directories(a->dir / "media");
    std::ofstream(a->dir / "media" / cid, std::ios::binary) << "png bytes";

    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error());
    co_await until([&] { return b->shared->connected_peers->get().contains(a->id()); }, "the connection");
    co_await b->net().add_peer_address(a->id(), a->addr.without_trailing_peer());
    co_await a->net().add_peer_address(b->id(), b->addr.without_trailing_peer());

    asio::co_spawn(strand, media_provider_announcer(a->shared, a->app, tasks_clock), asio::detached);
    asio::co_spawn(strand, membership_announcer(a->shared, a->app, tasks_clock), asio::detached);
    asio::co_spawn(strand, group_record_republisher(a->shared, a->app, tasks_clock), asio::detached);
    asio::co_spawn(strand, group_member_count_task(b->shared, b->app, tasks_clock), asio::detached);
    asio::co_spawn(strand, health_updater_task(b->shared, b->app, tasks_clock), asio::detached);
    co_await until([&] { return tasks_clock.sleepers() == 5; }, "the tasks to sleep");

    // Before the announcer ran, B finds no member.
    std::string id = group.id;
    auto before = co_await b->net().count_group_members(id);
    EXPECT_TRUE(before.empty());

    // 30 s: A provides its file; 35 s: A provides its membership. B then finds both.
    tasks_clock.advance(30s);
    PeerSet holders;
    while (!holders.contains(a->id())) {
      std::string key = cid;
      holders = co_await b->net().find_media_providers(key);
      if (!holders.contains(a->id())) co_await Clock::real().sleep_for(100ms);
    }
    tasks_clock.advance(5s);
    PeerSet members;
    while (!members.contains(a->id())) {
      id = group.id;
      members = co_await b->net().count_group_members(id);
      if (!members.contains(a->id())) co_await Clock::real().sleep_for(100ms);
    }

    // 45 s: B's census records A as the one holder; 50 s: B counts A as the member.
    // The census stores its entries, then pauses 500 ms before it tells the page.
    tasks_clock.advance(10s);
    co_await until([&] { return b->shared->holder_lists->get().contains(cid); }, "B's health entry");
    const HolderList entry = b->shared->holder_lists->get().at(cid);
    EXPECT_EQ(entry.holders, std::vector<std::string>{a->id().to_base58()});
    EXPECT_EQ(entry.replicas, 1u);
    tasks_clock.advance(500ms);
    co_await until([&] { return b->count_events("health-updated") == 1; }, "B's census event");

    tasks_clock.advance(4500ms);
    co_await until([&] { return b->shared->group_member_counts->get().contains(group.id); }, "B's count");
    EXPECT_EQ(b->shared->group_member_counts->get().at(group.id), 1u);
    tasks_clock.advance(200ms);
    co_await until([&] { return b->count_events("group-members-updated") == 1; }, "B's event");

    // 60 s: A puts its group record, which B then reads from the DHT.
    tasks_clock.advance(10s);
    std::optional<core::Group> found;
    while (!found) {
      std::string key_text = group_record_key(group.id);
      Bytes key(key_text.begin(), key_text.end());
      auto lookup = co_await b->net().get_group_record(std::move(key));
      EXPECT_TRUE(lookup);
      if (!lookup) break;
      auto outcome = co_await lookup->receive();
      if (outcome && *outcome) found = **outcome;
      if (!found) co_await Clock::real().sleep_for(100ms);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(found.value_or(core::Group{}), group);

    co_await a->stop();
    co_await b->stop();
  });
}

// A member that announces itself to a node holding a count of its group makes that count
// stale and tells the page; a repeated announcement, or one of a group nobody counted, does
// neither.
TEST_F(UpkeepDhtTest, ANewMembersAnnouncementMakesTheCountStaleAndTellsThePage) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    auto b = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    b->stop_local_discovery();
    auto dialed = co_await b->net().dial_and_wait(a->addr);
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error());
    co_await until([&] { return a->shared->connected_peers->get().contains(b->id()); }, "the connection");
    co_await b->net().add_peer_address(a->id(), a->addr.without_trailing_peer());
    for (const char* g : {"counted", "counted-too"}) {
      a->shared->group_member_counts->with([&](std::map<std::string, std::uint64_t>& m) { m[g] = 1; });
      a->net().stamp_member_count(g, Clock::real().now());
    }
    const auto updates = [&] { return a->count_events("group-members-updated"); };

    // B's provider entry at A, as A holds it; each announcement goes out only once the one
    // before it reached A.
    const auto held_until = [&](const char* g) -> std::optional<TimePoint> {
      auto held = a->state->behaviour.kademlia->store().providers(group_member_key(g), Clock::real().now());
      if (held.empty()) return std::nullopt;
      return held.front().expires;
    };
    co_await b->net().provide_group_membership("uncounted");
    co_await until([&] { return held_until("uncounted").has_value(); }, "B's first announcement");
    co_await b->net().provide_group_membership("counted");
    co_await until([&] { return updates() == 1; }, "A's event for the counted group");
    EXPECT_FALSE(a->net().member_count_fresh("counted"));
    EXPECT_TRUE(a->net().member_count_fresh("counted-too"));
    EXPECT_EQ(a->shared->group_member_counts->get().at("counted"), 1u);  // until asked again
    const auto first = held_until("counted");
    co_await b->net().provide_group_membership("counted");
    co_await until([&] { return held_until("counted") != first; }, "B's repeated announcement");
    co_await b->net().provide_group_membership("counted-too");
    co_await until([&] { return updates() == 2; }, "A's event for the second counted group");
    EXPECT_FALSE(a->net().member_count_fresh("counted-too"));
    EXPECT_EQ(updates(), 2u);

    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::upkeep_dht_test
