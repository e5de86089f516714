// AutoNAT in the simulated network: a peer behind a NAT learns that it is private, since no
// public peer's dial-back gets through its router, and a peer on the public segment learns
// that it is public at the address it listens on.
#include <gtest/gtest.h>

#include "net/tcp/netns_tests/lab_world.h"

namespace qb::net::lab::autonat_nat_test {
namespace {

using namespace qb::p2p;

autonat::Config probe_config() {
  autonat::Config c;
  c.is_global = lab_global;
  c.boot_delay = 1s;
  c.retry_interval = 5s;
  return c;
}

// The first status change of `p`'s AutoNAT; none within the limit.
std::optional<autonat::NatStatus> first_status(LabPeer& p) {
  std::optional<autonat::NatStatus> out;
  p.until(
      [&](Node& n) {
        for (const auto* e : Node::of<autonat::event::StatusChanged>(n.autonat_events)) {
          out = e->new_status;
          return true;
        }
        return false;
      },
      60s);
  return out;
}

class AutonatNat : public ::testing::TestWithParam<NatKind> {};

INSTANTIATE_TEST_SUITE_P(Nat, AutonatNat,
                         ::testing::Values(NatKind::endpoint_independent, NatKind::symmetric),
                         [](const ::testing::TestParamInfo<NatKind>& info) {
                           return nat_kind_name(info.param);
                         });

TEST_P(AutonatNat, NatedPeerIsPrivateAndPublicPeerIsPublic) {
  WorldOptions options{GetParam(), GetParam(),
                       [](const std::string&, PeerConfig& c) { c.autonat = probe_config(); }};
  auto w = make_world(options);
  ASSERT_TRUE(w);
  PeerConfig sc;
  sc.autonat = probe_config();
  auto started = LabPeer::start(w->lab->host("server"), std::move(sc));
  ASSERT_TRUE(started) << started.error();
  LabPeer& server = **started;
  // a talks to both public peers, which serve its probes; the server to the relay.
  for (LabPeer* remote : {w->relay.get(), &server}) {
    auto d = dial(*w->a, DialOpts{remote->id(), {remote->address()}});
    ASSERT_TRUE(d) << d.error();
  }
  auto d = dial(server, DialOpts{w->relay->id(), {w->relay->address()}});
  ASSERT_TRUE(d) << d.error();

  auto a_status = first_status(*w->a);
  ASSERT_TRUE(a_status) << "a's AutoNAT reached no verdict";
  EXPECT_EQ(a_status->kind, autonat::NatStatus::Kind::private_) << a_status->text();
  EXPECT_EQ(a_status->text(), "Private");
  // The probe that decided it failed, and the serving peer's dial-back did too.
  EXPECT_TRUE(w->a->on_node([](Node& n) {
    auto probes = Node::of<autonat::event::OutboundProbe>(n.autonat_events);
    return !probes.empty() && !probes.front()->result;
  }));

  auto s_status = first_status(server);
  ASSERT_TRUE(s_status) << "the server's AutoNAT reached no verdict";
  EXPECT_EQ(s_status->kind, autonat::NatStatus::Kind::public_) << s_status->text();
  EXPECT_EQ(s_status->address, server.address()) << s_status->text();
  EXPECT_EQ(s_status->text(), "Public(" + server.address().to_string() + ")");
}

}  // namespace
}  // namespace qb::net::lab::autonat_nat_test
