// Our AutoNAT against js-libp2p's (@libp2p/autonat, node processes) over TCP + Noise +
// Yamux, in both roles: our client asks a js server, and a js client asks our server. js
// will not probe loopback addresses, so the test gives lo two public addresses; it runs only in
// a fresh network namespace that has nothing but lo (scripts/netns-run), so no packet can
// leave the machine.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <fstream>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/autonat/behaviour.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::interop_autonat_test {
namespace {

using namespace qb::p2p;
using namespace qb::p2p::autonat;
using qb::p2p::testing::JsPeer;
using qb::p2p::testing::run;

const std::string kFolder = "interop-autonat";
// Public as far as either side can tell; inside the namespace both are only lo. js serves
// only clients on other hosts, so each side has an address of its own, and the route to
// js's leaves from ours, as a packet from another host would.
const std::string kJsIp = "11.0.0.1";
const std::string kOurIp = "11.0.0.2";

// From /proc/self/net/dev, which lists the interfaces of this process's own namespace.
bool only_loopback_here() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  bool others = false;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two header lines
    auto name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    others = others || name != "lo";
  }
  return interfaces > 0 && !others;
}

class AutonatInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::interop_installed(kFolder))
      GTEST_FAIL() << "run scripts/setup: tests/interop-autonat has no node_modules";
    if (!only_loopback_here()) GTEST_SKIP() << "needs a network namespace with only lo (scripts/netns-run)";
    for (const auto& ip : {kJsIp, kOurIp}) {
      std::string add = "ip addr replace " + ip + "/32 dev lo";
      ASSERT_EQ(std::system(add.c_str()), 0);
    }
    std::string route = "ip route replace local " + kJsIp + " dev lo table local src " + kOurIp;
    ASSERT_EQ(std::system(route.c_str()), 0);
  }
};

struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<autonat::Behaviour> autonat;
  Multiaddr addr;
  std::vector<Event> events;
  ~Ours() {
    if (autonat) autonat->stop();
    if (swarm) swarm->shutdown();
  }
  template <class E>
  std::vector<const E*> of() {
    while (auto e = autonat->try_next_event()) events.push_back(std::move(*e));
    std::vector<const E*> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
};

Task<void> start(asio::any_io_executor ex, Ours& n, Config cfg) {
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), SwarmConfig{});
  n.swarm->add_behaviour(std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0"}));
  n.autonat = std::make_shared<autonat::Behaviour>(ex, std::move(cfg));
  n.swarm->add_behaviour(n.autonat);
  EXPECT_TRUE(n.swarm->listen_on(*Multiaddr::parse("/ip4/" + kOurIp + "/tcp/0")));
  n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
}

Task<bool> eventually(std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 600; ++i) {
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

struct JsNode {
  PeerId id;
  Multiaddr addr;
};

Task<std::optional<JsNode>> js_listening(JsPeer& js) {
  auto l = co_await js.wait_for("listening");
  if (!l) co_return std::nullopt;
  auto id = PeerId::parse((*l)["peer"].get<std::string>());
  auto addr = Multiaddr::parse((*l)["listen"][0].get<std::string>());
  if (!id || !addr) co_return std::nullopt;
  co_return JsNode{*id, *addr};
}

// js 3.0.28's server never confirms a client that reached it directly: its dial-back finds
// the connection the request came on, refuses it for having another remote port than the
// dialed address ("Unexpected remote address"), and closes it, so our stream ends before
// any answer. Clients on js's own host get E_DIAL_REFUSED instead. Either way our client
// must read the outcome as what it is: nothing learned of our reachability. Should a later
// js dial back properly, the answer must be OK with our address.
TEST_F(AutonatInterop, OurClientReadsJsAnswers) {
  run([](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, testing::JsPeerOptions::of(kFolder).with_args({"/ip4/" + kJsIp + "/tcp/0", "libp2p"}));
    CO_ASSERT_TRUE(js.started());
    auto peer = co_await js_listening(js);
    CO_ASSERT_TRUE(peer);
    Config cfg;  // the real global-address rule
    cfg.boot_delay = 1s;
    Ours ours;
    co_await start(ex, ours, cfg);
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{peer->id, {peer->addr}}));

    CO_ASSERT_TRUE(co_await eventually([&] { return !ours.of<event::OutboundProbe>().empty(); }));
    auto probe = ours.of<event::OutboundProbe>()[0];
    EXPECT_EQ(probe->server, peer->id);
    if (probe->result) {
      EXPECT_EQ(*probe->result, ours.addr);
      CO_ASSERT_TRUE(co_await eventually([&] { return !ours.of<event::StatusChanged>().empty(); }));
      EXPECT_EQ(ours.autonat->nat_status().kind, NatStatus::Kind::public_);
    } else {
      const auto& why = probe->result.error();
      EXPECT_TRUE(why.rfind("E_DIAL_REFUSED", 0) == 0 || why.find("end of file") != std::string::npos) << why;
      EXPECT_EQ(ours.autonat->nat_status().kind, NatStatus::Kind::unknown);
      EXPECT_TRUE(ours.of<event::StatusChanged>().empty());
    }
    js.close_stdin();
    EXPECT_EQ(js.wait_exit(), 0);
  });
}

TEST_F(AutonatInterop, JsClientIsAnsweredByUs) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // With the network's own protocol id on both sides.
    JsPeer js(ex, testing::JsPeerOptions::of(kFolder).with_args({"/ip4/" + kJsIp + "/tcp/0", "qlbm3"}));
    CO_ASSERT_TRUE(js.started());
    auto peer = co_await js_listening(js);
    CO_ASSERT_TRUE(peer);
    Config cfg;
    cfg.protocol = "/qlbm3/autonat/1.0.0";
    cfg.boot_delay = 1h;  // our own probes stay out of the way
    Ours ours;
    co_await start(ex, ours, cfg);
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{peer->id, {peer->addr}}));

    CO_ASSERT_TRUE(co_await eventually([&] {
      for (const auto* p : ours.of<event::InboundProbe>())
        if (p->client == peer->id && p->result) return true;
      return false;
    }));
    auto served = ours.of<event::InboundProbe>();
    EXPECT_EQ(served.back()->result, peer->addr);
    // js now announces the address we confirmed.
    auto verified = peer->addr.with(Protocol::p2p, peer->id.to_bytes()).to_string();
    bool announced = false;
    for (int i = 0; i < 20 && !announced; ++i) {
      auto update = co_await js.wait_for("addrs");
      if (!update) break;
      for (const auto& a : (*update)["addrs"]) announced = announced || a.get<std::string>() == verified;
    }
    EXPECT_TRUE(announced);
    js.close_stdin();
    EXPECT_EQ(js.wait_exit(), 0);
  });
}

}  // namespace
}  // namespace qb::net::interop_autonat_test
