/*
 * Drives the group commands by name with JSON arguments and checks the reply text, the stored
 * rows, the current group, the log, the events and the network commands they leave behind. A
 * responder installed in SetUp answers those network commands from fixture fields that a test sets
 * beforehand, while the recorder keeps the commands in sent, in order. Time moves when a test
 * advances the clock, so delayed broadcasts, the five-minute count memory and the ten-second
 * replication wait are checked at their exact limits. Table-driven tests clear sent and take a new
 * log mark where their checks need it, because state carries over between cases.
 */
#include "desktop/src/commands/groups/group_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/src/identity/identity.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/groups/group_replication.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::group_commands_test {
namespace {

namespace fs = std::filesystem;
using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using nlohmann::json;
using testing::Answer;
using testing::json_string;

// Creation picks the id itself and two groups of one name must differ, so tests can check just its
// shape: 32 lower-case hex digits.
const std::regex kCreatedId("^[0-9a-f]{32}$");
// Serves both the before-and-after row counts and the purge check. A new table with rows per group
// has to be added here, or the deletion tests will not notice rows left in it. The groups and
// directory tables key the group by id, the others by group_id.
const char* const kGroupTables[] = {"messages",   "groups",     "directory",   "reports",         "likes",
                                    "tombstones", "reputation", "group_stats", "group_sync_state"};

// The second field is fixed at 99, a figure no test expects in a reply: the replication test
// plants one message and wants message_count 1, which must come from the local store.
core::ReplQueryResponse repl(bool has_group, std::uint64_t replication, bool syncing) {
  return core::ReplQueryResponse{has_group, 99, replication, syncing};
}

// The recorder answers member queries, peer lists and replication queries the way each test
// sets up; subscriptions succeed.
struct GroupCommands : testing::CommandTest {
  // The answer to every member query; none drops the reply.
  std::optional<PeerSet> members = PeerSet{};
  // Peers reported as connected. It starts empty, so a replication test must fill it for a known
  // hubra to count as queryable.
  std::vector<PeerId> connected;
  // The reply ends of every replication query so far, one per asked peer, for the test to
  // answer (or drop) when it likes.
  std::vector<OneShotSender<core::ReplQueryResponse>> repl_answers;
  // Length of the log when the test began. Searching from here keeps lines written earlier from
  // being counted.
  std::size_t log_mark = 0;

  // The responder reads members and connected at the moment a command arrives, so a test can
  // change either between calls without installing a new responder.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    log_mark = log_text().size();
    respond = [this](NetworkCommand& cmd) {
      // The reply end of a subscription is optional, so it is tested before use; the other
      // commands handled here carry one that is used directly.
      if (auto* s = std::get_if<net_cmd::Subscribe>(&cmd); s && s->reply) s->reply->send(TextOutcome{});
      if (auto* c = std::get_if<net_cmd::CountGroupMembers>(&cmd); c && members) c->reply.send(*members);
      if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) c->reply.send(connected);
      // Makes one channel per asked peer. The receivers go back to the command at once, while the
      // senders stay in repl_answers in the order of q->peers, so the command is left waiting
      // until the test answers. Senders are appended, so a test with several cases must clear the
      // list first, or index 0 would still belong to the previous case.
      if (auto* q = std::get_if<net_cmd::QueryGroupReplication>(&cmd)) {
        std::vector<OneShotReceiver<core::ReplQueryResponse>> ends;
        for (std::size_t i = 0; i < q->peers.size(); ++i) {
          auto pair = make_oneshot<core::ReplQueryResponse>(io.get_executor());
          ends.push_back(std::move(pair.receiver));
          repl_answers.push_back(std::move(pair.sender));
        }
        q->reply.send(std::move(ends));
      }
    };
  }

  int logged(std::string_view needle) { return log_count_since(log_mark, needle); }

  // Loops on the size of the set rather than a counter, so a repeated id could not leave the
  // result short. With n = 0 it returns an empty set, which is an answer of no members and differs
  // from no answer.
  static PeerSet peers(std::size_t n) {
    PeerSet out;
    while (out.size() < n) out.insert(p2p::Keypair::generate().peer_id());
    return out;
  }

  // Takes the profile lock without waiting: if something still holds it, the assertion fails here
  // instead of the test hanging.
  void set_display_name(const std::string& name) {
    auto guard = state->profile->try_lock();
    ASSERT_TRUE(guard);
    (*guard)->display_name = name;
  }

  // Tags are spliced in as raw JSON, while name and description are quoted first. A fatal
  // assertion cannot be used in a function that returns a value, so a failed call is recorded with
  // EXPECT and gives an empty id.
  std::string create(const std::string& name, const std::string& description = "",
                     const std::string& tags = "[]") {
    auto a = call("create_new_group", "{\"name\":" + json_string(name) + ",\"description\":" +
                                          json_string(description) + ",\"tags\":" + tags + "}");
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text).at("id").get<std::string>() : std::string();
  }

  // A joined group as another node's creation would leave it here.
  void plant_group(const std::string& id, const std::string& name, Bytes creator) {
    // Writes the joined row and the directory row straight to the store. No command runs, so
    // nothing is sent and the current group stays as it was.
    core::Group g = core::fixture::group(id, name);
    g.creator_peer_id = std::move(creator);
    ASSERT_TRUE(store->upsert_group(g));
    ASSERT_TRUE(store->upsert_directory_entry(g));
  }
  // The creator is this node's own peer id, which is what delete_group demands before it goes
  // further.
  void plant_own_group(const std::string& id) { plant_group(id, "Propio " + id, self.to_bytes()); }

  // The cid is stored as given, with no check that a file exists. The size of 3 matches the three
  // bytes that put_media_files writes.
  void put_media_message(const std::string& group, const std::string& id, const std::string& cid) {
    auto m = core::fixture::msg(group, id, 10, 3);
    m.media_cid = cid;
    ASSERT_TRUE(store->upsert_message(m));
  }
  fs::path media_file(const std::string& name) const { return data_dir / "media" / name; }
  void put_media_files(const std::string& cid) {
    fs::create_directories(data_dir / "media");
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the command under test runs.
    std::ofstream(media_file(cid)) << "abc";
    std::ofstream(media_file(cid + ".mime")) << "image/png";
  }

  std::optional<std::string> current() const { return state->current_group->get(); }
  // Keeps two cases apart that look alike in a reply: a remembered count of 0 gives 0, a group
  // with no entry gives nullopt.
  std::optional<std::uint64_t> cached_count(const std::string& id) const {
    return state->group_member_counts->with(
        [&](const std::map<std::string, std::uint64_t>& m) -> std::optional<std::uint64_t> {
          auto it = m.find(id);
          return it == m.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
        });
  }
  // Counts come in the order of kGroupTables, so two snapshots can be compared as a whole. They
  // show added or removed rows, not changed contents.
  std::vector<std::int64_t> group_rows() {
    std::vector<std::int64_t> out;
    for (const char* t : kGroupTables) out.push_back(count(t));
    return out;
  }
};

// ---- Creation.

TEST_F(GroupCommands, CreationStoresTheRecordAsGivenAndAnswersTheCurrentItem) {
  // The first case has an empty tag and a repeated one, which must be stored without trimming or
  // merging; the second shows that an empty name is accepted.
  struct Case {
    std::string name, description, tags_json;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"Montaña", "Rutas de fin de semana", R"(["a","","a"])", {"a", "", "a"}},
      {"", "", "[]", {}},
  };
  set_display_name("Ana");
  for (const Case& c : cases) {
    sent.clear();
    auto a = call("create_new_group", "{\"name\":" + json_string(c.name) + ",\"description\":" +
                                          json_string(c.description) + ",\"tags\":" + c.tags_json + "}");
    ASSERT_TRUE(a.ok) << a.text;
    const json item = json::parse(a.text);
    const std::string id = item.at("id");
    EXPECT_TRUE(std::regex_match(id, kCreatedId)) << id;
    // Comparing the whole text also fixes the order of the fields, which a parsed comparison would
    // miss. Doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(a.text,
              fmt::format(R"({{"id":"{}","name":{},"description":{},"message_count":0,"total_size":0,)"
                          R"("is_current":true,"is_creator":true}})",
                          id, json_string(c.name), json_string(c.description)));

    // Both reads must give the same record. The outer level says that the read worked, the inner
    // one that a row was found, hence the two dereferences below.
    for (auto row : {store->get_group(id), store->get_directory_entry(id)}) {
      ASSERT_TRUE(row && *row) << c.name;
      const core::Group& g = **row;
      EXPECT_EQ(g.name, c.name);
      EXPECT_EQ(g.description, c.description);
      EXPECT_EQ(g.avatar_cid, "");
      EXPECT_EQ(g.creator_peer_id, self.to_bytes());
      EXPECT_EQ(g.created_at, kNow);
      EXPECT_EQ(g.topic_ids, std::vector<std::string>{"qlbm3/group/" + id});
      EXPECT_EQ(g.tags, c.tags);
      EXPECT_EQ(g.member_count, 1u);
      EXPECT_EQ(g.creator_name, "Ana");
    }
    EXPECT_EQ(current(), id);
    // The command itself subscribes and announces membership; everything else waits.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, "subscribe");
    EXPECT_EQ(sent[0].key, "qlbm3/group/" + id);
    EXPECT_EQ(sent[1].kind, "provide-membership");
    EXPECT_EQ(sent[1].key, id);
  }
}

TEST_F(GroupCommands, TheGroupIsAnnouncedThreeSecondsLaterWithTheSameBytesEverywhere) {
  const std::string id = create("");
  const long created_at = now_ms();
  advance(2900ms);
  EXPECT_TRUE(sent_of("publish").empty());
  EXPECT_TRUE(sent_of("put-record").empty());
  // 2.9 s and 0.2 s make 3.1 s, just past the delay, so the limit is checked from both sides.
  advance(200ms);

  // Skips the subscription and the membership announcement, which creation sent before it replied.
  std::vector<testing::Recorded> tail(sent.begin() + 2, sent.end());
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].kind, "publish");
  EXPECT_EQ(tail[0].key, "qlbm3/group/" + id);
  EXPECT_EQ(tail[1].kind, "publish");
  EXPECT_EQ(tail[1].key, "qlbm3/directory");
  EXPECT_EQ(tail[2].kind, "put-record");
  EXPECT_EQ(tail[2].key, "grp:" + id);
  for (const auto& r : tail) EXPECT_GE(r.at_ms - created_at, 3000);

  // The type follows the topic: 7 goes to the group's own topic in tail[0], 8 to the directory in
  // tail[1].
  const std::int32_t types[] = {7, 8};
  for (int i = 0; i < 2; ++i) {
    auto env = core::decode_record<core::GossipEnvelope>(tail[i].data);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->envelope_type, types[i]);
    EXPECT_EQ(env->sender_peer_id, self.to_bytes());
    // The envelope takes its time when it is sent, not when the group was created: after 3.1 s
    // that is kNow + 3 in whole seconds.
    EXPECT_EQ(env->timestamp, kNow + 3);
    EXPECT_EQ(env->payload, tail[2].data) << "the DHT value and the envelopes carry the same group";
  }
  auto g = core::decode_record<core::Group>(tail[2].data);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, id);
  EXPECT_EQ(g->member_count, 1u);

  EXPECT_EQ(logged("GroupMeta broadcast for ''"), 1);
  EXPECT_EQ(logged("GroupAnnounce broadcast for ''"), 1);
  EXPECT_EQ(logged("Published group '' to DHT"), 1);
  advance(10s);
  // Five is the two commands sent at creation plus the three delayed ones; ten more seconds add
  // nothing.
  EXPECT_EQ(sent.size(), 5u) << "the task runs once";
}

TEST_F(GroupCommands, TwoCreationsOfOneNameGiveTwoGroupsAndTheLastIsCurrent) {
  // Starts from another current group, to show that creation replaces it.
  state->current_group->set(std::string("otro"));
  const std::string first = create("Cocina");
  const std::string second = create("Cocina");
  EXPECT_NE(first, second);
  EXPECT_EQ(count("groups"), 2);
  EXPECT_EQ(current(), second);
  // Each creation has its own delayed task. The second neither cancels nor joins the first, even
  // though the names are equal, so two records go to the DHT.
  advance(3s);
  EXPECT_EQ(sent_of("put-record").size(), 2u);
}

TEST_F(GroupCommands, CreationFailuresStopBeforeTheirStep) {
  state->current_group->set(std::string("antes"));
  // The directory row refuses: the joined row stays, nothing further happens.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON directory BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
  auto a = call("create_new_group", R"({"name":"X","description":"","tags":[]})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("planted refusal"), std::string::npos) << a.text;
  // The joined row is written before the directory row and is not rolled back when the latter
  // fails. Membership, the delayed broadcasts and the current group come later and so never
  // happen.
  EXPECT_EQ(count("groups"), 1);
  EXPECT_TRUE(sent_of("provide-membership").empty());
  advance(5s);
  EXPECT_TRUE(sent_of("publish").empty());
  EXPECT_EQ(current(), "antes");
  // Without this the next failure could come from the trigger instead of the dropped network.
  exec("DROP TRIGGER refuse");

  drop_network();
  a = call("create_new_group", R"({"name":"Y","description":"","tags":[]})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Network task dropped");
  // The one row is X's from the first failure. Y left none in either table, so the subscription
  // has to succeed before anything is stored.
  EXPECT_EQ(count("groups"), 1);
  EXPECT_EQ(count("directory"), 0);
  EXPECT_EQ(current(), "antes");
}

// ---- List, switch, leave.

TEST_F(GroupCommands, ListShowsCountsCurrentAndCreator) {
  auto empty = call("list_groups");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "[]");

  const std::string mine = create("Mía");
  // These creator bytes differ from this node's peer id, so is_creator must be false.
  plant_group("ajeno", "Ajeno", {9, 9, 9});
  // The last argument is the message size: 7 and 5 give the total_size of 12 expected below.
  ASSERT_TRUE(store->upsert_message(core::fixture::msg("ajeno", "m1", 10, 7)));
  ASSERT_TRUE(store->upsert_message(core::fixture::msg("ajeno", "m2", 11, 5)));

  // Runs list_groups afresh on every use, so it sees the latest state. A group missing from the
  // list gives a null value, and the at() calls on it throw, failing the test.
  auto item_of = [&](const std::string& id) {
    auto a = call("list_groups");
    EXPECT_TRUE(a.ok) << a.text;
    for (const json& j : json::parse(a.text))
      if (j.at("id") == id) return j;
    return json();
  };
  json m = item_of(mine);
  EXPECT_EQ(m.at("is_current"), true);
  EXPECT_EQ(m.at("is_creator"), true);
  EXPECT_EQ(m.at("message_count"), 0);
  json other = item_of("ajeno");
  EXPECT_EQ(other.at("is_current"), false);
  EXPECT_EQ(other.at("is_creator"), false);
  EXPECT_EQ(other.at("message_count"), 2);
  EXPECT_EQ(other.at("total_size"), 12);

  struct Case {
    std::string switch_to;
    bool mine_current, other_current;
  };
  // Switching does not require a joined group: after "no-unido" the call succeeds and neither
  // listed group is current. The last case switches back, to show that the flag follows the latest
  // choice.
  for (const Case& c :
       {Case{"ajeno", false, true}, Case{"no-unido", false, false}, Case{mine, true, false}}) {
    ASSERT_TRUE(call("switch_group", "{\"groupId\":" + json_string(c.switch_to) + "}").ok);
    EXPECT_EQ(item_of(mine).at("is_current"), c.mine_current) << c.switch_to;
    EXPECT_EQ(item_of("ajeno").at("is_current"), c.other_current) << c.switch_to;
  }
  // One call for the empty list, two for the first items, and two for each of the three switches
  // make nine.
  EXPECT_EQ(logged("[CMD] list_groups called"), 9);
}

TEST_F(GroupCommands, SwitchAsksForMissingHistoryOnlyAndThenEachHubra) {
  struct Case {
    const char* what;
    bool synced;
    std::size_t hubras;
    std::vector<std::string> kinds;
  };
  // The synced case still has three hubras, so it is the history mark that stops the requests, not
  // a lack of peers to ask.
  const Case cases[] = {
      {"synced", true, 3, {}},
      {"no hubra", false, 0, {"sync-from-peers"}},
      {"three hubras", false, 3, {"sync-from-peers", "full-sync", "full-sync", "full-sync"}},
  };
  int group = 0;
  for (const Case& c : cases) {
    // The id is longer than both cuts used in the log: 12 characters give "grupo-de-pru" and 8
    // give "grupo-de". A fresh id per case keeps the history mark of the first from reaching the
    // others.
    const std::string id = "grupo-de-prueba-" + std::to_string(group++);
    if (c.synced) {
      ASSERT_TRUE(store->mark_full_history_synced(id));
    }
    state->hubra_peer_ids->set(peers(c.hubras));
    sent.clear();
    const std::size_t mark = log_text().size();
    auto a = call("switch_group", "{\"groupId\":" + json_string(id) + "}");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    // Leaves a second for requests that may go out after the reply, so that the list of kinds is
    // complete.
    advance(1s);
    std::vector<std::string> kinds;
    for (const auto& s : sent) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    if (!kinds.empty()) {
      EXPECT_EQ(sent[0].key, id);
    }
    // The newline in the needle ends the match right after the twelfth character, so a line with
    // the full id would not count.
    EXPECT_EQ(log_count_since(mark, "[CMD] switch_group to " + id.substr(0, 12) + "\n"), 1) << c.what;
    // Four kinds means one request to peers and one per hubra. With no hubra, or with the history
    // complete, this line must be absent.
    EXPECT_EQ(log_count_since(
                  mark, "[SYNC] Switch-into pending group grupo-de: requesting full history from 3 hubra(s)"),
              c.kinds.size() == 4 ? 1 : 0)
        << c.what;
    EXPECT_EQ(current(), id);
  }
}

TEST_F(GroupCommands, LeaveUnsubscribesDropsTheJoinedRowAndClearsOnlyItsOwnCurrent) {
  plant_own_group("g1");
  plant_own_group("g2");
  ASSERT_TRUE(store->upsert_message(core::fixture::msg("g1", "m1", 10)));

  struct Case {
    std::string leave, current_before;
    std::optional<std::string> current_after;
  };
  // The cases share one store and build on each other: the first two remove the planted rows, and
  // the third leaves a group that was never joined, which still succeeds and still unsubscribes.
  const Case cases[] = {
      {"g1", "g1", std::nullopt},
      {"g2", "otro", std::string("otro")},
      {"nunca-unido", "otro", std::string("otro")},
  };
  for (const Case& c : cases) {
    state->current_group->set(c.current_before);
    sent.clear();
    auto a = call("leave_group", "{\"groupId\":" + json_string(c.leave) + "}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "unsubscribe");
    EXPECT_EQ(sent[0].key, "qlbm3/group/" + c.leave);
    EXPECT_EQ(current(), c.current_after) << c.leave;
  }
  EXPECT_EQ(count("groups"), 0);
  // Leaving keeps everything but the joined row.
  EXPECT_EQ(count("messages WHERE group_id = 'g1'"), 1);
  EXPECT_EQ(count("directory"), 2);
}

TEST_F(GroupCommands, LeaveThatCannotDeleteTheRowFailsAndKeepsTheCurrentGroup) {
  plant_own_group("g1");
  state->current_group->set(std::string("g1"));
  exec("CREATE TRIGGER refuse BEFORE DELETE ON groups BEGIN SELECT RAISE(ABORT, 'planted refusal'); END");
  auto a = call("leave_group", R"({"groupId":"g1"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("planted refusal"), std::string::npos) << a.text;
  // Unsubscribing comes before the delete, so it has already gone out when the row is refused.
  // Clearing the current group comes after the delete and is never reached.
  EXPECT_EQ(sent_of("unsubscribe").size(), 1u);
  EXPECT_EQ(current(), "g1");
}

// ---- Member counts.

TEST_F(GroupCommands, MemberCountsAnswerFromMemoryForFiveMinutesButNeverRememberASilence) {
  struct Case {
    const char* what;
    std::optional<std::size_t> providers;  // none: the reply closes
    std::uint64_t answer;
    std::optional<std::uint64_t> cached;
    std::size_t queries_for_two_calls;
  };
  // The last two cases both answer 0 but mean different things. An empty provider set is a real
  // count and is remembered, so two calls cost one query; a closed reply is not remembered, so the
  // second call asks again.
  const Case cases[] = {
      {"three providers", 3, 3, 3, 1},
      {"no provider", 0, 0, 0, 1},
      {"closed reply", std::nullopt, 0, std::nullopt, 2},
  };
  int group = 0;
  for (const Case& c : cases) {
    // Each case uses its own group, since a count remembered from the previous one would hide the
    // query.
    const std::string id = "g" + std::to_string(group++);
    members = c.providers ? std::optional<PeerSet>(peers(*c.providers)) : std::nullopt;
    sent.clear();
    for (int i = 0; i < 2; ++i) {
      auto a = call("get_group_members_count", "{\"groupId\":" + json_string(id) + "}");
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, std::to_string(c.answer)) << c.what;
    }
    EXPECT_EQ(sent_of("count-members").size(), c.queries_for_two_calls) << c.what;
    EXPECT_EQ(cached_count(id), c.cached) << c.what;
  }

  // An answer lives 300 s, then the network is asked again.
  members = peers(2);
  sent.clear();
  // The count of 3 comes from the first case, while the network would now say 2, so the reply
  // tells which source was used.
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g0"})").text, "3");
  advance(299s);
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g0"})").text, "3");
  EXPECT_TRUE(sent_of("count-members").empty());
  // Brings the age to exactly 300 s, at which the remembered count no longer serves: 299 s still
  // gave 3, now the network's 2 replaces it in the map.
  advance(1s);
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"g0"})").text, "2");
  EXPECT_EQ(sent_of("count-members").size(), 1u);
  EXPECT_EQ(cached_count("g0"), 2u);

  // A count another writer put in the map, of unknown age, is checked with the network.
  state->group_member_counts->with([](std::map<std::string, std::uint64_t>& m) { m["ajeno"] = 7; });
  // The map holds bare numbers without a time, so an entry in it is not enough to skip the query.
  // The reply is the network's 2, not the planted 7.
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"ajeno"})").text, "2");

  // With no network the command still succeeds and answers 0, but must not store that 0 as a
  // count.
  drop_network();
  EXPECT_EQ(call("get_group_members_count", R"({"groupId":"nuevo"})").text, "0");
  EXPECT_EQ(cached_count("nuevo"), std::nullopt);
}

// ---- Deletion.

TEST_F(GroupCommands, DeletionRefusalsChangeNothing) {
  plant_own_group("propio");
  plant_group("ajeno", "Ajeno", {7, 7, 7});
  struct Case {
    const char* what;
    std::string group;
    std::optional<std::size_t> providers;
    bool network_gone;
    std::string error;
  };
  // The dropped network comes last because it is not restored between cases. Four members is the
  // smallest refused number; the next test deletes a group with three.
  const Case cases[] = {
      {"not joined", "desconocido", 0, false, "Solo el creador puede eliminar el grupo"},
      {"another creator", "ajeno", 0, false, "Solo el creador puede eliminar el grupo"},
      {"four members", "propio", 4, false, "No se puede eliminar: el grupo tiene 4 miembros (maximo 3)"},
      {"closed member reply", "propio", std::nullopt, false,
       "No se puede eliminar: no se pudo contar los miembros del grupo"},
      {"network gone", "propio", 0, true, "No se puede eliminar: no se pudo contar los miembros del grupo"},
  };
  state->current_group->set(std::string("propio"));
  // One snapshot serves all cases, since none of them may change a row.
  const auto rows = group_rows();
  for (const Case& c : cases) {
    members = c.providers ? std::optional<PeerSet>(peers(*c.providers)) : std::nullopt;
    if (c.network_gone) drop_network();
    sent.clear();
    auto a = call("delete_group", "{\"groupId\":" + json_string(c.group) + "}");
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.text, c.error) << c.what;
    EXPECT_TRUE(sent_of("publish").empty()) << c.what;
    EXPECT_TRUE(sent_of("unsubscribe").empty()) << c.what;
    EXPECT_EQ(group_rows(), rows) << c.what;
    EXPECT_EQ(current(), "propio") << c.what;
    // Holds even for the four members that were counted: deletion does its own count and does not
    // put it in the remembered ones.
    EXPECT_EQ(cached_count(c.group), std::nullopt) << c.what;
  }
  EXPECT_TRUE(events_named("groups-changed").empty());
  EXPECT_EQ(logged("[CMD] delete_group: deleted group"), 0);
}

TEST_F(GroupCommands, DeletionSignsAnEnvelopeForEachTopicAndPurgesEveryTable) {
  const std::string id = "0123456789abcdef";
  plant_own_group(id);
  plant_own_group("resto");
  // Gives the purge something to remove in the message, like, report, tombstone, reputation and
  // sync tables, so that the zero counts at the end mean more than empty tables.
  ASSERT_TRUE(store->upsert_message(core::fixture::msg(id, "m1", 10)));
  ASSERT_TRUE(store->add_like("l1", "m1", id, "peerA", 0.5, 10, {}));
  ASSERT_TRUE(store->add_report("r1", "m1", id, "peerA", 0.5, "spam", 10, {}));
  ASSERT_TRUE(store->put_tombstone("m1", id, 0.5, 11));
  ASSERT_TRUE(store->ensure_reputation_row(id, "peerA"));
  ASSERT_TRUE(store->mark_full_history_synced(id));
  // Reuses the message id m1 in the other group, so a purge that matched on message id alone would
  // be caught.
  ASSERT_TRUE(store->upsert_message(core::fixture::msg("resto", "m1", 10)));
  state->current_group->set(id);
  // Three is the largest number of members with which deletion is allowed.
  members = peers(3);

  auto a = call("delete_group", "{\"groupId\":" + json_string(id) + "}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");

  std::vector<std::string> kinds;
  for (const auto& s : sent) kinds.push_back(s.kind);
  // Members are counted before anything is announced, and the topic is left last, once both
  // signals are out.
  EXPECT_EQ(kinds, (std::vector<std::string>{"count-members", "publish", "publish", "unsubscribe"}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].key, "qlbm3/group/" + id);
  EXPECT_EQ(sent[2].key, "qlbm3/directory");
  EXPECT_EQ(sent[3].key, "qlbm3/group/" + id);

  // Gossip would take equal bytes for one message: the directory's copy is signed a second
  // later, and each envelope carries its own signal's time.
  const auto signed_over = [&](std::int64_t ts) {
    // The signed text ties together the group, the deleting peer in base58 and the time, so
    // changing one of them changes what must be signed.
    return fmt::format("delete_group:{}:{}:{}", id, self.to_base58(), ts);
  };
  const struct {
    std::size_t sent_at;
    std::int64_t timestamp;
  } copies[] = {{1, kNow}, {2, kNow + 1}};
  for (const auto& copy : copies) {
    SCOPED_TRACE(sent[copy.sent_at].key);
    auto env = core::decode_record<core::GossipEnvelope>(sent[copy.sent_at].data);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->envelope_type, 13);
    EXPECT_EQ(env->sender_peer_id, self.to_bytes());
    EXPECT_EQ(env->timestamp, copy.timestamp);
    auto signal = core::decode_record<core::DeleteGroupSignal>(env->payload);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->group_id, id);
    EXPECT_EQ(signal->creator_peer_id, self.to_bytes());
    EXPECT_EQ(signal->timestamp, copy.timestamp);
    // Checks each signature against both times. It must hold for its own and fail for the other,
    // so one signature reused in both envelopes would fail here.
    for (std::int64_t ts : {kNow, kNow + 1}) {
      const std::string text = signed_over(ts);
      const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      EXPECT_EQ(core::verify_peer_signature(self, bytes, signal->signature), ts == copy.timestamp) << text;
    }
  }

  // The count helper takes a table name with a condition after it, so the column can be chosen per
  // table.
  for (const char* t : kGroupTables)
    EXPECT_EQ(
        count(fmt::format(
            "{} WHERE {} = '{}'", t,
            std::string_view(t) == "groups" || std::string_view(t) == "directory" ? "id" : "group_id", id)),
        0)
        << t;
  EXPECT_EQ(count("groups WHERE id = 'resto'"), 1);
  EXPECT_EQ(count("messages WHERE group_id = 'resto'"), 1);
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(events_named("groups-changed"), std::vector<std::string>{"null"});
  // The log shows the first 8 characters of the id, and the newline in the needle proves that it
  // stops there.
  EXPECT_EQ(logged("[CMD] delete_group: deleted group 01234567\n"), 1);
}

TEST_F(GroupCommands, DeletionWithNoMembersOfAnotherCurrentGroupKeepsThatCurrent) {
  plant_own_group("g1");
  state->current_group->set(std::string("otro"));
  // A counted zero is accepted, unlike a closed reply, which refuses the deletion.
  members = PeerSet{};
  auto a = call("delete_group", R"({"groupId":"g1"})");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(current(), "otro");
  EXPECT_EQ(count("groups"), 0);
  // An id shorter than 8 characters is logged whole.
  EXPECT_EQ(logged("[CMD] delete_group: deleted group g1\n"), 1);
}

TEST_F(GroupCommands, DeletionRemovesOnlyMediaNothingElseNames) {
  // One cid per fate: named by g1 alone, also named by g2, also listed as a shared file, and named
  // with no file on disk. The last must not make the deletion fail.
  const std::string only(64, 'a'), shared_group(64, 'b'), shared_file(64, 'c'), missing(64, 'd');
  plant_own_group("g1");
  plant_own_group("g2");
  put_media_message("g1", "m1", only);
  put_media_message("g1", "m2", shared_group);
  put_media_message("g1", "m3", shared_file);
  put_media_message("g1", "m4", missing);
  // A cid is just text in the row, and this one leads up out of the media directory. Deletion must
  // still succeed and leave the file in tmp alone.
  put_media_message("g1", "m5", "../../fuera");
  put_media_message("g2", "m1", shared_group);
  ASSERT_TRUE(store->upsert_shared_file(shared_file, "f.png", "image/png", 3, ""));
  for (const auto& cid : {only, shared_group, shared_file}) put_media_files(cid);
  std::ofstream(tmp / "fuera") << "x";

  ASSERT_TRUE(call("delete_group", R"({"groupId":"g1"})").ok);
  EXPECT_FALSE(fs::exists(media_file(only)));
  EXPECT_FALSE(fs::exists(media_file(only + ".mime")));
  for (const auto& cid : {shared_group, shared_file}) {
    EXPECT_TRUE(fs::exists(media_file(cid))) << cid;
    EXPECT_TRUE(fs::exists(media_file(cid + ".mime"))) << cid;
  }
  EXPECT_TRUE(fs::exists(tmp / "fuera"));
  EXPECT_EQ(events_named("groups-changed").size(), 1u);
}

TEST_F(GroupCommands, AFailedPurgeKeepsRowsFilesSubscriptionAndCurrentGroup) {
  const std::string cid(64, 'e');
  plant_own_group("g1");
  put_media_message("g1", "m1", cid);
  put_media_files(cid);
  // SQLite fires a delete trigger per row, so without this row in group_sync_state the planted
  // refusal would never happen.
  ASSERT_TRUE(store->mark_full_history_synced("g1"));
  state->current_group->set(std::string("g1"));
  // The last of the deletes refuses, after the others have run.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON group_sync_state BEGIN SELECT RAISE(ABORT, 'planted refusal'); "
      "END");
  const auto rows = group_rows();

  auto a = call("delete_group", R"({"groupId":"g1"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("planted refusal"), std::string::npos) << a.text;
  // Equal counts show that the deletes which ran before the refusal were undone with it: the purge
  // takes effect as a whole or not at all.
  EXPECT_EQ(group_rows(), rows);
  // Files go after the rows. In the other order a failed purge would leave messages naming media
  // that is gone.
  EXPECT_TRUE(fs::exists(media_file(cid)));
  EXPECT_TRUE(fs::exists(media_file(cid + ".mime")));
  // The signal has gone out; nothing after the purge happened.
  EXPECT_EQ(sent_of("publish").size(), 2u);
  EXPECT_TRUE(sent_of("unsubscribe").empty());
  EXPECT_EQ(current(), "g1");
  EXPECT_TRUE(events_named("groups-changed").empty());
}

TEST_F(GroupCommands, DeletionWithAKeyThatDoesNotDecodeSendsNothing) {
  plant_own_group("g1");
  // Replaces the whole shared key with three bytes that are no valid keypair encoding. The key is
  // decoded before the first publish, so no signal leaves and the row stays.
  state->identity_key_bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  auto a = call("delete_group", R"({"groupId":"g1"})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Keypair error: ")) << a.text;
  EXPECT_TRUE(sent_of("publish").empty());
  EXPECT_EQ(count("groups"), 1);
}

// ---- Replication.

TEST_F(GroupCommands, ReplicationWithoutQueryableHubrasAsksNothing) {
  struct Case {
    const char* what;
    std::size_t known;
    bool has_hubras;
  };
  // A hubra is queryable when it is both known and connected. In the second case two are known,
  // but the one connected peer is a stranger, so has_hubras is true while queryable_hubras is 0.
  for (const Case& c : {Case{"none known", 0, false}, Case{"all disconnected", 2, true}}) {
    state->hubra_peer_ids->set(peers(c.known));
    connected = {p2p::Keypair::generate().peer_id()};
    sent.clear();
    const std::size_t mark = log_text().size();
    auto a = call("get_group_replication", R"({"groupId":"sin-fila"})");
    ASSERT_TRUE(a.ok) << a.text;
    // The group has no row here, which is not an error: its name and description come back empty
    // and the count is 0.
    EXPECT_EQ(a.text,
              fmt::format(R"({{"group_id":"sin-fila","group_name":"","description":"","message_count":0,)"
                          R"("replication":0,"target":3,"syncing":false,"hubras_with_group":[],)"
                          R"("has_hubras":{},"total_known_hubras":{},"queryable_hubras":0}})",
                          c.has_hubras, c.known))
        << c.what;
    EXPECT_TRUE(sent_of("replication").empty()) << c.what;
    EXPECT_EQ(log_count_since(mark, "[CMD] get_group_replication for sin-fila"), 1);
    EXPECT_EQ(log_count_since(mark, "[CMD] repl result"), 0);
  }
}

TEST_F(GroupCommands, ReplicationFiguresFollowTheConfirmingAnswers) {
  struct Case {
    const char* what;
    std::vector<std::optional<core::ReplQueryResponse>> answers;  // none: that request failed
    std::uint64_t replication;
    bool syncing;
    std::size_t confirmed;
    std::size_t received;
  };
  // The expected figures fit the larger of two numbers: the highest replication reported by a
  // hubra that has the group, and how many have it. So 0 and 0 give 2, 5 from one gives 5, and 0
  // and 4 give 4. A hubra without the group counts as a response, but its 9 and its syncing flag
  // are ignored.
  const Case cases[] = {
      {"two confirm with 0", {repl(true, 0, false), repl(true, 0, false)}, 2, false, 2, 2},
      {"one confirms with 5", {repl(true, 5, false), repl(false, 0, false)}, 5, false, 1, 2},
      {"a hubra without the group", {repl(false, 9, true), repl(true, 1, false)}, 1, false, 1, 2},
      {"one still syncing", {repl(true, 0, true), repl(true, 4, false)}, 4, true, 2, 2},
      {"a failed request", {std::nullopt, repl(true, 0, false)}, 1, false, 1, 1},
  };
  plant_own_group("g1");
  ASSERT_TRUE(store->upsert_message(core::fixture::msg("g1", "m1", 10)));
  for (const Case& c : cases) {
    const PeerSet hubras = peers(c.answers.size());
    state->hubra_peer_ids->set(hubras);
    connected.assign(hubras.begin(), hubras.end());
    // Adds a connected peer that is no hubra; it must be neither asked nor counted.
    connected.push_back(p2p::Keypair::generate().peer_id());
    repl_answers.clear();
    sent.clear();
    const std::size_t mark = log_text().size();
    // Uses start rather than call, because the command cannot finish until the test has answered
    // the queries it holds.
    auto slot = start("get_group_replication", R"({"groupId":"g1"})");
    ASSERT_EQ(repl_answers.size(), c.answers.size()) << c.what;
    ASSERT_EQ(sent_of("replication").size(), 1u);
    EXPECT_EQ(sent_of("replication")[0].key, "g1");
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (c.answers[i]) repl_answers[i].send(*c.answers[i]);
    }
    repl_answers.clear();  // drops the unanswered ones
    auto a = answer_of(slot);
    ASSERT_TRUE(a && a->ok) << c.what;
    const json r = json::parse(a->text);
    EXPECT_EQ(r.at("group_name"), "Propio g1");
    EXPECT_EQ(r.at("message_count"), 1);
    EXPECT_EQ(r.at("replication"), c.replication) << c.what;
    EXPECT_EQ(r.at("target"), 3);
    EXPECT_EQ(r.at("syncing"), c.syncing) << c.what;
    EXPECT_EQ(r.at("hubras_with_group").size(), c.confirmed) << c.what;
    EXPECT_EQ(r.at("has_hubras"), true);
    EXPECT_EQ(r.at("total_known_hubras"), c.answers.size());
    EXPECT_EQ(r.at("queryable_hubras"), c.answers.size());
    // The list holds base58 peer ids, and each must belong to a hubra that was asked.
    for (const auto& text : r.at("hubras_with_group")) {
      auto decoded = p2p::PeerId::from_bytes(base58_decode(text.get<std::string>()).value_or(Bytes{}));
      ASSERT_TRUE(decoded) << text;
      EXPECT_TRUE(hubras.contains(*decoded));
    }
    EXPECT_EQ(log_count_since(mark, fmt::format("[CMD] repl result for g1: {}/{} hubras responded, R={}, "
                                                "confirmed_by={}",
                                                c.received, c.answers.size(), c.replication, c.confirmed)),
              1)
        << c.what;
  }
}

TEST_F(GroupCommands, ReplicationWaitsTenSecondsOnceForAllAnswers) {
  struct Case {
    const char* what;
    long second_answer_ms;  // when the second hubra answers
    std::uint64_t replication;
    std::size_t received;
  };
  // The third answers at once, yet it is taken after the second: past the deadline it is
  // dropped with it.
  const Case cases[] = {
      {"second answers at 9.9 s", 9900, 3, 3},
      {"second answers at 10.5 s", 10500, 1, 1},
  };
  for (const Case& c : cases) {
    const PeerSet hubra_set = peers(3);
    state->hubra_peer_ids->set(hubra_set);
    connected.assign(hubra_set.begin(), hubra_set.end());
    repl_answers.clear();
    const std::size_t mark = log_text().size();
    const long started = now_ms();
    auto slot = start("get_group_replication", R"({"groupId":"g"})");
    ASSERT_EQ(repl_answers.size(), 3u);
    repl_answers[0].send(repl(true, 0, false));
    repl_answers[2].send(repl(true, 0, false));
    // Steps the clock by 100 ms, so both answer times are hit exactly. The 20 s bound ends the
    // loop if the command never replies. In the second case the reply comes at the deadline,
    // before 10.5 s, so the late answer is never sent.
    while (host.answer_count(slot) == 0 && now_ms() - started < 20000) {
      if (now_ms() - started == c.second_answer_ms) {
        repl_answers[1].send(repl(true, 0, false));
        poll();
        // Leaves before the clock moves again, so the measured time is the 9.9 s at which the last
        // answer came.
        if (host.answer_count(slot) > 0) break;
      }
      clock.advance(100ms);
      poll();
    }
    auto a = answer_of(slot, 0s);
    ASSERT_TRUE(a && a->ok) << c.what;
    // One deadline covers all the answers: 10 s plus one step of the clock. Separate waits for
    // each could take longer.
    EXPECT_LE(now_ms() - started, 10100) << c.what;
    EXPECT_EQ(json::parse(a->text).at("replication"), c.replication) << c.what;
    EXPECT_EQ(log_count_since(mark, fmt::format("{}/3 hubras responded", c.received)), 1) << c.what;
  }
}

TEST_F(GroupCommands, ReplicationFailsOnlyWhenTheGroupRowCannotBeRead) {
  // Dropping the table makes the read itself fail, unlike a missing row, which gives an empty name
  // and a normal reply.
  exec("DROP TABLE groups");
  auto a = call("get_group_replication", R"({"groupId":"g"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("groups"), std::string::npos) << a.text;
  // The row is read before the network is involved, so a failed read leaves nothing sent.
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qb::desktop::group_commands_test
