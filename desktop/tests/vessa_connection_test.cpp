// The connection supervisor: its back-off and address rules as tables, and passes with the
// recorder scripted as the network task and the manual clock.
#include <gtest/gtest.h>

#include "desktop/src/vessa_connection/supervisor.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::vessa_connection {
namespace {

using testing::peer_of;

// From five failures on, the wait stays at 600 s. The largest count a uint32 can hold is in the
// table too, so a lookup past the last step or arithmetic that wraps would show.
TEST(SupervisorRules, BackoffTable) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 0},   {1, 15},  {2, 45},   {3, 120},
                                                          {4, 300}, {5, 600}, {12, 600}, {UINT32_MAX, 600}};
  for (const auto& [failures, secs] : cases)
    EXPECT_EQ(redial_backoff(failures), std::chrono::seconds(secs)) << failures;
}

// The two reported addresses stand in both lists yet come out once each, ahead of the public one
// that `multiaddrs` names before them. The private and loopback addresses that Identify did not
// report are dropped, and so is the text that does not parse.
TEST(SupervisorRules, LocalAddressesOnlyFromTheirOwnIdentify) {
  core::vessa::VessaPeer p;
  p.peer_id = peer_of(1);
  const std::string suffix = "/p2p/" + p.peer_id.to_base58();
  const std::string forged_lan = "/ip4/10.0.0.5/tcp/4001" + suffix;
  const std::string forged_loop = "/ip4/127.0.0.1/tcp/4001" + suffix;
  const std::string reported_lan = "/ip4/192.168.1.2/tcp/4001" + suffix;
  const std::string reported_loop = "/ip4/127.0.0.1/tcp/4002" + suffix;
  const std::string pub = "/ip4/8.8.8.8/tcp/4001" + suffix;
  p.multiaddrs = {forged_lan, pub, forged_loop, reported_lan, reported_loop, "not an address"};
  p.identify_addrs = {reported_lan, reported_loop};
  std::vector<std::string> got;
  for (const auto& a : supervised_addrs(p, {})) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{reported_lan, reported_loop, pub}));
}

// A pass runs on `io`, its commands reach `respond`, and the answers come from the sets below. A
// test steers the supervisor by changing those sets, the registry and the clock between passes.
struct SupervisorTest : testing::CommandTest {
  PeerIdSet connected;
  std::vector<std::string> dialled;
  std::vector<PeerId> closed;
  // Peers whose probes get an answer; the others' replies are dropped (a missed beat).
  PeerIdSet answering;
  Cell<DeadPeers> dead = make_cell<DeadPeers>();

  void SetUp() override {
    CommandTest::SetUp();
    respond = [this](NetworkCommand& cmd) {
      if (auto* c = std::get_if<net_cmd::ConnectedPeers>(&cmd)) {
        // Dialling does not add to `connected`. A peer is connected only when a test inserts it,
        // so to the next pass each dial looks like a failure.
        c->reply.send(std::vector<PeerId>(connected.begin(), connected.end()));
      } else if (auto* d = std::get_if<net_cmd::Dial>(&cmd)) {
        dialled.push_back(d->addr.to_string());
      } else if (auto* z = std::get_if<net_cmd::DisconnectPeer>(&cmd)) {
        closed.push_back(z->peer);
      } else if (auto* q = std::get_if<net_cmd::QueryVessaHasCids>(&cmd)) {
        // An empty list is enough: it is the arrival of a reply that makes the beat good, not its
        // content.
        if (answering.contains(q->peer)) q->reply.send(std::vector<bool>{});
      }
    };
  }
  // Returns the addresses in the order the registry gets them, so that tests can name the expected
  // dial by its index.
  std::vector<std::string> add_peer(const PeerId& peer, int addresses) {
    core::vessa::VessaPeer p;
    p.peer_id = peer;
    p.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
    std::vector<std::string> addrs;
    for (int i = 0; i < addresses; ++i)
      addrs.push_back(fmt::format("/ip4/8.8.8.{}/tcp/4001/p2p/{}", i + 1, peer.to_base58()));
    p.multiaddrs = addrs;
    auto reg = state->vessa_registry->try_lock();
    (*reg)->upsert_announcement(p);
    return addrs;
  }
  std::unique_ptr<Supervisor> supervisor() {
    return std::make_unique<Supervisor>(
        SupervisorInputs{state->network, state->vessa_registry, dead, state->relay_server_peers, self});
  }
  void run_pass(Supervisor& s) {
    bool done = false;
    asio::co_spawn(io, s.pass(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    // Bounded, so that a pass which never finishes fails the assertion below instead of hanging
    // the test.
    for (int i = 0; i < 1000 && !done; ++i) poll();
    ASSERT_TRUE(done);
  }
  // Ten seconds later, the heartbeats of the pass before finished or timed out.
  void tick(Supervisor& s) {
    advance(10s);
    run_pass(s);
  }
  core::vessa::Reachability reachability(const PeerId& p) {
    auto reg = state->vessa_registry->try_lock();
    return (*reg)->find(p)->reachability;
  }
};

// With no peer to supervise, the pass ends before it even asks for the connected peers.
TEST_F(SupervisorTest, NothingListedNothingAsked) {
  auto s = supervisor();
  run_pass(*s);
  EXPECT_TRUE(sent.empty());
  // Our own entry is never a backup peer.
  core::vessa::VessaPeer me;
  me.peer_id = self;
  me.multiaddrs = {"/ip4/8.8.8.8/tcp/1/p2p/" + self.to_base58()};
  state->vessa_registry->try_lock().value()->upsert_announcement(me);
  run_pass(*s);
  EXPECT_TRUE(sent.empty());
}

// Passes come every 10 s, so a dial falls on the first pass at or after the end of the wait: 0 +
// 15 gives 20, 20 + 45 = 65 gives 70, and 70 + 120 gives 190. The fourth dial wraps round to the
// first of the three addresses.
TEST_F(SupervisorTest, RedialsWithBackoffAddressAfterAddress) {
  const PeerId p = peer_of(1);
  const auto addrs = add_peer(p, 3);
  auto s = supervisor();
  std::vector<std::pair<int, std::string>> at;  // second of each dial
  for (int t = 0; t <= 200; t += 10) {
    const auto before = dialled.size();
    if (t == 0)
      run_pass(*s);
    else
      tick(*s);
    if (dialled.size() > before) at.emplace_back(t, dialled.back());
  }
  // Dials at 0, then once 15, 45 and 120 s have passed since the one before.
  EXPECT_EQ(at, (std::vector<std::pair<int, std::string>>{
                    {0, addrs[0]}, {20, addrs[1]}, {70, addrs[2]}, {190, addrs[0]}}));
  EXPECT_EQ(s->backup_peers().at(p).failures, 4u);
}

TEST_F(SupervisorTest, ADeadPeerIsNotDialled) {
  const PeerId p = peer_of(1);
  add_peer(p, 1);
  // A new peer has no wait and would be dialled at once, so only this entry, which ends 60 s after
  // the pass, holds the dial back.
  dead->with([&](DeadPeers& d) { d[p] = clock.now() + 60s; });
  auto s = supervisor();
  run_pass(*s);
  EXPECT_TRUE(dialled.empty());
}

TEST_F(SupervisorTest, ZombieIsClosedAndRedialledByTheNextAddress) {
  const PeerId p = peer_of(1);
  const auto addrs = add_peer(p, 3);
  connected.insert(p);
  auto s = supervisor();
  run_pass(*s);  // beat 1 (missed)
  tick(*s);      // 10 s: too early for a beat
  tick(*s);      // 20 s: beat 2 (missed)
  // Lets the beat just sent come to its end, so that its miss is counted before the checks.
  poll();
  EXPECT_EQ(s->health()->get().at(p).misses, 2u);
  // The second miss marks the registry entry at once, but the connection is left alone until the
  // next pass sees the count.
  EXPECT_EQ(reachability(p), core::vessa::Reachability::Closed);
  EXPECT_TRUE(closed.empty());
  tick(*s);  // 30 s: a zombie
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], p);
  ASSERT_EQ(dialled.size(), 1u);
  // Closing moves the rotation on by one; a peer that was never connected starts at `addrs[0]`.
  EXPECT_EQ(dialled[0], addrs[1]);
  // The count starts afresh, so the next connection is not judged by the misses of the old one.
  EXPECT_EQ(s->health()->get().at(p).misses, 0u);
}

TEST_F(SupervisorTest, ActivityAndGoodBeatsKeepAPeerHealthy) {
  const PeerId p = peer_of(1);
  add_peer(p, 1);
  connected.insert(p);
  auto s = supervisor();
  run_pass(*s);
  tick(*s);
  tick(*s);
  poll();
  ASSERT_EQ(s->health()->get().at(p).misses, 2u);
  // Stamped active within 45 s: healthy, not closed.
  state->network.touch_timestamp(p);
  // With two misses this pass at 30 s would close the peer, as in the zombie test; the stamp is
  // only 10 s old and prevents it.
  tick(*s);
  EXPECT_TRUE(closed.empty());
  // A good beat opens the registry entry.
  answering.insert(p);
  // The last beat went out at 20 s, so the one at 40 s is the first that can be answered. The pass
  // at 50 s follows its outcome.
  advance(10s);
  run_pass(*s);
  advance(10s);
  run_pass(*s);
  poll();
  EXPECT_EQ(reachability(p), core::vessa::Reachability::Open);
  EXPECT_EQ(s->health()->get().at(p).misses, 0u);
}

TEST_F(SupervisorTest, DesktopPeersKnownOnlyFromIdentifyAreNotSupervised) {
  const PeerId desk = peer_of(2);
  const std::vector<std::string> listen = {"/ip4/8.8.4.4/tcp/4001"};
  // The address is public and could be dialled, so it is the lack of an announcement that keeps
  // the peer out.
  state->vessa_registry->try_lock().value()->upsert_identified(
      desk, true, listen, static_cast<std::uint64_t>(clock.unix_seconds()));
  auto s = supervisor();
  run_pass(*s);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(s->backup_peers().contains(desk));
  // Its own announcement makes it a storage peer, dialled at once.
  core::vessa::VessaPeer announced;
  announced.peer_id = desk;
  announced.last_seen = static_cast<std::uint64_t>(clock.unix_seconds());
  announced.multiaddrs = {"/ip4/8.8.4.4/tcp/4001/p2p/" + desk.to_base58()};
  state->vessa_registry->try_lock().value()->upsert_announcement(announced);
  // No earlier dial is on record for this peer, so there is no back-off to wait for.
  tick(*s);
  EXPECT_EQ(dialled, announced.multiaddrs);
  EXPECT_TRUE(s->backup_peers().contains(desk));
}

TEST_F(SupervisorTest, ForgottenPeersTakeTheirHealthWithThem) {
  const PeerId p = peer_of(1);
  add_peer(p, 1);
  connected.insert(p);
  auto s = supervisor();
  run_pass(*s);
  poll();
  EXPECT_TRUE(s->health()->get().contains(p));
  connected.clear();
  state->vessa_registry->try_lock().value()->remove(p);
  // The peer need not be dropped by the first pass after its removal. The loop allows 1000 passes,
  // 10,000 s on the manual clock, and stops as soon as it is gone.
  for (int i = 0; i < 1000 && s->backup_peers().contains(p); ++i) tick(*s);
  EXPECT_FALSE(s->backup_peers().contains(p));
  EXPECT_FALSE(s->health()->get().contains(p));
  EXPECT_FALSE(s->last_heartbeat().contains(p));
}

}  // namespace
}  // namespace qb::desktop::vessa_connection
