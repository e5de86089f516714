// History pulls from the hubra nodes of hubra_nodes.txt through the page's command, against
// fake hubra HTTP APIs on loopback and a real store: the requests each node gets, the rows
// stored, the error lines, and every forged or oversize answer, which stores nothing. Also
// the text GET's error table and the fake hubra's own routes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/src/hubra/address.h"
#include "core/src/hubra/message_json.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/http_post.h"
#include "desktop/src/media_fetch/http_get_text.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/fake_hubra_api.h"

namespace qb::desktop::hubra_sync_test {
namespace {

using namespace std::chrono_literals;
using core::fixture::kNow;
using core::fixture::ok;
using nlohmann::json;
using testing::Answer;
using testing::FakeHubraApi;
using Fault = FakeHubraApi::Fault;
using Route = FakeHubraApi::Route;

const Bytes kAna(36, 0xA1);

// A port on loopback where nothing listens.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// "127.0.0.1:port/": an entry as a user types it, which the requests must still reach.
std::string typed_entry(const FakeHubraApi& h) { return "127.0.0.1:" + std::to_string(h.port()) + "/"; }

core::ChatMessage full_message(const std::string& group, const std::string& id, std::int64_t ts) {
  core::ChatMessage m;
  m.id = id;
  m.group_id = group;
  m.sender_peer_id = kAna;
  m.sender_name = "Ana";
  m.timestamp = ts;
  m.text = "hola " + id;
  m.media_cid = std::string(64, 'a');
  m.media_type = "image/png";
  m.media_filename = "foto.png";
  m.media_size = 1234;
  m.media_width = 640;
  m.media_height = 480;
  m.thumb_cid = std::string(64, 'b');
  m.thumb_data = {1, 2, 3};
  m.hls_manifest = "#EXTM3U";
  m.hls_init_cid = std::string(64, 'c');
  m.hls_segment_cids = {std::string(64, 'd'), std::string(64, 'e')};
  m.reshare_of_msg_id = "r1";
  return m;
}

struct HubraSync : testing::CommandTest {
  void SetUp() override {
    ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
    CommandTest::SetUp();
  }

  void list(const std::vector<std::string>& lines) {
    std::ofstream out(data_dir / "hubra_nodes.txt");
    for (const auto& l : lines) out << l << "\n";
  }
  void group(const std::string& id) {
    core::Group g;
    g.id = id;
    g.name = "Grupo " + id;
    ok(store->upsert_group(g));
  }
  std::vector<std::string> stored_group_order() {
    std::vector<std::string> ids;
    for (const auto& g : ok(store->list_groups())) ids.push_back(g.id);
    return ids;
  }
  std::optional<core::ChatMessage> row(const std::string& group_id, const std::string& id) {
    return ok(store->get_message(group_id, id));
  }

  // Runs the command with real sockets: the io is polled without moving the clock, except
  // that `on_stall` (when given) may move it once the fake has seen a request.
  Answer sync(std::function<void()> on_each_poll = {}) {
    const std::size_t slot = start("sync_from_hubra");
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (host.answer_count(slot) == 0 && std::chrono::steady_clock::now() < give_up) {
      poll();
      if (on_each_poll) on_each_poll();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(host.answer_count(slot), 0u) << "no answer";
    return host.answer(slot, 0s).value_or(Answer{false, "no answer"});
  }
  json synced_ok(std::function<void()> on_each_poll = {}) {
    const Answer a = sync(std::move(on_each_poll));
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json{{"synced", -1}, {"errors", json::array()}};
  }
};

TEST_F(HubraSync, EveryListedNodeIsAskedForEveryGroupAfterItsNewestMessage) {
  // Ids that must be escaped in a query.
  const std::vector<std::string> ids = {"uno dos", "a&b=c", "grupo/3"};
  for (const auto& id : ids) group(id);
  // The second group already holds a message: its cursor starts there.
  ok(store->upsert_message(full_message("a&b=c", "held", kNow - 100)));

  FakeHubraApi first, second;
  first.add_message(full_message("uno dos", "m1", kNow - 50));
  first.add_message(full_message("uno dos", "m2", kNow - 40));
  first.add_message(full_message("a&b=c", "old", kNow - 200));  // before the cursor
  first.add_message(full_message("a&b=c", "m3", kNow - 30));
  // The second node has one more for the first group and repeats one the first gave.
  second.add_message(full_message("uno dos", "m2", kNow - 40));
  second.add_message(full_message("uno dos", "m4", kNow - 20));
  list({typed_entry(first), second.base()});

  const json r = synced_ok();
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(r["synced"], 4);  // m1, m2, m3 from the first; m4 from the second

  const std::vector<std::string> order = stored_group_order();
  ASSERT_EQ(order.size(), 3u);
  struct Seen {
    std::string group;
    std::string after;
  };
  auto seen_by = [](const FakeHubraApi& h) {
    std::vector<Seen> out;
    for (const auto& q : h.requests_to("/messages")) {
      EXPECT_EQ(q.method, "GET");
      EXPECT_EQ(q.query.at("limit"), "500");
      // The raw query holds the id escaped.
      EXPECT_EQ(q.raw_query, "group_id=" + core::hubra::percent_encode(q.query.at("group_id")) +
                                 "&after=" + q.query.at("after") + "&limit=500");
      out.push_back({q.query.at("group_id"), q.query.at("after")});
    }
    return out;
  };
  auto after_of = [&](const std::vector<Seen>& s, const std::string& g) {
    for (const auto& x : s)
      if (x.group == g) return x.after;
    return std::string("none");
  };
  const auto one = seen_by(first), two = seen_by(second);
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(one[i].group, order[i]);
    EXPECT_EQ(two[i].group, order[i]);
  }
  EXPECT_EQ(after_of(one, "uno dos"), "0");
  EXPECT_EQ(after_of(one, "a&b=c"), std::to_string(kNow - 100));
  EXPECT_EQ(after_of(one, "grupo/3"), "0");
  // What the first node gave moved the cursors on for the second.
  EXPECT_EQ(after_of(two, "uno dos"), std::to_string(kNow - 40));
  EXPECT_EQ(after_of(two, "a&b=c"), std::to_string(kNow - 30));
  // Every request went to the base address: no doubled "/".
  for (const auto& q : first.requests()) EXPECT_EQ(q.path, "/messages");

  // Every field the page carries is stored; the reply-to id is not carried.
  const auto m1 = row("uno dos", "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, full_message("uno dos", "m1", kNow - 50));
  EXPECT_TRUE(row("uno dos", "m4"));
  EXPECT_TRUE(row("a&b=c", "m3"));
  EXPECT_FALSE(row("a&b=c", "old"));
  EXPECT_EQ(store->count_messages(), 5);
}

TEST_F(HubraSync, ErrorLinesNameTheEntryAsListed) {
  group("g");
  FakeHubraApi missing, html;
  missing.fault(Route::messages, Fault::not_found);
  html.fault(Route::messages, Fault::not_json);
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port());
  list({typed_entry(missing), html.base(), unreachable});

  const json r = synced_ok();
  EXPECT_EQ(r["synced"], 0);
  ASSERT_EQ(r["errors"].size(), 3u) << r.dump();
  EXPECT_EQ(r["errors"][0], typed_entry(missing) + ": HTTP 404 Not Found");
  const std::string parse_line = r["errors"][1];
  EXPECT_TRUE(parse_line.starts_with(html.base() + ": JSON parse error: ")) << parse_line;
  const std::string refused = r["errors"][2];
  EXPECT_TRUE(refused.starts_with(unreachable + ": HTTP request failed: ")) << refused;
  EXPECT_EQ(store->count_messages(), 0);
}

TEST_F(HubraSync, AnEmptyListFailsWithoutAskingAnyone) {
  group("g");
  FakeHubraApi h;
  h.add_message(full_message("g", "m", kNow - 5));
  for (const std::string& content : {std::string(), std::string(" \n\t\r\n  \n")}) {
    std::ofstream(data_dir / "hubra_nodes.txt") << content;
    const Answer a = sync();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Sin hubra nodes configurados");
  }
  std::filesystem::remove(data_dir / "hubra_nodes.txt");
  EXPECT_EQ(sync().text, "Sin hubra nodes configurados");
  EXPECT_TRUE(h.requests().empty());
  EXPECT_EQ(store->count_messages(), 0);
}

TEST_F(HubraSync, NoGroupNoRequest) {
  FakeHubraApi h;
  list({h.base()});
  const json r = synced_ok();
  EXPECT_EQ(r, json({{"synced", 0}, {"errors", json::array()}}));
  EXPECT_TRUE(h.requests().empty());
}

TEST_F(HubraSync, ForgedOrOversizeAnswersStoreNothing) {
  group("g");
  const core::ChatMessage held = full_message("g", "held", kNow - 100);
  ok(store->upsert_message(held));
  struct Case {
    Fault fault;
    std::string error;  // the start of the one error line; empty: none
  };
  const std::vector<Case> cases = {
      {Fault::server_error, ": HTTP 500 Internal Server Error"},
      {Fault::not_json, ": JSON parse error: "},
      {Fault::huge_body, ": Failed to read response: body larger than 67108864 bytes"},
      {Fault::stall, ": HTTP request failed: timed out after 15 s"},
      {Fault::other_group, ""},
      {Fault::stolen_ids, ""},
      {Fault::non_hex_cids, ""},
      {Fault::empty_ids, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    FakeHubraApi h;
    h.add_message(held);
    h.add_message(full_message("g", "new", kNow - 10));
    h.fault(Route::messages, c.fault);
    list({h.base()});
    bool moved = false;
    const json r = synced_ok([&] {
      // A silent node: once it holds the request, the request limit passes.
      if (c.fault == Fault::stall && !moved && !h.requests().empty()) {
        moved = true;
        advance(16s);
      }
    });
    EXPECT_EQ(r["synced"], 0);
    if (c.error.empty()) {
      EXPECT_EQ(r["errors"], json::array());
    } else {
      ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
      EXPECT_TRUE(std::string(r["errors"][0]).starts_with(h.base() + c.error)) << r.dump();
    }
    EXPECT_EQ(store->count_messages(), 1);
    EXPECT_EQ(row("g", "held"), held);
  }
}

TEST_F(HubraSync, ElementsPastTheLimitAreIgnored) {
  group("g");
  FakeHubraApi h;
  h.fault(Route::messages, Fault::over_limit);
  list({h.base()});
  const json r = synced_ok();
  EXPECT_EQ(r["synced"], 500);
  EXPECT_EQ(store->count_messages(), 500);
  EXPECT_TRUE(row("g", "extra-499"));
  for (int i = 500; i < 505; ++i) EXPECT_FALSE(row("g", "extra-" + std::to_string(i))) << i;
}

TEST_F(HubraSync, AFutureTimestampNeverMovesTheCursorPastNow) {
  group("g");
  FakeHubraApi h;
  h.set_now_hint(kNow);
  h.add_message(full_message("g", "m", kNow - 10));
  h.fault(Route::messages, Fault::future_timestamp);
  list({h.base()});
  EXPECT_EQ(synced_ok()["synced"], 1);
  // The next pull asks from now, not from the date the node made up.
  h.fault(Route::messages, Fault::none);
  h.add_message(full_message("g", "later", kNow - 5));
  (void)synced_ok();
  const auto asked = h.requests_to("/messages");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query.at("after"), "0");
  EXPECT_EQ(asked[1].query.at("after"), std::to_string(kNow));
}

// ---- The text GET's error table, against the fake's faults and a closed port.

TEST_F(HubraSync, TextGetAnswersTheBodyOrOneErrorText) {
  FakeHubraApi h;
  h.add_group("g", "Grupo");
  testing::HttpFixtureServer odd;
  odd.on("/teapot", testing::FixtureResponse::text("", "text/plain", 477));
  odd.on("/unavailable", testing::FixtureResponse::text("", "text/plain", 503));
  FakeHubraApi big;
  big.fault(Route::directory, Fault::huge_body);
  FakeHubraApi missing;
  missing.fault(Route::directory, Fault::not_found);
  struct Case {
    std::string url;
    std::string outcome;  // a body, or the start of an error text after "!"
  };
  const std::vector<Case> cases = {
      {h.base() + "/group?id=g", R"({"id":"g","name":"Grupo"})"},
      {missing.base() + "/directory", "!HTTP 404 Not Found"},
      {odd.url("/unavailable"), "!HTTP 503 Service Unavailable"},
      {odd.url("/teapot"), "!HTTP 477 <unknown status code>"},
      {big.base() + "/directory", "!Failed to read response: body larger than 67108864 bytes"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/health", "!HTTP request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = block_on(media_fetch::http_get_text(clock, c.url));
    if (c.outcome.starts_with('!')) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().starts_with(c.outcome.substr(1))) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.outcome);
    }
  }
}

// ---- The fake itself: every route the application asks a hubra node for.

TEST(FakeHubra, ServesEveryRouteAndRecordsEachRequest) {
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
  ManualClock clock{kNow};
  FakeHubraApi h;
  h.add_group("g 1", "Uno");
  for (int i = 1; i <= 4; ++i)
    h.add_message(full_message("g 1", "m" + std::to_string(i), kNow - 10 * (5 - i)));
  const std::string typed = h.add_media("png bytes", "image/png");
  const std::string bare = h.add_media("raw bytes");
  h.add_media_group(typed, "g 1", "Uno");
  h.set_blocklist(R"([{"hash":"x"}])");
  h.set_version("1.2.3", "https://t.me/x");

  auto text = [&](const std::string& path) {
    auto got = block_on(media_fetch::http_get_text(clock, h.base() + path));
    EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error());
    return got ? json::parse(*got, nullptr, false) : json();
  };
  EXPECT_TRUE(block_on(media_fetch::http_get_text(clock, h.base() + "/health")));
  EXPECT_EQ(text("/directory"), json::parse(R"({"groups":[{"id":"g 1","name":"Uno"}]})"));
  EXPECT_EQ(text("/group?id=g%201")["name"], "Uno");
  // Oldest first after `after`, at most `limit`, with all 18 keys.
  const json page = text("/messages?group_id=g%201&after=" + std::to_string(kNow - 40) + "&limit=2");
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["id"], "m2");
  EXPECT_EQ(page["messages"][1]["id"], "m3");
  EXPECT_EQ(page["messages"][0].size(), 18u);
  EXPECT_EQ(text("/lookup-media?cid=" + typed)["groups"][0]["group_id"], "g 1");
  EXPECT_EQ(text("/blocklist.json")[0]["hash"], "x");
  EXPECT_EQ(text("/version"), json({{"latest", "1.2.3"}, {"telegram", "https://t.me/x"}}));

  auto media = [&](const std::string& cid) {
    return block_on(discovery::http_get_bytes_with_timeout(clock, h.base() + "/media/" + cid, 10s));
  };
  auto png = media(typed);
  ASSERT_TRUE(png);
  EXPECT_EQ(to_string(png->bytes), "png bytes");
  EXPECT_EQ(png->content_type, "image/png");
  auto raw = media(bare);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->content_type, "");
  h.fault(Route::media, Fault::wrong_hash);
  auto wrong = media(typed);
  ASSERT_TRUE(wrong);
  EXPECT_NE(sha256_hex(wrong->bytes), typed);

  auto pushed = block_on(discovery::http_post_bytes(clock, h.base() + "/push-message", Bytes{7, 8, 9}, 10s));
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->accepted());
  const auto posts = h.requests_to("/push-message");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, std::string("\x07\x08\x09"));
  EXPECT_EQ(h.requests_to("/group")[0].query.at("id"), "g 1");

  // The raw probe of the port scan.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), h.port()));
  const std::string probe =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(probe));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
}

}  // namespace
}  // namespace qb::desktop::hubra_sync_test
