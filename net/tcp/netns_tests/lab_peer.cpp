/*
 * Runs one peer of the simulated network on its own thread inside its host's network namespace,
 * and gives the test thread ways to wait for it. LabPeer::start() spawns the thread, waits until
 * it has entered the namespace, then has build() assemble the node on the strand. Recorder
 * coroutines append what the swarm and its behaviours report to logs in Node and wake the waiters,
 * so conditions passed to until() are judged against those logs. The destructor shuts the swarm
 * down on the strand, stops the io_context and joins the thread.
 */
#include "net/tcp/netns_tests/lab_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/swarm/combined_transport.h"

namespace qb::net::lab {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;
using namespace qb::p2p;

namespace {

// Every event of `next` goes into `log`, and wakes the node's waiters.
template <class Queue, class Log>
void record(asio::any_io_executor ex, Node& node, std::shared_ptr<Queue> source, Log& log) {
  // The loop has no exit and ends when its suspended frame is destroyed. It shares ownership of
  // the source but holds the node and the log by reference.
  asio::co_spawn(
      ex,
      [&node, source, &log]() -> Task<void> {
        while (true) {
          auto e = co_await source->next_event();
          log.push_back(std::move(e));
          // Notify after the append, so a woken waiter already finds the event in the log.
          node.changed.notify_all();
        }
      },
      asio::detached);
}

// "0A00010A:1F90" from /proc/net/tcp: the address in network order printed as a host-order
// word, then the port.
std::optional<tcp::endpoint> parse_proc_endpoint(const std::string& text) {
  // Eight hex digits mean IPv4; a longer IPv6 address or a missing colon is refused here.
  auto colon = text.find(':');
  if (colon != 8) return std::nullopt;
  std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
  std::uint16_t port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &raw, 4);
  return tcp::endpoint(boost::asio::ip::address_v4(b), port);
}

// The network task's part in finding our public address: identify's observed address,
// unless private, is announced as external; one per IP, the latest mapping winning.
void confirm_observed_addresses(asio::any_io_executor ex, Node& node) {
  asio::co_spawn(
      ex,
      [&node]() -> Task<void> {
        std::size_t seen = 0;
        std::map<std::string, Multiaddr> by_ip;
        while (true) {
          // The result is ignored: after a timeout the loop below finds nothing new and the wait
          // starts again.
          co_await node.until([&] { return node.identify_events.size() > seen; }, 24h);
          // Nothing in this body suspends, so the recorder on the same strand cannot append while
          // `observed` refers into the log.
          for (; seen < node.identify_events.size(); ++seen) {
            const auto* r = std::get_if<identify::event::Received>(&node.identify_events[seen]);
            if (!r || !r->info.observed_addr) continue;
            const Multiaddr& observed = *r->info.observed_addr;
            std::optional<boost::asio::ip::address> address;
            std::string kind;
            if (auto ep = tcp_socket_addr(observed)) {
              address = ep->address();
              kind = "tcp";
            } else if (auto q = parse_quic_address(observed); q && !q->peer) {
              address = q->endpoint.address();
              kind = "quic";
            }
            if (!address || !address->is_v4()) continue;
            auto ip = address->to_v4();
            const auto b = ip.to_bytes();
            // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
            bool is_private = b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                              (b[0] == 192 && b[1] == 168);
            if (is_private) continue;
            // The transport is part of the key, so a TCP and a QUIC mapping on one IP stand side
            // by side. A new key yields an empty address, which means there is nothing to
            // withdraw.
            auto& current = by_ip[kind + " " + ip.to_string()];
            if (current == observed) continue;
            if (!current.empty()) node.swarm->remove_external_address(current);
            current = observed;
            node.swarm->add_external_address(observed);
          }
        }
      },
      asio::detached);
}

}  // namespace

// The condition is tested before the first wait, so one that already holds succeeds at once. Later
// tests happen only when `changed` is notified; state that changes without a notification goes
// unnoticed.
Task<bool> Node::until(std::function<bool()> cond, Duration limit) {
  // The closure needs its own name: the coroutine reaches its captures through it, so it must
  // outlive `op`.
  auto wait = [&]() -> Task<void> {
    while (!cond()) co_await changed.wait();
  };
  auto op = wait();
  co_return co_await with_timeout(Clock::real(), limit, std::move(op));
}

std::vector<ConnectionId> Node::connections_to(const PeerId& peer, bool relayed) const {
  std::vector<ConnectionId> out;
  for (auto id : swarm->connections_of(peer))
    if (const auto* c = swarm->connection(id))
      if (c->endpoint.remote_address().contains(Protocol::p2p_circuit) == relayed) out.push_back(id);
  return out;
}

// Later reports overwrite earlier ones, so the peer's latest observation wins.
std::optional<Multiaddr> Node::observed_by(const PeerId& peer) const {
  std::optional<Multiaddr> out;
  for (const auto* r : of<identify::event::Received>(identify_events))
    if (r->peer == peer && r->info.observed_addr) out = *r->info.observed_addr;
  return out;
}

std::vector<std::pair<tcp::endpoint, tcp::endpoint>> Node::tcp_connections() {
  std::vector<std::pair<tcp::endpoint, tcp::endpoint>> out;
  // Network namespaces belong to threads, and /proc/net would show the main thread's. This must
  // therefore run on the node's own thread.
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (state != "01") continue;  // ESTABLISHED
    auto l = parse_proc_endpoint(local), r = parse_proc_endpoint(remote);
    if (l && r) out.emplace_back(*l, *r);
  }
  return out;
}

std::expected<std::unique_ptr<LabPeer>, std::string> LabPeer::start(const Host& host, PeerConfig config) {
  std::unique_ptr<LabPeer> peer(new LabPeer());
  peer->name_ = host.name;
  std::promise<std::string> entered;
  auto entered_future = entered.get_future();
  const NetNs& ns = host.ns;
  peer->thread_ = std::thread([p = peer.get(), &ns, &entered] {
    // Enter before running the io_context, since sockets belong to the namespace of the thread
    // that opens them.
    auto in = ns.enter();
    entered.set_value(in ? std::string() : in.error());
    if (!in) return;
    auto guard = asio::make_work_guard(p->io_);
    p->io_.run();
    // The node's objects go on its own thread; coroutines still suspended are destroyed
    // with the io_context.
    p->node_.reset();
  });
  if (auto error = entered_future.get(); !error.empty()) {
    // Once joined, the thread makes the destructor return early instead of posting work that
    // nobody would run.
    peer->thread_.join();
    return std::unexpected(host.name + ": " + error);
  }
  auto built = asio::co_spawn(peer->strand_, peer->build(host, std::move(config)), asio::use_future);
  // The limit exceeds build()'s own 30s wait for a listen address, so that failure comes back as
  // an error, not an abort.
  if (built.wait_for(60s) != std::future_status::ready) wedged();
  if (auto r = built.get(); !r) return std::unexpected(host.name + ": " + r.error());
  return peer;
}

Task<std::expected<void, std::string>> LabPeer::build(const Host& host, PeerConfig config) {
  asio::any_io_executor ex = strand_;
  node_ = std::make_unique<Node>(ex);
  Node& n = *node_;
  n.name = host.name;
  n.ip = host.address;
  if (config.psk) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 0x4e;
    key[31] = 0x17;
    config.swarm.upgrade.psk = PreSharedKey(key);
  }
  // The swarm and the QUIC transport share this key pair, so the peer has one identity over both.
  auto identity = Keypair::generate();
  std::shared_ptr<Transport> transport = TcpTransport::create(ex);
  if (config.quic) {
    auto quic = QuicSwarmTransport::create(ex, identity);
    if (!quic) co_return std::unexpected("QUIC: " + quic.error().text());
    transport = std::make_shared<CombinedTransport>(std::vector<std::shared_ptr<Transport>>{transport, *quic});
  }
  // The relay client wraps the transports built so far, and the same object later joins the swarm
  // as a behaviour. A relay server gets neither.
  if (!config.relay_server) {
    n.relay_client = std::make_shared<relay::Client>(ex, config.client);
    transport = std::make_shared<relay::ClientTransport>(n.relay_client, transport);
  }
  n.swarm = Swarm::create(ex, identity, transport, config.swarm);
  n.identify = std::make_shared<identify::Behaviour>(ex, config.identify);
  n.swarm->add_behaviour(n.identify);
  n.ping = std::make_shared<ping::Behaviour>(ex, config.ping);
  n.swarm->add_behaviour(n.ping);
  if (n.relay_client) n.swarm->add_behaviour(n.relay_client);
  if (config.relay_server) {
    n.relay_server = std::make_shared<relay::Server>(ex, config.server);
    n.swarm->add_behaviour(n.relay_server);
  }
  if (config.dcutr) {
    n.dcutr = std::make_shared<dcutr::Behaviour>(ex, *config.dcutr);
    n.swarm->add_behaviour(n.dcutr);
  }
  if (config.autonat) {
    n.autonat = std::make_shared<autonat::Behaviour>(ex, *config.autonat);
    n.swarm->add_behaviour(n.autonat);
  }
  n.inbox = std::make_shared<Inbox>(ex);
  n.swarm->add_behaviour(n.inbox);

  // The listen address wait below reads swarm_events, which stays empty unless this recorder runs.
  record(ex, n, n.swarm, n.swarm_events);
  record(ex, n, n.identify, n.identify_events);
  record(ex, n, n.ping, n.ping_events);
  if (n.relay_client) record(ex, n, n.relay_client, n.client_events);
  if (n.relay_server) record(ex, n, n.relay_server, n.server_events);
  if (n.dcutr) record(ex, n, n.dcutr, n.dcutr_events);
  if (n.autonat) record(ex, n, n.autonat, n.autonat_events);
  if (config.confirm_observed) confirm_observed_addresses(ex, n);

  // Port 0 lets the system choose; the real port arrives with NewListenAddr.
  std::vector<std::string> listens{"/ip4/" + host.address + "/tcp/0"};
  if (config.quic) listens.push_back("/ip4/" + host.address + "/udp/0/quic-v1");
  for (const auto& text : listens) {
    auto listen = Multiaddr::parse(text);
    if (!listen) co_return std::unexpected("bad host address " + host.address);
    if (auto l = n.swarm->listen_on(*listen); !l) co_return std::unexpected("listen: " + l.error().text());
  }
  // With QUIC on, the TCP address is passed over and the QUIC one becomes the node's published
  // address.
  const bool want_quic = config.quic;
  bool listening = co_await n.until(
      [&] {
        for (const auto* a : Node::of<swarm_event::NewListenAddr>(n.swarm_events))
          if (!a->address.contains(Protocol::p2p_circuit) && a->address.contains(Protocol::quic_v1) == want_quic) {
            n.listen_address = a->address;
            return true;
          }
        return false;
      },
      30s);
  if (!listening) co_return std::unexpected(std::string("no listen address"));
  id_ = n.id();
  address_ = n.listen_address;
  co_return std::expected<void, std::string>{};
}

// The condition runs on the node's side, not on the calling thread. The outer limit is 5s longer,
// 35s for a 30s wait, so an ordinary timeout is answered by the node itself; no answer counts as
// false.
bool LabPeer::until(std::function<bool(Node&)> cond, Duration limit) {
  auto r =
      call<bool>([cond = std::move(cond), limit](
                     Node& n) -> Task<bool> { co_return co_await n.until([&] { return cond(n); }, limit); },
                 limit + 5s);
  return r.value_or(false);
}

// Unwinding would reach the destructor, whose join could block forever on a stuck thread.
void LabPeer::wedged() {
  std::fprintf(stderr, "NAT lab: a node stopped answering; aborting instead of hanging\n");
  std::fflush(stderr);
  std::abort();
}

LabPeer::~LabPeer() {
  if (!thread_.joinable()) return;
  // Closes the node's connections, gives the close frames a moment to leave, then stops.
  asio::co_spawn(
      strand_,
      [this]() -> Task<void> {
        // A build() that failed early may have left either of these unset.
        if (node_ && node_->autonat) node_->autonat->stop();
        if (node_ && node_->swarm) node_->swarm->shutdown();
        asio::steady_timer t(strand_);
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
        // Stopping ends run() despite the work guard; the thread then destroys the node, and the
        // join below waits for that.
        io_.stop();
      },
      asio::detached);
  thread_.join();
}

}  // namespace qb::net::lab
