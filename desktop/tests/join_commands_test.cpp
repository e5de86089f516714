/*
 * Drives the join_group and lookup_group commands through their answers, the network commands they
 * send, the rows they store, the log lines they write and the events they emit. Each test chooses
 * how a scripted DHT replies, and where names or history matter it starts loopback HTTP servers
 * and lists them in hubra_nodes.txt. Timed behaviour is stepped with the fixture's own clock,
 * while HTTP exchanges are pumped with that clock stopped, so a test must pick the helper that
 * suits what it waits for. Sent commands and log text pile up within a test, which is why loops
 * clear them, take marks or compare with an earlier count.
 */
#include "desktop/src/commands/groups/join_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/groups/group_id.h"
#include "core/src/hubra/message_json.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/tests/store_fixture.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::join_commands_test {
namespace {

using core::fixture::log_count_since;
using core::fixture::log_text;
using nlohmann::json;
using testing::Answer;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::json_string;

// How the recorder answers a DHT record request.
enum class Dht { none, record, closed, hold };

// Shared set-up for these tests: a scripted network, helpers that run a command, and readers for
// the rows and announcements it leaves behind. Sources are tried as store, then DHT, then hubra
// nodes, so a test that wants a later source leaves the earlier ones without an answer.
struct JoinTest : testing::CommandTest {
  // Read when a record request arrives, not when the command starts, so a test may change it
  // between two joins. With the default, a DHT lookup ends at once with no record.
  Dht dht = Dht::none;
  core::Group dht_record;
  // Pending DHT answers the test delivers (or drops) later.
  std::vector<OneShotSender<std::optional<core::Group>>> held;
  // Length of the log when the test began. Counting from here keeps lines written earlier in the
  // same process out of the totals.
  std::size_t log_mark = 0;

  void SetUp() override {
    // The fake hubra nodes listen on loopback.
    ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
    CommandTest::SetUp();
    // Taken after the base set-up, so lines logged during that set-up are not counted either.
    log_mark = log_text().size();
    respond = [this](NetworkCommand& cmd) { script(cmd); };
  }

  // Stands in for the network side. A subscribe with a reply channel gets a default outcome, a
  // record request is answered according to dht, and other commands are left without a reaction
  // here; tests find them through sent_of.
  void script(NetworkCommand& cmd) {
    if (auto* s = std::get_if<net_cmd::Subscribe>(&cmd); s && s->reply) s->reply->send(TextOutcome{});
    auto* get = std::get_if<net_cmd::GetGroupRecord>(&cmd);
    if (!get) return;
    auto pair = make_oneshot<std::optional<core::Group>>(io.get_executor());
    // The answer comes in two stages: first the receiving end is handed over, then a value may
    // follow on it. Handing over first lets the command begin its five second wait even when no
    // value ever comes, which the hold and closed cases rely on.
    get->reply.send(std::move(pair.receiver));
    if (dht == Dht::none) pair.sender.send(std::nullopt);
    if (dht == Dht::record) pair.sender.send(dht_record);
    // Keeping the sender alive is what makes the request time out. If it were destroyed at the end
    // of this function, the command would see a closed channel instead, which is logged
    // differently.
    if (dht == Dht::hold) held.push_back(std::move(pair.sender));
    // Dht::closed: the sender goes unanswered, which closes the pending answer.
  }

  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  // Replaces the whole file on each call, one node per line, and closes it on return, so a later
  // reading sees the complete list.
  void write_hubra_list(const std::vector<std::string>& lines) {
    std::ofstream out(data_dir / "hubra_nodes.txt");
    for (const auto& l : lines) out << l << "\n";
  }

  // Runs the io without moving the clock until `done` holds: HTTP exchanges with the fake
  // hubra nodes need real sockets, and a moving clock would run out their limits. The bound
  // only keeps a lost answer from hanging the test.
  template <class Pred>
  bool pump_until(Pred done) {
    // Measured on the real clock, since the fixture clock stands still in this loop and a limit
    // taken from it would never be reached.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // A command's answer while the clock stands still.
  Answer run(std::string name, std::string args) {
    // Starts the command without waiting, then pumps until its slot has an answer. The zero wait
    // afterwards merely collects it, and a missing answer becomes a failed Answer, so the caller's
    // own checks report it instead of reading an empty optional.
    const std::size_t slot = start(std::move(name), std::move(args));
    EXPECT_TRUE(pump_until([&] { return host.answer_count(slot) > 0; })) << "no answer";
    return host.answer(slot, std::chrono::seconds(0)).value_or(Answer{false, "no answer"});
  }

  // The id goes through JSON quoting, so ids that are empty, hold spaces or slashes, or are not
  // ASCII reach the command unchanged.
  static std::string id_args(std::string_view id) { return "{\"groupId\":" + json_string(id) + "}"; }
  // Goes through call, under which time can pass: a join whose DHT answer is held still returns
  // here after its timeout. Use join_with_hubras when real sockets must answer during the command.
  Answer join(std::string_view id) { return call("join_group", id_args(id)); }
  Answer join_with_hubras(std::string_view id) { return run("join_group", id_args(id)); }

  // Reads the joined groups, which are kept apart from the directory entries read by
  // directory_row. A group may be in either, both or neither, and many tests check the two
  // separately.
  std::optional<core::Group> joined_row(const std::string& id) {
    return core::fixture::ok(store->get_group(id));
  }
  std::optional<core::Group> directory_row(const std::string& id) {
    return core::fixture::ok(store->get_directory_entry(id));
  }
  // Unwraps each publish on the directory topic in two steps, envelope first and then the group in
  // its payload, checking type and sender on the way. It covers everything still in sent, so
  // repeated use in one test needs sent cleared or an earlier size to compare with.
  std::vector<core::Group> directory_announcements() const {
    std::vector<core::Group> out;
    for (const auto& p : sent_of("publish")) {
      if (p.key != core::kDirectoryTopic) continue;
      auto env = core::decode_record<core::GossipEnvelope>(p.data);
      EXPECT_TRUE(env);
      if (!env) continue;
      EXPECT_EQ(env->envelope_type, static_cast<std::int32_t>(core::EnvelopeType::GroupAnnounce));
      EXPECT_EQ(env->sender_peer_id, self.to_bytes());
      auto g = core::decode_record<core::Group>(env->payload);
      EXPECT_TRUE(g);
      if (g) out.push_back(*g);
    }
    return out;
  }
};

std::string group_path(std::string_view id) { return "/group?id=" + core::hubra::percent_encode(id); }
// The query is part of the match: requests_to compares whole targets, so a history request with
// another start or limit would not be counted.
std::string history_path(std::string_view id) {
  return "/messages?group_id=" + core::hubra::percent_encode(id) + "&after=0&limit=1000";
}
FixtureResponse json_body(std::string body, int status = 200) {
  return FixtureResponse::text(std::move(body), "application/json", status);
}
std::string named(std::string_view name) { return "{\"name\":" + json_string(name) + "}"; }

// One message of a hubra history page.
json page_message(std::string id, std::string group_id, std::string sender_hex, std::int64_t ts,
                  std::string media_cid = "") {
  // The sender is given as hex text and stored as raw bytes: "ffff" ends up as the two bytes ff
  // ff.
  return json{
      {"id", id},        {"group_id", group_id}, {"sender_peer_id", sender_hex}, {"sender_name", "eva"},
      {"timestamp", ts}, {"text", "hola"},       {"media_cid", media_cid}};
}
// An empty vector gives a valid page with an empty messages array, which is a success without
// content and not an error.
std::string page_of(const std::vector<json>& messages) { return json{{"messages", messages}}.dump(); }

// Counts exact targets, so name requests and history requests to one server can be told apart.
int requests_to(const HttpFixtureServer& s, const std::string& target) {
  int n = 0;
  for (const auto& r : s.requests())
    if (r.target == target) ++n;
  return n;
}

// ---- The sources, in order.

TEST_F(JoinTest, DirectoryRowIsUsedWithoutAskingTheDht) {
  core::Group row = core::fixture::group("g-dir", "Montaña");
  row.creator_peer_id = self.to_bytes();  // even the creator joins as a member
  core::fixture::ok(store->upsert_directory_entry(row));
  // The stored message of size 500 is there to show that a join does not count it: the answer
  // below has message_count and total_size at 0. A lookup does count stored messages.
  core::fixture::ok(store->upsert_message(core::fixture::msg("g-dir", "m1", 10, 500)));

  const Answer a = join("g-dir");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text), json::parse(R"({"id":"g-dir","name":"Montaña","description":"desc",)"
                                             R"("message_count":0,"total_size":0,"is_current":true,)"
                                             R"("is_creator":false})"));
  EXPECT_TRUE(sent_of("get-record").empty());
  ASSERT_EQ(sent_of("subscribe").size(), 1u);
  EXPECT_EQ(sent_of("subscribe")[0].key, "qlbm3/group/g-dir");
  ASSERT_EQ(sent_of("provide-membership").size(), 1u);
  EXPECT_EQ(sent_of("provide-membership")[0].key, "g-dir");
  EXPECT_EQ(joined_row("g-dir"), row);
  EXPECT_EQ(state->current_group->get(), std::optional<std::string>("g-dir"));
  EXPECT_EQ(logged("[JOIN] Found group 'Montaña' in local directory cache"), 1);

  // The announcement follows 5 s later, with the stored record.
  advance(4900ms);
  // At 4900 ms nothing may have gone out; the next 100 ms reach the 5 s mark exactly, which pins
  // the delay from both sides.
  EXPECT_TRUE(directory_announcements().empty());
  advance(100ms);
  EXPECT_EQ(directory_announcements(), std::vector<core::Group>{row});
  EXPECT_EQ(logged("[JOIN] GroupAnnounce broadcast for 'Montaña'"), 1);
}

// Its creator deleted the group, or the user left it, before the announcement was due: an
// announcement then would list the group again in every directory.
TEST_F(JoinTest, AGroupNoLongerJoinedWhenItsAnnouncementIsDueIsNotAnnounced) {
  // Both ways out of a group are tried: purge_group for a deletion and delete_group_row for
  // leaving. The directory entry makes each join use a proper name, so an announcement would
  // otherwise be due.
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "left");
    const std::string id = deleted ? "g-deleted" : "g-left";
    core::fixture::ok(store->upsert_directory_entry(core::fixture::group(id, "Montaña")));
    const std::size_t before = directory_announcements().size();
    const Answer a = join(id);
    ASSERT_TRUE(a.ok) << a.text;
    advance(4900ms);
    // The row goes away 100 ms before the announcement is due, so the check for membership has to
    // happen at sending time and not when the announcement is scheduled.
    core::fixture::ok(deleted ? store->purge_group(id) : store->delete_group_row(id));
    advance(100ms);
    EXPECT_EQ(directory_announcements().size(), before);
  }
  // Counted from the start of the test, so this one check covers both rounds.
  EXPECT_EQ(logged("[JOIN] GroupAnnounce broadcast for 'Montaña'"), 0);
}

TEST_F(JoinTest, DhtAnswersDecideTheRecord) {
  struct Case {
    const char* what;
    Dht dht;
    std::string record_id;  // the id the DHT record carries
    std::string name;       // the joined name expected
    std::string log;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"record", Dht::record, id, "Río", "[JOIN] DHT resolved group 'Río' (01234567)"},
      {"record of another group", Dht::record, "ffff", "grupo_01234567",
       "[JOIN] DHT lookup found no record for group 01234567"},
      {"no record", Dht::none, "", "grupo_01234567", "[JOIN] DHT lookup found no record for group 01234567"},
      {"closed answer", Dht::closed, "", "grupo_01234567",
       "[JOIN] DHT lookup channel closed for group 01234567"},
      {"no answer in 5 s", Dht::hold, "", "grupo_01234567", "[JOIN] DHT lookup timed out for group 01234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round reuses the same id, and a row left by the first one would answer the join before
    // the DHT is asked. The purge has to clear the directory entry too, as the later rounds expect
    // none.
    core::fixture::ok(store->purge_group(id));
    core::fixture::ok(store->purge_group("ffff"));
    dht = c.dht;
    dht_record = core::fixture::group(c.record_id, "Río");
    dht_record.topic_ids.clear();  // stored with the group's topic filled in
    // A fresh mark per round is needed because two cases expect the same "found no record" line,
    // and a count from the start of the test would see both.
    const std::size_t mark = log_text().size();

    const Answer a = join(id);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["name"], c.name);
    EXPECT_EQ(json::parse(a.text)["id"], id);
    auto row = joined_row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->topic_ids, std::vector<std::string>{"qlbm3/group/" + id});
    // A record carrying another id is treated as no answer at all: it is stored neither under its
    // own id nor under the one asked for.
    EXPECT_FALSE(joined_row("ffff"));
    EXPECT_FALSE(directory_row("ffff"));
    // A resolved record is also written to the directory, while a placeholder is kept out of it.
    EXPECT_EQ(directory_row(id).has_value(), c.name == "Río");
    EXPECT_EQ(log_count_since(mark, c.log), 1) << log_text().substr(mark);
  }
}

TEST_F(JoinTest, DhtWaitRunsFiveSecondsFromHandOverAndALateAnswerIsUnused) {
  dht = Dht::hold;
  // Started rather than called, so the test itself moves the clock and can look just before and at
  // the 5 s limit.
  const std::size_t slot = start("join_group", id_args("late-group"));
  ASSERT_EQ(sent_of("get-record").size(), 1u);
  EXPECT_EQ(sent_of("get-record")[0].key, "grp:late-group");
  EXPECT_FALSE(answer_of(slot, 4900ms));
  auto a = answer_of(slot, 100ms);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ok) << a->text;
  // Placeholders take at most the first eight bytes of the id, so "late-group" is cut to
  // "late-gro"; the log shortens it in the same way.
  EXPECT_EQ(json::parse(a->text)["name"], "grupo_late-gro");
  EXPECT_EQ(logged("[JOIN] DHT lookup timed out for group late-gro"), 1);
  // The waiting side is gone: the late record has nowhere to go and changes nothing.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].send(core::fixture::group("late-group", "Tarde")));
  poll();
  EXPECT_EQ(joined_row("late-group")->name, "grupo_late-gro");
}

TEST_F(JoinTest, PlaceholderNamesAndWhatTheyLeaveOut) {
  struct Case {
    std::string id;
    std::string name;
  };
  // The limit is eight bytes and not eight characters, and ñ takes two bytes in UTF-8. Six of them
  // are 12 bytes, of which the first 8 hold four whole letters. In "abcdefgñ" byte 8 is the first
  // half of ñ, so the cut moves back to 7. An empty id is accepted and leaves the bare prefix.
  const std::vector<Case> cases = {
      {"abc12", "grupo_abc12"},      {"", "grupo_"}, {"0123456789abcdef", "grupo_01234567"},
      {"ññññññ", "grupo_ññññ"},       // the eighth byte closes the fourth ñ
      {"abcdefgñ", "grupo_abcdefg"},  // the eighth byte is inside ñ: cut before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The sizes checked below are per case, so commands from the previous id must be gone.
    sent.clear();
    const Answer a = join(c.id);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["name"], c.name);
    EXPECT_EQ(joined_row(c.id)->name, c.name);
    EXPECT_FALSE(directory_row(c.id));
    EXPECT_EQ(state->current_group->get(), std::optional<std::string>(c.id));
    // Both history tasks still start; nothing is announced.
    advance(5s);
    EXPECT_TRUE(directory_announcements().empty());
    ASSERT_EQ(sent_of("sync-from-peers").size(), 1u);
    EXPECT_EQ(sent_of("sync-from-peers")[0].key, c.id);
  }
}

// The two placeholder prefixes are not treated alike. A name starting with "grupo_" is neither
// listed nor announced, whereas one starting with "group_" is still written to the directory but
// not announced.
TEST_F(JoinTest, NamePrefixesDecideDirectoryRowAndAnnouncement) {
  struct Case {
    std::string name;
    bool directory_row;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"Real", true, true},
      {"group_abc", true, false},
      {"grupo_abc", false, false},
      {"grupo", true, true},  // shorter than the prefixes: a proper name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // A separate id per name makes every case a first join, with no stored row to answer in place
    // of the DHT.
    const std::string id = "prefix-" + c.name;
    dht = Dht::record;
    dht_record = core::fixture::group(id, c.name);
    ASSERT_TRUE(join(id).ok);
    EXPECT_EQ(directory_row(id).has_value(), c.directory_row);
    advance(5s);
    EXPECT_EQ(directory_announcements().size(), c.announced ? 1u : 0u);
  }
}

TEST_F(JoinTest, JoiningAgainReplacesTheRowOnlyWhenASourceAnswers) {
  core::Group held_row = core::fixture::group("again", "Montaña");
  core::fixture::ok(store->upsert_group(held_row));

  // With no directory row and no DHT record, the row already held is kept as it is. A placeholder
  // must not overwrite the proper name of a group the user is already in.
  dht = Dht::none;
  Answer a = join("again");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["name"], "Montaña");
  EXPECT_EQ(joined_row("again"), held_row);

  // The join wrote the held row to the directory too; a newer directory row now answers.
  EXPECT_EQ(directory_row("again"), held_row);
  core::fixture::ok(store->upsert_directory_entry(core::fixture::group("again", "Nuevo")));
  a = join("again");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["name"], "Nuevo");
  EXPECT_EQ(joined_row("again")->name, "Nuevo");
}

TEST_F(JoinTest, FailuresBeforeTheRecordIsStored) {
  // The DHT request's answer channel is dropped at once: it never reached a DHT.
  respond = [](NetworkCommand& cmd) {
    if (auto* s = std::get_if<net_cmd::Subscribe>(&cmd); s && s->reply) s->reply->send(TextOutcome{});
  };
  Answer a = join("lost");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "DHT lookup failed: Network task dropped");
  EXPECT_FALSE(joined_row("lost"));

  // With the network gone the text lacks the lookup prefix, so this join fails at a step other
  // than the DHT lookup. The failed join must also leave the current group unset.
  drop_network();
  a = join("lost");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Network task dropped");
  EXPECT_FALSE(joined_row("lost"));
  EXPECT_EQ(state->current_group->get(), std::nullopt);
}

TEST_F(JoinTest, LookupNetworkTaskGone) {
  HttpFixtureServer hubra;
  hubra.on(group_path("gone"), json_body(named("Sabe")));
  // The node could name the group, so the empty request list below shows that a failed DHT
  // hand-over ends the lookup instead of passing on to the next source.
  write_hubra_list({hubra.url("")});
  drop_network();
  const Answer a = call("lookup_group", id_args("gone"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "DHT lookup failed: Network task dropped");
  EXPECT_TRUE(hubra.requests().empty());
}

// ---- Hubra nodes.

TEST_F(JoinTest, HubraLinesAreAskedInOrderUntilOneNames) {
  // The server called missing has no scripted answers and returns an error for every path, so the
  // join has to move on to the next line.
  HttpFixtureServer missing, naming, third;
  const std::string id = "a b/ñ";  // percent-encoded in every request
  naming.on(group_path(id), json_body(named("Lago")));
  naming.on(history_path(id), json_body(page_of({})));
  // Without a scheme and with a trailing "/", and with repeated trailing "/": one base each.
  write_hubra_list({"127.0.0.1:" + std::to_string(missing.port()) + "/", naming.url("///"), third.url("")});

  // The scripted paths and this expectation come from the same encoder as used above, so the
  // literal is needed to catch a mistake in it: space becomes %20, the slash %2F and ñ its two
  // bytes %C3%B1.
  ASSERT_EQ(group_path(id), "/group?id=a%20b%2F%C3%B1");
  const Answer a = join_with_hubras(id);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["name"], "Lago");
  auto row = joined_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Lago");
  EXPECT_TRUE(row->description.empty());
  EXPECT_TRUE(row->creator_peer_id.empty());
  // A hubra node supplies just the name. The rest of the record is filled in locally: creation
  // time from the fixture clock, the group's own topic, and no description, creator or members.
  EXPECT_EQ(row->created_at, clock.unix_seconds());
  EXPECT_EQ(row->topic_ids, std::vector<std::string>{core::group_topic(id)});
  EXPECT_EQ(row->member_count, 0u);
  EXPECT_TRUE(directory_row(id));
  EXPECT_EQ(logged("[JOIN] Hubra resolved group name: 'Lago'"), 1);

  // The history task then asks every line for the name and the history; only it asks the
  // third line, so the join stopped at the second.
  ASSERT_TRUE(pump_until([&] { return requests_to(third, history_path(id)) == 1; }));
  // Two requests are one from the join and one from the history task; the third server sees a
  // single one, from the history task.
  EXPECT_EQ(requests_to(missing, group_path(id)), 2);
  EXPECT_EQ(requests_to(naming, group_path(id)), 2);
  EXPECT_EQ(requests_to(third, group_path(id)), 1);
}

TEST_F(JoinTest, HubraAnswersWithoutAUsableName) {
  // None of these may yield a name or fail the command. The last one has a good body under status
  // 500, so the status must be checked before the name is used.
  const std::vector<std::pair<const char*, FixtureResponse>> answers = {
      {"empty name", json_body(named(""))},
      {"name not text", json_body(R"({"name":5})")},
      {"no name", json_body(R"({"title":"x"})")},
      {"not JSON", FixtureResponse::text("<html>Lago</html>", "text/html")},
      {"array", json_body(R"([{"name":"x"}])")},
      {"server error", json_body(named("Lago"), 500)},
  };
  for (const auto& [what, response] : answers) {
    SCOPED_TRACE(what);
    HttpFixtureServer hubra;
    const std::string id = std::string("bad-") + what;
    // The join stores a row under its id, which would answer a lookup straight from the store. A
    // second id makes the lookup reach the node.
    const std::string looked_up = std::string("unknown-") + what;
    hubra.on(group_path(id), response);
    hubra.on(group_path(looked_up), response);
    write_hubra_list({hubra.url("")});
    const Answer a = join_with_hubras(id);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["name"], core::groups::placeholder_group_name(id));
    const Answer l = run("lookup_group", id_args(looked_up));
    // Confirms that null came after asking the node and not from skipping it.
    EXPECT_EQ(requests_to(hubra, group_path(looked_up)), 1);
    ASSERT_TRUE(l.ok) << l.text;
    EXPECT_EQ(l.text, "null");
  }
}

// ---- History and names from hubra nodes.

TEST_F(JoinTest, HistoryStoresOnlyNewAcceptableMessages) {
  HttpFixtureServer hubra;
  const std::string id = "hist";
  core::ChatMessage held = core::fixture::msg(id, "held", 5);
  core::fixture::ok(store->upsert_message(held));
  // Of four messages one is new: "held" is already stored, "other" belongs to a different group
  // and the third has an empty id. The stored count therefore goes from 1 to 2, and the log and
  // the event speak of one message.
  hubra.on(history_path(id), json_body(page_of({
                                 page_message("held", id, "ffff", 6),
                                 page_message("other", "elsewhere", "ffff", 7),
                                 page_message("", id, "ffff", 8),
                                 page_message("new", id, "ffff", 9),
                             })));
  write_hubra_list({hubra.url("")});

  ASSERT_TRUE(join_with_hubras(id).ok);
  ASSERT_TRUE(pump_until([&] { return logged("history msgs from hubra for group hist") > 0; }));
  EXPECT_EQ(logged("Syncing history from hubra for group hist..."), 1);
  EXPECT_EQ(logged("Synced 1 history msgs from hubra for group hist"), 1);
  EXPECT_EQ(events_named("new-message"), std::vector<std::string>{"\"sync\""});
  EXPECT_EQ(count("messages WHERE group_id='hist'"), 2);
  EXPECT_EQ(count("messages WHERE group_id='elsewhere'"), 0);
  // The page's copy of "held" names another sender; the stored one must survive, so a node cannot
  // rewrite a message already held.
  EXPECT_EQ(core::fixture::ok(store->get_message_sender(id, "held")),
            std::optional<Bytes>(held.sender_peer_id));
  EXPECT_EQ(core::fixture::ok(store->get_message_sender(id, "new")), std::optional<Bytes>(Bytes{0xff, 0xff}));
}

TEST_F(JoinTest, HistoryAcrossSeveralHubras) {
  HttpFixtureServer first, failing, empty, second;
  const std::string id = "multi";
  std::vector<json> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(page_message("m" + std::to_string(i), id, "0a0b", 100 + i));
  // Both good servers deliver these same ten ids, so the second page is made up of duplicates
  // only.
  first.on(history_path(id), json_body(page_of(ten)));
  failing.on(history_path(id), json_body("{}", 500));
  empty.on(history_path(id), json_body(page_of({})));
  second.on(history_path(id), json_body(page_of(ten)));
  // The failing line again at the end: its warning tells that the line before it is done.
  write_hubra_list({first.url(""), failing.url(""), empty.url(""), second.url(""), failing.url("")});

  ASSERT_TRUE(join_with_hubras(id).ok);
  // Lines are handled in order, so the second warning from the failing server means all four lines
  // before its repeat are finished. It also shows that one failing node does not stop the others.
  ASSERT_TRUE(pump_until([&] { return logged("Hubra sync failed for group multi: HTTP 500") == 2; }));
  EXPECT_EQ(requests_to(empty, history_path(id)), 1);
  EXPECT_EQ(requests_to(second, history_path(id)), 1);
  EXPECT_EQ(count("messages WHERE group_id='multi'"), 10);
  // The second copy of the same ten adds no row: one count, one event; the empty page none.
  EXPECT_EQ(logged("Synced 10 history msgs from hubra for group multi"), 1);
  // The needle leaves out the number, so it would also match a line reporting 0 messages. One
  // match in total means the duplicate page and the empty page logged nothing.
  EXPECT_EQ(logged("history msgs from hubra for group multi"), 1);
  EXPECT_EQ(events_named("new-message").size(), 1u);
}

TEST_F(JoinTest, HubraRenamesAPlaceholderButNeverAProperName) {
  HttpFixtureServer hubra;
  hubra.on(group_path("ph"), json_body(named("Lago")));
  hubra.on(history_path("ph"), json_body(page_of({page_message("p1", "ph", "0a", 1)})));
  hubra.on(group_path("proper"), json_body(named("Otro")));
  hubra.on(history_path("proper"), json_body(page_of({page_message("q1", "proper", "0a", 1)})));

  // The list appears only after the joins, so the history task finds it at its second reading.
  ASSERT_EQ(json::parse(join("ph").text)["name"], "grupo_ph");
  core::fixture::ok(store->upsert_directory_entry(core::fixture::group("proper", "Montaña")));
  ASSERT_EQ(json::parse(join("proper").text)["name"], "Montaña");
  write_hubra_list({hubra.url("")});
  // Reaches the second reading of the list. From there the clock must stand still while the
  // sockets answer, hence the pump that follows.
  advance(5s);
  ASSERT_TRUE(pump_until([&] {
    return logged("Synced 1 history msgs from hubra for group ph") == 1 &&
           logged("Synced 1 history msgs from hubra for group proper") == 1;
  }));
  EXPECT_EQ(joined_row("ph")->name, "Lago");
  EXPECT_EQ(joined_row("proper")->name, "Montaña");
  // The name is fetched and logged for the properly named group as well; what is withheld is the
  // rename. That leaves a single groups-changed event, from the placeholder group.
  EXPECT_EQ(logged("Got real group name from hubra: 'Otro'"), 1);
  EXPECT_EQ(events_named("groups-changed"), std::vector<std::string>{"\"name-updated\""});
}

TEST_F(JoinTest, NothingIsStoredOrRenamedOnceTheGroupIsLeft) {
  HttpFixtureServer hubra, failing;
  hubra.on(group_path("left"), json_body(named("Lago")));
  hubra.on(history_path("left"), json_body(page_of({page_message("l1", "left", "0a", 1)})));
  ASSERT_TRUE(join("left").ok);
  // Leaving happens while the history task is still waiting for a list, so the task itself has to
  // notice that the row is gone before it stores or renames.
  core::fixture::ok(store->delete_group_row("left"));
  write_hubra_list({hubra.url(""), failing.url("")});
  advance(5s);
  // The second line's failure is logged only once the first line's answer has been handled.
  ASSERT_TRUE(pump_until([&] { return logged("Hubra sync failed for group left: HTTP 404") == 1; }));
  EXPECT_EQ(count("messages WHERE group_id='left'"), 0);
  EXPECT_FALSE(joined_row("left"));
  EXPECT_TRUE(events_named("groups-changed").empty());
  EXPECT_TRUE(events_named("new-message").empty());
}

TEST_F(JoinTest, HistoryWaitsForAListAtMostSixReadings) {
  HttpFixtureServer hubra;
  ASSERT_TRUE(join("never").ok);
  advance(25s);  // readings at 0, 5, 10, 15, 20 and 25 s; the last one ends the task
  write_hubra_list({hubra.url("")});
  // Two more reading intervals pass with a usable list present, which shows that the task has
  // ended and is not just between readings.
  advance(10s);
  EXPECT_TRUE(hubra.requests().empty());
  EXPECT_EQ(logged("Syncing history from hubra for group never..."), 0);

  // A list that appears 12 s after the join is read at the 15 s reading.
  std::filesystem::remove(data_dir / "hubra_nodes.txt");
  // The old list had to be removed first, or this join would find it at its reading at 0 s.
  ASSERT_TRUE(join("later").ok);
  advance(12s);
  write_hubra_list({hubra.url("")});
  // Now 14.9 s after the join, still short of the reading at 15 s; the next 100 ms reach it.
  advance(2900ms);
  EXPECT_TRUE(hubra.requests().empty());
  advance(100ms);
  ASSERT_TRUE(pump_until([&] { return requests_to(hubra, history_path("later")) == 1; }));
  EXPECT_EQ(logged("Syncing history from hubra for group later..."), 1);
}

TEST_F(JoinTest, PendingMediaOfTheHistoryIsCounted) {
  HttpFixtureServer hubra;
  const std::string here(64, 'a');
  const std::string missing(64, 'b');
  std::filesystem::create_directories(data_dir / "custom");
  // The temporary stream closes at the end of this statement, so the file exists under its content
  // id before the history arrives.
  std::ofstream(data_dir / "custom" / here) << "x";
  core::fixture::ok(store->set_config("media:custom_path", (data_dir / "custom").string()));
  hubra.on(history_path("media"), json_body(page_of({page_message("a", "media", "0a", 1, here),
                                                     page_message("b", "media", "0a", 2, missing)})));
  write_hubra_list({hubra.url("")});
  ASSERT_TRUE(join_with_hubras("media").ok);
  ASSERT_TRUE(pump_until([&] { return logged("media files pending from hubra history sync") > 0; }));
  // Two messages carry media, and one of the files is already in the configured folder, so one is
  // left pending.
  EXPECT_EQ(logged("[MEDIA] 1 media files pending from hubra history sync"), 1);
}

TEST_F(JoinTest, FallbackSyncAsksPeersThenHubraPeers) {
  struct Case {
    const char* what;
    bool history_synced;
    int hubra_peers;
    std::size_t sync_requests;
    std::size_t full_syncs;
  };
  const std::vector<Case> cases = {
      {"no hubra peers", false, 0, 1, 0},
      {"two hubra peers", false, 2, 1, 2},
      {"history already synced", true, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed for the per-case counts, and because syncs[0] must be this case's request.
    sent.clear();
    const std::string id = std::string("fb-") + c.what;
    if (c.history_synced) core::fixture::ok(store->mark_full_history_synced(id));
    PeerIdSet peers;
    for (int i = 0; i < c.hubra_peers; ++i) peers.insert(p2p::Keypair::generate().peer_id());
    // Set in every round, also to an empty set, so that peers from the previous case do not
    // remain.
    state->hubra_peer_ids->set(peers);
    const long t0 = now_ms();
    ASSERT_TRUE(join(id).ok);
    advance(3500ms);
    const auto syncs = sent_of("sync-from-peers");
    ASSERT_EQ(syncs.size(), c.sync_requests);
    // The already synced case expects no request, and indexing an empty list would be undefined.
    if (!syncs.empty()) {
      EXPECT_EQ(syncs[0].key, id);
      EXPECT_EQ(syncs[0].at_ms - t0, 500);
    }
    // One full sync goes to each known hubra peer, so two peers give two; a history marked as
    // synced suppresses these along with the request to ordinary peers.
    EXPECT_EQ(sent_of("full-sync").size(), c.full_syncs);
  }
}

// ---- Lookup.

TEST_F(JoinTest, LookupAnswersFromTheStoreFirst) {
  core::Group dir_row = core::fixture::group("both", "Del directorio");
  dir_row.creator_peer_id = self.to_bytes();
  core::Group joined = core::fixture::group("both", "Unido");
  core::fixture::ok(store->upsert_directory_entry(dir_row));
  core::fixture::ok(store->upsert_group(joined));
  core::fixture::ok(store->upsert_message(core::fixture::msg("both", "m1", 1, 300)));
  core::fixture::ok(store->upsert_group(core::fixture::group("only-joined", "Solo unido")));
  state->current_group->set("both");

  Answer a = call("lookup_group", id_args("both"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text), json::parse(R"({"id":"both","name":"Del directorio","description":"desc",)"
                                             R"("message_count":1,"total_size":300,"is_current":true,)"
                                             R"("is_creator":true})"));
  a = call("lookup_group", id_args("only-joined"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["name"], "Solo unido");
  EXPECT_EQ(json::parse(a.text)["is_current"], false);
  EXPECT_EQ(json::parse(a.text)["is_creator"], false);
  // A lookup answered from the store sends neither a DHT request nor a subscribe; looking at a
  // group does not join it.
  EXPECT_TRUE(sent_of("get-record").empty());
  EXPECT_TRUE(sent_of("subscribe").empty());
}

TEST_F(JoinTest, LookupStoresADhtRecordInTheDirectoryOnly) {
  dht = Dht::record;
  dht_record = core::fixture::group("from-dht", "Río");
  dht_record.creator_peer_id = self.to_bytes();
  Answer a = call("lookup_group", id_args("from-dht"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text), json::parse(R"({"id":"from-dht","name":"Río","description":"desc",)"
                                             R"("message_count":0,"total_size":0,"is_current":false,)"
                                             R"("is_creator":true})"));
  EXPECT_EQ(directory_row("from-dht"), dht_record);
  EXPECT_FALSE(joined_row("from-dht"));
  EXPECT_EQ(state->current_group->get(), std::nullopt);

  // The second lookup is answered from that row, with the current group computed.
  state->current_group->set("from-dht");
  core::fixture::ok(store->upsert_message(core::fixture::msg("from-dht", "m1", 1, 20)));
  // Drops the first lookup's DHT request, so the check below speaks for the second lookup alone.
  sent.clear();
  a = call("lookup_group", id_args("from-dht"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["is_current"], true);
  EXPECT_EQ(json::parse(a.text)["message_count"], 1);
  EXPECT_TRUE(sent_of("get-record").empty());

  // A record under another id is no record.
  dht_record = core::fixture::group("someone-else", "Otro");
  a = call("lookup_group", id_args("asked"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_FALSE(directory_row("someone-else"));
  EXPECT_FALSE(directory_row("asked"));
}

// An unknown group is a successful answer holding null, not an error. No node list is written
// here, so the answer is due as soon as the 5 s DHT wait ends.
TEST_F(JoinTest, LookupWithoutAnySourceAnswersNullAfterTheDhtWait) {
  dht = Dht::hold;
  const std::size_t slot = start("lookup_group", id_args("nobody"));
  EXPECT_FALSE(answer_of(slot, 4900ms));
  auto a = answer_of(slot, 100ms);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->text, "null");
}

TEST_F(JoinTest, LookupTakesTheFirstHubraNameAndStoresNothing) {
  HttpFixtureServer empty, naming;
  empty.on(group_path("hub"), json_body(named("")));
  naming.on(group_path("hub"), json_body(named("Lago")));
  // The node with the empty name comes first, so the lookup has to pass over it to reach "Lago".
  write_hubra_list({empty.url(""), naming.url("")});
  const Answer a = run("lookup_group", id_args("hub"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text), json::parse(R"({"id":"hub","name":"Lago","description":"",)"
                                             R"("message_count":0,"total_size":0,"is_current":false,)"
                                             R"("is_creator":false})"));
  // A bare name from a node is too little for a directory entry, so it appears in the answer but
  // in neither table, unlike a DHT record.
  EXPECT_FALSE(directory_row("hub"));
  EXPECT_FALSE(joined_row("hub"));
}

}  // namespace
}  // namespace qb::desktop::join_commands_test
