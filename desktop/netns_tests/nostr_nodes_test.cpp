// Two real programs that know nothing of each other but the local Nostr relay on the
// build's relay address: each announces itself, reads the other's announcement, registers
// its address and a DHT lookup connects them. A hostile announcement seeded beside theirs
// changes nothing and the good ones are still handled.
#include <gtest/gtest.h>

#include "core/src/nostr/event.h"
#include "core/src/nostr/keys.h"
#include "desktop/netns_tests/program_nodes.h"
#include "desktop/tests/nostr_fixture.h"

namespace qb::desktop::testing {
namespace {

using testing::ProgramNodesTest;
namespace nf = nostr_fixture;

// The relay address a build with the test suites carries.
constexpr std::uint16_t kTestRelayPort = 47402;

core::nostr::NostrEvent hostile_bootstrap(const core::nostr::NostrKeys& keys, const std::string& peer,
                                          std::int64_t now) {
  core::nostr::UnsignedEvent e{.kind = 10100,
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
  return core::nostr::sign_event(keys, std::move(e), now);
}

p2p::PeerId peer_of_fill(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value().peer_id();
}

class NostrNodesTest : public ProgramNodesTest {};

TEST_F(NostrNodesTest, TwoNodesSharingOnlyTheRelayLearnEachOtherAndConnect) {
  if (!nf::relay_harness_installed()) GTEST_SKIP() << "tests/nostr has no node_modules (scripts/setup)";
  Runtime rt(2);
  nf::LocalRelay relay(rt, {"--port", std::to_string(kTestRelayPort)});
  ASSERT_TRUE(relay.started());

  // A node that claims roles and points at private hosts, announced before the others start.
  auto keys = core::nostr::NostrKeys::from_secret(Bytes(32, 7)).value();
  const std::string ghost = peer_of_fill(9).to_base58();
  relay.seed(hostile_bootstrap(keys, ghost, std::time(nullptr)));

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  const std::string a_short = a.peer.to_base58().substr(0, 8);
  const std::string b_short = b.peer.to_base58().substr(0, 8);

  EXPECT_TRUE(a.wait_log("[NOSTR] Announced ")) << a.program->log();
  EXPECT_TRUE(b.wait_log("[NOSTR] Announced ")) << b.program->log();
  // Local discovery cannot be switched off in the program, so the connection alone proves
  // nothing: one of them must have taken the other's announcement, live or in its batch.
  EXPECT_TRUE(program_harness::wait_until([&] {
    const std::string la = a.program->log();
    const std::string lb = b.program->log();
    return la.find("[NOSTR] Discovered peer " + b_short) != std::string::npos ||
           lb.find("[NOSTR] Discovered peer " + a_short) != std::string::npos ||
           la.find("[NOSTR] Initial fetch: 1 bootstrap, 1 volunteer") != std::string::npos ||
           lb.find("[NOSTR] Initial fetch: 1 bootstrap, 1 volunteer") != std::string::npos;
  })) << a.program->log();
  // The connection follows (from the registered address or local discovery, whichever first).
  EXPECT_TRUE(a.wait_log("peer " + b.peer.to_base58())) << a.program->log();

  // The hostile announcement reached nobody's books or dials.
  for (ProgramPeer* n : {&a, &b}) {
    const std::string log = n->program->log();
    EXPECT_EQ(log.find("10.0.0.7/tcp"), std::string::npos) << n->label;
    EXPECT_EQ(log.find("Dialing discovered bootstrap"), std::string::npos) << n->label;
    EXPECT_EQ(log.find("Hubra alive"), std::string::npos) << n->label;
    EXPECT_FALSE(std::filesystem::exists(n->dir / "bootstrap_nodes.txt") &&
                 program_harness::read_text(n->dir / "bootstrap_nodes.txt").find(ghost) != std::string::npos);
    EXPECT_FALSE(program_harness::read_text(n->dir / "hubra_nodes.txt").find("127.0.0.1:9") != std::string::npos);
  }
  auto status = a.call("get_nostr_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["connected_relays"], 1);
  EXPECT_GE((*status)["last_announce"].get<std::int64_t>(), 1);
}

}  // namespace
}  // namespace qb::desktop::testing
