// A simultaneous open: both swarms dial and the network hands each dial the same connection,
// as a TCP simultaneous open does. Only when one of them upgrades as the listening side do
// the handshakes agree. The connection is an in-memory pipe, so nothing here is timing.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "p2p/src/swarm/swarm.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::simultaneous_open_test {
namespace {

using qb::p2p::testing::run;

// Pairs the first two dials made through any transport sharing it.
struct Meeting {
  explicit Meeting(asio::any_io_executor ex) : arrived(ex) {}
  // Parked by the first dial and moved out by the second; null before and after that.
  std::unique_ptr<io::ByteStream> waiting_end;
  // Set by the first dial before it can suspend, so the dial that runs next takes the waiting
  // branch. It is not cleared, so a third dial would wait for an end that does not come.
  bool paired = false;
  Notify arrived;
};

// Each swarm gets its own instance, and the shared Meeting is what joins them. The address dialed
// is ignored: whichever dial runs first makes the pipe.
class MeetingTransport final : public Transport {
 public:
  MeetingTransport(asio::any_io_executor ex, std::shared_ptr<Meeting> m) : ex_(ex), meeting_(std::move(m)) {}
  std::expected<void, TransportError> listen(ListenerId, const Multiaddr&, ListenerSink) override {
    return std::unexpected(TransportError{TransportError::Kind::not_supported, "no listening here"});
  }
  bool remove_listener(ListenerId) override { return false; }
  Task<DialResult> dial(const Multiaddr&, PortUse) override {
    // A copy in the coroutine frame keeps the Meeting alive while this dial is suspended, whatever
    // happens to the transport.
    auto m = meeting_;
    if (!m->paired) {
      auto [first, second] = io::memory_pipe(ex_);
      m->waiting_end = std::move(second);
      m->paired = true;
      m->arrived.notify_all();
      TransportConnection mine(std::move(first));
      co_return std::move(mine);
    }
    while (!m->waiting_end) co_await m->arrived.wait();
    TransportConnection theirs(std::move(m->waiting_end));
    co_return std::move(theirs);
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Meeting> meeting_;
};

TEST(SimultaneousOpen, OneSideUpgradingAsListenerMakesTheConnection) {
  for (bool role_decided : {true, false}) {
    SCOPED_TRACE(role_decided);
    // Declared outside run() because the swarms are handed a pointer to it and must not outlive
    // it.
    ManualClock clock;
    run([&](asio::any_io_executor ex) -> Task<void> {
      auto meeting = std::make_shared<Meeting>(ex);
      SwarmConfig sc;
      sc.clock = &clock;
      auto a = Swarm::create(ex, Keypair::generate(), std::make_shared<MeetingTransport>(ex, meeting), sc);
      auto b = Swarm::create(ex, Keypair::generate(), std::make_shared<MeetingTransport>(ex, meeting), sc);
      auto addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
      DialOpts to_b{b->local_peer_id(), {addr}};
      DialOpts to_a{a->local_peer_id(), {addr}};
      // Only b's dial takes the option. When it is set, a upgrades as the dialing side and b as
      // the listening side; when it is not, both upgrade as dialers.
      to_a.upgrade_as_listener = role_decided;
      CO_ASSERT_TRUE(a->dial(to_b));
      CO_ASSERT_TRUE(b->dial(to_a));
      // The swarm is a by-value parameter, so the coroutine frame holds it across each wait.
      // Events other than the two outcomes are skipped.
      auto outcome = [](std::shared_ptr<Swarm> s) -> Task<SwarmEvent> {
        while (true) {
          auto e = co_await s->next_event();
          if (std::holds_alternative<swarm_event::ConnectionEstablished>(e) ||
              std::holds_alternative<swarm_event::OutgoingConnectionError>(e))
            co_return e;
        }
      };
      if (role_decided) {
        auto ea = co_await outcome(a);
        auto eb = co_await outcome(b);
        auto* ca = std::get_if<swarm_event::ConnectionEstablished>(&ea);
        auto* cb = std::get_if<swarm_event::ConnectionEstablished>(&eb);
        CO_ASSERT_TRUE(ca && cb);
        EXPECT_EQ(ca->peer, b->local_peer_id());
        EXPECT_EQ(cb->peer, a->local_peer_id());
        // Both dialed; the roles inside the connection came from the option.
        EXPECT_TRUE(ca->endpoint.dialer && cb->endpoint.dialer);
        std::vector<std::string> protos{"/nobody/1.0.0"};
        // Nothing here registers a protocol on b, so the expected error is a refusal of the
        // protocol, not a failure of the connection beneath it.
        auto opened = co_await a->open_stream(ca->connection_id, protos);
        CO_ASSERT_TRUE(!opened);
        EXPECT_EQ(opened.error().kind, StreamError::Kind::unsupported_protocols);
      } else {
        // Two dialers never agree: the handshakes fail, or the upgrade timeout ends them.
        std::optional<SwarmEvent> ea, eb;
        // Takes events without waiting and stops at the first outcome, so a filled result is not
        // overwritten by a later event.
        auto poll = [](Swarm& s, std::optional<SwarmEvent>& out) {
          while (!out)
            if (auto e = s.try_next_event()) {
              if (std::holds_alternative<swarm_event::ConnectionEstablished>(*e) ||
                  std::holds_alternative<swarm_event::OutgoingConnectionError>(*e))
                out = std::move(e);
            } else {
              break;
            }
        };
        asio::steady_timer t(ex);
        // The real waits only give the handlers time to run. 2000 rounds of 5 ms bound the loop at
        // about 10 seconds, and it ends sooner once both outcomes are in.
        for (int i = 0; i < 2000 && !(ea && eb); ++i) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
          // Each round moves the manual clock by a whole upgrade timeout, so a stalled handshake
          // expires without that time really passing.
          clock.advance(sc.upgrade_timeout);
          poll(*a, ea);
          poll(*b, eb);
        }
        CO_ASSERT_TRUE(ea && eb);
        EXPECT_TRUE(std::holds_alternative<swarm_event::OutgoingConnectionError>(*ea));
        EXPECT_TRUE(std::holds_alternative<swarm_event::OutgoingConnectionError>(*eb));
      }
      // run() returns once its io_context has no work left, so both swarms are ended before the
      // body finishes.
      a->shutdown();
      b->shutdown();
    });
  }
}

}  // namespace
}  // namespace qb::p2p::simultaneous_open_test
