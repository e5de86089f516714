// Announcements against nostr-tools (tests/nostr/tools.mjs), through the local relay: the
// announcement our publisher signs, with addresses whose texts every escape rule touches,
// passes its verifyEvent as the relay stored it; and announcements its finalizeEvent signs
// with such tags reach our client's reader with the same id and tags, and read as the
// announcement they are.
#include <gtest/gtest.h>

#include "desktop/src/nostr/announce.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/nostr_fixture.h"

namespace qb::desktop::nostr_tools_announcement_test {
namespace {

using namespace nostr;
using namespace testing::nostr_fixture;
namespace nc = core::nostr;

// Host names a multiaddr text can carry: quotes, backslashes, control characters, a NUL,
// and two-, three- and four-byte UTF-8 with the separators JSON leaves unescaped.
const std::vector<std::string>& awkward_hosts() {
  static const std::vector<std::string> hosts = {
      "say\"hi\".example",           "C:\\path\\x.example", std::string("nul\0here.example", 16),
      "\x01\x02\x1f\x7f.example",    "\b\f\n\r\t.example",  "café.日本語.😀.example",
      "line\u2028sep\u2029.example",
  };
  return hosts;
}

std::string dns_addr(const std::string& host) { return "/dns4/" + host + "/tcp/4001"; }

NostrFilter announcements() {
  NostrFilter f;
  f.kind(kAnnouncementKind).tag('d', {std::string(kAnnouncementTag)});
  return f;
}

struct NostrToolsAnnouncement : testing::CommandTest {
  Runtime rt{2, 1};
  std::optional<LocalRelay> relay;
  std::optional<p2p::testing::JsPeer> tools;
  std::shared_ptr<DiscoveryContext> ctx;
  std::vector<std::string> listen;

  void SetUp() override {
    if (!relay_harness_installed() ||
        !std::filesystem::exists(p2p::testing::interop_dir("nostr") / "node_modules" / "nostr-tools"))
      GTEST_FAIL() << "run scripts/setup: tests/nostr has no node_modules";
    CommandTest::SetUp();
    respond = [this](NetworkCommand& cmd) {
      if (auto* l = std::get_if<net_cmd::GetListenAddrs>(&cmd)) l->reply.send(listen);
    };
    relay.emplace(rt);
    ASSERT_TRUE(relay->started());
    tools.emplace(rt.executor(),
                  p2p::testing::JsPeerOptions::of("nostr").with_script("tools.mjs").stopping_on_close());
    ASSERT_TRUE(tools->started());
    ASSERT_EQ(await(rt, tools->next()).value("event", ""), "ready");

    ctx = std::make_shared<DiscoveryContext>(state, nullptr, clock, DiscoveryOptions{}, io.get_executor());
    ctx->client =
        NostrClient::create(rt.executor(), clock, nc::NostrKeys::from_secret(Bytes(32, 0x33)).value());
    ASSERT_TRUE(await(rt, ctx->client->add_relay(relay->url())));
    ctx->client->connect();
    ASSERT_TRUE(eventually([&] { return connected(relay_of(rt, *ctx->client, relay->url())); }));
  }
  void TearDown() override {
    if (ctx && ctx->client) await(rt, ctx->client->shutdown());
    CommandTest::TearDown();
  }

  json ask(const json& command) { return await(rt, tools->ask(command.dump())); }

  // Runs `task` on the test's io (where the recorder answers the network commands) until it
  // ends; the client runs on the runtime's threads.
  template <class T>
  std::optional<T> run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> Task<void> { out = co_await std::move(task); }, asio::detached);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!out && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
    return out;
  }

  // What the relay holds, as it holds it.
  std::vector<json> stored() {
    const auto answer = relay->ask("events", "events");
    return answer ? (*answer)["events"].get<std::vector<json>>() : std::vector<json>{};
  }
};

TEST_F(NostrToolsAnnouncement, OurSignedAnnouncementPassesVerifyEvent) {
  listen = {"/ip4/8.8.8.8/tcp/4001", "/ip4/10.0.0.1/tcp/4001"};
  for (const auto& h : awkward_hosts()) listen.push_back(dns_addr(h));
  const VessaAnnounceInfo vessa{
      .shard_prefixes = {"ab", "cd"}, .capacity_gb = 12, .used_gb = 3, .shard_bits = 8};
  const auto done = run(build_nostr_announcement(*ctx, "volunteer", vessa));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error();

  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  const json& ours = events.front();
  SCOPED_TRACE(ours.dump());
  // Every awkward address is in the signed tags, byte for byte; the private one is not.
  const auto tags = ours["tags"].get<nc::Tags>();
  const std::string suffix = "/p2p/" + self.to_base58();
  for (const auto& h : awkward_hosts())
    EXPECT_NE(std::find(tags.begin(), tags.end(), nc::Tag{"multiaddr", dns_addr(h) + suffix}), tags.end())
        << h;
  EXPECT_EQ(std::count_if(tags.begin(), tags.end(), [](const nc::Tag& t) { return t[0] == "multiaddr"; }),
            static_cast<std::ptrdiff_t>(awkward_hosts().size() + 1));
  EXPECT_NE(std::find(tags.begin(), tags.end(), nc::Tag{"shard_prefix", "cd"}), tags.end());

  const json verified = ask({{"op", "verify"}, {"signed", ours}});
  EXPECT_EQ(verified.value("event", ""), "verified") << verified.dump();
  EXPECT_TRUE(verified.value("ok", false));
  EXPECT_EQ(ask({{"op", "hash"}, {"signed", ours}}).value("id", ""), ours.value("id", "?"));
  // The check is real: one changed byte of one address fails there too.
  json bent = ours;
  for (auto& t : bent["tags"])
    if (t[0] == "multiaddr") t[1] = t[1].get<std::string>() + " ";
  EXPECT_FALSE(ask({{"op", "verify"}, {"signed", bent}}).value("ok", true));
}

TEST_F(NostrToolsAnnouncement, AnnouncementsItFinalizesReachOurReaderWithTheSameId) {
  const nc::NostrKeys author = nc::NostrKeys::from_secret(Bytes(32, 0x44)).value();
  const std::string peer = testing::peer_of(7).to_base58();
  std::map<std::string, json> theirs;  // by id
  for (const auto& h : awkward_hosts()) {
    json tags =
        json::array({json::array({"d", "qlbm3"}), json::array({"peer_id", peer}),
                     json::array({"role", "hubra"}), json::array({"multiaddr", dns_addr(h) + "/p2p/" + peer}),
                     json::array({"api_url", "http://" + h + ":8080/"}),
                     json::array({"provider_hostname", h}), json::array({"x", h, h + h})});
    const json tmpl = {{"kind", kAnnouncementKind},
                       {"created_at", clock.unix_seconds() - static_cast<std::int64_t>(theirs.size())},
                       {"tags", tags},
                       {"content", h}};
    const json answer =
        ask({{"op", "finalize"}, {"secret", hex_encode(author.secret_key())}, {"template", tmpl}});
    ASSERT_EQ(answer.value("event", ""), "finalized") << answer.dump();
    theirs[answer["signed"]["id"].get<std::string>()] = answer["signed"];
    ASSERT_TRUE(relay->ask("seed " + answer["signed"].dump(), "seeded"));
  }

  const auto fetched = await(rt, ctx->client->fetch_events(announcements(), 30s));
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->size(), theirs.size());
  for (const auto& e : *fetched) {
    ASSERT_TRUE(theirs.contains(e.id)) << e.id;
    const json& signed_event = theirs[e.id];
    SCOPED_TRACE(signed_event.dump());
    EXPECT_EQ(e.pubkey, author.public_key_hex());
    EXPECT_EQ(e.content, signed_event["content"].get<std::string>());
    EXPECT_EQ(e.tags, signed_event["tags"].get<nc::Tags>());
    ASSERT_TRUE(is_announcement(e));
    const ParsedAnnouncement a = read_announcement(e);
    const std::string& host = e.content;
    EXPECT_EQ(a.role, "hubra");
    EXPECT_EQ(a.peer_id, peer);
    EXPECT_EQ(a.multiaddrs, std::vector<std::string>{dns_addr(host) + "/p2p/" + peer});
    EXPECT_EQ(a.api_url, "http://" + host + ":8080/");
    EXPECT_EQ(a.provider_hostname, host);
  }
}

}  // namespace
}  // namespace qb::desktop::nostr_tools_announcement_test
