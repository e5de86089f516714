// The media lookups against real store rows and real files: one medium's bytes, which CIDs
// have a file here, the media server's port, the gallery count per group, and the groups a
// medium was posted in, locally and as fake hubra nodes report it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/media/fetch_lookups.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::media_lookup_commands_test {
namespace {

using core::fixture::log_count_since;
using core::fixture::log_text;
using core::fixture::ok;
using nlohmann::json;
using testing::Answer;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::json_string;

namespace fs = std::filesystem;

using testing::cid_of;

// The status can be set so that a test can pair a well-formed body with an error code.
FixtureResponse json_body(std::string body, int status = 200) {
  return FixtureResponse::text(std::move(body), "application/json", status);
}

// Plants rows and files, calls a command and parses its JSON answer. Commands that stay on this
// machine go through call; get_media_groups goes through run, since it may talk to the fake nodes
// over sockets.
struct MediaLookupTest : testing::CommandTest {
  std::size_t log_mark = 0;

  void SetUp() override {
    // The fake hubra nodes listen on loopback.
    ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
    // The variable is set first, so it is in place before the base fixture builds the application
    // state. Later tests in the same process still see it.
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    // The log holds the lines of earlier tests too. Counting from this mark limits logged to what
    // the current test caused.
    log_mark = log_text().size();
  }

  int logged(std::string_view needle) const { return log_count_since(log_mark, needle); }

  fs::path write(const fs::path& where, std::string_view content) {
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary) << content;
    return where;
  }
  static std::string cid_args(std::string_view cid) { return "{\"cid\":" + json_string(cid) + "}"; }
  // The CIDs go in as given, duplicates and malformed ones included, because the tests need those
  // to reach the command.
  static std::string cids_args(const std::vector<std::string>& cids) {
    std::string list;
    JsonWriter(list).value(cids);
    return "{\"cids\":" + list + "}";
  }

  void media_message(const std::string& group, const std::string& id, const std::string& cid,
                     std::string type = "image/png") {
    // Only the message row is planted. A test that needs a file or an index row adds it
    // separately, which is how the counts below tell the two apart.
    auto m = core::fixture::msg(group, id, core::fixture::kNow - 10);
    m.media_cid = cid;
    m.media_type = std::move(type);
    ok(store->upsert_message(m));
  }
  // Writes one entry per line and replaces the list of an earlier call, so a test passes all its
  // entries at once.
  void write_hubra_list(const std::vector<std::string>& lines) {
    std::ofstream out(data_dir / "hubra_nodes.txt");
    for (const auto& l : lines) out << l << "\n";
  }
  void know_hubras(const std::vector<std::string>& api_urls) {
    // The lambda captures nothing and gets the state and the URLs as parameters. Parameters are
    // kept in the coroutine's frame, while captures would live only as long as the lambda object.
    // The lock is released when the coroutine ends, before a command needs the list.
    block_on([](AppState* s, std::vector<std::string> urls) -> Task<void> {
      auto nodes = co_await s->hubra_nodes->lock();
      for (auto& u : urls) {
        HubraNodeView v;
        v.api_url = std::move(u);
        nodes->push_back(std::move(v));
      }
    }(state.get(), api_urls));
  }

  // Runs the io without moving the clock until the command answers: the HTTP exchanges need
  // real sockets. The bound only keeps a lost answer from hanging the test.
  Answer run(std::string name, std::string args) {
    const std::size_t slot = start(std::move(name), std::move(args));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.answer_count(slot) == 0 && std::chrono::steady_clock::now() < give_up) {
      poll();
      // Gives the fake servers time to answer between polls without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(host.answer_count(slot), 0u) << "no answer";
    // The loop has already done the waiting, hence the zero timeout. Without an answer the caller
    // gets a failed one, so its checks on ok report it and nothing hangs.
    return host.answer(slot, std::chrono::seconds(0)).value_or(Answer{false, "no answer"});
  }
  json groups_of(const std::string& cid) {
    const Answer a = run("get_media_groups", cid_args(cid));
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json();
  }
};

// Builds the object expected for one group. The order of keys does not matter when two JSON
// objects are compared.
json ref(std::string id, std::string name, bool joined) {
  return json{{"group_id", std::move(id)}, {"group_name", std::move(name)}, {"is_joined", joined}};
}

// ---- get_media and get_media_sources.

TEST_F(MediaLookupTest, GetMediaReadsTheFirstCopyWithItsType) {
  const fs::path media = data_dir / "media";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> put;
    std::string mime;  // empty: the command fails
  };
  // The first four cases are readable, the last three lie in places get_media does not read from.
  // Where no type file lies beside the blob, the type falls back to application/octet-stream.
  const std::vector<Case> cases = {
      {"root with side file",
       [&](const std::string& c) {
         write(media / c, "root");
         write(media / (c + ".mime"), "image/png");
       },
       "image/png"},
      {"stale index path",
       [&](const std::string& c) {
         // The row names a file that does not exist. The command must not stop there but go on to
         // the copy in the media root.
         ok(store->put_media_index(c, "Gone_g1/" + c));
         write(media / c, "stale index path");
       },
       "application/octet-stream"},
      {"indexed group folder",
       [&](const std::string& c) {
         // The same folder without an index row is the last case, and there the command fails. The
         // row is what makes a group folder readable.
         ok(store->put_media_index(c, "Fotos_g1/" + c));
         write(media / "Fotos_g1" / c, "indexed group folder");
         write(media / "Fotos_g1" / (c + ".mime"), "video/mp4");
       },
       "video/mp4"},
      {"shared", [&](const std::string& c) { write(media / "_shared" / c, "shared"); },
       "application/octet-stream"},
      {"fragments only", [&](const std::string& c) { write(media / "_fragments" / c, "x"); }, ""},
      {"storage role only",
       [&](const std::string& c) {
         write(core::media::vessa_storage_dir(data_dir) / c.substr(0, 2) / c, "x");
       },
       ""},
      {"unindexed group folder only", [&](const std::string& c) { write(media / "Otro_g2" / c, "x"); }, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The label doubles as the seed of the CID, so no case can find the files of another.
    const std::string cid = cid_of(k.what);
    k.put(cid);
    const Answer a = call("get_media", cid_args(cid));
    if (k.mime.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, "Media no disponible localmente");
    } else {
      ASSERT_TRUE(a.ok) << a.text;
      // The first case stores the word "root", the other readable ones their own label.
      const std::string content = k.what == std::string("root with side file") ? "root" : k.what;
      EXPECT_EQ(json::parse(a.text),
                (json{{"data", base64_encode(to_bytes(content))}, {"mime_type", k.mime}}));
    }
    // Every one of them is on this disk.
    const Answer s = call("get_media_sources", cids_args({cid}));
    // This lookup reaches further than get_media: it answers true also for fragments, the storage
    // folder and an unindexed group folder, where get_media has just failed.
    EXPECT_EQ(json::parse(s.text), (json{{cid, {{"in_disk", true}}}}));
  }
}

TEST_F(MediaLookupTest, ACustomMediaRootIsSearched) {
  const fs::path custom = tmp / "elsewhere";
  // The root is read from the configuration when the command runs, so setting it after SetUp is
  // enough.
  ok(store->set_config("media:custom_path", custom.string()));
  const std::string cid = cid_of("custom");
  write(custom / cid, "custom");
  const Answer a = call("get_media", cid_args(cid));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["data"], base64_encode(to_bytes("custom")));
}

TEST_F(MediaLookupTest, TextsThatAreNoCidNeverBecomePaths) {
  const std::string good = cid_of("good");
  std::string upper = good;
  // Still 64 characters, but with an uppercase letter. A file of exactly this name is planted
  // next, so a check of length alone, or none, would find it.
  upper[0] = 'E';
  write(data_dir / "media" / upper, "planted");
  // Two of the texts below, sub/x and ../media/sub/x, would lead to this file if they were joined
  // to the media root.
  write(data_dir / "media" / "sub" / "x", "planted");
  for (const std::string& bad :
       {upper, std::string("sub/x"), std::string("../media/sub/x"), good.substr(2)}) {
    SCOPED_TRACE(bad);
    const Answer a = call("get_media", cid_args(bad));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Media no disponible localmente");
  }
  write(data_dir / "media" / good, "good");
  // Texts that are no CID are answered with false under their own key, not left out and not an
  // error for the whole call. The CID given twice yields one key, as the answer is an object.
  const Answer s = call("get_media_sources", cids_args({upper, "sub/x", good, good, cid_of("absent")}));
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(json::parse(s.text), (json{{upper, {{"in_disk", false}}},
                                       {"sub/x", {{"in_disk", false}}},
                                       {good, {{"in_disk", true}}},
                                       {cid_of("absent"), {{"in_disk", false}}}}));
  // An empty list gives an empty object rather than an error.
  EXPECT_EQ(call("get_media_sources", cids_args({})).text, "{}");
}

TEST_F(MediaLookupTest, ServerPortIsABareNumber) {
  state->media_server_port = 43'210;
  // The whole answer is the number in digits, without quotes or an object around it.
  EXPECT_EQ(call("get_media_server_port").text, "43210");
}

// ---- get_media_group_counts.

TEST_F(MediaLookupTest, GroupCountsTakeIndexedGalleryMediaOnly) {
  ok(store->upsert_group(core::fixture::group("g-a", "Alpha")));
  // These are five media but only four index rows: the last one has a message and no row, as for a
  // file not yet downloaded.
  const std::string img = cid_of("img"), vid = cid_of("vid"), aud = cid_of("aud"), pdf = cid_of("pdf"),
                    missing = cid_of("not downloaded");
  media_message("g-a", "a1", img);
  media_message("g-a", "a2", img);  // the same medium twice counts once
  media_message("g-a", "a3", vid, "video/mp4");
  media_message("g-a", "a4", pdf, "application/pdf");
  media_message("g-a", "a5", missing);
  media_message("g-orphan", "o1", aud, "audio/ogg");  // a group with no row of its own
  // No files are written in this test. The index row alone makes a medium count as present.
  for (const auto& c : {img, vid, aud, pdf}) ok(store->put_media_index(c, c));

  const Answer a = call("get_media_group_counts");
  ASSERT_TRUE(a.ok) << a.text;
  // Alpha counts 2: the image, posted twice, and the video. The PDF is indexed but is no gallery
  // type, and the fifth medium has no index row. The audio file counts for g-orphan, whose name
  // stays empty because no group row gives one.
  EXPECT_EQ(json::parse(a.text), (json{{{"group_id", "g-a"}, {"group_name", "Alpha"}, {"count", 2}},
                                       {{"group_id", "g-orphan"}, {"group_name", ""}, {"count", 1}}}));
}

TEST_F(MediaLookupTest, GroupCountsWithNothingIsAnEmptyList) {
  // With no media at all the answer is still a list, so a page can iterate over it without a check
  // for null.
  EXPECT_EQ(call("get_media_group_counts").text, "[]");
}

// ---- get_media_groups.

struct MediaGroupsTest : MediaLookupTest {
  const std::string cid = cid_of("posted");

  void SetUp() override {
    MediaLookupTest::SetUp();
    // Three kinds of group hold the medium: g-a has a group row and so counts as joined, g-b is
    // known only from the directory, and g-c only from its message. h-3 is joined without the
    // medium, for a test in which a hubra node reports it.
    ok(store->upsert_group(core::fixture::group("g-a", "Alpha")));
    ok(store->upsert_group(core::fixture::group("h-3", "Tres local")));  // joined, not holding the medium
    ok(store->upsert_directory_entry(core::fixture::group("g-b", "Beta dir")));
    media_message("g-a", "a1", cid);
    media_message("g-b", "b1", cid);
    media_message("g-c", "c1", cid);
  }
  // Turns the list into a set, so tests need not depend on the order in which the store returns
  // groups.
  static std::set<json> as_set(const json& j) { return std::set<json>(j.begin(), j.end()); }
  // The local part (store order) and what the hubra nodes added after it (their order).
  std::pair<std::set<json>, json> split(const json& j) {
    // SetUp plants the medium in three groups, so the first three entries are the local ones. The
    // early return keeps the iterators below from running past the end of a shorter answer.
    EXPECT_GE(j.size(), 3u);
    if (j.size() < 3) return {};
    return {std::set<json>(j.begin(), j.begin() + 3), json(std::vector<json>(j.begin() + 3, j.end()))};
  }
  // The name comes from the group row, then from the directory, and for g-c, which has neither,
  // the id stands in.
  const std::set<json> local = {ref("g-a", "Alpha", true), ref("g-b", "Beta dir", false),
                                ref("g-c", "g-c", false)};
};

TEST_F(MediaGroupsTest, WithoutHubraNodesOnlyLocalGroups) {
  const json j = groups_of(cid);
  EXPECT_EQ(as_set(j), local);
  // The set would hide a group listed twice, so the length is checked as well.
  EXPECT_EQ(j.size(), 3u);
}

TEST_F(MediaGroupsTest, HubraBasesAreNormalisedAndAskedOnce) {
  HttpFixtureServer first, second;
  // The fake servers answer this exact target. A base that kept its trailing slashes would ask for
  // //lookup-media and miss it.
  const std::string target = "/lookup-media?cid=" + cid;
  first.on(target, json_body(R"({"groups":[{"group_id":"h-1","group_name":"Uno"}]})"));
  second.on(target, json_body(R"({"groups":[{"group_id":"h-2","group_name":"Dos"}]})"));
  const std::string first_bare = "127.0.0.1:" + std::to_string(first.port());
  // No scheme and a trailing slash, the same with a scheme, the second with repeated slashes.
  write_hubra_list({first_bare + "/", "  " + first.url("") + "  ", second.url("///")});
  // Known nodes naming the same two bases in other spellings, and one naming nothing.
  know_hubras({"HTTP://" + first_bare, second.url("/"), "/"});

  const json j = groups_of(cid);
  const auto parts = split(j);
  EXPECT_EQ(parts.first, local);
  EXPECT_EQ(parts.second, (json{ref("h-1", "Uno", false), ref("h-2", "Dos", false)}));
  // The first node is named three times across both sources and the second twice, yet each gets
  // one request. The order of the groups above follows the file's order of nodes.
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].method, "GET");
  EXPECT_EQ(first.requests()[0].target, target);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].target, target);
}

TEST_F(MediaGroupsTest, OnlyAContentIdIsAskedOfTheHubraNodes) {
  HttpFixtureServer hubra;
  // This is the percent-encoded form of the first text below, with ñ as its two UTF-8 bytes. The
  // server would answer if asked, so the empty results show that the request was not sent, not
  // that it failed.
  hubra.on("/lookup-media?cid=a%20b%2F%C3%B1",
           json_body(R"({"groups":[{"group_id":"h-1","group_name":"Uno"}]})"));
  write_hubra_list({hubra.url("")});
  for (const std::string& not_a_cid : {std::string("a b/ñ"), std::string(64, 'A'), std::string(63, 'a')})
    EXPECT_EQ(groups_of(not_a_cid), json::array()) << not_a_cid;
  // Checked beside the empty answers, since a request to an unknown target would also yield no
  // groups.
  EXPECT_TRUE(hubra.requests().empty());
}

TEST_F(MediaGroupsTest, AnswersAreMergedFirstComeFirstListed) {
  HttpFixtureServer first, second;
  const std::string target = "/lookup-media?cid=" + cid;
  // Of these entries three survive: h-1, h-2 and h-4. g-a is already listed locally, three have a
  // missing, numeric or empty id, the second h-1 is a repeat and the last is no object. A bad
  // entry costs only itself, not the rest of the answer.
  first.on(target, json_body(R"({"other":1,"groups":[
      {"group_id":"g-a","group_name":"Nombre de hubra"},
      {"group_id":"h-1","group_name":"Remoto"},
      {"group_name":"sin id"},
      {"group_id":5,"group_name":"id no texto"},
      {"group_id":"","group_name":"id vacío"},
      {"group_id":"h-2"},
      {"group_id":"h-4","group_name":7},
      {"group_id":"h-1","group_name":"otra vez"},
      "not an object"]})"));
  second.on(
      target,
      json_body(
          R"({"groups":[{"group_id":"h-1","group_name":"S2"},{"group_id":"h-3","group_name":"Tres"}]})"));
  write_hubra_list({first.url(""), second.url("")});

  const auto parts = split(groups_of(cid));
  EXPECT_EQ(parts.first, local);  // the local name stays
  // A missing or non-text name becomes empty, unlike the local g-c, which shows its id. The second
  // node's h-1 is dropped as known. h-3 keeps the name the node gave, but is marked as joined
  // because the store has its group row.
  EXPECT_EQ(parts.second, (json{ref("h-1", "Remoto", false), ref("h-2", "", false), ref("h-4", "", false),
                                ref("h-3", "Tres", true)}));
}

TEST_F(MediaGroupsTest, FailingHubraNodesAreSkipped) {
  HttpFixtureServer not_json, server_error, no_groups, groups_not_array, good;
  const std::string target = "/lookup-media?cid=" + cid;
  not_json.on(target, FixtureResponse::text("<html>h-9</html>", "text/html"));
  // The body would be accepted with status 200, so h-8 staying out shows that the status is
  // checked before the body.
  server_error.on(target, json_body(R"({"groups":[{"group_id":"h-8","group_name":"x"}]})", 500));
  no_groups.on(target, json_body(R"({"grupos":[]})"));
  groups_not_array.on(target, json_body(R"({"groups":{"group_id":"h-7"}})"));
  good.on(target, json_body(R"({"groups":[{"group_id":"h-1","group_name":"Uno"}]})"));
  std::uint16_t closed_port = 0;
  {
    // The server takes a free port and closes at the end of the block, which leaves an address
    // where nothing listens any more.
    HttpFixtureServer gone;
    closed_port = gone.port();
  }
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port);
  write_hubra_list(
      {not_json.url(""), server_error.url(""), unreachable, no_groups.url(""), groups_not_array.url("")});
  // The working node is known only from the running state and comes after the failing ones from
  // the file, so reaching it shows that no failure ends the round.
  know_hubras({good.url("")});

  const auto parts = split(groups_of(cid));
  EXPECT_EQ(parts.first, local);
  EXPECT_EQ(parts.second, (json{ref("h-1", "Uno", false)}));
  for (HttpFixtureServer* s : {&not_json, &server_error, &no_groups, &groups_not_array, &good})
    EXPECT_EQ(s->requests().size(), 1u);
  // Only an error status and a failed connection are logged. The page that is no JSON, the missing
  // list and the list of the wrong type are passed over silently, which the total of 2 confirms.
  EXPECT_EQ(logged("[MEDIA-LOOKUP] Hubra " + server_error.url("") + " failed: HTTP 500"), 1);
  EXPECT_EQ(logged("[MEDIA-LOOKUP] Hubra " + unreachable + " failed: HTTP request failed: "), 1);
  EXPECT_EQ(logged("[MEDIA-LOOKUP] Hubra"), 2);
}

// Needs no command fixture: the function takes a directory and the known nodes and returns the
// bases.
TEST(MediaLookupBases, OneBasePerNodeInListOrder) {
  qb::testing::TempDir dir;
  std::ofstream(dir / "hubra_nodes.txt") << "host-a:1/\n\n  https://HOST-B:2//  \r\nhttp://host-a:1\n";
  std::vector<HubraNodeView> known(3);
  known[0].api_url = "http://host-c:3/";
  known[1].api_url = "host-a:1";
  known[2].api_url = "";
  // The file's nodes come first, then the known ones. host-a:1 is already listed and the empty URL
  // names nothing, so only host-c is added.
  EXPECT_EQ(media_lookup_bases(dir.path(), known),
            (std::vector<std::string>{"http://host-a:1", "https://HOST-B:2", "http://host-c:3"}));
  // A directory without the file is no error, just a node list with nothing in it.
  EXPECT_TRUE(media_lookup_bases(dir / "missing", {}).empty());
}

}  // namespace
}  // namespace qb::desktop::media_lookup_commands_test
