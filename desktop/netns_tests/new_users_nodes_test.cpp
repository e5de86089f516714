// Two people who have just installed the program, on fresh folders, on one network: each
// has a name of their own.
#include <gtest/gtest.h>

#include "base/src/encoding.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::new_users_nodes_test {
namespace {

using json = nlohmann::json;
using testing::ProgramPeer;

class NewUsersNodesTest : public testing::ProgramNodesTest {};

TEST_F(NewUsersNodesTest, FreshUsersHaveNamesOfTheirOwn) {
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

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::new_users_nodes_test
