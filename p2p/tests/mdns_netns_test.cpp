// mDNS between two behaviours over real multicast. Multicast may only happen inside a fresh
// network namespace, so the test re-runs itself under scripts/netns-run, which routes
// multicast to the namespace's loopback interface.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "p2p/src/mdns/behaviour.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::mdns::mdns_netns_test {
namespace {

// Reports each listen address as a real listener would, after listen() returns; dials nothing.
class AddressOnlyTransport final : public Transport {
 public:
  explicit AddressOnlyTransport(asio::any_io_executor ex) : ex_(ex) {}
  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             ListenerSink sink) override {
    asio::post(ex_, [id, addr, sink] { sink(id, transport_event::NewAddress{addr}); });
    return {};
  }
  bool remove_listener(ListenerId) override { return false; }
  Task<DialResult> dial(const Multiaddr& addr, PortUse) override {
    co_return std::unexpected(TransportError{TransportError::Kind::io, "no dials " + addr.to_string()});
  }

 private:
  asio::any_io_executor ex_;
};

bool in_namespace() { return std::getenv("QB_MDNS_NETNS") != nullptr; }

TEST(MdnsNetns, DiscoversAndExpiresPeersOverMulticast) {
  if (!in_namespace()) {
    // The program's path, not /proc/PID/exe: the namespace has a /proc of its own.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd =
        "scripts/netns-run sh -c 'QB_MDNS_NETNS=1 exec \"" + self + "\" --gtest_filter=MdnsNetns.*' 2>&1";
    auto rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "the test inside the namespace failed";
    return;
  }
  ManualClock clock;
  testing::run([&](asio::any_io_executor ex) -> Task<void> {
    Config c;
    c.service_name = "_qlbm3._udp.local.";
    c.clock = &clock;
    struct Node {
      std::shared_ptr<Swarm> swarm;
      std::shared_ptr<Behaviour> mdns;
    };
    auto make = [&](std::uint16_t port) {
      auto key = Keypair::generate();
      SwarmConfig sc;
      sc.clock = &clock;
      Node n{Swarm::create(ex, key, std::make_shared<AddressOnlyTransport>(ex), sc), nullptr};
      EXPECT_TRUE(n.swarm->listen_on(Multiaddr::ip_tcp("127.0.0.1", port)));
      EXPECT_TRUE(n.swarm->listen_on(Multiaddr::parse("/ip6/::1/tcp/1").value()));
      auto b = Behaviour::create(ex, n.swarm->local_peer_id(), c);
      EXPECT_TRUE(b) << (b ? "" : b.error().text());
      n.mdns = *b;
      return n;
    };
    auto a = make(4001);
    auto b = make(4002);
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
    a.swarm->add_behaviour(a.mdns);
    b.swarm->add_behaviour(b.mdns);

    auto ev = co_await a.mdns->next_event();
    auto* found = std::get_if<event::Discovered>(&ev);
    CO_ASSERT_TRUE(found);
    const auto b_addr =
        Multiaddr::ip_tcp("127.0.0.1", 4002).with(Protocol::p2p, b.swarm->local_peer_id().to_bytes());
    EXPECT_EQ(found->peers, (std::vector<std::pair<PeerId, Multiaddr>>{{b.swarm->local_peer_id(), b_addr}}));
    EXPECT_EQ(a.mdns->addresses_of_peer(b.swarm->local_peer_id()), std::vector<Multiaddr>{b_addr});
    EXPECT_TRUE(event_text(ev).starts_with("Discovered([(" + b.swarm->local_peer_id().to_base58()));
    auto ev_b = co_await b.mdns->next_event();
    EXPECT_TRUE(std::holds_alternative<event::Discovered>(ev_b));

    // b falls silent: a's entry lives out its TTL of 360 s and then expires. An answer still
    // in flight when b stops may refresh it once, so time moves in steps until it goes.
    b.mdns->stop();
    Duration waited{};
    std::optional<Event> gone;
    while (!gone && waited < 1200s) {
      clock.advance(30s);
      waited += 30s;
      for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
      gone = a.mdns->try_next_event();
    }
    CO_ASSERT_TRUE(gone);
    EXPECT_GE(waited, 360s);
    auto* expired = std::get_if<event::Expired>(&*gone);
    CO_ASSERT_TRUE(expired);
    EXPECT_EQ(expired->peers,
              (std::vector<std::pair<PeerId, Multiaddr>>{{b.swarm->local_peer_id(), b_addr}}));
    EXPECT_TRUE(event_text(*gone).starts_with("Expired("));
    a.mdns->stop();
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

}  // namespace
}  // namespace qb::p2p::mdns::mdns_netns_test
