// Two real programs that know nothing of each other but the local Nostr relay on the
// build's relay address (no bootstrap list, mDNS and the LAN beacon switched off): each
// announces itself, reads the other's announcement, registers its address and a DHT lookup
// connects them. A hostile announcement seeded beside theirs changes nothing. Then
// bootstrap announcements written with nostr-tools for two of our network tasks in the
// test process, one a relay server, make both programs dial them; only Identify, never the
// announcement, makes the relay server one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/nostr/event.h"
#include "core/src/nostr/keys.h"
#include "desktop/netns_tests/program_nodes.h"
#include "desktop/src/swarm_task/network_start.h"
#include "desktop/tests/nostr_fixture.h"

namespace qb::desktop::testing {
namespace {

using testing::ProgramNodesTest;
namespace nf = nostr_fixture;
namespace nc = core::nostr;
namespace pn = program_nodes;

// The relay address a build with the test suites carries.
constexpr std::uint16_t kTestRelayPort = 47402;

nc::NostrEvent hostile_bootstrap(const nc::NostrKeys& keys, const std::string& peer, std::int64_t now) {
  nc::UnsignedEvent e{.kind = 10100,
                      .tags = {{"d", "qlbm3"},
                               {"peer_id", peer},
                               {"role", "bootstrap"},
                               {"role", "hubra"},
                               {"api_url", "http://127.0.0.1:9/"},
                               {"provider_hostname", "10.0.0.7"},
                               {"port_range", "1-65535"},
                               {"multiaddr", "/ip4/10.0.0.7/tcp/4001/p2p/" + peer},
                               {"multiaddr", "/ip4/169.254.3.3/tcp/4001/p2p/" + peer}},
                      .content = {}};
  return nc::sign_event(keys, std::move(e), now);
}

p2p::PeerId peer_of_fill(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value().peer_id();
}

std::string short_text(const PeerId& p) {
  const std::string t = p.to_base58();
  return t.substr(0, 8) + "..." + t.substr(t.size() - 6);
}

class NostrNodesTest : public ProgramNodesTest {
 protected:
  void SetUp() override {
    ProgramNodesTest::SetUp();
    // Inherited by the programs, which also carry the test bridge's token.
    ::setenv(kNoLocalDiscoveryEnv, "1", 1);
  }
  void TearDown() override {
    ProgramNodesTest::TearDown();
    ::unsetenv(kNoLocalDiscoveryEnv);
  }
  void before_stop() override {
    if (plain_)
      on_r<bool>([this]() -> Task<bool> {
        co_await plain_->stop();
        co_return true;
      });
    plain_.reset();
  }
  // One of our network tasks on R's strand, without local discovery.
  std::unique_ptr<TaskNode> start_task_node(bool relay_server) {
    core::SwarmOptions opts;
    opts.relay_server = relay_server;
    auto started = on_r<std::unique_ptr<TaskNode>>(
        [this, opts]() { return start_with(strand_, Clock::real(), true, opts); });
    if (!started || !*started) return nullptr;
    (*started)->stop_local_discovery();
    return std::move(*started);
  }
  // Whether `node`'s network status lists `peer` as a relay server that answered.
  static bool lists_relay(ProgramPeer& node, const PeerId& peer) {
    auto status = node.bridge->call("get_network_status", nlohmann::json::object());
    if (!status) return false;
    for (const auto& e : (*status)["bootstrap_entries"])
      if (e.value("peer_id", nlohmann::json()).is_string() && e["peer_id"] == peer.to_base58() &&
          e.value("status", "") == "ok")
        return true;
    return false;
  }
  static std::size_t find_in_log(ProgramPeer& node, const std::string& text) {
    return node.program->log().find(text);
  }

  std::unique_ptr<TaskNode> plain_;
};

TEST_F(NostrNodesTest, NodesSharingOnlyTheRelayConnectAndIdentifyAloneMakesARelayServer) {
  if (!nf::relay_harness_installed()) GTEST_SKIP() << "tests/nostr has no node_modules (scripts/setup)";
  Runtime rt(2);
  nf::LocalRelay relay(rt, {"--port", std::to_string(kTestRelayPort)});
  ASSERT_TRUE(relay.started());

  // A node that claims roles and points at private hosts, announced before the others start.
  auto keys = nc::NostrKeys::from_secret(Bytes(32, 7)).value();
  const std::string ghost = peer_of_fill(9).to_base58();
  relay.seed(hostile_bootstrap(keys, ghost, std::time(nullptr)));

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);

  section("the two programs learn each other from the relay alone and connect", [&] {
    for (ProgramPeer* n : {&a, &b}) {
      EXPECT_TRUE(n->wait_log("[TEST] Local discovery switched off")) << n->label;
      EXPECT_TRUE(n->wait_log("[NOSTR] Announced ")) << n->label << n->program->log();
    }
    // Each takes the other's announcement, live or in its batch (whose only other
    // announcement is the hostile bootstrap one).
    auto learned = [](ProgramPeer& n, const ProgramPeer& other) {
      const std::string log = n.program->log();
      return log.find("[NOSTR] Discovered peer " + short_text(other.peer)) != std::string::npos ||
             log.find("[NOSTR] Initial fetch: 1 bootstrap, 1 volunteer") != std::string::npos;
    };
    EXPECT_TRUE(program_harness::wait_until([&] { return learned(a, b); })) << a.program->log();
    EXPECT_TRUE(program_harness::wait_until([&] { return learned(b, a); })) << b.program->log();
    // Nothing else could have told them of each other.
    EXPECT_TRUE(a.wait_log("peer " + b.peer.to_base58())) << a.program->log();
    EXPECT_FALSE(pn::lines_with(a.program->log(), 0, {"CONNECTION OK", b.peer.to_base58()}).empty());
    for (ProgramPeer* n : {&a, &b}) EXPECT_TRUE(n->wait_log("[NOSTR] Initial fetch: ")) << n->label;

    // The hostile announcement reached nobody's books or dials.
    for (ProgramPeer* n : {&a, &b}) {
      const std::string log = n->program->log();
      EXPECT_EQ(log.find("10.0.0.7/tcp"), std::string::npos) << n->label;
      EXPECT_EQ(log.find("Dialing discovered bootstrap"), std::string::npos) << n->label;
      EXPECT_EQ(log.find("Hubra alive"), std::string::npos) << n->label;
      EXPECT_FALSE(std::filesystem::exists(n->dir / "bootstrap_nodes.txt") &&
                   program_harness::read_text(n->dir / "bootstrap_nodes.txt").find(ghost) !=
                       std::string::npos);
      EXPECT_FALSE(program_harness::read_text(n->dir / "hubra_nodes.txt").find("127.0.0.1:9") !=
                   std::string::npos);
    }
    auto status = a.call("get_nostr_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["connected_relays"], 1);
    EXPECT_GE((*status)["last_announce"].get<std::int64_t>(), 1);
  });

  section("bootstrap announcements are dialled; Identify alone makes the relay server", [&] {
    r_ = start_task_node(true);
    ASSERT_TRUE(r_);
    plain_ = start_task_node(false);
    ASSERT_TRUE(plain_);
    p2p::testing::JsPeer tools(
        rt.executor(), p2p::testing::JsPeerOptions::of("nostr").with_script("tools.mjs").stopping_on_close());
    ASSERT_TRUE(tools.started());
    ASSERT_EQ(nf::await(rt, tools.next()).value("event", ""), "ready");
    auto publisher = nostr::NostrClient::create(rt.executor(), Clock::real(),
                                                nc::NostrKeys::from_secret(Bytes(32, 0x55)).value());
    ASSERT_TRUE(nf::await(rt, publisher->add_relay(relay.url())));
    publisher->connect();
    ASSERT_TRUE(nf::eventually([&] { return nf::connected(nf::relay_of(rt, *publisher, relay.url())); }));
    // One author each: the relay keeps one announcement per author, and both stay stored.
    std::uint8_t fill = 0x60;
    for (TaskNode* node : {r_.get(), plain_.get()}) {
      const std::string secret =
          hex_encode(nc::NostrKeys::from_secret(Bytes(32, fill++)).value().secret_key());
      const std::string peer = node->id().to_base58();
      const nlohmann::json tmpl = {
          {"kind", 10100},
          {"created_at", std::time(nullptr)},
          {"tags", nlohmann::json::array({nlohmann::json::array({"d", "qlbm3"}),
                                          nlohmann::json::array({"peer_id", peer}),
                                          nlohmann::json::array({"role", "bootstrap"}),
                                          nlohmann::json::array({"multiaddr", node->addr.to_string()})})},
          {"content", ""}};
      const auto answer = nf::await(
          rt, tools.ask(nlohmann::json{{"op", "finalize"}, {"secret", secret}, {"template", tmpl}}.dump()));
      ASSERT_EQ(answer.value("event", ""), "finalized") << answer.dump();
      auto event = nc::parse_event(answer["signed"].dump());
      ASSERT_TRUE(event) << event.error().message;
      const auto sent = nf::await(rt, publisher->send_event(*event));
      ASSERT_TRUE(sent) << sent.error().message;
    }

    const PeerId relay_peer = r_->id();
    const PeerId plain_peer = plain_->id();
    for (ProgramPeer* n : {&a, &b}) {
      SCOPED_TRACE(n->label);
      EXPECT_TRUE(n->wait_log("[NOSTR] Dialing discovered bootstrap: " + r_->addr.to_string()))
          << n->program->log();
      EXPECT_TRUE(n->wait_log("[NOSTR] Dialing discovered bootstrap: " + plain_->addr.to_string()));
      EXPECT_TRUE(n->wait_log("Peer " + short_text(relay_peer) + " detected as BOOTSTRAP/RELAY server"));
      EXPECT_TRUE(program_harness::wait_until([&] { return lists_relay(*n, relay_peer); }));
      // The relay's Identify record came first: that is what made it one.
      const std::size_t identified =
          find_in_log(*n, "Identify: peer " + short_text(relay_peer) + " protocols");
      ASSERT_NE(identified, std::string::npos);
      EXPECT_LT(identified,
                find_in_log(*n, "Peer " + short_text(relay_peer) + " detected as BOOTSTRAP/RELAY"));
      // The plain node was announced the same way, connected and identified, and stays none.
      EXPECT_TRUE(n->wait_log("Identify: peer " + short_text(plain_peer) + " protocols"));
      EXPECT_EQ(find_in_log(*n, "Peer " + short_text(plain_peer) + " detected as BOOTSTRAP/RELAY"),
                std::string::npos);
      EXPECT_FALSE(lists_relay(*n, plain_peer));
    }
    // Both dials arrived.
    EXPECT_TRUE(program_harness::wait_until([&] {
      const auto peers = r_->shared->connected_peers->get();
      return peers.contains(a.peer) && peers.contains(b.peer);
    }));
    nf::await(rt, publisher->shutdown());
  });
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::testing
