/*
 * Runs the group directory commands against a real store and checks the JSON they answer with.
 * Tests put rows into the directory with listed(), mark some ids as joined by storing a group
 * under the same id, and then call the commands by name with JSON arguments. Order matters
 * throughout: listings go from newest to oldest, trending by member count, and rows that tie
 * follow the store's own order, which store_order() reads back instead of assuming it. The last
 * tests cover the peer count, which comes from the network side, and the answers when the table is
 * gone.
 */
#include "desktop/src/commands/groups/directory_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tests/store_fixture.h"
#include "desktop/src/commands/groups/directory_text.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::directory_commands_test {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::json_string;

// Directory rows and joined groups are stored apart: upsert_directory_entry makes a group
// findable, upsert_group makes it joined. Neither implies the other, and the views combine them in
// is_joined.
struct DirectoryTest : testing::CommandTest {
  // Stores the row at once and also returns it, so that a test can change fields and store it
  // again under the same id. The name is made from created_at, so listed("new", 30) is called
  // "Grupo 30".
  core::Group listed(std::string id, std::int64_t created_at, std::uint32_t members = 1,
                     std::vector<std::string> tags = {}) {
    core::Group g = core::fixture::group(std::move(id), "Grupo " + std::to_string(created_at));
    g.created_at = created_at;
    g.member_count = members;
    g.tags = std::move(tags);
    core::fixture::ok(store->upsert_directory_entry(g));
    return g;
  }
  // The ids of a JSON list of views (or of a page's "groups").
  static std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v["id"]);
    return out;
  }
  json ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    // After a failed call the test goes on with a JSON null, which iterates as an empty list, so
    // ids_of gives no ids instead of throwing.
    return a.ok ? json::parse(a.text) : json();
  }
  json search(std::string_view query, std::string_view tag) {
    return ok_json(
        call("search_groups", "{\"query\":" + json_string(query) + ",\"tag\":" + json_string(tag) + "}"));
  }
  json page(std::string_view query, std::string_view tag, std::string_view sort, std::uint64_t offset,
            std::uint64_t limit) {
    return ok_json(call("search_groups_remote",
                        "{\"query\":" + json_string(query) + ",\"tag\":" + json_string(tag) +
                            ",\"sort\":" + json_string(sort) + ",\"offset\":" + std::to_string(offset) +
                            ",\"limit\":" + std::to_string(limit) + "}"));
  }
  // The store's own order of the directory rows, which breaks ties.
  std::vector<std::string> store_order() {
    std::vector<std::string> out;
    for (const auto& g : core::fixture::ok(store->list_directory())) out.push_back(g.id);
    return out;
  }
};

// The lengths may change on the way: İ is two bytes and becomes three, an i followed by a
// combining dot. A byte that is not valid UTF-8 comes out as the replacement character U+FFFD
// instead of failing the call.
TEST(DirectoryText, FullLowerCasing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MONTAÑA Alta", "montaña alta"},
      {"ΟΔΟΣ", "οδος" /* final sigma: full mapping, not the simple one */},
      {"İ", "i\xCC\x87"},  // one letter becomes two in the root locale
      {"straße", "straße"},
      {"ÀÉÎ", "àéî"},
      {"", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(full_lower_case(in), out) << in;
  // Spelled in bytes because the two small sigmas are easily confused in source text. CF 82 is the
  // final form; a letter-by-letter mapping would end in CF 83.
  EXPECT_EQ(full_lower_case("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

TEST_F(DirectoryTest, EmptyDirectory) {
  // A group that is joined but not in the directory must not show up in any of the answers below.
  core::fixture::ok(store->upsert_group(core::fixture::group("joined-only", "Solo unido")));
  EXPECT_EQ(ok_json(call("discover_groups")), json::array());
  EXPECT_EQ(search("", ""), json::array());
  EXPECT_EQ(page("", "", "newest", 0, 0),
            json::parse(R"({"groups":[],"total":0,"has_more":false,"hubra_page_size":0})"));
  EXPECT_EQ(ok_json(call("get_trending_groups", R"({"limit":0})")), json::array());
  // The pair is the number of directory rows and the number of connected peers.
  EXPECT_EQ(ok_json(call("get_directory_stats")), json::parse("[0,0]"));
}

TEST_F(DirectoryTest, ListingIsNewestFirstWithJoinedMarks) {
  listed("old", 10);
  listed("tie-a", 20);
  listed("new", 30);
  listed("tie-b", 20);
  // Joining tie-b under another name changes only its mark; the joined group that has no directory
  // row stays out of the list.
  core::fixture::ok(store->upsert_group(core::fixture::group("tie-b", "Unido")));
  core::fixture::ok(store->upsert_group(core::fixture::group("not-listed", "Unido")));

  const json views = ok_json(call("discover_groups"));
  // Both ties have created_at 20, so only the store can say which comes first.
  std::vector<std::string> ties;
  for (const auto& id : store_order())
    if (id.starts_with("tie-")) ties.push_back(id);
  EXPECT_EQ(ids_of(views), (std::vector<std::string>{"new", ties[0], ties[1], "old"}));
  for (const auto& v : views) EXPECT_EQ(v["is_joined"], v["id"] == "tie-b") << v["id"];
  // The whole object is compared, so an added or missing key fails as much as a wrong value.
  EXPECT_EQ(views[0],
            json::parse(R"({"id":"new","name":"Grupo 30","description":"desc","creator_name":"ana",)"
                        R"("created_at":30,"tags":[],"member_count":1,"is_joined":false})"));
  // The search keeps the same order.
  EXPECT_EQ(ids_of(search("", "")), ids_of(views));
}

TEST_F(DirectoryTest, TextAndTagFilters) {
  // The dates 3, 2 and 1 fix the order of the results as alpha, beta, gamma, whichever of them
  // match.
  core::Group a = listed("id-alpha", 3, 1, {"Musica", "rock"});
  a.name = "MONTAÑA";
  a.description = "excursiones largas";
  core::fixture::ok(store->upsert_directory_entry(a));
  core::Group b = listed("id-beta", 2, 1, {"musicales"});
  b.name = "οδος";
  b.creator_name = "Zoë";
  core::fixture::ok(store->upsert_directory_entry(b));
  listed("id-gamma", 1);

  struct Case {
    std::string query;
    std::string tag;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", "", {"id-alpha", "id-beta", "id-gamma"}},
      {"CURSION", "", {"id-alpha"}},  // capitals inside a longer word of the description
      {"montaña", "", {"id-alpha"}},  // the name in capitals
      {"ΟΔΟΣ", "", {"id-beta"}},      // full mapping: the final sigma
      {"ZOË", "", {"id-beta"}},       // the creator's name
      {"ID-", "", {"id-alpha", "id-beta", "id-gamma"}},
      {"rock", "", {}},               // tags take no part in the text
      {" largas", "", {"id-alpha"}},  // not trimmed
      {" montaña", "", {}},
      {"", "TODOS", {"id-alpha", "id-beta", "id-gamma"}},
      {"", "ToDoS", {"id-alpha", "id-beta", "id-gamma"}},
      {"", "musica", {"id-alpha"}},  // letter case aside, the whole tag
      {"", "MUS", {}},               // the beginning of a tag is no match
      {"", "musicales", {"id-beta"}},
      {"montaña", "musicales", {}},
      {"o", "ROCK", {"id-alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.tag);
    EXPECT_EQ(ids_of(search(c.query, c.tag)), c.ids);
    // Both search commands must agree. The limit of 0 stands for the default page, which is large
    // enough for these three rows.
    const json p = page(c.query, c.tag, "relevance", 0, 0);
    EXPECT_EQ(ids_of(p["groups"]), c.ids);
    EXPECT_EQ(p["total"], c.ids.size());
  }
}

TEST_F(DirectoryTest, PagingAndCaps) {
  // Dates fall as i rises, so g000 is the newest and the number in an id is also its position in
  // the sorted list.
  for (int i = 0; i < 150; ++i) listed(fmt::format("g{:03}", i), 1000 - i);
  struct Case {
    std::uint64_t offset;
    std::uint64_t limit;
    std::size_t first;  // index of the first view of the page
    std::size_t count;
    bool has_more;
  };
  // A limit of 0 becomes 20 and one above 100 is cut to 100. From offset 100, a limit of 500 finds
  // the last 50 rows, and 100 + 50 = 150 leaves nothing more. An offset at or past the end gives
  // an empty page, not an error, while total stays 150.
  const std::vector<Case> cases = {
      {0, 0, 0, 20, true},   {20, 0, 20, 20, true},  {140, 0, 140, 10, false},
      {3, 7, 3, 7, true},    {0, 500, 0, 100, true}, {100, 500, 100, 50, false},
      {150, 0, 0, 0, false}, {1000, 5, 0, 0, false}, {149, 1, 149, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} limit {}", c.offset, c.limit));
    // The sort name does not alter the order here, and an unknown one is accepted.
    for (const char* sort : {"newest", "relevance", "anything"}) {
      const json p = page("", "", sort, c.offset, c.limit);
      std::vector<std::string> expected;
      for (std::size_t i = c.first; i < c.first + c.count; ++i) expected.push_back(fmt::format("g{:03}", i));
      EXPECT_EQ(ids_of(p["groups"]), expected);
      EXPECT_EQ(p["total"], 150);
      EXPECT_EQ(p["has_more"], c.has_more);
      // This is the number of groups on the page, not the limit asked for: 10 at offset 140.
      EXPECT_EQ(p["hubra_page_size"], c.count);
    }
  }
}

TEST_F(DirectoryTest, TrendingRanksByMembersWithCaps) {
  // i % 3 gives three blocks of 20 groups with 2, 1 and 0 members, so most places are decided by
  // the tie order.
  for (int i = 0; i < 60; ++i) listed(fmt::format("t{:02}", i), i, static_cast<std::uint32_t>(i % 3));
  core::fixture::ok(store->upsert_group(core::fixture::group("t05", "Unido")));
  // The expected ranking is rebuilt from the ids: "t05" gives 5, and 5 % 3 = 2 puts it in the
  // first block. Within a block the store's order is kept.
  std::vector<std::string> ranked;
  for (std::uint32_t members : {2u, 1u, 0u})
    for (const auto& id : store_order())
      if (std::stoi(id.substr(1)) % 3 == static_cast<int>(members)) ranked.push_back(id);

  struct Case {
    std::uint64_t limit;
    std::size_t count;
  };
  // Here a limit of 0 means 10 and the cap is 50, unlike the paged search. The 50 places hold both
  // upper blocks and the first 10 groups without members.
  for (const Case c : {Case{0, 10}, Case{3, 3}, Case{500, 50}, Case{50, 50}}) {
    SCOPED_TRACE(c.limit);
    const json top = ok_json(call("get_trending_groups", "{\"limit\":" + std::to_string(c.limit) + "}"));
    EXPECT_EQ(ids_of(top),
              std::vector<std::string>(ranked.begin(), ranked.begin() + static_cast<long>(c.count)));
    for (const auto& v : top) {
      EXPECT_EQ(v["activity_score"], 0);
      EXPECT_EQ(v["is_joined"], v["id"] == "t05");
    }
  }
  const json one = ok_json(call("get_trending_groups", R"({"limit":1})"));
  ASSERT_EQ(one.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : one[0].items()) keys.push_back(item.key());
  // The eight keys of a directory view plus activity_score.
  EXPECT_EQ(keys.size(), 9u);
}

TEST_F(DirectoryTest, StatsCountRowsAndConnectedPeers) {
  listed("a", 1);
  listed("b", 2);
  // Stands in for the network task and answers only the request for the connected peers. The list
  // holds the node's own id, and the expected 3 shows that it is counted like the others.
  respond = [this](NetworkCommand& cmd) {
    if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd))
      c->reply.send(
          std::vector<PeerId>{self, p2p::Keypair::generate().peer_id(), p2p::Keypair::generate().peer_id()});
  };
  EXPECT_EQ(ok_json(call("get_directory_stats")), json::parse("[2,3]"));
  // Without a network the peer count falls to 0, but the command still succeeds and reports the
  // rows.
  drop_network();
  EXPECT_EQ(ok_json(call("get_directory_stats")), json::parse("[2,0]"));
}

TEST_F(DirectoryTest, StoreFailuresAndBadArguments) {
  listed("a", 1);
  exec("DROP TABLE directory");
  for (const char* name :
       {"discover_groups", "search_groups", "search_groups_remote", "get_trending_groups"}) {
    SCOPED_TRACE(name);
    // One argument object serves the four commands, as keys that a command does not read are
    // ignored.
    const Answer a = call(name, R"({"query":"","tag":"","sort":"newest","offset":0,"limit":0})");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("directory"), std::string::npos) << a.text;
  }
  // Unlike the listings, the statistics do not fail with the store: the row count becomes 0.
  EXPECT_EQ(ok_json(call("get_directory_stats")), json::parse("[0,0]"));

  for (const char* args :
       {R"({"query":"","tag":"","sort":"newest","offset":-1,"limit":0})",
        R"({"query":"","tag":"","sort":"newest","offset":0,"limit":2.5})",
        R"({"query":"","tag":null,"sort":"newest","offset":0,"limit":0})", R"({"query":"","tag":""})"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(call("search_groups_remote", args).ok);
  }
}

}  // namespace
}  // namespace qb::desktop::directory_commands_test
