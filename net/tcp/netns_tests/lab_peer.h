// One libp2p node of the NAT lab, living in a host's namespace: a thread of its own enters
// the namespace before the node's runtime starts, so every socket the node opens belongs to
// that host. The node is our swarm over TCP (pre-shared key, Noise, Yamux), and QUIC when
// asked, with identify,
// ping, a relay server or a relay client (and its transport), and an inbox for the tests'
// own streams. The test thread reaches the node only through call()/start(), which run a
// coroutine on the node's thread; Node itself is used only there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/tcp/netns_tests/nat_lab.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/autonat/behaviour.h"
#include "p2p/src/dcutr/behaviour.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/relay/client.h"
#include "p2p/src/relay/server.h"

namespace qb::net::lab {

inline constexpr const char* kExchangeProtocol = "/nat-lab/exchange/1.0.0";

// Hands the tests' inbound streams of kExchangeProtocol to whoever awaits them.
class Inbox final : public p2p::Behaviour {
 public:
  struct Arrival {
    p2p::ConnectionInfo connection;
    std::unique_ptr<io::ByteStream> stream;
  };
  explicit Inbox(asio::any_io_executor strand) : arrivals_(strand) {}
  std::vector<std::string> inbound_protocols() const override { return {kExchangeProtocol}; }
  void on_inbound_stream(const p2p::ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    arrivals_.push(Arrival{c, std::move(s)});
  }
  Task<Arrival> next() { return arrivals_.next(); }

 private:
  p2p::EventQueue<Arrival> arrivals_;
};

struct PeerConfig {
  bool relay_server = false;  // a relay server; otherwise a relay client
  p2p::relay::ServerConfig server;
  p2p::relay::ClientConfig client;
  p2p::identify::Config identify;
  p2p::ping::Config ping;
  std::optional<p2p::dcutr::Config> dcutr;      // hole punching, when set
  std::optional<p2p::autonat::Config> autonat;  // reachability probes and their service, when set
  p2p::SwarmConfig swarm;
  bool psk = true;  // the network's pre-shared key on every TCP connection
  // Listens on QUIC beside TCP, and the peer's address (what others dial) is the QUIC one.
  bool quic = false;
  // As the node's network task does: the address a peer reports seeing us at (outside the
  // private ranges) becomes an external address, a new mapping replacing the old one.
  bool confirm_observed = false;
};

// The node and every event it produced so far, in order; used on the node's thread only.
struct Node {
  explicit Node(asio::any_io_executor ex) : changed(ex) {}
  std::string name;
  std::string ip;  // the host's address
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::ping::Behaviour> ping;
  std::shared_ptr<p2p::relay::Client> relay_client;
  std::shared_ptr<p2p::relay::Server> relay_server;
  std::shared_ptr<p2p::dcutr::Behaviour> dcutr;
  std::shared_ptr<p2p::autonat::Behaviour> autonat;
  std::shared_ptr<Inbox> inbox;
  p2p::Multiaddr listen_address;  // /ip4/<ip>/tcp/<port>, or /ip4/<ip>/udp/<port>/quic-v1

  std::vector<p2p::SwarmEvent> swarm_events;
  std::vector<p2p::identify::Event> identify_events;
  std::vector<p2p::ping::Event> ping_events;
  std::vector<p2p::relay::ClientEvent> client_events;
  std::vector<p2p::relay::ServerEvent> server_events;
  std::vector<p2p::dcutr::Event> dcutr_events;
  std::vector<p2p::autonat::Event> autonat_events;
  p2p::Notify changed;  // after every recorded event

  const p2p::PeerId& id() const { return swarm->local_peer_id(); }
  // Every recorded event of type E among `log`.
  template <class E, class Log>
  static std::vector<const E*> of(const Log& log) {
    std::vector<const E*> out;
    for (const auto& e : log)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
  // Waits until `cond` holds, re-checked after every event; false when `limit` passed.
  Task<bool> until(std::function<bool()> cond, Duration limit);
  // Established connections to `peer`, relayed or direct.
  std::vector<p2p::ConnectionId> connections_to(const p2p::PeerId& peer, bool relayed) const;
  // The address `peer` reported seeing us at in its latest identify answer.
  std::optional<p2p::Multiaddr> observed_by(const p2p::PeerId& peer) const;
  // Local and remote endpoints of this host's established TCP connections (read from the
  // kernel's table for the calling thread's namespace: call on the node's thread).
  static std::vector<std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>>
  tcp_connections();
};

class LabPeer {
 public:
  // Starts the node in `host`'s namespace, listening on the host's address; an error text
  // when it could not start.
  static std::expected<std::unique_ptr<LabPeer>, std::string> start(const Host& host, PeerConfig config);
  ~LabPeer();
  LabPeer(const LabPeer&) = delete;
  LabPeer& operator=(const LabPeer&) = delete;

  const std::string& name() const { return name_; }
  const p2p::PeerId& id() const { return id_; }
  // "/ip4/<ip>/tcp/<port>" (the QUIC address with `quic`) and the same with "/p2p/<id>".
  const p2p::Multiaddr& address() const { return address_; }
  p2p::Multiaddr p2p_address() const { return address_.with(p2p::Protocol::p2p, id_.to_bytes()); }

  // Runs `body` on the node's thread; none when `limit` passed first (the body is then
  // cancelled). Await the future with get(): it is bounded by `limit` plus a margin.
  template <class T>
  std::future<std::optional<T>> spawn(std::function<Task<T>(Node&)> body, Duration limit) {
    return asio::co_spawn(
        strand_,
        [this, body = std::move(body), limit]() -> Task<std::optional<T>> {
          auto op = body(*node_);
          co_return co_await with_timeout(Clock::real(), limit, std::move(op));
        },
        asio::use_future);
  }
  template <class T>
  std::optional<T> call(std::function<Task<T>(Node&)> body, Duration limit) {
    return settle(spawn(std::move(body), limit), limit);
  }
  // Waits on the node's thread until `cond` holds; false after `limit`.
  bool until(std::function<bool(Node&)> cond, Duration limit);
  // Runs `fn` on the node's thread and returns its result.
  template <class F>
  auto on_node(F fn) -> std::invoke_result_t<F, Node&> {
    using R = std::invoke_result_t<F, Node&>;
    if constexpr (std::is_void_v<R>) {
      call<bool>(
          [fn](Node& n) -> Task<bool> {
            fn(n);
            co_return true;
          },
          30s);
    } else {
      auto r = call<R>([fn](Node& n) -> Task<R> { co_return fn(n); }, 30s);
      return std::move(r.value());
    }
  }

  // Waits for a future of spawn(); a node that does not answer within `limit` and a margin
  // is wedged, and the test binary aborts rather than hang the suite.
  template <class T>
  static std::optional<T> settle(std::future<std::optional<T>> f, Duration limit) {
    if (f.wait_for(limit + std::chrono::seconds(30)) != std::future_status::ready) wedged();
    return f.get();
  }

 private:
  LabPeer() : strand_(asio::make_strand(io_)) {}
  [[noreturn]] static void wedged();
  Task<std::expected<void, std::string>> build(const Host& host, PeerConfig config);

  std::string name_;
  p2p::PeerId id_;
  p2p::Multiaddr address_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<Node> node_;
  std::thread thread_;
};

}  // namespace qb::net::lab
