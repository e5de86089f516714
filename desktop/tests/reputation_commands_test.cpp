/*
 * Calls the reputation commands by name with JSON arguments and checks the JSON they answer, the
 * rows they leave in the store and the requests they send to the network task. The fixture plants
 * messages, likes, reports and counters straight into the store, so a test knows what goes into a
 * score before the command computes it. Scores are worked out at call time from these inputs and
 * the test clock; the stored score column is not what comes back. Later tests take away tables or
 * the network task to show which defaults take their place.
 */
#include "desktop/src/commands/reputation/reputation_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/src/moderation/group_score.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::reputation_commands_test {
namespace {

using core::fixture::kNow;
using nlohmann::ordered_json;
using testing::Answer;
using testing::json_string;

constexpr std::int64_t kDay = 86400;

// A text as an SQL literal.
std::string sql_text(std::string_view text) {
  // A single quote is doubled, as SQL asks: it's becomes 'it''s'. A peer text that is not base58
  // can then be planted as a key without ending the literal early.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The helpers write to group "g" unless told otherwise, and next_id numbers likes and reports
// together, so no two of them share an id within a test.
struct ReputationCommands : testing::CommandTest {
  const PeerId other = p2p::Keypair::generate().peer_id();
  const PeerId voter = p2p::Keypair::generate().peer_id();
  const std::string self_text = self.to_base58();
  const std::string other_text = other.to_base58();
  std::vector<PeerId> connected;
  int next_id = 0;

  void SetUp() override {
    CommandTest::SetUp();
    // The handler reads connected when a request arrives, not when it is installed, so a test can
    // change the list between two calls. Requests of other kinds get no reply from here.
    respond = [this](NetworkCommand& cmd) {
      if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) c->reply.send(connected);
    };
  }

  // A failed answer carries plain error text that is not JSON. Returning null after the recorded
  // failure keeps the parser from throwing and hiding that text.
  ordered_json ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    if (!a.ok) return nullptr;
    return ordered_json::parse(a.text);
  }
  // ordered_json keeps the keys as they stand in the text, so comparing this list pins the order
  // of the fields as well as their names.
  static std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  void post(const std::string& group, const std::string& id, const PeerId& who, std::int64_t ts,
            const std::string& name = "ana") {
    auto m = core::fixture::msg(group, id, ts);
    m.sender_peer_id = who.to_bytes();
    m.sender_name = name;
    core::fixture::ok(store->upsert_message(m));
  }
  // The like names a message, not the person who gains by it. Credit reaches a peer through the
  // sender of that message, so post() must have stored it for the peer whose score is tested.
  void like(const std::string& message, const std::string& voter_text, double weight) {
    core::fixture::ok(
        store->add_like("l" + std::to_string(++next_id), message, "g", voter_text, weight, kNow, {}));
  }
  // Each report comes from a reporter of its own, so repeated calls add up and never count as one
  // reporter's duplicate. The time is a parameter because recovery depends on the age of the
  // latest report.
  void report(const std::string& message, double weight, std::int64_t at) {
    const std::string n = std::to_string(++next_id);
    core::fixture::ok(store->add_report("r" + n, message, "g", "reporter" + n, weight, "", at, {}));
  }
  // The counters no operation writes, planted as an older node would have them.
  void row(const std::string& peer, std::int64_t first_seen, std::int64_t media_sent = 0,
           std::int64_t media_reported = 0, std::int64_t validated = 0) {
    // The whole row is replaced, so counters left at their default of 0 wipe those of an earlier
    // call. The peer goes in unescaped, which fits base58 texts, as they hold no quotes.
    exec(fmt::format(
        "INSERT OR REPLACE INTO reputation (group_id, peer_id, score, media_sent, media_reported, "
        "reports_validated, first_seen, last_active) VALUES ('g', '{}', 0.5, {}, {}, {}, {}, 0)",
        peer, media_sent, media_reported, validated, first_seen));
  }
  void global(const std::string& peer, double score) {
    exec(
        fmt::format("INSERT OR REPLACE INTO global_reputation (peer_id, global_score, groups_active) "
                    "VALUES ({}, {}, 1)",
                    sql_text(peer), score));
  }
  Answer peer_reputation(const std::string& peer, const std::string& group = "g") {
    return call("get_peer_reputation",
                "{\"peerId\":" + json_string(peer) + ",\"groupId\":" + json_string(group) + "}");
  }
};

// ---- get_group_reputation

TEST_F(ReputationCommands, GroupReputationCreatesTheOwnRowAtHalf) {
  const auto j = ok_json(call("get_group_reputation", R"({"groupId":"g"})"));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"my_score", "can_post_media", "rate_limit"}));
  EXPECT_EQ(j["my_score"].get<double>(), 0.0);  // a row just made has no age and no counters
  EXPECT_EQ(j["can_post_media"], false);
  EXPECT_EQ(j["rate_limit"], "blocked");
  // The stored score is 0.5 while the answer above was 0.0: the column only holds a starting
  // value, and the command computes its own from age and counters.
  EXPECT_EQ(count(fmt::format("reputation WHERE group_id = 'g' AND peer_id = '{}' AND score = 0.5 AND "
                              "first_seen = {}",
                              self_text, kNow)),
            1);
  // An existing row is kept as it is; its age makes the score.
  row(self_text, kNow - 15 * kDay);
  clock.advance(std::chrono::seconds(10));
  // 15 days give 0.15 * log2(16) / 10 = 0.06. Ten more seconds of age would raise that by about
  // 0.00000016, which the tolerance of one millionth absorbs.
  EXPECT_NEAR(ok_json(call("get_group_reputation", R"({"groupId":"g"})"))["my_score"].get<double>(), 0.06,
              1e-6);
  EXPECT_EQ(count(fmt::format("reputation WHERE first_seen = {}", kNow - 15 * kDay)), 1);
  EXPECT_EQ(count("reputation"), 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ReputationCommands, GroupReputationTiersFollowTheLiveScore) {
  struct Case {
    const char* what;
    std::int64_t first_seen;
    std::int64_t media_sent;
    double likes;
    double score;
    const char* tier;
    bool media;
  };
  // Age gives 0.15 * log2(days + 1) / 10, so 1023 days make 0.15, and each unit of like weight
  // gives 0.025, so 6 make 0.15 too. Both bounds belong to the upper tier: 0.15 is already
  // "limited" and 0.3 already "normal", while 0.15 + 5.999 * 0.025 = 0.299975 stays "limited".
  // Media is allowed from "limited" upwards.
  const Case cases[] = {
      {"1023 days: exactly the lower bound", kNow - 1023 * kDay, 0, 0, 0.15, "limited", true},
      {"likes 6: the lower bound again", kNow, 0, 6, 0.15, "limited", true},
      {"just below 0.3", kNow - 1023 * kDay, 0, 5.999, 0.299975, "limited", true},
      {"exactly 0.3: the upper bound", kNow - 1023 * kDay, 0, 6, 0.3, "normal", true},
      {"one clean medium", kNow, 1, 0, 0.4, "normal", true},
      {"a first-seen time in the future counts as now", kNow + 30 * kDay, 0, 4, 0.1, "blocked", false},
  };
  post("g", "own", self, 1);
  for (const auto& c : cases) {
    // Likes would otherwise pile up from case to case, whereas row() overwrites the counters by
    // itself. The message the likes point at is kept.
    exec("DELETE FROM likes");
    row(self_text, c.first_seen, c.media_sent);
    if (c.likes > 0) like("own", voter.to_base58(), c.likes);
    const auto j = ok_json(call("get_group_reputation", R"({"groupId":"g"})"));
    EXPECT_NEAR(j["my_score"].get<double>(), c.score, 1e-12) << c.what;
    EXPECT_EQ(j["rate_limit"], c.tier) << c.what;
    EXPECT_EQ(j["can_post_media"], c.media) << c.what;
  }
  // Recovery counts here: 0.2 with its latest report 8 days old.
  exec("DELETE FROM likes");
  row(self_text, kNow, 1);
  // One clean medium alone scores 0.4 in the table above; a report of weight 5 brings it down to
  // 0.2. With that report 8 days old, recovery adds 0.01 and the command answers 0.21.
  report("own", 5.0, kNow - 8 * kDay);
  EXPECT_NEAR(ok_json(call("get_group_reputation", R"({"groupId":"g"})"))["my_score"].get<double>(), 0.21,
              1e-12);
}

// ---- get_peer_reputation

TEST_F(ReputationCommands, PeerReputationFromTheStoreWithoutRecovery) {
  post("g", "om", other, 1);
  // Two voters with weights 0.65 and 0.35 sum to 1.0, which shows that likes_received is a sum of
  // weights and not a number of likes.
  like("om", voter.to_base58(), 0.65);
  like("om", p2p::Keypair::generate().peer_id().to_base58(), 0.35);
  report("om", 2.5, kNow - 100 * kDay);
  // Reported media and report outcomes are not part of this view.
  row(other_text, kNow - 1000 * kDay, 4, 3, 7);
  core::fixture::ok(store->set_config("rep:first_seen:g:" + other_text, std::to_string(kNow - 45 * kDay)));

  const auto j = ok_json(peer_reputation(other_text));
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"group_score", "global_score", "likes_received", "reports_received",
                                      "media_sent", "days_active", "is_new_user"}));
  // The age is 45 days, from the rep:first_seen setting, although the row says 1000. Zeros stand
  // where the row holds 3 reported media and 7 validated reports, and no recovery is added for a
  // report 100 days old.
  const double expected = core::moderation::group_score_formula(45, 4, 0, 1.0, 2.5, 0, 0);
  EXPECT_NEAR(j["group_score"].get<double>(), expected, 1e-12);
  // Checks the formula itself by hand, since the line above compares the command with that same
  // function. log2(46) is about 5.524, so the age part is about 0.083 and the total about 0.408.
  EXPECT_NEAR(expected, 0.15 * std::log2(46.0) / 10 + 0.2 + 0.025 + 0.1, 1e-12);
  EXPECT_NEAR(j["global_score"].get<double>(), expected, 1e-12);  // no global row: the group score
  EXPECT_NEAR(j["likes_received"].get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(j["reports_received"].get<double>(), 2.5, 1e-12);
  EXPECT_EQ(j["media_sent"], 4);
  EXPECT_NEAR(j["days_active"].get<double>(), 45.0, 1e-12);
  EXPECT_EQ(j["is_new_user"], false);

  global(other_text, 0.33);
  EXPECT_NEAR(ok_json(peer_reputation(other_text))["global_score"].get<double>(), 0.33, 1e-12);
  // Another group: nothing received there, no counters.
  const auto elsewhere = ok_json(peer_reputation(other_text, "h"));
  EXPECT_EQ(elsewhere["likes_received"].get<double>(), 0.0);
  EXPECT_EQ(elsewhere["media_sent"], 0);
  EXPECT_EQ(elsewhere["group_score"].get<double>(), 0.0);
  EXPECT_TRUE(sent.empty());
  // Unlike get_group_reputation, which creates a missing row for the own peer, asking about a peer
  // in group "h" leaves only the row planted for "g".
  EXPECT_EQ(count("reputation"), 1);  // the view writes nothing
}

TEST_F(ReputationCommands, PeerReputationFirstSeenSetting) {
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    double days;
    bool is_new;
  };
  // A setting counts only if the whole text is one 64-bit decimal number, with a single leading
  // plus allowed; otherwise the peer has 0 days. A user is new below 30 days, so 29.5 is new and
  // 30.0 is not. For the smallest 64-bit value, now minus first-seen does not fit in 64 bits, so
  // the expected days are computed in floating point.
  const Case cases[] = {
      {"absent", std::nullopt, 0.0, true},
      {"29.5 days", std::to_string(kNow - 29 * kDay - kDay / 2), 29.5, true},
      {"exactly 30 days", std::to_string(kNow - 30 * kDay), 30.0, false},
      {"with a plus sign", "+" + std::to_string(kNow - 60 * kDay), 60.0, false},
      {"in the future", std::to_string(kNow + 5 * kDay), 0.0, true},
      {"far in the past", "-9223372036854775808",
       (static_cast<double>(kNow) + 9223372036854775808.0) / 86400.0, false},
      {"not a number", "soon", 0.0, true},
      {"trailing text", std::to_string(kNow - 60 * kDay) + "s", 0.0, true},
      {"spaces around", " " + std::to_string(kNow - 60 * kDay), 0.0, true},
      {"empty", "", 0.0, true},
      {"two signs", "+-" + std::to_string(kNow - 60 * kDay), 0.0, true},
      {"beyond 64 bits", "99999999999999999999", 0.0, true},
  };
  const std::string key = "rep:first_seen:g:" + other_text;
  for (const auto& c : cases) {
    // Each setting overwrites the one before, but the case without a setting needs the key gone,
    // as an empty value is a case of its own.
    if (c.setting)
      core::fixture::ok(store->set_config(key, *c.setting));
    else
      exec("DELETE FROM config WHERE key LIKE 'rep:%'");
    const auto j = ok_json(peer_reputation(other_text));
    EXPECT_NEAR(j["days_active"].get<double>(), c.days, 1e-9) << c.what;
    EXPECT_EQ(j["is_new_user"], c.is_new) << c.what;
    // A first-seen time 5 days ahead would, if not held at 0 days, ask for log2(1 - 5), which is
    // not a number.
    EXPECT_FALSE(std::isnan(j["group_score"].get<double>())) << c.what;
  }
  // The reputation row's first_seen plays no part here.
  exec("DELETE FROM config WHERE key LIKE 'rep:%'");
  row(other_text, kNow - 500 * kDay);
  EXPECT_EQ(ok_json(peer_reputation(other_text))["days_active"].get<double>(), 0.0);
}

TEST_F(ReputationCommands, PeerReputationRefusesTextsThatAreNoPeerId) {
  const std::string cases[] = {
      "",                          // empty
      "12D3KooW0abc",              // 0 is outside the alphabet
      " " + other_text,            // spaces around
      "abc",                       // base58, but no peer id
      "b" + std::string(60, 'a'),  // another multibase spelling is not accepted here
      std::string(5000, '2'),      // far too long
  };
  for (const auto& text : cases) {
    const auto a = peer_reputation(text);
    EXPECT_FALSE(a.ok) << text;
    EXPECT_TRUE(a.text.starts_with("Invalid PeerId: ")) << a.text;
    // The answer must be longer than the prefix, so the reason for the refusal has to follow it.
    EXPECT_GT(a.text.size(), std::string_view("Invalid PeerId: ").size()) << a.text;
  }
  // Both arguments are required.
  EXPECT_FALSE(call("get_peer_reputation", "{\"peerId\":" + json_string(other_text) + "}").ok);
}

// ---- get_global_score

TEST_F(ReputationCommands, GlobalScoreIsStoredOrHalf) {
  EXPECT_EQ(ok_json(call("get_global_score", "{\"peerId\":" + json_string(other_text) + "}")), 0.5);
  global(other_text, 0.25);
  EXPECT_EQ(ok_json(call("get_global_score", "{\"peerId\":" + json_string(other_text) + "}")), 0.25);
  // The text is a key and nothing more: no decoding, no validation.
  EXPECT_EQ(ok_json(call("get_global_score", R"({"peerId":"not a peer id!"})")), 0.5);
  global("not a peer id!", 0.125);
  EXPECT_EQ(ok_json(call("get_global_score", R"({"peerId":"not a peer id!"})")), 0.125);
  // After a refresh the average of the stored group scores.
  for (auto group : {"a", "b"}) core::fixture::ok(store->ensure_reputation_row(group, "p"));
  core::fixture::ok(store->update_reputation_score("a", "p", 0.2));
  core::fixture::ok(store->update_reputation_score("b", "p", 0.4));
  // The global row is written by this call and averages the scores of both groups: (0.2 + 0.4) / 2
  // = 0.3.
  core::fixture::ok(store->recompute_global_reputation("p"));
  EXPECT_NEAR(ok_json(call("get_global_score", R"({"peerId":"p"})")).get<double>(), 0.3, 1e-12);
  EXPECT_FALSE(call("get_global_score", R"({"peerId":7})").ok);
}

// ---- Fallbacks when the store cannot be read

TEST_F(ReputationCommands, UnreadableTablesGiveTheDefaults) {
  // The name and the score are stored before the tables go, so "Desconocido" and 0.5 below can
  // only come from failed reads, not from an empty store.
  post("g", "om", other, 1, "olga");
  global(other_text, 0.7);
  exec("ALTER TABLE global_reputation RENAME TO global_gone");
  exec("ALTER TABLE messages RENAME TO messages_gone");
  const auto found = ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"));
  EXPECT_EQ(found["display_name"], "Desconocido");
  EXPECT_EQ(found["global_score"].get<double>(), 0.5);
  EXPECT_EQ(ok_json(call("get_global_score", "{\"peerId\":" + json_string(other_text) + "}")), 0.5);
  const auto rep = ok_json(peer_reputation(other_text));
  EXPECT_EQ(rep["likes_received"].get<double>(), 0.0);
  // The default differs by command: here a missing global score becomes the group score, while
  // lookup_peer and get_global_score answer 0.5.
  EXPECT_EQ(rep["global_score"].get<double>(), rep["group_score"].get<double>());
  // The own row cannot be written: the command still answers.
  exec("ALTER TABLE reputation RENAME TO reputation_gone");
  const auto own = ok_json(call("get_group_reputation", R"({"groupId":"g"})"));
  EXPECT_EQ(own["my_score"].get<double>(), 0.0);
  EXPECT_EQ(own["rate_limit"], "blocked");
}

// ---- lookup_peer

TEST_F(ReputationCommands, LookupOfAPeerNeverSeen) {
  const auto a = call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}");
  ASSERT_TRUE(a.ok) << a.text;
  // Comparing the raw text pins field order and compact spacing, which a comparison of parsed
  // values would miss. The doubled braces are fmt's way of writing single ones.
  EXPECT_EQ(a.text,
            fmt::format(
                R"({{"peer_id":"{}","display_name":"Desconocido","global_score":0.5,"is_connected":false}})",
                other_text));
  EXPECT_EQ(sent_of("connected-peers").size(), 1u);
}

TEST_F(ReputationCommands, LookupShowsTheNewestNameTheScoreAndTheConnection) {
  // The newest name is chosen by timestamp over all groups: 300 in "h" wins although the message
  // at 200 is stored after it. The message at 900 has another sender and must not count.
  post("g", "m1", other, 100, "old name");
  post("h", "m2", other, 300, "newest name");
  post("g", "m3", other, 200, "middle name");
  post("g", "m4", voter, 900, "someone else");
  global(other_text, 0.42);
  connected = {voter, other};
  const auto j = ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"));
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"peer_id", "display_name", "global_score", "is_connected"}));
  EXPECT_EQ(j["peer_id"], other_text);
  EXPECT_EQ(j["display_name"], "newest name");
  EXPECT_EQ(j["global_score"].get<double>(), 0.42);
  EXPECT_EQ(j["is_connected"], true);

  connected = {voter};
  EXPECT_EQ(ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"))["is_connected"],
            false);
  // A newest message stored with an empty name shows the empty name.
  post("g", "m5", other, 400, "");
  EXPECT_EQ(ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"))["display_name"], "");
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ReputationCommands, LookupWithoutTheNetworkTask) {
  post("g", "m1", other, 100, "olga");
  connected = {other};
  // The peer is still in connected, so is_connected can be false only because nobody can be asked.
  // The lookup itself must still succeed with what the store knows.
  drop_network();
  const auto j = ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"));
  EXPECT_EQ(j["display_name"], "olga");
  EXPECT_EQ(j["is_connected"], false);
}

TEST_F(ReputationCommands, LookupAnsweredWithAClosedReply) {
  respond = [](NetworkCommand&) {};  // the reply is dropped unanswered
  const auto j = ok_json(call("lookup_peer", "{\"peerId\":" + json_string(other_text) + "}"));
  EXPECT_EQ(j["is_connected"], false);
}

TEST_F(ReputationCommands, LookupRefusesTextsThatAreNoPeerId) {
  // The letter l is not in the base58 alphabet, a trailing space is not trimmed, and a long run of
  // z is made of valid letters but is no peer id.
  const std::string cases[] = {"", "12D3KooWl", other_text + " ", "abc", std::string(5000, 'z')};
  for (const auto& text : cases) {
    const auto a = call("lookup_peer", "{\"peerId\":" + json_string(text) + "}");
    EXPECT_FALSE(a.ok) << text;
    EXPECT_TRUE(a.text.starts_with("PeerID invalido: ")) << a.text;
  }
  // The text is checked before the network is asked, so a refusal costs no connected-peers
  // request.
  EXPECT_TRUE(sent.empty());  // nothing else is asked
  EXPECT_FALSE(call("lookup_peer", "{}").ok);
}

}  // namespace
}  // namespace qb::desktop::reputation_commands_test
