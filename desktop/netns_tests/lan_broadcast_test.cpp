// The LAN beacon task on a real two-host LAN (a veth pair between two namespaces), each host
// running it on its own thread, with the network task played by the test: it answers the
// listen-address questions and records the dial requests. The beacons' bytes are read off
// the wire with a raw socket; forged beacons from a third socket cause no dial outside the
// rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "desktop/netns_tests/veth_lan.h"
#include "desktop/src/discovery/lan_beacon.h"

namespace qb::desktop::lan_broadcast_test {
namespace {

using namespace std::chrono_literals;
using testing::BroadcastSender;
using testing::UdpCapture;
using testing::VethLan;

// One host's beacon task and the network task it talks to. A held host keeps its first
// beacon back (its listen addresses go unanswered) until release(): the task asks only once
// its socket is bound, so releasing two held hosts that have both asked lets each hear the
// other's first beacon.
class BeaconHost {
 public:
  BeaconHost(const net::lab::NetNs& ns, ManualClock& clock, std::vector<std::string> listen, bool held = false)
      : peer_(p2p::Keypair::generate().peer_id()), listen_(std::move(listen)), held_(held) {
    NetworkCommandChannel commands(io_.get_executor(), kNetworkCommandCapacity);
    discovery::LanBroadcastOptions o;
    o.clock = &clock;
    thread_ = std::thread([this, &ns, commands, o] {
      if (!ns.enter()) return;
      asio::co_spawn(io_, discovery::run_lan_broadcast(peer_, commands, o), asio::detached);
      asio::co_spawn(io_, answer(commands), asio::detached);
      io_.run();
    });
  }
  ~BeaconHost() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  const PeerId& peer() const { return peer_; }

  struct Dial {
    PeerId peer;
    std::vector<std::string> addrs;
  };
  std::vector<Dial> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::size_t questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }
  void release() {
    asio::post(io_, [this] {
      std::lock_guard lock(mu_);
      held_ = false;
      for (auto& r : waiting_) r.send(listen_);
      waiting_.clear();
    });
  }
  std::size_t dials_to(const PeerId& p) const {
    std::size_t n = 0;
    for (const auto& d : dials()) n += d.peer == p;
    return n;
  }

 private:
  Task<void> answer(NetworkCommandChannel commands) {
    for (;;) {
      auto cmd = co_await commands.receive();
      if (!cmd) co_return;
      std::lock_guard lock(mu_);
      if (auto* q = std::get_if<net_cmd::GetListenAddrs>(&*cmd)) {
        ++questions_;
        if (held_)
          waiting_.push_back(std::move(q->reply));
        else
          q->reply.send(listen_);
      }
      if (auto* d = std::get_if<net_cmd::DialAddress>(&*cmd)) {
        Dial rec{d->peer, {}};
        for (const auto& a : d->addrs) rec.addrs.push_back(a.to_string());
        dials_.push_back(std::move(rec));
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  PeerId peer_;
  std::vector<std::string> listen_;
  mutable std::mutex mu_;
  std::size_t questions_ = 0;
  bool held_;
  std::vector<OneShotSender<std::vector<std::string>>> waiting_;
  std::vector<Dial> dials_;
  std::thread thread_;
};

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 3000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The bytes waiting in the receive queue of the UDP socket on `port` in `ns`.
std::size_t udp_receive_queue(const net::lab::NetNs& ns, std::uint16_t port) {
  return testing::in_namespace(ns, [port] {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    const std::string local = fmt::format(":{:04X}", port);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote, state, queues;
      fields >> slot >> local_address >> remote >> state >> queues;
      if (!local_address.ends_with(local)) continue;
      return static_cast<std::size_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return std::size_t{0};
  });
}

std::string beacon(const PeerId& peer, const std::vector<std::string>& lines) {
  std::string t = "QLBM2-LAN/1\n" + peer.to_base58() + "\n";
  for (const auto& l : lines) t += l + "\n";
  return t;
}

TEST(LanBroadcast, HostsOnOneLanDialEachOtherAndForgedBeaconsStayWithinTheRule) {
  auto lan = VethLan::create();
  ASSERT_TRUE(lan) << lan.error();
  UdpCapture capture_b(lan->b);
  ASSERT_TRUE(capture_b.ok());
  ManualClock clock;
  BeaconHost a(lan->a, clock,
               {"/ip4/127.0.0.1/tcp/4001", "/ip4/10.77.0.1/tcp/4001", "/ip4/10.77.0.1/udp/4001/quic-v1",
                "/ip6/::1/tcp/4001"},
               true);
  BeaconHost b(lan->b, clock, {"/ip4/10.77.0.2/tcp/4002"}, true);
  ASSERT_TRUE(eventually([&] { return a.questions() >= 1 && b.questions() >= 1; }));
  a.release();
  b.release();

  // A's first beacon, read off B's wire: the magic, its peer id, its LAN addresses.
  const std::string a_text =
      "QLBM2-LAN/1\n" + a.peer().to_base58() + "\n/ip4/10.77.0.1/tcp/4001\n/ip4/10.77.0.1/udp/4001/quic-v1\n";
  std::optional<UdpCapture::Datagram> seen;
  while ((seen = capture_b.next(discovery::kLanBeaconPort)) && seen->source != "10.77.0.1") {
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->payload, a_text);
  ASSERT_TRUE(eventually([&] { return b.dials_to(a.peer()) == 1 && a.dials_to(b.peer()) == 1; }));
  EXPECT_EQ(b.dials().front().addrs,
            (std::vector<std::string>{"/ip4/10.77.0.1/tcp/4001", "/ip4/10.77.0.1/udp/4001/quic-v1"}));
  EXPECT_EQ(a.dials().front().addrs, (std::vector<std::string>{"/ip4/10.77.0.2/tcp/4002"}));
  // Its own beacon, which every host hears too, is never dialled.
  EXPECT_EQ(a.dials_to(a.peer()), 0u);
  EXPECT_EQ(b.dials_to(b.peer()), 0u);

  // Forged beacons sent from B's address to A.
  BroadcastSender forger(lan->b);
  const auto forged = [] { return p2p::Keypair::generate().peer_id(); };
  const PeerId loopback = forged(), outside = forged(), foreign = forged(), many = forged();
  ASSERT_TRUE(forger.send(beacon(loopback, {"/ip4/127.0.0.1/tcp/4001"}), discovery::kLanBeaconPort));
  ASSERT_TRUE(forger.send(beacon(outside, {"/ip4/198.51.100.7/tcp/4001"}), discovery::kLanBeaconPort));
  ASSERT_TRUE(forger.send(beacon(foreign, {"/ip4/10.77.0.9/tcp/4001"}), discovery::kLanBeaconPort));
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("/ip4/10.77.0.2/tcp/" + std::to_string(5000 + i));
  ASSERT_TRUE(forger.send(beacon(many, lines), discovery::kLanBeaconPort));
  ASSERT_TRUE(eventually([&] { return a.dials_to(many) == 1; }));
  for (const auto& d : a.dials()) {
    if (d.peer == many) {
      EXPECT_EQ(d.addrs.size(), discovery::kLanBeaconMaxAddresses);
    }
  }
  EXPECT_EQ(a.dials_to(loopback) + a.dials_to(outside) + a.dials_to(foreign), 0u);

  // 10,000 fresh peer ids in one window: no more than the window's 16 dials in all.
  std::set<PeerId> flood;
  for (int i = 0; i < 10'000; ++i) {
    const PeerId p = forged();
    flood.insert(p);
    forger.send(beacon(p, {"/ip4/10.77.0.2/tcp/4002"}), discovery::kLanBeaconPort);
  }
  // Once A's socket has nothing left to read, the window's budget is spent and no more:
  // B's beacon, the 300-line one and 14 of the flood.
  ASSERT_TRUE(eventually([&] {
    return a.dials().size() >= discovery::kLanDialsPerWindow &&
           udp_receive_queue(lan->a, discovery::kLanBeaconPort) == 0;
  }));
  std::size_t flood_dials = 0;
  for (const auto& d : a.dials()) flood_dials += flood.contains(d.peer);
  EXPECT_EQ(flood_dials, discovery::kLanDialsPerWindow - 2);
  EXPECT_EQ(a.dials().size(), discovery::kLanDialsPerWindow);

  // Late ticks are caught up, one beacon each.
  const std::size_t asked = a.questions();
  clock.advance(3 * discovery::kLanBeaconPeriod);
  ASSERT_TRUE(eventually([&] { return a.questions() >= asked + 3; }));
}

TEST(LanBroadcast, ATakenPortLeavesTheNodeWithoutLanDiscovery) {
  auto lan = VethLan::create();
  ASSERT_TRUE(lan) << lan.error();
  // Another program holds the port (without address reuse) in A's namespace.
  const int holder = testing::in_namespace(lan->a, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(discovery::kLanBeaconPort);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
  });
  ManualClock clock;
  {
    BeaconHost a(lan->a, clock, {"/ip4/10.77.0.1/tcp/4001"});
    BeaconHost b(lan->b, clock, {"/ip4/10.77.0.2/tcp/4002"});
    // B beacons, yet A never asks for its addresses.
    ASSERT_TRUE(eventually([&] { return b.questions() >= 1; }));
    EXPECT_EQ(a.questions(), 0u);
    EXPECT_EQ(a.dials().size(), 0u);
  }
  ::close(holder);
}

}  // namespace
}  // namespace qb::desktop::lan_broadcast_test
