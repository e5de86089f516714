// mDNS discovery between our node and a js-libp2p node (@libp2p/mdns) in both directions,
// with the standard service name and with ours. Each test runs in a fresh network namespace
// (scripts/netns-run) whose only interface, lo, gets multicast and the multicast route, so
// both sides' group traffic stays inside it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/mdns/behaviour.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::interop_mdns_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::JsPeer;
using qb::p2p::testing::run;

constexpr const char* kFolder = "interop-relay";

// True inside a namespace of our own: lo is the only interface there is.
bool only_loopback() {
  std::vector<std::string> names;
  if (auto* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names == std::vector<std::string>{"lo"};
}

// The same service name as each side spells it: js compares names without the root's
// trailing dot, ours takes either form.
struct Names {
  const char* ours;
  const char* js;
};
void PrintTo(const Names& n, std::ostream* os) { *os << n.ours << " / " << n.js; }

// Listens on the mDNS group beside the nodes and returns the peer name (the first label of
// the PTR target) of the first answer that announces `peer`.
Task<std::optional<std::string>> answered_peer_name(asio::any_io_executor ex, const PeerId& peer,
                                                    std::string service) {
  using boost::asio::ip::udp;
  udp::socket sock(ex);
  sock.open(udp::v4());
  sock.set_option(udp::socket::reuse_address(true));
  sock.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 5353));
  sock.set_option(boost::asio::ip::multicast::join_group(boost::asio::ip::make_address_v4("224.0.0.251")));
  auto listen = [&]() -> Task<std::optional<std::string>> {
    std::array<std::uint8_t, 9000> buf;
    while (true) {
      udp::endpoint from;
      auto n = co_await sock.async_receive_from(boost::asio::buffer(buf), from, asio::use_awaitable);
      auto m = dns::decode(ByteSpan(buf.data(), n));
      if (!m) continue;
      for (const auto& a : mdns::parse_response(*m, service)) {
        if (a.peer != peer) continue;
        for (const auto& r : m->answers)
          if (auto* target = std::get_if<std::string>(&r.data); target && r.type == dns::RecordType::ptr)
            co_return target->substr(0, target->find('.'));
      }
    }
  };
  auto r = co_await with_timeout(Clock::real(), 20s, listen());
  co_return r ? *r : std::nullopt;
}

class MdnsNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2p::testing::interop_installed(kFolder))
      GTEST_SKIP() << "npm modules of tests/interop-relay missing";
    // Never touch the interfaces of a machine's real network.
    if (!only_loopback()) GTEST_SKIP() << "needs a namespace with only lo (run under scripts/netns-run)";
    ASSERT_EQ(std::system("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
    ::signal(SIGPIPE, SIG_IGN);
  }
};

class MdnsInterop : public MdnsNamespace, public ::testing::WithParamInterface<Names> {};

TEST_P(MdnsInterop, EachSideDiscoversTheOther) {
  const std::string service = GetParam().ours, js_service = GetParam().js;
  ManualClock mdns_clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    auto swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), SwarmConfig{});
    CO_ASSERT_TRUE(swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    Multiaddr our_addr = co_await qb::p2p::testing::next_listen_address(*swarm);
    mdns::Config cfg;
    cfg.service_name = service;
    cfg.clock = &mdns_clock;  // queries and expiry move only when the test says
    auto made = mdns::Behaviour::create(ex, swarm->local_peer_id(), cfg);
    CO_ASSERT_TRUE(made);
    auto ours = *made;
    swarm->add_behaviour(ours);
    // Stops our side however the body ends, so that the run can finish.
    struct Stop {
      std::shared_ptr<Swarm> swarm;
      std::shared_ptr<mdns::Behaviour> mdns;
      ~Stop() {
        mdns->stop();
        swarm->shutdown();
      }
    } stop{swarm, ours};

    auto js = std::make_unique<JsPeer>(ex, p2p::testing::JsPeerOptions::of(kFolder).with_args(
                                               {"--listen", "/ip4/127.0.0.1/tcp/0", "--mdns", js_service}));
    auto ready = co_await js->wait_for("ready");
    CO_ASSERT_TRUE(ready);
    const auto js_id = *PeerId::parse((*ready)["peer"].get<std::string>());
    const auto js_addr = *Multiaddr::parse((*ready)["addrs"][0].get<std::string>());

    // js queries every second and finds our answer.
    std::optional<nlohmann::json> found_us;
    for (int i = 0; i < 10 && !found_us; ++i) {
      auto d = co_await js->wait_for("discovered");
      if (!d) break;
      if ((*d)["peer"] == swarm->local_peer_id().to_base58()) found_us = d;
    }
    CO_ASSERT_TRUE(found_us);
    EXPECT_NE((*found_us)["addrs"].dump().find(our_addr.to_string()), std::string::npos) << found_us->dump();
    // The name we answer under: random, lower-case alphanumeric, at least 32 characters.
    auto peer_name = co_await answered_peer_name(ex, swarm->local_peer_id(), service);
    CO_ASSERT_TRUE(peer_name);
    EXPECT_GE(peer_name->size(), 32u) << *peer_name;
    EXPECT_TRUE(std::all_of(peer_name->begin(), peer_name->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << *peer_name;

    // We ask until js answers.
    std::optional<mdns::event::Discovered> found_js;
    asio::steady_timer t(ex);
    for (int i = 0; i < 300 && !found_js; ++i) {
      if (i % 20 == 0) ours->query_now();
      while (auto e = ours->try_next_event())
        if (auto* d = std::get_if<mdns::event::Discovered>(&*e)) found_js = *d;
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(found_js);
    const auto expected = std::vector<std::pair<PeerId, Multiaddr>>{{js_id, js_addr}};
    EXPECT_EQ(found_js->peers, expected) << mdns::event_text(*found_js);
    EXPECT_EQ(ours->addresses_of_peer(js_id), std::vector<Multiaddr>{js_addr});

    // The announced address works: we dial js over it.
    CO_ASSERT_TRUE(swarm->dial(DialOpts{js_id, ours->addresses_of_peer(js_id)}));
    bool connected = false;
    for (int i = 0; i < 3000 && !connected; ++i) {
      while (auto e = swarm->try_next_event())
        if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&*e)) connected = c->peer == js_id;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(connected);

    // js goes silent: its entry lives out the TTL it announced and then expires.
    js.reset();
    std::optional<mdns::Event> gone;
    for (int step = 0; step < 60 && !gone; ++step) {
      mdns_clock.advance(30s);
      for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
      while (auto e = ours->try_next_event())
        if (std::holds_alternative<mdns::event::Expired>(*e)) gone = *e;
    }
    CO_ASSERT_TRUE(gone);
    EXPECT_EQ(std::get<mdns::event::Expired>(*gone).peers, expected) << mdns::event_text(*gone);
    EXPECT_TRUE(ours->addresses_of_peer(js_id).empty());
  });
}

// A node of another service answers nothing of ours and is not reported.
TEST_F(MdnsNamespace, OtherServiceIsNeitherAnsweredNorReported) {
  ManualClock mdns_clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    auto swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), SwarmConfig{});
    CO_ASSERT_TRUE(swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    mdns::Config cfg;
    cfg.service_name = "_qlbm3._udp.local.";
    cfg.clock = &mdns_clock;
    auto made = mdns::Behaviour::create(ex, swarm->local_peer_id(), cfg);
    CO_ASSERT_TRUE(made);
    auto ours = *made;
    swarm->add_behaviour(ours);
    struct Stop {
      std::shared_ptr<Swarm> swarm;
      std::shared_ptr<mdns::Behaviour> mdns;
      ~Stop() {
        mdns->stop();
        swarm->shutdown();
      }
    } stop{swarm, ours};
    std::vector<std::string> args{"--listen", "/ip4/127.0.0.1/tcp/0", "--mdns", "_p2p._udp.local"};
    JsPeer js(ex, p2p::testing::JsPeerOptions::of(kFolder).with_args(args));
    CO_ASSERT_TRUE(co_await js.wait_for("ready"));
    // js queries every second; we ask a few times meanwhile.
    asio::steady_timer t(ex);
    for (int i = 0; i < 4; ++i) {
      ours->query_now();
      t.expires_after(std::chrono::seconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto seen = co_await js.wait_for("discovered", 1s);
    EXPECT_FALSE(seen) << seen->dump();
    EXPECT_FALSE(ours->try_next_event());
  });
}

INSTANTIATE_TEST_SUITE_P(ServiceNames, MdnsInterop,
                         ::testing::Values(Names{"_p2p._udp.local", "_p2p._udp.local"},
                                           Names{"_qlbm3._udp.local.", "_qlbm3._udp.local"}),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Standard") : std::string("Ours");
                         });

}  // namespace
}  // namespace qb::net::interop_mdns_test
