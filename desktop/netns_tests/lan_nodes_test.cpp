// Two real programs on a two-host LAN (a veth pair between two namespaces; no mDNS route, no
// bootstrap list) find each other by their LAN beacons alone. The beacon is read off the
// wire; then forged beacons (loopback, public and foreign addresses, 300 lines, 10,000 fresh
// peer ids) flood the node while its user publishes: it dials nothing outside the rule and
// drops no publish.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/src/identity/identity.h"
#include "desktop/netns_tests/veth_lan.h"
#include "desktop/src/discovery/lan_beacon.h"
#include "desktop/testing/program_harness.h"

namespace qb::desktop::lan_nodes_test {
namespace {

using namespace std::chrono_literals;
namespace ph = program_harness;
using testing::BroadcastSender;
using testing::in_namespace;
using testing::UdpCapture;
using testing::VethLan;

struct LanNode {
  std::string label;
  std::filesystem::path dir;
  PeerId peer;
  std::unique_ptr<ph::ProgramNode> program;
  std::unique_ptr<ph::BridgeClient> bridge;
};

// The program on a folder of its own, started (and its bridge connected) inside `ns`.
std::unique_ptr<LanNode> start_in(const net::lab::NetNs& ns, const std::filesystem::path& dir,
                                  const std::string& label) {
  auto n = std::make_unique<LanNode>();
  n->label = label;
  n->dir = dir;
  std::filesystem::create_directories(dir);
  auto identity = core::load_or_create_identity(dir);
  EXPECT_TRUE(identity);
  n->peer = core::peer_id_of_keypair(*identity);
  in_namespace(ns, [&] {
    ph::ProgramOptions o;
    o.data_dir = dir;
    n->program = std::make_unique<ph::ProgramNode>(std::move(o));
    if (auto port = n->program->wait_bridge_port())
      n->bridge = std::make_unique<ph::BridgeClient>(*port, n->program->token());
    return true;
  });
  return n;
}

std::size_t count_lines(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string beacon(const PeerId& peer, const std::vector<std::string>& lines) {
  std::string t = "QLBM2-LAN/1\n" + peer.to_base58() + "\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

TEST(LanNodes, TwoProgramsMeetByBeaconAndForgedBeaconsCauseNoStrayDial) {
  auto lan = VethLan::create();
  ASSERT_TRUE(lan) << lan.error();
  UdpCapture wire_b(lan->b);
  ASSERT_TRUE(wire_b.ok());
  ::qb::testing::TempDir tmp;
  auto a = start_in(lan->a, tmp / "a", "A");
  auto b = start_in(lan->b, tmp / "b", "B");
  ASSERT_TRUE(a->bridge && a->bridge->connected()) << a->program->stderr_text();
  ASSERT_TRUE(b->bridge && b->bridge->connected()) << b->program->stderr_text();

  // A's beacon on B's wire: the magic, A's peer id and exactly its listen addresses on the LAN.
  const auto tcp = a->program->wait_log("Listening on: /ip4/10.77.0.1/tcp/");
  const auto quic = a->program->wait_log("Listening on: /ip4/10.77.0.1/udp/");
  ASSERT_TRUE(tcp && quic);
  const std::string tcp_port = tcp->substr(0, tcp->find_first_not_of("0123456789"));
  const std::string quic_port = quic->substr(0, quic->find_first_not_of("0123456789"));
  std::optional<UdpCapture::Datagram> seen;
  while ((seen = wire_b.next(discovery::kLanBeaconPort)) && seen->source != lan->a_ip) {
  }
  ASSERT_TRUE(seen) << "no beacon of A on the wire";
  EXPECT_EQ(seen->payload, "QLBM2-LAN/1\n" + a->peer.to_base58() + "\n/ip4/10.77.0.1/tcp/" + tcp_port +
                               "\n/ip4/10.77.0.1/udp/" + quic_port + "/quic-v1\n");

  // They connect over the LAN, from nothing but the beacons.
  ASSERT_TRUE(a->program->wait_log("peer " + b->peer.to_base58() + " via /ip4/10.77.0.2/"))
      << a->program->log();
  ASSERT_TRUE(b->program->wait_log("peer " + a->peer.to_base58() + " via /ip4/10.77.0.1/"));

  // A group both are in.
  auto created = a->bridge->call("create_new_group",
                                 {{"name", "Vecinos"}, {"description", ""}, {"tags", ph::json::array()}});
  ASSERT_TRUE(created) << created.error();
  const std::string group = created->value("id", "");
  const auto b_db = b->program->db_path();
  ASSERT_TRUE(ph::wait_until([&] {
    return ph::sqlite3_cli(b_db, "select count(*) from directory where id='" + group + "'") == "1";
  }));
  ASSERT_TRUE(b->bridge->call("join_group", {{"groupId", group}}));

  // Forged beacons from B's host while A's user publishes.
  BroadcastSender forger(lan->b);
  const auto fresh = [] { return p2p::Keypair::generate().peer_id(); };
  const PeerId loopback = fresh(), outside = fresh(), foreign = fresh(), many = fresh();
  forger.send(beacon(loopback, {"/ip4/127.0.0.1/tcp/" + tcp_port}), discovery::kLanBeaconPort);
  forger.send(beacon(outside, {"/ip4/198.51.100.7/tcp/4001"}), discovery::kLanBeaconPort);
  forger.send(beacon(foreign, {"/ip4/10.77.0.9/tcp/4001"}), discovery::kLanBeaconPort);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("/ip4/10.77.0.2/tcp/" + std::to_string(20000 + i));
  forger.send(beacon(many, lines), discovery::kLanBeaconPort);
  std::set<std::string> flood;
  const auto flood_start = std::chrono::steady_clock::now();
  constexpr int kMessages = 20;
  for (int i = 0; i < 10'000; ++i) {
    const PeerId p = fresh();
    flood.insert(p.to_base58());
    forger.send(beacon(p, {"/ip4/10.77.0.2/tcp/4002"}), discovery::kLanBeaconPort);
    if (i % 500 == 0 && i / 500 < kMessages) {
      ASSERT_TRUE(a->bridge->call("send_message",
                                  {{"groupId", group}, {"text", "mensaje " + std::to_string(i / 500)}}));
    }
  }
  const auto flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();

  // Every publish arrives.
  const std::string count = "select count(*) from messages where group_id='" + group + "'";
  EXPECT_TRUE(ph::wait_until([&] { return ph::sqlite3_cli(b_db, count) == std::to_string(kMessages); }))
      << ph::sqlite3_cli(b_db, count).value_or("?");
  const std::string log = a->program->log();
  EXPECT_EQ(count_lines(log, "Publish dropped"), 0u);

  // No dial to what the rule refuses; the flood within 16 dials per 5 s.
  for (const PeerId& p : {loopback, outside, foreign})
    EXPECT_EQ(count_lines(log, "Dialing peer: Some(" + p.to_base58() + ")"), 0u) << p.to_base58();
  EXPECT_LE(count_lines(log, "Dialing peer: Some(" + many.to_base58() + ")"), 1u);
  std::size_t flood_dials = 0;
  for (const auto& id : flood) flood_dials += count_lines(log, "Dialing peer: Some(" + id + ")");
  const std::size_t windows = static_cast<std::size_t>(flood_seconds / 5.0) + 2;
  EXPECT_LE(flood_dials, windows * discovery::kLanDialsPerWindow) << flood_seconds << " s of flood";

  b->bridge.reset();
  a->bridge.reset();
  EXPECT_EQ(a->program->stop(), 0) << a->program->stderr_text();
  EXPECT_EQ(b->program->stop(), 0) << b->program->stderr_text();
}

}  // namespace
}  // namespace qb::desktop::lan_nodes_test
