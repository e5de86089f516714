// Our gossipsub against real js-libp2p gossipsub peers (node processes on 127.0.0.1) over
// TCP + Noise + Yamux: both directions of dialing and of publishing, standard and custom
// protocol ids, and a mixed mesh of our nodes and js nodes.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::gossipsub_interop_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

// The topic holds no space, because the commands to js put it between a verb and the payload with
// spaces around it.
const std::string kTopic = "interop/group/g1";
// Handed to both implementations: start_js passes the list to the js process and our_node puts it
// in the gossipsub config. An empty list in its place leaves both on their defaults.
const std::vector<std::string> kCustomIds{"/qlbm3/meshsub/1.1.0", "/qlbm3/meshsub/1.0.0"};

// One js-libp2p gossipsub process, with the messages it reported kept aside.
class JsPeer : public testing::JsPeer {
 public:
  // options() is static, so it can run here before the base class is constructed.
  JsPeer(asio::any_io_executor ex, const std::vector<std::string>& protocols, bool unsigned_messages)
      : testing::JsPeer(ex, options(protocols, unsigned_messages)) {}

  // The next line of event `name` (or an error or the end); message lines met on the way
  // are kept in `messages`.
  Task<nlohmann::json> next_event(std::string name) {
    // A message line met while waiting for something else is stored here, but when "message"
    // itself is awaited the line is returned unstored and the caller must keep it. Lines of other
    // events that are passed over are lost, so waits have to follow the order in which js prints.
    // Callers check the event of the result, since "eof" and "error" also end the wait.
    while (true) {
      auto j = co_await next();
      auto ev = j.value("event", "");
      if (ev == "message" && name != "message") messages.push_back(j);
      if (ev == name || ev == "eof" || ev == "error") co_return j;
    }
  }
  // Reads until `data` has arrived as a message; false at the end of the process.
  Task<bool> wait_message(std::string data) {
    // The stored messages are searched before more output is read, because an earlier wait may
    // already have taken the line in. Each new message is stored whether or not it matches, then
    // the loop searches again. An "error" line is passed over and reading goes on.
    while (true) {
      for (const auto& m : messages)
        if (m.value("data", "") == data) co_return true;
      const std::string message = "message";
      auto j = co_await next_event(message);
      auto ev = j.value("event", "");
      if (ev == "eof") co_return false;
      if (ev == "message") messages.push_back(j);
    }
  }
  // The peers js has in its mesh for `topic`.
  Task<std::vector<std::string>> mesh(std::string topic) {
    // A reply without "mesh", such as the end of the process, gives an empty list, which the
    // caller can't tell from a mesh with no peers.
    command("peers " + topic);
    const std::string peers = "peers";
    auto j = co_await next_event(peers);
    std::vector<std::string> out;
    if (j.contains("mesh"))
      for (const auto& p : j["mesh"]) out.push_back(p.get<std::string>());
    co_return out;
  }
  // Passes over subscriptions of other peers and lines that aren't a subscribe. Unlike
  // wait_message, it gives up on an "error" line as well as at the end of the process.
  Task<bool> wait_subscription(std::string peer) {
    while (true) {
      const std::string subscription = "subscription";
      auto j = co_await next_event(subscription);
      if (j.value("event", "") != "subscription") co_return false;
      if (j.value("peer", "") == peer && j.value("subscribe", false)) co_return true;
    }
  }
  // Counts among the lines read so far; output that no wait has consumed yet isn't included.
  std::size_t count_of(const std::string& data) const {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& m) { return m.value("data", "") == data; });
  }

  // Taken from the first line js prints; left empty when that line has no "peer", which a test can
  // check before it parses the id.
  std::string peer;
  Multiaddr addr;
  // Grows for the whole life of the process and isn't cleared between rounds, so texts must differ
  // for count_of to tell them apart.
  std::vector<nlohmann::json> messages;

 private:
  static testing::JsPeerOptions options(const std::vector<std::string>& protocols, bool unsigned_messages) {
    auto o = testing::JsPeerOptions::of("interop-gossipsub");
    if (!protocols.empty()) {
      std::string ids;
      // The comma goes before each id but the first, so kCustomIds becomes
      // "/qlbm3/meshsub/1.1.0,/qlbm3/meshsub/1.0.0". With no ids the variable isn't set at all.
      for (const auto& p : protocols) ids += (ids.empty() ? "" : ",") + p;
      o.env.push_back("QB_GS_PROTOCOLS=" + ids);
    }
    if (unsigned_messages) o.env.push_back("QB_GS_UNSIGNED=1");
    return o;
  }
};

// Consumes the first line of output as the greeting, so it must run before any other wait on this
// peer. `protocols` is a reference that the coroutine doesn't copy; callers await the call at
// once, which keeps a temporary such as `{}` alive long enough.
Task<std::unique_ptr<JsPeer>> start_js(asio::any_io_executor ex, const std::vector<std::string>& protocols,
                                       bool unsigned_messages = false) {
  auto js = std::make_unique<JsPeer>(ex, protocols, unsigned_messages);
  auto hello = co_await js->next();
  js->peer = hello.value("peer", "");
  if (hello.contains("addrs") && !hello["addrs"].empty())
    js->addr = *Multiaddr::parse(hello["addrs"][0].get<std::string>());
  co_return js;
}

// One of our nodes with the messages it delivered. Events stay queued in the behaviour until
// drain() moves them into `messages`, so count_of() is current only after a drain, which
// eventually() does before each check. A test ends the node with stop().
struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Behaviour> gs;
  Multiaddr addr;
  std::vector<gossipsub::event::Message> messages;
  PeerId id() const { return swarm->local_peer_id(); }
  void drain() {
    // Empties the queue; events other than messages are taken out and dropped.
    while (auto e = gs->try_next_event())
      if (auto* m = std::get_if<gossipsub::event::Message>(&*e)) messages.push_back(std::move(*m));
  }
  std::size_t count_of(const std::string& data) const {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& m) { return to_string(m.message.data) == data; });
  }
};

// `max_transmit_size` 0 keeps the default.
Task<std::unique_ptr<Ours>> our_node(asio::any_io_executor ex, const std::vector<std::string>& protocols,
                                     std::size_t max_transmit_size = 0) {
  // On the heap, so the raw Ours pointers that tests collect stay valid when the owning vector
  // grows.
  auto n = std::make_unique<Ours>();
  SwarmConfig sc;
  sc.upgrade_timeout = 5s;
  n->swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), sc);
  gossipsub::Config cfg;
  if (!protocols.empty()) cfg.protocols = protocols;
  // The id depends on the content alone, so two publications of the same text would count as one
  // message. Tests therefore give each message its own text.
  cfg.message_id_fn = gossipsub::data_sha256_message_id;
  if (max_transmit_size != 0) cfg.max_transmit_size = max_transmit_size;
  // Short heartbeats let meshes form quickly and keep the wait for five further beats in the mesh
  // test at about 5 x 200 ms = 1 s.
  cfg.heartbeat_initial_delay = 100ms;
  cfg.heartbeat_interval = 200ms;
  auto gs = gossipsub::Behaviour::create(ex, cfg);
  EXPECT_TRUE(gs);
  n->gs = *gs;
  // js peers identify every connection; answering keeps their logs quiet.
  n->swarm->add_behaviour(n->gs);
  n->swarm->add_behaviour(std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0"}));
  // Port 0 lets the system choose a free port; the address to dial is known once the listener
  // reports it, hence the wait on the next line.
  n->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

// Polls `cond` after draining our nodes' events; false after a bound.
Task<bool> eventually(std::vector<Ours*> ours, std::function<bool()> cond) {
  // Up to 3000 rounds with 5 ms of sleep give at least 15 s before it fails. `ours` and `cond` are
  // taken by value so that they live in the coroutine frame, but what `cond` captures by reference
  // must outlive the wait.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000; ++i) {
    for (auto* o : ours) o->drain();
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

Multiaddr with_peer(const Multiaddr& a, const PeerId& p) {
  return *Multiaddr::parse(a.to_string() + "/p2p/" + p.to_base58());
}

// Gossipsub is stopped first, while the swarm it is attached to still runs.
void stop(Ours& o) {
  o.gs->stop();
  o.swarm->shutdown();
}

// `custom_ids` picks the protocol ids for both sides alike; `js_dials` picks which side opens the
// connection. Publishing goes both ways in either case.
struct Case {
  bool custom_ids;
  bool js_dials;
};

class GossipsubInterop : public ::testing::TestWithParam<Case> {};

// Both sides subscribe before they connect, then each waits until it has seen the other's
// subscription, and only then does either publish. Publishing sooner could find no peer for the
// topic. The payloads contain spaces, so comparing them whole also shows that the command line
// carries them unbroken.
TEST_P(GossipsubInterop, MessagesFlowBothWays) {
  auto param = GetParam();
  run([param](asio::any_io_executor ex) -> Task<void> {
    auto ids = param.custom_ids ? kCustomIds : std::vector<std::string>{};
    auto js = co_await start_js(ex, ids);
    CO_ASSERT_TRUE(!js->peer.empty());
    auto ours = co_await our_node(ex, ids);
    EXPECT_EQ(ours->gs->subscribe(kTopic), true);
    std::vector<Ours*> all{ours.get()};
    js->command("sub " + kTopic);
    const std::string subscribed = "subscribed", dialed = "dialed", published = "published";
    auto sub = co_await js->next_event(subscribed);
    CO_ASSERT_TRUE(sub.value("event", "") == subscribed);
    auto js_id = *PeerId::parse(js->peer);
    if (param.js_dials) {
      js->command("dial " + with_peer(ours->addr, ours->id()).to_string());
      auto d = co_await js->next_event(dialed);
      CO_ASSERT_TRUE(d.value("event", "") == dialed);
    } else {
      CO_ASSERT_TRUE(ours->swarm->dial(DialOpts{js_id, {js->addr}}));
    }
    // Each side learns the other's subscription.
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->gs->peers_of_topic(kTopic).size() == 1; }));
    auto our_id = ours->id().to_base58();
    CO_ASSERT_TRUE(co_await js->wait_subscription(our_id));

    std::string from_us = "hello from quillbeam";
    auto id = ours->gs->publish(kTopic, as_bytes(from_us));
    CO_ASSERT_TRUE(id);
    CO_ASSERT_TRUE(co_await js->wait_message(from_us));
    // The search can't come up empty: wait_message returned true because this text is in
    // `messages`.
    auto got = *std::find_if(js->messages.begin(), js->messages.end(),
                             [&](const auto& m) { return m.value("data", "") == from_us; });
    EXPECT_EQ(got.value("from", ""), ours->id().to_base58());
    EXPECT_EQ(got.value("topic", ""), kTopic);

    const std::string from_js = "hello from js";
    js->command("pub " + kTopic + " " + from_js);
    auto pub = co_await js->next_event(published);
    CO_ASSERT_TRUE(pub.value("event", "") == published);
    // One recipient means js sent the message to us, the single peer it is connected to.
    EXPECT_EQ(pub.value("recipients", 0), 1);
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->count_of(from_js) == 1; }));
    // Index 0 is the js message because our own publication isn't delivered back to us. The author
    // and the peer that handed it over are the same here, as there is one hop; in a longer line
    // they could differ.
    EXPECT_EQ(*ours->messages[0].message.source, js_id);
    EXPECT_EQ(ours->messages[0].propagation_source, js_id);
    EXPECT_EQ(ours->messages[0].message.topic, kTopic);
    EXPECT_EQ(ours->messages[0].message_id, gossipsub::MessageId(to_bytes(sha256_hex(as_bytes(from_js)))));
    EXPECT_EQ(ours->gs->invalid_messages(), 0u);
    stop(*ours);
    co_await js->finish();
  });
}

INSTANTIATE_TEST_SUITE_P(IdsAndDirections, GossipsubInterop,
                         ::testing::Values(Case{false, false}, Case{false, true}, Case{true, false},
                                           Case{true, true}),
                         [](const auto& info) {
                           // Names the four cases from their two flags: Case{true, false} becomes
                           // "CustomIdsWeDial". GoogleTest needs these names to be unique and free
                           // of spaces and dashes.
                           return std::string(info.param.custom_ids ? "CustomIds" : "StandardIds") +
                                  (info.param.js_dials ? "JsDials" : "WeDial");
                         });

// Suspends the coroutine instead of blocking the thread, so other work on the executor goes on
// meanwhile.
Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Until js has `n` peers in its mesh for the topic; false after a bound.
Task<bool> js_mesh_reaches(JsPeer& js, std::size_t n) {
  // At least 300 x 20 ms = 6 s of polling, plus the queries themselves. Messages that arrive
  // between the replies aren't lost, since mesh() reads through next_event.
  for (int i = 0; i < 300; ++i) {
    auto m = co_await js.mesh(kTopic);
    if (m.size() >= n) co_return true;
    co_await pause(std::chrono::milliseconds(20));
  }
  co_return false;
}

TEST(GossipsubInteropMesh, MixedMeshDeliversOnceAndALateJoinerHearsLaterMessages) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // A line O0 - J0 - O1 - J1 - O2: every message crosses both implementations' forwarding.
    std::vector<std::unique_ptr<JsPeer>> js;
    for (int i = 0; i < 2; ++i) js.push_back(co_await start_js(ex, kCustomIds));
    std::vector<std::unique_ptr<Ours>> ours;
    // All three nodes start and subscribe now, but the last one isn't connected until the first
    // round has been checked.
    for (int i = 0; i < 3; ++i) ours.push_back(co_await our_node(ex, kCustomIds));
    std::vector<Ours*> all;
    for (auto& o : ours) {
      EXPECT_EQ(o->gs->subscribe(kTopic), true);
      all.push_back(o.get());
    }
    const std::string subscribed = "subscribed", dialed = "dialed", published = "published";
    for (auto& j : js) {
      j->command("sub " + kTopic);
      CO_ASSERT_TRUE((co_await j->next_event(subscribed)).value("event", "") == subscribed);
    }
    auto j0 = *PeerId::parse(js[0]->peer);
    auto j1 = *PeerId::parse(js[1]->peer);
    CO_ASSERT_TRUE(ours[0]->swarm->dial(DialOpts{j0, {js[0]->addr}}));
    js[0]->command("dial " + with_peer(ours[1]->addr, ours[1]->id()).to_string());
    CO_ASSERT_TRUE((co_await js[0]->next_event(dialed)).value("event", "") == dialed);
    CO_ASSERT_TRUE(ours[1]->swarm->dial(DialOpts{j1, {js[1]->addr}}));
    // With O2 still apart, O0 has one neighbour (J0) and O1 has two (J0 and J1). Each side keeps
    // its own view of the mesh, so js is asked separately below: J0 must have two peers and J1
    // one. Publishing before these links are in the meshes could leave a message unforwarded
    // halfway along the line.
    CO_ASSERT_TRUE(co_await eventually(all, [&] {
      return ours[0]->gs->mesh_peers(kTopic).size() == 1 && ours[1]->gs->mesh_peers(kTopic).size() == 2;
    }));
    CO_ASSERT_TRUE(co_await js_mesh_reaches(*js[0], 2));
    CO_ASSERT_TRUE(co_await js_mesh_reaches(*js[1], 1));

    // Publishes one text from each of the first `our_count` of our nodes and then one from each js
    // node, waiting for js to confirm. The texts must match those built by names(). False means a
    // publish failed or js didn't confirm.
    auto publish_round = [&](std::string round, std::size_t our_count) -> Task<bool> {
      for (std::size_t i = 0; i < our_count; ++i) {
        auto data = round + " from ours " + std::to_string(i);
        if (!ours[i]->gs->publish(kTopic, as_bytes(data))) co_return false;
      }
      for (std::size_t i = 0; i < js.size(); ++i) {
        js[i]->command("pub " + kTopic + " " + round + " from js " + std::to_string(i));
        auto p = co_await js[i]->next_event(published);
        if (p.value("event", "") != published) co_return false;
      }
      co_return true;
    };
    // For "round 1" and two of our nodes this gives four texts: from ours 0, ours 1, js 0 and js
    // 1. With three nodes there are five.
    auto names = [&](const std::string& round, std::size_t our_count) {
      std::vector<std::string> n;
      for (std::size_t i = 0; i < our_count; ++i) n.push_back(round + " from ours " + std::to_string(i));
      for (std::size_t i = 0; i < js.size(); ++i) n.push_back(round + " from js " + std::to_string(i));
      return n;
    };
    // Works in two stages: first wait until each message has arrived at least once, then let time
    // pass and require exactly one copy. Counting straight after the first arrival would miss a
    // late duplicate.
    auto check_round = [&](std::string round, std::size_t our_count) -> Task<void> {
      auto expected = names(round, our_count);
      // Waiting for one text after another doesn't depend on arrival order, because wait_message
      // keeps those that come early.
      for (std::size_t i = 0; i < js.size(); ++i) {
        auto own = round + " from js " + std::to_string(i);
        for (const auto& e : expected) {
          if (e == own) continue;
          EXPECT_TRUE(co_await js[i]->wait_message(e)) << "js " << i << " waits for " << e;
        }
      }
      EXPECT_TRUE(co_await eventually(all, [&] {
        for (std::size_t i = 0; i < our_count; ++i)
          for (const auto& e : expected)
            if (e != round + " from ours " + std::to_string(i) && ours[i]->count_of(e) == 0) return false;
        return true;
      }));
      // A few more heartbeats of gossip bring no second copy.
      auto beats = ours[0]->gs->heartbeats();
      // The wait also drains our nodes on each poll, so a copy that comes during these beats is in
      // `messages` when the counts are checked.
      EXPECT_TRUE(co_await eventually(all, [&] { return ours[0]->gs->heartbeats() >= beats + 5; }));
      for (std::size_t i = 0; i < our_count; ++i)
        for (const auto& e : expected) {
          // A node must not deliver its own publication to itself, not even when a neighbour could
          // send it back, so the expected count is 0 for the author and 1 for the others.
          bool own = e == round + " from ours " + std::to_string(i);
          EXPECT_EQ(ours[i]->count_of(e), own ? 0u : 1u) << "ours " << i << ": " << e;
        }
      for (std::size_t i = 0; i < js.size(); ++i)
        for (const auto& e : expected)
          if (e != round + " from js " + std::to_string(i)) {
            EXPECT_EQ(js[i]->count_of(e), 1u) << "js " << i << ": " << e;
          }
    };

    const std::string first = "round 1", second = "round 2";
    // Two publishers, because O2 has no connection yet and is left out of both the sending and the
    // checks.
    CO_ASSERT_TRUE(co_await publish_round(first, 2));
    co_await check_round(first, 2);

    // The third of ours joins late, at the far end of the line.
    CO_ASSERT_TRUE(ours[2]->swarm->dial(DialOpts{j1, {js[1]->addr}}));
    // O2 meets the line through J1 alone, so J1 now needs two mesh peers, O1 and O2. A message
    // from O0 then crosses J0, O1 and J1 to reach O2.
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours[2]->gs->mesh_peers(kTopic).size() == 1; }));
    CO_ASSERT_TRUE(co_await js_mesh_reaches(*js[1], 2));
    CO_ASSERT_TRUE(co_await publish_round(second, 3));
    co_await check_round(second, 3);
    for (auto& o : ours) EXPECT_EQ(o->gs->invalid_messages(), 0u);
    for (auto& o : ours) stop(*o);
    for (auto& j : js) co_await j->finish();
  });
}

// Our node keeps its default validation while js publishes without signatures. The subscription is
// awaited first so that the two are known to share the topic.
TEST(GossipsubInteropMesh, UnsignedMessagesFromJsAreDropped) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto js = co_await start_js(ex, {}, true);
    auto ours = co_await our_node(ex, {});
    std::vector<Ours*> all{ours.get()};
    EXPECT_EQ(ours->gs->subscribe(kTopic), true);
    const std::string subscribed = "subscribed", published = "published";
    js->command("sub " + kTopic);
    CO_ASSERT_TRUE((co_await js->next_event(subscribed)).value("event", "") == subscribed);
    auto js_id = *PeerId::parse(js->peer);
    CO_ASSERT_TRUE(ours->swarm->dial(DialOpts{js_id, {js->addr}}));
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->gs->peers_of_topic(kTopic).size() == 1; }));
    js->command("pub " + kTopic + " unsigned from js");
    CO_ASSERT_TRUE((co_await js->next_event(published)).value("event", "") == published);
    // Waiting for the invalid count proves that the message arrived and was rejected. Without it,
    // the empty list checked next could just mean that nothing had come yet.
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->gs->invalid_messages() == 1; }));
    EXPECT_TRUE(ours->messages.empty());
    stop(*ours);
    co_await js->finish();
  });
}

TEST(GossipsubInteropMesh, AnOversizeMessageFromJsDoesNotSilenceItsSender) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto js = co_await start_js(ex, {});
    // The limit is 1 << 20 = 1,048,576 bytes; the 1,100,000 requested from js below is over it by
    // 51,424 before any framing.
    auto ours = co_await our_node(ex, {}, 1 << 20);
    std::vector<Ours*> all{ours.get()};
    EXPECT_EQ(ours->gs->subscribe(kTopic), true);
    const std::string subscribed = "subscribed", published = "published";
    js->command("sub " + kTopic);
    CO_ASSERT_TRUE((co_await js->next_event(subscribed)).value("event", "") == subscribed);
    auto js_id = *PeerId::parse(js->peer);
    CO_ASSERT_TRUE(ours->swarm->dial(DialOpts{js_id, {js->addr}}));
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->gs->peers_of_topic(kTopic).size() == 1; }));
    js->command("pubfill " + kTopic + " 1100000");
    auto big = co_await js->next_event(published);
    CO_ASSERT_TRUE(big.value("event", "") == published);
    // Shows that js really sent the big message to us, so its absence later is due to our side
    // dropping it.
    EXPECT_EQ(big.value("recipients", 0), 1);
    const std::string small = "small after the big one";
    js->command("pub " + kTopic + " " + small);
    CO_ASSERT_TRUE((co_await js->next_event(published)).value("event", "") == published);
    // The small message follows the big one from the same peer, so its arrival shows that reading
    // went on past the oversize one. A total of one message then means the big one wasn't
    // delivered, and the connection must still be up.
    CO_ASSERT_TRUE(co_await eventually(all, [&] { return ours->count_of(small) == 1; }));
    EXPECT_EQ(ours->messages.size(), 1u);
    EXPECT_TRUE(ours->swarm->is_connected(js_id));
    stop(*ours);
    co_await js->finish();
  });
}

}  // namespace
}  // namespace qb::net::gossipsub_interop_test
