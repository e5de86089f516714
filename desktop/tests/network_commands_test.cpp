/*
 * Drives the network commands by name through the fixture's `call()` and compares the returned
 * text or JSON, along with the files and shared state they leave behind. The fixture's `respond`
 * hook stands in for the network task: it records dialled addresses and sends back whatever
 * outcome the test has prepared. A test first fills the shared state, the store or a list file in
 * `data_dir`, then issues a command, so locks on shared state are released before the call.
 * Several expectations compare raw text, which also fixes key order, error wording and line ends.
 */
#include "desktop/src/commands/network/network_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "desktop/src/main/build_id.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::network_commands_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CommandTest;
using testing::peer_of;

// Binary mode keeps line ends as stored, so a stray "\r" or a final "\n" shows up in a comparison.
// A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SplitHostPort, MergesEndpointsUnderTheirHost) {
  EndpointMap map;
  split_host_port(map, "10.0.0.5:8080", "pending", std::nullopt);
  split_host_port(map, "10.0.0.5:9090", "ok", std::nullopt);       // "ok" wins
  split_host_port(map, "10.0.0.5", "pending", std::string("P1"));  // status stays, peer is taken
  split_host_port(map, "10.0.0.5:1", "ok", std::string("P2"));     // a stored peer stays
  // The brackets of an IPv6 host stay in the key; the colons inside them do not count as a port
  // separator.
  split_host_port(map, "[::1]:443", "pending", std::nullopt);
  // An empty port is still cut off, giving "host", whereas "80x" on the next line is no number and
  // leaves the whole text as the key.
  split_host_port(map, "host:", "pending", std::nullopt);
  split_host_port(map, "host:80x", "ok", std::nullopt);
  // With nothing before the port the key is the empty string, and the entry is kept.
  split_host_port(map, ":4001", "ok", std::nullopt);
  split_host_port(map, "12D3KooWshort...abcdef", "ok", std::string("full"));
  const EndpointMap expected = {
      {"10.0.0.5", {"ok", "P1"}},          {"[::1]", {"pending", std::nullopt}},
      {"host", {"pending", std::nullopt}}, {"host:80x", {"ok", std::nullopt}},
      {"", {"ok", std::nullopt}},          {"12D3KooWshort...abcdef", {"ok", "full"}},
  };
  EXPECT_EQ(map, expected);
}

struct NetworkCommandsTest : CommandTest {
  std::vector<std::string> dialled;
  // The default value is a success, so dials are accepted until a test assigns an error.
  TextOutcome dial_answer{};
  std::vector<std::string> listen_addrs;

  void SetUp() override {
    CommandTest::SetUp();
    // Captures the fixture itself, so a test can change `dial_answer` or `listen_addrs` between
    // calls and the next command sees the new value.
    respond = [this](NetworkCommand& cmd) {
      if (auto* d = std::get_if<net_cmd::Dial>(&cmd)) {
        dialled.push_back(d->addr.to_string());
        if (d->reply) d->reply->send(dial_answer);
      } else if (auto* l = std::get_if<net_cmd::GetListenAddrs>(&cmd)) {
        // An empty list means no reply is sent at all, which is how a test plays a network task
        // that does not answer.
        if (!listen_addrs.empty()) l->reply.send(listen_addrs);
      }
    };
  }
  // A refused command is recorded as a failure and yields JSON null, because parsing its plain
  // error text would throw and hide the message.
  json ok_json(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return json::parse(a.ok ? a.text : "null");
  }
  // The value is quoted by `json_string`, but the key goes in as it is and must need no escaping.
  static std::string arg(const std::string& key, const std::string& value) {
    return "{\"" + key + "\":" + testing::json_string(value) + "}";
  }
};

TEST_F(NetworkCommandsTest, StatusCopiesTheSharedRecordAndWorksOutTheHubraAndMdnsEndpoints) {
  // Nothing known: the initial record with empty lists.
  EXPECT_EQ(call("get_network_status").text, to_json(NetworkStatus{}).text);

  // p1 is listed and has a node record with a URL; p2 has a record without one, so its label
  // serves as the url; p3 has no record and falls back to its short text. p4 is a hubra but not
  // listed, and p5 has a record but is neither listed nor live, so both are absent from the
  // answer. p6 is known through mDNS.
  const PeerId p1 = peer_of(1), p2 = peer_of(2), p3 = peer_of(3), p4 = peer_of(4), p5 = peer_of(5),
               p6 = peer_of(6);
  state->network_status->with([](NetworkStatus& s) {
    s.nat_status = "Peer abierto";
    s.upnp_status = "ok";
    s.strategies.push_back({"UPnP", "ok", "TCP 4001"});
    s.hubra_entries.push_back({"stale", "ok", std::nullopt});  // replaced by the computed list
  });
  state->live_hubra_addresses->set({"http://192.0.2.7:5000", "http://10.0.0.5:8080"});
  state->listed_peers->set({p1, p2, p3});
  state->hubra_peer_ids->set({p2, p3, p4});
  state->mdns_peers->set({p6});
  {
    // The block ends the lock before the command runs and needs the same records.
    auto nodes = state->hubra_nodes->try_lock();
    ASSERT_TRUE(nodes);
    **nodes = {
        {.peer_id = p1.to_base58(), .peer_id_short = "L1", .api_url = "http://10.0.0.5:8080/"},
        {.peer_id = p2.to_base58(), .peer_id_short = "Lbl2", .api_url = ""},
        {.peer_id = p5.to_base58(), .peer_id_short = "L5", .api_url = "http://198.51.100.1:1"},
        {.peer_id = "garbage", .peer_id_short = "G", .api_url = "http://192.0.2.7:5000"},
    };
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // command reads it. The "\r", the blank line, the outer spaces and the trailing slash must all
  // disappear from the entries.
  std::ofstream(data_dir / "hubra_nodes.txt") << "https://10.0.0.5:9090/\r\n\n  http://203.0.113.9:7000  \n";

  const json status = ok_json("get_network_status");
  EXPECT_EQ(status["nat_status"], "Peer abierto");
  EXPECT_EQ(status["upnp_status"], "ok");
  EXPECT_EQ(status["strategies"], json::parse(R"([{"name":"UPnP","status":"ok","detail":"TCP 4001"}])"));
  const std::string s3 = short_peer_text(p3.to_base58());
  json hubras = json::array({
      {{"url", "10.0.0.5"}, {"status", "ok"}, {"peer_id", p1.to_base58()}},
      {{"url", "192.0.2.7"}, {"status", "ok"}, {"peer_id", "garbage"}},
      {{"url", "203.0.113.9"}, {"status", "pending"}},
      {{"url", "Lbl2"}, {"status", "ok"}, {"peer_id", p2.to_base58()}},
      {{"url", s3}, {"status", "ok"}, {"peer_id", p3.to_base58()}},
  });
  // The answer is ordered by url. Sorting here avoids hard-coding where the short text of p3 falls
  // among the other names.
  std::sort(hubras.begin(), hubras.end(), [](const json& a, const json& b) { return a["url"] < b["url"]; });
  EXPECT_EQ(status["hubra_entries"], hubras);
  // 17 matches the form spelled out in the node info test: 8 leading characters, three dots and 6
  // trailing ones.
  EXPECT_EQ(s3.size(), 17u);
  EXPECT_EQ(status["mdns_entries"],
            json::array(
                {{{"url", short_peer_text(p6.to_base58())}, {"status", "ok"}, {"peer_id", p6.to_base58()}}}));
  // The shared record keeps what the tasks put there.
  EXPECT_EQ(state->network_status->get().hubra_entries.size(), 1u);
}

TEST_F(NetworkCommandsTest, NodeInfoAndPeers) {
  {
    auto profile = state->profile->try_lock();
    ASSERT_TRUE(profile);
    (*profile)->display_name = "Dana";
  }
  // Three peers are connected and three are listed, but they overlap in 2 and 3 alone.
  // `connected_peers` counts the first set and gives 3, while `get_peers` answers with the
  // overlap.
  state->connected_peers->set({peer_of(1), peer_of(2), peer_of(3)});
  state->listed_peers->set({peer_of(2), peer_of(3), peer_of(4)});
  core::Group g;
  g.id = "g1";
  g.name = "uno";
  ASSERT_TRUE(store->upsert_group(g));
  listen_addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4001/quic-v1"};

  json info = ok_json("get_node_info");
  const std::string self_text = self.to_base58();
  EXPECT_EQ(info["peer_id"], self_text);
  EXPECT_EQ(info["peer_id_short"], self_text.substr(0, 8) + "..." + self_text.substr(self_text.size() - 6));
  EXPECT_EQ(info["display_name"], "Dana");
  EXPECT_EQ(info["connected_peers"], 3);
  EXPECT_EQ(info["listeners"], json(listen_addrs));
  EXPECT_EQ(info["groups_count"], 1);
  EXPECT_TRUE(std::regex_match(info["build_timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")))
      << info["build_timestamp"];
  EXPECT_EQ(info["build_timestamp"], std::string(build_timestamp()));
  // Pins the field count, so a field added to the answer has to be covered here too.
  EXPECT_EQ(info.size(), 7u);

  // No answer from the network task: no listeners, still an answer.
  listen_addrs.clear();
  EXPECT_EQ(ok_json("get_node_info")["listeners"], json::array());

  json peers = ok_json("get_peers");
  // Collected in a set because the order of the peers is not part of what is checked.
  std::set<std::string> listed;
  for (const auto& p : peers) {
    EXPECT_EQ(p["short_id"], short_peer_text(p["peer_id"].get<std::string>()));
    listed.insert(p["peer_id"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::set<std::string>{peer_of(2).to_base58(), peer_of(3).to_base58()}));

  EXPECT_EQ(call("get_nostr_status").text, to_json(initial_nostr_status()).text);

  // Without its table the group count fails. The command then has to refuse as a whole instead of
  // reporting zero groups, and its error has to name the table.
  exec("DROP TABLE groups");
  const auto refused = call("get_node_info");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("groups"), std::string::npos) << refused.text;
}

TEST_F(NetworkCommandsTest, StatisticsCountOnlyRecordsOfTheLast900Seconds) {
  EXPECT_EQ(call("get_network_stats").text, R"({"total_groups":0,"total_messages":0,"timestamp":0})");
  // Entry "a" below sits exactly on the age limit, so the command has to see this same instant as
  // its current time.
  const TimePoint now = clock.now();
  auto entry = [](std::set<std::string> groups, std::uint64_t messages, std::int64_t reported, TimePoint at) {
    HubraStatsEntry e;
    e.group_ids = std::move(groups);
    e.messages = messages;
    e.reported_at = reported;
    e.received_at = at;
    return e;
  };
  // "a" is exactly 900 s old and still counts; "stale" at 901 s does not, so its g9, 1000 messages
  // and 9999 are ignored. The groups are a union, {g1, g2, g3}, giving 3 although g2 is reported
  // twice. Three records of 10 messages give 10, not their sum of 30, and the timestamp is the
  // largest counted `reported_at`, 700.
  state->hubra_stats->set({{"a", entry({"g1", "g2"}, 10, 500, now - 900s)},
                           {"b", entry({"g2"}, 10, 700, now)},
                           {"c", entry({"g3"}, 10, 600, now - 10s)},
                           {"stale", entry({"g9"}, 1000, 9999, now - 901s)}});
  EXPECT_EQ(call("get_network_stats").text, R"({"total_groups":3,"total_messages":10,"timestamp":700})");
  // Two fresh records of one message each, without groups, answer 0 messages, so the total is not
  // simply the largest record either.
  state->hubra_stats->set({{"x", entry({}, 1, 0, now)}, {"y", entry({}, 1, 0, now)}});
  EXPECT_EQ(call("get_network_stats").text, R"({"total_groups":0,"total_messages":0,"timestamp":0})");
}

TEST_F(NetworkCommandsTest, ConnectDialsWhatTheUserTypedAndRecordsItsLabelOnce) {
  const fs::path list = data_dir / "bootstrap_nodes.txt";
  struct Case {
    std::string typed;
    std::string dialled;  // empty: no dial
    std::string answer;   // the label, or the error's start
  };
  const Case cases[] = {
      {"  http://127.0.0.1/ ", "/ip4/127.0.0.1/tcp/4001", "127.0.0.1:4001"},
      {"https://localhost:4555", "/ip4/127.0.0.1/tcp/4555", "localhost:4555"},
      {"/ip4/127.0.0.1/tcp/4002/", "/ip4/127.0.0.1/tcp/4002", "/ip4/127.0.0.1/tcp/4002"},
      {"127.0.0.1:4003:4004", "/ip4/127.0.0.1/tcp/4003", "127.0.0.1:4003"},
      {"http://127.0.0.1/", "/ip4/127.0.0.1/tcp/4001", "127.0.0.1:4001"},
      {"127.0.0.1:abc", "", "Direccion invalida: "},
      {"127.0.0.1:99999", "", "Direccion invalida: "},
      {"/not-a-protocol/1", "", "Multiaddr invalido: "},
      {"localhost:abc", "", "No se pudo resolver 'localhost': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Cleared for each case so that the comparison below also proves there was exactly one dial.
    dialled.clear();
    const auto a = call("connect_to_node", arg("address", c.typed));
    EXPECT_EQ(a.ok, !c.dialled.empty()) << a.text;
    if (a.ok) {
      EXPECT_EQ(a.text, testing::json_string(c.answer));
      EXPECT_EQ(dialled, std::vector<std::string>{c.dialled});
    } else {
      // Just the start is compared, since the rest of the message carries details of the failure.
      EXPECT_TRUE(a.text.starts_with(c.answer)) << a.text;
      EXPECT_TRUE(dialled.empty());
    }
  }
  // Dialled twice, recorded once; joined by "\n" with no line end after the last.
  EXPECT_EQ(file_bytes(list), "127.0.0.1:4001\nlocalhost:4555\n/ip4/127.0.0.1/tcp/4002\n127.0.0.1:4003");
  EXPECT_EQ(ok_json("get_bootstrap_nodes"),
            json({"127.0.0.1:4001", "localhost:4555", "/ip4/127.0.0.1/tcp/4002", "127.0.0.1:4003"}));

  // A refused dial records nothing.
  dial_answer = std::unexpected(std::string("Multiaddr is not supported"));
  auto a = call("connect_to_node", arg("address", "127.0.0.1:4010"));
  EXPECT_EQ(a.text, "Error al conectar: Multiaddr is not supported");
  // From here on no network task answers, which must be reported differently from a dial that was
  // refused.
  drop_network();
  a = call("connect_to_node", arg("address", "127.0.0.1:4011"));
  EXPECT_EQ(a.text, "Error al conectar: Network task dropped");
  EXPECT_EQ(file_bytes(list), "127.0.0.1:4001\nlocalhost:4555\n/ip4/127.0.0.1/tcp/4002\n127.0.0.1:4003");

  // Removal matches the argument exactly as sent.
  EXPECT_EQ(call("remove_bootstrap_node", arg("address", " localhost:4555")).text, "null");
  EXPECT_EQ(call("remove_bootstrap_node", arg("address", "localhost:4555")).text, "null");
  EXPECT_EQ(file_bytes(list), "127.0.0.1:4001\n/ip4/127.0.0.1/tcp/4002\n127.0.0.1:4003");
}

TEST_F(NetworkCommandsTest, TheHubraListKeepsEachHttpAddressOnceAndIsRewrittenWhole) {
  const fs::path list = data_dir / "hubra_nodes.txt";
  // No file exists yet, and that reads as an empty list.
  EXPECT_EQ(ok_json("get_hubra_nodes"), json::array());
  std::ofstream(list) << "  http://a:1\r\n\nb:2 \n";
  EXPECT_EQ(ok_json("get_hubra_nodes"), json({"http://a:1", "b:2"}));

  // Remembers the log's length so that the counts below cover just the lines written by the
  // additions.
  const std::size_t mark = core::fixture::log_text().size();
  const struct {
    const char* typed;
    const char* listed;  // what the answer names: the new entry, or the one already listed
  } added[] = {
      {"  http://h:8080/ ", "http://h:8080"},
      {"h2:9", "http://h2:9"},
      {"b:2", "b:2"},
      {"http://b:2/", "b:2"},
      {"HTTP://h:8080", "http://h:8080"},
      {"https://h:8080", "https://h:8080"},
  };
  for (const auto& a : added)
    EXPECT_EQ(call("add_hubra_node", arg("address", a.typed)).text, json(a.listed).dump()) << a.typed;
  EXPECT_EQ(file_bytes(list), "http://a:1\nb:2\nhttp://h:8080\nhttp://h2:9\nhttps://h:8080");
  if (core::fixture::log_file()) {
    EXPECT_EQ(core::fixture::log_count_since(mark, "Testing hubra connection: http://h:8080/health"), 2);
    EXPECT_EQ(core::fixture::log_count_since(mark, "Testing hubra connection: http://h2:9/health"), 1);
  }

  const std::string before = file_bytes(list);
  for (const char* blank : {"", "  \t "}) {
    const auto a = call("add_hubra_node", arg("address", blank));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Direccion vacia");
  }
  // Covers foreign schemes, an empty scheme, empty hosts and a space inside the host. The error
  // quotes the input as typed.
  for (const char* bad : {"ftp://x", "ws://h:1", "://h:1", "http://", "http:///x", "http://h :1"}) {
    const auto a = call("add_hubra_node", arg("address", bad));
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.text,
              fmt::format("Direccion invalida: {} (solo se admiten direcciones http:// y https://)", bad));
  }
  EXPECT_EQ(file_bytes(list), before);

  EXPECT_EQ(call("remove_hubra_node", arg("address", " b:2")).text, "null");
  EXPECT_EQ(file_bytes(list), before);
  EXPECT_EQ(call("remove_hubra_node", arg("address", "b:2")).text, "null");
  EXPECT_EQ(file_bytes(list), "http://a:1\nhttp://h:8080\nhttp://h2:9\nhttps://h:8080");

  // A missing list is created empty by a removal.
  fs::remove(list);
  EXPECT_EQ(call("remove_hubra_node", arg("address", "x")).text, "null");
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ(fs::file_size(list), 0u);
}

TEST_F(NetworkCommandsTest, TheVolunteerSettingIsStoredAsText) {
  EXPECT_EQ(call("toggle_bootstrap_volunteer", R"({"enabled":true})").text, "null");
  EXPECT_EQ(store->get_config("bootstrap:volunteer").value(), "true");
  EXPECT_EQ(call("toggle_bootstrap_volunteer", R"({"enabled":false})").text, "null");
  EXPECT_EQ(store->get_config("bootstrap:volunteer").value(), "false");
  // A string is not accepted in place of a boolean.
  EXPECT_FALSE(call("toggle_bootstrap_volunteer", R"({"enabled":"yes"})").ok);
  // With the table gone the write fails, and the command has to pass that on with a message.
  exec("DROP TABLE config");
  const auto a = call("toggle_bootstrap_volunteer", R"({"enabled":true})");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text.empty());
}

}  // namespace
}  // namespace qb::desktop::network_commands_test
