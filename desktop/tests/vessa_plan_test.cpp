// The shard plan taken from the application state and stored in the settings.
#include "desktop/src/state/vessa_plan.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/src/vessa/shard.h"
#include "core/tests/store_fixture.h"

namespace qb::desktop::vessa_plan_test {
namespace {

struct VessaPlanTest : core::fixture::StoreTest {
  asio::io_context io;
  NetworkChannels ch = make_network_channels(io.get_executor());
  PeerId self = p2p::Keypair::generate().peer_id();
  std::shared_ptr<AppState> state;

  void SetUp() override {
    StoreTest::SetUp();
    state = build_app_state(AppStateParts{
        .data_dir = tmp / "data",
        .local_peer_id = self,
        .store = store,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock),
    });
  }
  std::string setting(std::string_view key) { return store->get_config(key).value().value_or("<none>"); }
};

TEST_F(VessaPlanTest, StoresThePlanWithoutTouchingTheConfiguration) {
  // 47 announced storage peers of 10 GB and 40 of our own: width 4, the home prefix alone.
  {
    auto reg = state->vessa_registry->try_lock();
    for (int i = 0; i < 47; ++i) {
      core::vessa::VessaPeer p;
      p.peer_id = p2p::Keypair::generate().peer_id();
      p.capacity_gb = 10;
      p.shard_bits = 8;
      p.shard_prefixes = {"00"};
      (*reg)->upsert_announcement(p);
    }
    // A desktop peer known only from Identify is no storage peer and does not count.
    (*reg)->upsert_identified(p2p::Keypair::generate().peer_id(), true, {}, 0);
  }
  auto plan = block_on(apply_vessa_auto_shard(*state, 40));
  ASSERT_TRUE(plan) << plan.error();
  const std::string home = core::vessa::shard_prefix_for(self.to_bytes(), 4);
  EXPECT_EQ(plan->shard_bits, 4);
  EXPECT_EQ(plan->shard_prefixes, std::vector<std::string>{home});
  EXPECT_EQ(setting("vessa:shard_bits"), "4");
  EXPECT_EQ(setting("vessa:shard_prefixes"), "[\"" + home + "\"]");
  EXPECT_EQ(state->vessa_config->try_lock().value()->shard_bits, core::vessa::kDefaultShardBits);

  auto unlimited = block_on(apply_vessa_auto_shard(*state, 0));
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(setting("vessa:shard_bits"), "0");
  EXPECT_EQ(setting("vessa:shard_prefixes"), "[]");
}

}  // namespace
}  // namespace qb::desktop::vessa_plan_test
