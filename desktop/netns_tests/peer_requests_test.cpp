/*
 * Checks what one desktop node asks of another after dialing it, and what comes back: directory
 * entries move from the asked node's store into the asker's, replication queries end without an
 * answer, and a pin request gets a status byte. The fixture tests start nodes A and B on one
 * strand, stop their local discovery before dialing, and use until to wait for the state that
 * shows an answer was handled. Nodes on a ManualClock hold their timed work until the test
 * advances it, so elapsed time is exact. Both nodes are stopped before the coroutine ends.
 */
#include "desktop/src/swarm_task/peer_requests.h"

#include <set>

#include "desktop/netns_tests/task_fixture.h"
#include "desktop/src/swarm_task/connection_events.h"

namespace qb::desktop::peer_requests_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
using PeerRequestsTest = testing::TaskTest;

core::Group group(std::string id, std::string name, std::int64_t created_at) {
  core::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.created_at = created_at;
  return g;
}

// A listing that fails gives the same empty set as an empty directory.
std::set<std::string> directory_ids(TaskNode& n) {
  std::set<std::string> out;
  if (auto d = n.shared->store->list_directory())
    for (const auto& g : *d) out.insert(g.id);
  return out;
}

TEST_F(PeerRequestsTest, TheDirectorySpreadsFromOwnGroupsAndEntriesCreatedAfterTheAskedTime) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    // B's clock stands still, so only the requests the test makes reach A.
    ManualClock still;
    auto b = co_await start(strand, still);
    b->stop_local_discovery();
    auto& store = *a->shared->store;
    EXPECT_TRUE(store.upsert_group(group("own", "Nuestro grupo", 100)));
    // The same id is stored both as a group and as a directory entry, so the size check below also
    // proves that duplicates collapse into one.
    EXPECT_TRUE(store.upsert_directory_entry(group("own", "Nuestro grupo", 100)));
    EXPECT_TRUE(store.upsert_directory_entry(group("old", "Grupo antiguo", 50)));
    EXPECT_TRUE(store.upsert_directory_entry(group("new", "Grupo nuevo", 200)));
    std::vector<std::string> ids;
    for (const auto& g : directory_after(store, 0)) ids.push_back(g.id);
    EXPECT_EQ(ids.size(), 3u);  // ours once, then the others
    EXPECT_EQ(ids.front(), "own");
    EXPECT_EQ(directory_after(store, 100).size(), 1u);  // created exactly then: not after

    std::vector<std::string> announced;
    // Set before dialing so that no announcement is missed; it writes to a local of this
    // coroutine, which outlives the node's stop below.
    b->state->gossip.on_new_directory_group = [&](const std::string& id) { announced.push_back(id); };
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");
    // Of the creation times 50, 100 and 200, only 200 lies after 100, so this answer carries just
    // "new".
    co_await b->net().request_directory(a->id(), 100);
    const std::function<bool()> got_new = [&] { return directory_ids(*b) == std::set<std::string>{"new"}; };
    co_await until(got_new, "B holds the group created after 100");
    co_await b->net().request_directory(a->id(), 0);
    const std::function<bool()> got_all = [&] { return directory_ids(*b).size() == 3; };
    co_await until(got_all, "B holds the whole directory");
    // The second answer holds all three groups, but "new" is already known from the first, so only
    // "own" and "old" are added, in the order sent.
    EXPECT_EQ(announced, (std::vector<std::string>{"new", "own", "old"}));
    EXPECT_EQ(b->count_events("directory-updated"), 2u);
    // A repeat counts as updated but announces nothing new.
    co_await b->net().request_directory(a->id(), 0);
    // The store already holds all three ids, so only the event count can show that this answer
    // arrived.
    const std::function<bool()> third = [&] { return b->count_events("directory-updated") == 3; };
    co_await until(third, "the repeated answer merged");
    EXPECT_EQ(announced.size(), 3u);
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(PeerRequestsTest, ReplicationQueriesGoUnansweredAndPinsAreRefused) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await start(strand, Clock::real());
    a->stop_local_discovery();
    auto b = co_await start(strand, Clock::real());
    b->stop_local_discovery();
    co_await b->net().dial(a->addr);
    const std::function<bool()> connected = [&] { return b->swarm().is_connected(a->id()); };
    co_await until(connected, "B connected to A");

    // A desktop never answers: the caller's receiver ends empty, and nothing stays pending.
    std::vector<PeerId> asked{a->id()};
    auto receivers = co_await b->net().query_group_replication(asked, "g");
    EXPECT_EQ(receivers.size(), 1u);
    // EXPECT_EQ does not stop the test, and ASSERT_EQ would need a plain return, which a coroutine
    // cannot have; this check keeps the index below in range.
    if (receivers.size() == 1) {
      auto answer = co_await receivers[0].receive();
      EXPECT_FALSE(answer);
    }
    EXPECT_TRUE(b->state->pending_replication_queries.empty());
    std::vector<PeerId> nobody;
    EXPECT_TRUE((co_await b->net().query_group_replication(nobody, "g")).empty());

    // Any pin request is refused.
    using E = p2p::request_response::Events<core::PinRequest, std::uint8_t>;
    // The event goes straight to A's handler without the network: the sender travels in the
    // response channel, and the receiver here reads the byte it sends.
    auto pair = make_oneshot<std::uint8_t>(strand);
    handle_pin_request_event(
        E::Request_{b->id(), p2p::ConnectionId{1}, 1, core::PinRequest{std::string(64, 'a'), 3},
                    p2p::request_response::ResponseChannel<std::uint8_t>{std::move(pair.sender)}},
        *a->state);
    auto status = co_await pair.receiver.receive();
    // Status 2 is the byte that pin_status_name calls "Rejected".
    EXPECT_EQ(status, std::optional<std::uint8_t>(2));
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(PeerRequestsTest, ANewPeerIsAskedForTheDirectoryShortlyAfterAndAtMostOncePer300Seconds) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await start(strand, clock);
    a->stop_local_discovery();
    // B's clock stands still too: B asks each new peer for its directory a little after they
    // meet, and that request, once A has let go, would dial A back between the steps.
    ManualClock still;
    auto b = co_await start(strand, still);
    b->stop_local_discovery();
    EXPECT_TRUE(b->shared->store->upsert_directory_entry(group("b-group", "Grupo de B", 10)));
    const PeerId bid = b->id();
    const std::function<bool()> linked = [&] { return a->state->peer_connections.contains(bid); };
    const std::function<bool()> unlinked = [&] { return !a->state->peer_connections.contains(bid); };

    co_await a->net().dial(b->addr);
    co_await until(linked, "A connected to B");
    const TimePoint first = clock.now();
    // The time is noted on connecting, before the delayed request goes out, which is why the
    // directory is still empty here.
    EXPECT_EQ(a->state->last_directory_request.at(bid), first);
    EXPECT_TRUE(directory_ids(*a).empty());  // not before 2 s
    clock.advance(2s);
    const std::function<bool()> got = [&] { return directory_ids(*a).contains("b-group"); };
    co_await until(got, "A holds B's directory");

    // Back 100 s later: no new request. Back after 300 s: one.
    co_await a->net().disconnect_peer(bid);
    // Without this wait, the next linked check could pass on the old connection.
    co_await until(unlinked, "A let go of B");
    // 2 s + 98 s makes 100 s since the first request, so the noted time must stay as it was.
    clock.advance(98s);
    co_await a->net().dial(b->addr);
    co_await until(linked, "A connected to B again");
    EXPECT_EQ(a->state->last_directory_request.at(bid), first);
    co_await a->net().disconnect_peer(bid);
    co_await until(unlinked, "A let go of B again");
    // 100 s + 200 s makes exactly 300 s, which is already enough for a new request.
    clock.advance(200s);
    co_await a->net().dial(b->addr);
    co_await until(linked, "A connected to B a third time");
    // With find, a missing entry fails the expectation, where at() would throw.
    const auto again = a->state->last_directory_request.find(bid);
    EXPECT_TRUE(again != a->state->last_directory_request.end() && again->second == clock.now());
    co_await a->stop();
    co_await b->stop();
  });
}

TEST(PinStatusNames, EveryByteHasAName) {
  // 7 and 255 stand for the values past 3, which share one name.
  const std::pair<std::uint8_t, const char*> cases[] = {{0, "Accepted"}, {1, "AlreadyStored"},
                                                        {2, "Rejected"}, {3, "Queued"},
                                                        {7, "Unknown"},  {255, "Unknown"}};
  // The cast prints the byte as a number; a uint8_t would be streamed as a character.
  for (const auto& [byte, name] : cases) EXPECT_STREQ(pin_status_name(byte), name) << int(byte);
}

}  // namespace
}  // namespace qb::desktop::peer_requests_test
