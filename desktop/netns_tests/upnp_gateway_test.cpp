// UPnP end to end: Debian's miniupnpd runs in the router namespace of a NAT lab, in front of
// a node (our network task, listening on TCP and QUIC) behind it. The node's port mapping
// task finds the gateway, maps its ports and registers its public addresses; a host on the
// public segment then dials the mapped TCP port and reaches the node, which the router's
// NAT would otherwise keep out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "base/testing/test_support.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/netns_tests/veth_lan.h"
#include "desktop/src/discovery/upnp_mapping.h"
#include "desktop/src/swarm_task/network_loop.h"

extern char** environ;

namespace qb::desktop::upnp_gateway_test {
namespace {

using namespace std::chrono_literals;
namespace lab = net::lab;

// A public prefix miniupnpd takes for one (it refuses the documentation ranges); it lives
// only inside the lab's namespaces.
constexpr const char* kPublicPrefix = "100.128.0";

// Work done on a thread of its own inside a lab namespace, reached through call().
class NsThread {
 public:
  // `on_exit` runs on the thread once its work has stopped (the objects it made go there).
  NsThread(const lab::NetNs& ns, std::function<void()> on_exit)
      : strand_(asio::make_strand(io_)), stop_(strand_, 1) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, &ns, &entered, on_exit = std::move(on_exit)] {
      const bool in = ns.enter().has_value();
      entered.set_value(in);
      if (!in) return;
      io_.run();
      if (on_exit) on_exit();
    });
    ok_ = f.get();
  }
  // Runs `op` until stop() (or its own end).
  void run_until_stopped(Task<void> op) {
    asio::co_spawn(
        strand_,
        [this, op = std::move(op)]() mutable -> Task<void> {
          using namespace asio::experimental::awaitable_operators;
          try {
            co_await (std::move(op) || stop_.receive());
          } catch (const std::exception&) {
          }
          ++stopped_;
        },
        asio::detached);
    ++running_;
  }
  // Ends every run_until_stopped operation and waits for them.
  void stop() {
    call<bool>([this]() -> Task<bool> {
      while (stopped_ < running_) {
        stop_.try_send(true);
        co_await Clock::real().sleep_for(5ms);
      }
      co_return true;
    });
  }
  ~NsThread() {
    work_.reset();
    asio::post(strand_, [this] { io_.stop(); });
    thread_.join();
  }
  bool ok() const { return ok_; }
  asio::any_io_executor strand() { return strand_; }

  template <class T>
  std::optional<T> call(std::function<Task<T>()> body) {
    auto f = asio::co_spawn(strand_, std::move(body), asio::use_future);
    if (f.wait_for(120s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_;
  Channel<bool> stop_;
  int running_ = 0, stopped_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

std::string gateway_log_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program inside `ns`; its pid, or -1.
pid_t spawn_in(const lab::NetNs& ns, std::vector<std::string> argv, const std::string& output) {
  return testing::in_namespace(ns, [&] {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  });
}

TEST(UpnpGateway, APublicHostReachesTheNodeThroughTheMappedPort) {
  lab::LabSpec spec;
  spec.public_prefix = kPublicPrefix;
  spec.public_hosts = {"outside"};
  spec.private_networks = {{"home", lab::NatKind::endpoint_independent, {"node"}}};
  auto built = lab::NatLab::create(spec);
  ASSERT_TRUE(built) << built.error();
  auto& world = **built;
  const auto& router = world.router("home");

  // The gateway: miniupnpd's nftables chains, forwarding of what it maps past the router's
  // drop of unsolicited traffic, then the daemon itself.
  ::qb::testing::TempDir dir;
  {
    std::ofstream(dir / "miniupnpd.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
           "prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
           "postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    std::ofstream(dir / "miniupnpd.conf") << "ext_ifname=wan\nlistening_ip=lan0\nhttp_port=0\n"
                                             "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                             "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b5c6a2f\n"
                                             "allow 1024-65535 10.0.1.0/24 1024-65535\n"
                                             "deny 0-65535 0.0.0.0/0 0-65535\n";
  }
  ASSERT_TRUE(router.ns.run({"nft", "-f", (dir / "miniupnpd.nft").string()}));
  ASSERT_TRUE(router.ns.run({"iptables", "-I", "FORWARD", "1", "-i", "wan", "-m", "conntrack", "--ctstate",
                             "DNAT", "-j", "ACCEPT"}));
  const std::string daemon_log = (dir / "miniupnpd.log").string();
  const pid_t daemon = spawn_in(router.ns,
                                {"/usr/sbin/miniupnpd", "-d", "-f", (dir / "miniupnpd.conf").string(), "-P",
                                 (dir / "miniupnpd.pid").string()},
                                daemon_log);
  ASSERT_GT(daemon, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{daemon};

  // The node: our network task, its port mapping started by its listen addresses.
  // The gateway calls' threads live in the node's namespace too.
  auto pool =
      testing::in_namespace(world.host("node").ns, [] { return std::make_unique<asio::thread_pool>(2); });
  ::qb::testing::TempDir node_dir;
  struct Node {
    std::shared_ptr<AppState> shared;
    std::unique_ptr<NetworkTaskState> state;
    std::unique_ptr<NetworkLoop> loop;
    std::optional<NetworkHandle> handle;
  } node;
  NsThread node_thread(world.host("node").ns, [&node] {
    node.loop.reset();
    node.state.reset();
    node.handle.reset();
    node.shared.reset();
  });
  ASSERT_TRUE(node_thread.ok());
  const auto node_id = node_thread.call<PeerId>([&]() -> Task<PeerId> {
    auto strand = node_thread.strand();
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    auto swarm = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(swarm) << (swarm ? "" : swarm.error());
    auto ch = make_network_channels(strand);
    node.handle.emplace(strand, ch.commands, ch.downloads, ch.seeks, Clock::real());
    auto store = core::SqliteStore::open(node_dir / "db");
    const PeerId id = swarm->swarm->local_peer_id();
    node.shared = build_app_state(AppStateParts{
        .data_dir = node_dir.path(), .local_peer_id = id, .store = *store, .network = *node.handle});
    node.state = make_network_task_state(std::move(*swarm), ch.commands, node.shared, nullptr, Clock::real());
    node.state->listeners.start_port_mapping = [pool = pool.get()](NetworkTaskState& s, std::uint16_t tcp,
                                                                   std::uint16_t udp) {
      asio::co_spawn(
          s.swarm->executor(),
          discovery::run_upnp_mapping(s.shared->local_peer_id, s.shared->network, s.shared->network_status,
                                      tcp, udp, discovery::UpnpOptions::application(pool)),
          asio::detached);
    };
    for (const char* a : {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"})
      EXPECT_TRUE(node.state->swarm->listen_on(p2p::Multiaddr::parse(a).value()));
    node.loop = std::make_unique<NetworkLoop>(*node.state);
    node_thread.run_until_stopped(node.loop->run());
    co_return id;
  });
  ASSERT_TRUE(node_id);

  // The mapping settles: both ports mapped on the router's public address.
  std::pair<std::string, std::string> status;
  for (int i = 0; i < 6000; ++i) {
    status = node.shared->network_status->with([](const NetworkStatus& s) {
      return std::pair{s.upnp_status, s.upnp_detail};
    });
    if (status.first == "ok" || status.first == "fail") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status.first, "ok") << status.second << "\nminiupnpd:\n" << gateway_log_text(daemon_log);
  EXPECT_NE(status.second.find("(IP: " + router.public_address + ")"), std::string::npos) << status.second;
  const auto mapped =
      node_thread.call<std::optional<p2p::Multiaddr>>([&]() -> Task<std::optional<p2p::Multiaddr>> {
        for (const auto& a : node.state->swarm->external_addresses())
          if (a.contains(p2p::Protocol::tcp)) co_return a;
        co_return std::nullopt;
      });
  ASSERT_TRUE(mapped && *mapped) << "no TCP external address registered";
  ASSERT_NE((*mapped)->to_string().find("/ip4/" + router.public_address + "/tcp/"), std::string::npos);

  // From the public segment, a dial to that address reaches the node.
  std::optional<core::BuiltSwarm> dialer;
  NsThread outside(world.host("outside").ns, [&dialer] { dialer.reset(); });
  ASSERT_TRUE(outside.ok());
  const bool connected =
      outside
          .call<bool>([&]() -> Task<bool> {
            core::SwarmOptions opts;
            opts.agent = "quillbeam-desktop/0123456789";
            auto b = core::build_swarm_with_agent(outside.strand(), p2p::Keypair::generate(), opts);
            if (!b) co_return false;
            dialer.emplace(std::move(*b));
            auto* swarm = dialer->swarm.get();
            outside.run_until_stopped([](p2p::Swarm* sw) -> Task<void> {
              for (;;) co_await sw->next_event();
            }(swarm));
            const auto target = (*mapped)->with(p2p::Protocol::p2p, node_id->to_bytes());
            if (!swarm->dial(p2p::DialOpts{*node_id, {target}})) co_return false;
            for (int i = 0; i < 3000 && !swarm->is_connected(*node_id); ++i)
              co_await Clock::real().sleep_for(20ms);
            co_return swarm->is_connected(*node_id);
          })
          .value_or(false);
  EXPECT_TRUE(connected) << "the mapped port did not lead to the node; miniupnpd:\n"
                         << gateway_log_text(daemon_log);

  outside.stop();
  outside.call<bool>([&]() -> Task<bool> {
    if (dialer) dialer->swarm->shutdown();
    co_return true;
  });
  node_thread.stop();
  node_thread.call<bool>([&]() -> Task<bool> {
    node.state->swarm->shutdown();
    co_return true;
  });
}

}  // namespace
}  // namespace qb::desktop::upnp_gateway_test
