// The Nostr client against the local relay of tests/nostr: relays and their states,
// publication with the relays' answers, fetches merged over relays, subscriptions that
// survive a dropped connection (reconnected after the back-off on the test's clock), wss
// with a test certificate authority, and the shutdown.
#include "desktop/src/nostr/nostr_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/test_support.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/nostr_fixture.h"

namespace qb::desktop::nostr_client_test {
namespace {

using namespace nostr;
using namespace testing::nostr_fixture;
namespace nc = core::nostr;
using testing::TlsIdentity;

nc::NostrKeys keys_of(std::uint8_t fill) { return nc::NostrKeys::from_secret(Bytes(32, fill)).value(); }

NostrFilter announcements() {
  NostrFilter f;
  f.kind(10100).tag('d', {"qlbm3"});
  return f;
}

UnsignedEvent announcement(std::string peer) {
  return UnsignedEvent{10100, {{"d", "qlbm3"}, {"peer_id", std::move(peer)}}, ""};
}

struct NostrClientTest : ::testing::Test {
  void SetUp() override {
    if (!relay_harness_installed()) GTEST_FAIL() << "run scripts/setup: tests/nostr has no node_modules";
  }
  void TearDown() override {
    for (auto& c : clients) await(rt, c->shutdown());
  }
  std::shared_ptr<NostrClient> client(std::uint8_t key, const std::vector<std::string>& urls,
                                      bool connect = true) {
    auto c = NostrClient::create(rt.executor(), clock, keys_of(key));
    for (const auto& u : urls) EXPECT_TRUE(await(rt, c->add_relay(u)));
    if (connect) c->connect();
    clients.push_back(c);
    return c;
  }
  bool all_connected(NostrClient& c, const std::vector<std::string>& urls) {
    return eventually([&] {
      for (const auto& u : urls)
        if (!connected(relay_of(rt, c, u))) return false;
      return true;
    });
  }

  Runtime rt{2, 1};
  ManualClock clock;
  std::vector<std::shared_ptr<NostrClient>> clients;
};

TEST_F(NostrClientTest, RelaysAreAddedByUrlAndNamedByState) {
  LocalRelay relay(rt);
  ASSERT_TRUE(relay.started());
  auto c = client(1, {}, false);
  for (const char* bad : {"http://127.0.0.1:1", "127.0.0.1:1", "wss://", "ws://host:99999", "ws://[::1"}) {
    const auto added = await(rt, c->add_relay(bad));
    ASSERT_FALSE(added) << bad;
    EXPECT_TRUE(added.error().message.starts_with("invalid relay URL ")) << added.error().message;
  }
  ASSERT_TRUE(await(rt, c->add_relay(relay.url())));
  ASSERT_TRUE(await(rt, c->add_relay(relay.url())));  // once is enough; twice changes nothing
  const auto missing = await(rt, c->relay("ws://127.0.0.1:1"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("not in the pool"), std::string::npos);

  const auto r = relay_of(rt, *c, relay.url());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_name(), "Initialized");
  c->connect();
  ASSERT_TRUE(eventually([&] { return connected(r); }));
  EXPECT_EQ(r->status_name(), "Connected");
  EXPECT_TRUE(relay.saw_connections(1));
  // A relay added after connect() connects at once.
  LocalRelay second(rt);
  ASSERT_TRUE(await(rt, c->add_relay(second.url())));
  EXPECT_TRUE(all_connected(*c, {second.url()}));

  await(rt, c->shutdown());
  EXPECT_EQ(r->status_name(), "Terminated");
  EXPECT_FALSE(await(rt, c->add_relay("ws://127.0.0.1:2")));
}

TEST_F(NostrClientTest, PublishesAndFetchesMergedByEventId) {
  LocalRelay one(rt), two(rt);
  ASSERT_TRUE(one.started() && two.started());
  const std::vector<std::string> both = {one.url(), two.url()};
  std::vector<std::string> ids;
  for (std::uint8_t k : {1, 2, 3}) {
    auto c = client(k, both);
    ASSERT_TRUE(all_connected(*c, both));
    const auto id = await(rt, c->publish(announcement(fmt::format("peer-{}", k))));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(id->size(), 64u);
    ids.push_back(*id);
  }
  // Something the filter leaves out: another kind, and the right kind for another app.
  auto other = client(4, both);
  ASSERT_TRUE(all_connected(*other, both));
  ASSERT_TRUE(await(rt, other->publish(UnsignedEvent{1, {{"d", "qlbm3"}}, "a note"})));
  ASSERT_TRUE(await(rt, other->publish(UnsignedEvent{10100, {{"d", "elsewhere"}}, ""})));
  // Only on the second relay: fetched once all the same.
  auto lone = client(5, {two.url()});
  ASSERT_TRUE(all_connected(*lone, {two.url()}));
  const auto lone_id = await(rt, lone->publish(announcement("peer-5")));
  ASSERT_TRUE(lone_id);
  ids.push_back(*lone_id);

  auto reader = client(9, both);
  ASSERT_TRUE(all_connected(*reader, both));
  const auto fetched = await(rt, reader->fetch_events(announcements(), 30s));
  ASSERT_TRUE(fetched) << fetched.error().message;
  std::vector<std::string> got;
  for (const auto& ev : *fetched) {
    got.push_back(ev.id);
    EXPECT_TRUE(nc::verify_event(ev));
    EXPECT_EQ(ev.identifier(), "qlbm3");
  }
  std::sort(got.begin(), got.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got, ids);
  // What a relay holds is what was published, signed by each author's key.
  const auto held = one.ask("events", "events");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["events"].size(), 5u);
}

TEST_F(NostrClientTest, PublishingReportsTheRelaysAnswers) {
  LocalRelay relay(rt);
  auto c = client(1, {relay.url()});
  // Nothing connected yet: nothing to publish to.
  auto idle = client(2, {relay.url()}, false);
  const auto nowhere = await(rt, idle->publish(announcement("x")));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "no relays connected");

  ASSERT_TRUE(all_connected(*c, {relay.url()}));
  nc::NostrEvent forged = nc::sign_event(c->signer(), announcement("x"), clock.unix_seconds());
  forged.sig[3] = forged.sig[3] == 'a' ? 'b' : 'a';
  const auto refused = await(rt, c->send_event(forged));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("no relay accepted the event: " + relay.url() + ": "))
      << refused.error().message;
  const auto accepted = await(rt, c->publish(announcement("y")));
  ASSERT_TRUE(accepted) << accepted.error().message;
}

TEST_F(NostrClientTest, SubscriptionsDeliverNewEventsAndSurviveADroppedConnection) {
  LocalRelay relay(rt);
  auto writer = client(1, {relay.url()});
  ASSERT_TRUE(all_connected(*writer, {relay.url()}));
  const auto stored = await(rt, writer->publish(announcement("stored")));
  ASSERT_TRUE(stored);

  auto reader = client(2, {relay.url()});
  ASSERT_TRUE(all_connected(*reader, {relay.url()}));
  auto stream = reader->notifications();
  // What the fetch handed out is not handed out again by the subscription's replay.
  const auto fetched = await(rt, reader->fetch_events(announcements(), 30s));
  ASSERT_TRUE(fetched && fetched->size() == 1);
  const auto sub = await(rt, reader->subscribe(announcements()));
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(sub->size(), 64u);

  auto next_event = [&]() -> std::optional<EventNotification> {
    for (;;) {
      auto n = await(rt, stream.receive());
      if (!n) return std::nullopt;
      if (auto* e = std::get_if<EventNotification>(&*n)) return *e;
    }
  };
  const auto fresh = await(rt, writer->publish(announcement("fresh")));
  ASSERT_TRUE(fresh);
  auto got = next_event();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.id, *fresh);
  EXPECT_EQ(got->relay_url, relay.url());
  EXPECT_EQ(got->subscription_id, *sub);

  // The relay drops every connection: the reader waits out its pause on our clock, then
  // reconnects and asks again.
  const auto r = relay_of(rt, *reader, relay.url());
  const auto w = relay_of(rt, *writer, relay.url());
  ASSERT_TRUE(relay.ask("drop", "dropped"));
  ASSERT_TRUE(eventually(
      [&] { return r->status() == RelayStatus::disconnected && w->status() == RelayStatus::disconnected; }));
  // Both pauses have begun (an open connection's keep-alive is over by then): not a moment
  // before the pause ends does either try again.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(ClientOptions{}.first_backoff - 1ms);
  EXPECT_EQ(r->status(), RelayStatus::disconnected);
  clock.advance(1ms);
  ASSERT_TRUE(all_connected(*reader, {relay.url()}));
  ASSERT_TRUE(all_connected(*writer, {relay.url()}));
  const auto after = await(rt, writer->publish(announcement("after the drop")));
  ASSERT_TRUE(after) << after.error().message;
  got = next_event();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.id, *after);

  // Shutting down ends the stream with its own notification.
  await(rt, reader->shutdown());
  std::optional<Notification> last;
  for (;;) {
    auto n = await(rt, stream.receive());
    if (!n) {
      EXPECT_EQ(n.error().problem, StreamProblem::closed);
      break;
    }
    last = *n;
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<ShutdownNotification>(*last));
  EXPECT_FALSE(await(rt, reader->fetch_events(announcements(), 1s)));
}

TEST_F(NostrClientTest, SecureRelaysNeedATrustedCertificateForTheirName) {
  qb::testing::TempDir dir;
  const TlsIdentity identity = TlsIdentity::self_signed("127.0.0.1");
  std::ofstream(dir / "cert.pem") << identity.cert_pem;
  std::ofstream(dir / "key.pem") << identity.key_pem;
  LocalRelay relay(rt, {"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  ASSERT_TRUE(relay.started());
  const std::string url = relay.url("wss");

  // Refused without the certificate authority: the handshake fails and the relay waits to
  // try again, never connected.
  auto untrusting = client(1, {url});
  const auto r = relay_of(rt, *untrusting, url);
  ASSERT_TRUE(eventually([&] { return r->status() == RelayStatus::disconnected; }));
  EXPECT_FALSE(connected(r));

  ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  auto trusting = client(2, {url});
  ASSERT_TRUE(all_connected(*trusting, {url}));
  const auto id = await(rt, trusting->publish(announcement("secure")));
  ASSERT_TRUE(id) << id.error().message;
  const auto fetched = await(rt, trusting->fetch_events(announcements(), 30s));
  ASSERT_TRUE(fetched && fetched->size() == 1);

  // The same trusted certificate under a name it does not carry.
  auto misnamed = client(3, {relay.url("wss", "localhost")});
  const auto m = relay_of(rt, *misnamed, relay.url("wss", "localhost"));
  ASSERT_TRUE(eventually([&] { return m->status() == RelayStatus::disconnected; }));
  EXPECT_FALSE(connected(m));
  ::unsetenv("SSL_CERT_FILE");
  // Only the trusting client got as far as the WebSocket.
  EXPECT_EQ(relay.count("connected"), 1u);
}

}  // namespace
}  // namespace qb::desktop::nostr_client_test
