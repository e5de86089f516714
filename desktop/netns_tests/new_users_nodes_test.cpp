// Two people who have just installed the program, on fresh folders, on one network: each
// has a name of their own, sees the other in its peer list, and typing the address of a node local discovery
// has already connected works as any accepted dial does.
#include <gtest/gtest.h>

#include "base/src/encoding.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::new_users_nodes_test {
namespace {

using json = nlohmann::json;
using testing::ProgramPeer;

class NewUsersNodesTest : public testing::ProgramNodesTest {};

TEST_F(NewUsersNodesTest, FreshUsersHaveNamesOfTheirOwnAndReachAConnectedNodeByAddress) {
  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";

  section("default names", [&] {
    std::vector<std::string> names;
    for (ProgramPeer* n : {&a, &b}) {
      auto info = n->call("get_node_info");
      if (!info) return;
      const Bytes peer = n->peer.to_bytes();
      names.push_back(info->value("display_name", ""));
      EXPECT_EQ(names.back(), "anon_" + hex_encode(ByteSpan(peer).last(4))) << n->label;
    }
    EXPECT_NE(names.at(0), names.at(1));
  });

  // What the sidebar and Explore show: each node lists the other, and the count agrees.
  section("the peer list", [&] {
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const std::string id = other->peer.to_base58();
      const json expected =
          json::array({{{"peer_id", id}, {"short_id", id.substr(0, 8) + "..." + id.substr(id.size() - 6)}}});
      EXPECT_EQ(self->call("get_peers").value_or(json()), expected) << self->label;
      auto info = self->call("get_node_info");
      EXPECT_EQ(info.value_or(json()).value("connected_peers", -1), 1) << self->label;
    }
  });

  section("connecting to a connected node", [&] {
    const std::string full = b.address().to_string();
    const std::string typed = fmt::format("127.0.0.1:{}", b.tcp_port);
    const struct {
      std::string address;
      std::string recorded;
    } cases[] = {{full, full}, {typed, typed}};
    for (const auto& c : cases) {
      auto answer = a.call("connect_to_node", {{"address", c.address}});
      EXPECT_EQ(answer.value_or(json()), json(c.recorded)) << c.address;
    }
    auto listed = a.call("get_bootstrap_nodes");
    ASSERT_TRUE(listed);
    for (const auto& c : cases)
      EXPECT_NE(std::find(listed->begin(), listed->end(), json(c.recorded)), listed->end())
          << c.recorded << " in " << listed->dump();
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::new_users_nodes_test
