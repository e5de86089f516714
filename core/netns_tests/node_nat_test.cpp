// The composed node in the simulated network: two nodes, each behind a cone NAT, reserve on
// a relay node over QUIC, learn their NAT's mapping from what the relay observes, meet
// through the relay, and hole punching replaces the relayed connection by a direct QUIC one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/src/node/swarm_builder.h"
#include "net/tcp/netns_tests/nat_lab.h"

namespace qb::core::node_nat_test {
namespace {

namespace lab = qb::net::lab;
namespace se = p2p::swarm_event;
using Event = NodeBehaviourEvent::Event;

// One composed node living in a lab host's namespace, on a thread of its own; the test
// reaches it only through call(), which runs a coroutine there.
class HostNode {
 public:
  // Blocks until the node is up or has failed. error_ is filled from two steps, first entering the
  // namespace, then the set-up coroutine run through call(). After a failure state_ may still be
  // null, so check error() before using swarm() or events().
  HostNode(const lab::Host& host, bool relay_server) : strand_(asio::make_strand(io_)), host_(host) {
    std::promise<std::string> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, &entered] {
      // A network namespace belongs to a thread, so the thread that will run io_ has to enter it
      // itself, before any socket is opened. `in` stays in scope until the thread ends.
      auto in = host_.ns.enter();
      entered.set_value(in ? std::string() : in.error());
      if (!in) return;
      // Without the guard run() could return at once, as nothing is queued yet; with it the thread
      // serves call() until io_.stop().
      auto guard = asio::make_work_guard(io_);
      io_.run();
      state_.reset();  // the node's objects go on its own thread
    });
    error_ = f.get();
    if (!error_.empty()) return;
    error_ = call<std::string>([this, relay_server]() -> Task<std::string> {
               SwarmOptions opts;
               opts.agent = "quillbeam-desktop/0123456789";
               opts.relay_server = relay_server;
               auto built = build_swarm_with_agent(strand_, p2p::Keypair::generate(), opts);
               if (!built) co_return built.error();
               state_ = std::make_unique<State>(strand_, std::move(*built));
               // The recorder starts before the listeners, so the events they cause wake the wait
               // below.
               record();
               for (const auto* tail : {"/tcp/0", "/udp/0/quic-v1"})
                 if (!swarm().listen_on(p2p::Multiaddr::parse("/ip4/" + host_.address + tail).value()))
                   co_return std::string("cannot listen on ") + tail;
               // With port 0 a successful listen_on() does not yet give an address to dial, so the
               // node counts as started only once the QUIC address is listed.
               bool listening = co_await until([this] { return quic_address().has_value(); });
               co_return listening ? std::string() : std::string("no QUIC listen address");
             }).value_or("the node did not start");
  }

  // Both posts go to the same strand, which runs them in order: the swarm is shut down, then the
  // context stops, run() returns and the thread drops state_. If the namespace was never entered,
  // the thread has already returned, the posts never run and join() returns at once.
  ~HostNode() {
    if (!thread_.joinable()) return;
    asio::post(strand_, [this] {
      if (state_) state_->built.swarm->shutdown();
    });
    asio::post(strand_, [this] { io_.stop(); });
    thread_.join();
  }

  const std::string& error() const { return error_; }
  p2p::Swarm& swarm() { return *state_->built.swarm; }
  const std::vector<Event>& events() const { return state_->events; }

  // This node's QUIC listen address with /p2p.
  std::optional<p2p::Multiaddr> quic_address() {
    // The TCP address is skipped; a QUIC one ending in /udp/PORT/quic-v1 comes back with /p2p/ID
    // appended, ready for another node to dial.
    for (const auto& a : swarm().listen_addresses())
      if (a.contains(p2p::Protocol::quic_v1))
        return a.with(p2p::Protocol::p2p, swarm().local_peer_id().to_bytes());
    return std::nullopt;
  }

  // Runs `body` on the node's thread; none after 60 s.
  template <class T>
  std::optional<T> call(std::function<Task<T>()> body) {
    // The spawned lambda keeps `body` in its capture, so whatever the callable captured outlives
    // the coroutine it made. The caller's thread blocks on the future meanwhile, which lets bodies
    // capture the test's locals by reference.
    auto f = asio::co_spawn(
        strand_,
        [body = std::move(body)]() -> Task<std::optional<T>> {
          auto op = body();
          co_return co_await with_timeout(Clock::real(), 60s, std::move(op));
        },
        asio::use_future);
    // A slow body ends after 60 s with an empty optional, so 90 s pass only when the thread no
    // longer runs its handlers. Returning then would leave the coroutine with references to the
    // caller's locals, and the destructor could hang in join(), hence the abort.
    if (f.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << host_.name << " stopped answering";
      std::abort();
    }
    return f.get();
  }

  // On the node's thread: waits until `cond` holds, re-checked after every event.
  Task<bool> until(std::function<bool()> cond) {
    // The condition is tested before the first wait, so one that already holds returns without an
    // event. `wait` has to be a named local, because its coroutine reads the captures from the
    // lambda object while suspended.
    auto wait = [&]() -> Task<void> {
      while (!cond()) co_await state_->changed.wait();
    };
    auto op = wait();
    // False after 45 s, which is below the 60 s of call(), so a single failed wait can still
    // report its own reason.
    co_return co_await with_timeout(Clock::real(), 45s, std::move(op));
  }

 private:
  struct State {
    // node_events is built from the behaviour inside the member `built`, not the parameter, so
    // `built` must stay declared before it.
    State(asio::any_io_executor ex, BuiltSwarm b)
        : built(std::move(b)), node_events(ex, built.behaviour), changed(ex) {}
    BuiltSwarm built;
    NodeEvents node_events;
    // Grows with each event, and push_back may move the elements: pointers taken from of() do not
    // last past the next recorded event.
    std::vector<Event> events;
    p2p::Notify changed;
  };

  // Two endless readers, as behaviour events and swarm events come from separate sources. Only the
  // first kind is stored; the second just wakes until(), whose conditions may look at addresses or
  // connections. Both use a bare State pointer, so state_ is reset only after run() has returned.
  void record() {
    State* s = state_.get();
    asio::co_spawn(
        strand_,
        [s]() -> Task<void> {
          while (true) {
            s->events.push_back(co_await s->node_events.next());
            s->changed.notify_all();
          }
        },
        asio::detached);
    asio::co_spawn(
        strand_,
        [s]() -> Task<void> {
          while (true) {
            co_await s->built.swarm->next_event();  // listen addresses, connections
            s->changed.notify_all();
          }
        },
        asio::detached);
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Only a reference: the lab that owns the host must outlive this node.
  const lab::Host& host_;
  std::unique_ptr<State> state_;
  std::string error_;
  std::thread thread_;
};

template <class E>
std::vector<const E*> of(const std::vector<Event>& log) {
  std::vector<const E*> out;
  for (const auto& e : log)
    if (auto* x = std::get_if<E>(&e)) out.push_back(x);
  return out;
}

bool relayed(const p2p::ConnectionInfo& c) {
  return c.endpoint.remote_address().contains(p2p::Protocol::p2p_circuit);
}

TEST(NodeNat, NodesBehindConeNatsPunchThroughToADirectQuicConnection) {
  lab::LabSpec spec;
  spec.public_hosts = {"relay"};
  // An endpoint-independent NAT keeps one public mapping for an inner socket whatever the remote,
  // so the address the relay observes is also valid for the other peer.
  spec.private_networks = {{"nat-a", lab::NatKind::endpoint_independent, {"a"}},
                           {"nat-b", lab::NatKind::endpoint_independent, {"b"}}};
  auto built = lab::NatLab::create(spec);
  ASSERT_TRUE(built) << built.error();
  auto& world = **built;
  HostNode relay(world.host("relay"), true), a(world.host("a"), false), b(world.host("b"), false);
  for (auto* n : {&relay, &a, &b}) ASSERT_EQ(n->error(), "");
  const p2p::Multiaddr relay_addr =
      relay.call<p2p::Multiaddr>([&]() -> Task<p2p::Multiaddr> { co_return *relay.quic_address(); }).value();
  const p2p::PeerId relay_id =
      relay.call<p2p::PeerId>([&]() -> Task<p2p::PeerId> { co_return relay.swarm().local_peer_id(); })
          .value();
  const auto circuit = p2p::Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit").value();

  // Each reserves a slot and announces the mapping the relay saw, as the network task does.
  for (auto* n : {&a, &b}) {
    // Listening on the circuit address is what requests the reservation. Both waits search the
    // whole event log, so it does not matter which of the two events comes first.
    bool ready = n->call<bool>([&]() -> Task<bool> {
                    if (!n->swarm().listen_on(circuit)) co_return false;
                    bool reserved = co_await n->until([&] {
                      for (const auto* e : of<p2p::relay::ClientEvent>(n->events()))
                        if (auto* ok = std::get_if<p2p::relay::client_event::ReservationReqAccepted>(e))
                          if (ok->relay_peer_id == relay_id) return true;
                      return false;
                    });
                    std::optional<p2p::Multiaddr> observed;
                    bool seen = co_await n->until([&] {
                      for (const auto* e : of<p2p::identify::Event>(n->events()))
                        if (auto* r = std::get_if<p2p::identify::event::Received>(e))
                          if (r->peer == relay_id && r->info.observed_addr) observed = r->info.observed_addr;
                      return observed.has_value();
                    });
                    // The first two tests also guard the dereference of `observed`. A mapping seen
                    // over TCP would be no use for a QUIC punch.
                    if (!reserved || !seen || !observed->contains(p2p::Protocol::quic_v1)) co_return false;
                    n->swarm().add_external_address(*observed);
                    co_return true;
                  }).value_or(false);
    ASSERT_TRUE(ready) << "no reservation or no observed QUIC address";
  }

  const p2p::PeerId a_id = a.swarm().local_peer_id(), b_id = b.swarm().local_peer_id();
  const auto target = p2p::Multiaddr::parse(circuit.to_string() + "/p2p/" + b_id.to_base58()).value();
  // Only a dials, and a value here means just that the attempt began; the relayed connection and
  // the punch show up later as events.
  ASSERT_TRUE(a.call<bool>([&]() -> Task<bool> {
                 co_return a.swarm().dial(p2p::DialOpts{b_id, {target}}).has_value();
               }).value_or(false));

  // Both ends report the upgrade, and their connection is a direct QUIC one.
  struct End {
    HostNode* node;
    p2p::PeerId remote;
    std::string remote_nat;  // the public address the direct connection must reach
  };
  // The public addresses are crossed: a must end up at nat-b's, b at nat-a's.
  for (const End& end : {End{&a, b_id, world.router("nat-b").public_address},
                         End{&b, a_id, world.router("nat-a").public_address}}) {
    HostNode* n = end.node;
    const p2p::PeerId& remote = end.remote;
    auto outcome = n->call<std::string>([&]() -> Task<std::string> {
      const p2p::dcutr::Event* got = nullptr;
      bool done = co_await n->until([&] {
        for (const auto* e : of<p2p::dcutr::Event>(n->events()))
          if (e->remote_peer_id == remote) got = e;
        return got != nullptr;
      });
      if (!done) co_return std::string("no hole-punch outcome");
      // A dcutr event arrives for a failed punch too; then it has no connection id and its text
      // becomes the outcome.
      if (!got->result) co_return p2p::dcutr::to_string(*got);
      const auto* c = n->swarm().connection(*got->result);
      if (!c) co_return std::string("the direct connection is gone");
      if (relayed(*c) || !c->endpoint.remote_address().contains(p2p::Protocol::quic_v1))
        co_return "not a direct QUIC connection: " + c->endpoint.remote_address().to_string();
      // rfind with position 0 is a prefix test. The port after /udp/ is left open, since the
      // router picks it.
      if (c->endpoint.remote_address().to_string().rfind("/ip4/" + end.remote_nat + "/udp/", 0) != 0)
        co_return "not through the remote's NAT: " + c->endpoint.remote_address().to_string();
      co_return std::string();
    });
    // An empty string is success; "timed out" stands for call() giving up before the body returned
    // a reason.
    EXPECT_EQ(outcome.value_or("timed out"), "") << "on " << (n == &a ? "a" : "b");
  }
}

}  // namespace
}  // namespace qb::core::node_nat_test
