// The launch order of the background tasks: the setup step's eleven slots, the network
// start's list and the storage role's tail, with which of them this build fills.
#include "desktop/src/main/task_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qb::desktop::task_table_test {
namespace {

// What the tests compare of a table row: its name and whether it has something to spawn. The spawn
// function itself is never called, so no task runs.
struct Slot {
  std::string name;
  bool wired;
};

// A template because the setup and network tables may hold different row types; it needs only a
// name that converts to a string and a spawn that tests as true when set.
template <class T>
std::vector<Slot> slots_of(const std::vector<T>& slots) {
  std::vector<Slot> out;
  for (const auto& s : slots) out.push_back({std::string(s.name), static_cast<bool>(s.spawn)});
  return out;
}

// The sizes must match before the loop, which indexes both lists. ASSERT_EQ returns from this
// helper only, so the calling test carries on with its next check.
void expect_slots(const std::vector<Slot>& got, const std::vector<Slot>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << "slot " << i;
    EXPECT_EQ(got[i].wired, want[i].wired) << want[i].name;
  }
}

// The comparison is by position, so a task added, dropped or moved in the setup table must be
// changed here at the same place.
TEST(TaskTableTest, SetupStepSlotsInLaunchOrder) {
  expect_slots(slots_of(setup_task_slots()), {
                                                 {"upload_progress_forwarder", true},
                                                 {"hls_segment_fetch_task", true},
                                                 {"download_scheduler_task", true},
                                                 {"run_blocklist_updates", true},
                                                 {"vessa_registry_saver", true},
                                                 {"vessa_registry_pruner", true},
                                                 {"vessa_warm_up_task", true},
                                                 {"run_vessa_replication", true},
                                                 {"run_rendezvous_loop", true},
                                                 {"run_vessa_connection_supervisor", true},
                                                 {"run_network_task", true},
                                             });
}

TEST(TaskTableTest, NetworkStartedSlotsInSpawnOrder) {
  // The context is never run; it only supplies the executor that the inputs and the feed need to
  // be built.
  asio::io_context io;
  // The feed is an optional input, and this first case supplies it, so all twelve background slots
  // and all six storage-role slots are expected to be filled.
  NetworkTaskInputs with_feed{io.get_executor(), DirectoryGroupFeed(io.get_executor())};
  const std::vector<Slot> background = {
      {"hubra_auto_sync_task", true},     {"new_message_forwarder", true},
      {"autonat_probe_watchdog", true},   {"ensure_firewall_rule", true},
      {"nostr_discovery_launcher", true}, {"group_record_republisher", true},
      {"media_provider_announcer", true}, {"health_updater_task", true},
      {"membership_announcer", true},     {"group_directory_reannouncer", true},
      {"group_member_count_task", true},  {"reputation_updater_task", true},
  };
  expect_slots(slots_of(network_background_slots(with_feed)), background);
  expect_slots(slots_of(network_storage_role_slots(with_feed)), {
                                                                    {"spawn_vessa_bootstrap_scan", true},
                                                                    {"spawn_vessa_eviction", true},
                                                                    {"spawn_vessa_sync_loop", true},
                                                                    {"vessa_directory_subscriber", true},
                                                                    {"peers_changed_forwarder", true},
                                                                    {"attestations_forwarder", true},
                                                                });

  // Without the directory feed the two tasks that read it keep their places, empty.
  NetworkTaskInputs without_feed{io.get_executor(), std::nullopt};
  auto plain = slots_of(network_background_slots(without_feed));
  // Stops the test before plain[0] is read from an empty list.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].name, "hubra_auto_sync_task");
  // The row stays in the table with an empty spawn instead of being left out, so the positions of
  // the tasks after it do not depend on the feed.
  EXPECT_FALSE(plain[0].wired);
  // Index 3 is vessa_directory_subscriber, the fourth row in the list above; reordering that list
  // means changing this index too.
  EXPECT_FALSE(slots_of(network_storage_role_slots(without_feed))[3].wired);

  // What the network start is handed: the filled slots, order kept.
  std::vector<std::string> wired, expected;
  // wired_spawners turns the table into the list to launch, leaving out rows with nothing to
  // spawn. The expected names are filtered from background by the same rule, so the two stay in
  // step if a row there becomes unfilled; with the feed present, that is all twelve names.
  for (auto& s : wired_spawners(network_background_slots(with_feed))) wired.push_back(s.name);
  for (const auto& s : background)
    if (s.wired) expected.push_back(s.name);
  EXPECT_EQ(wired, expected);
}

}  // namespace
}  // namespace qb::desktop::task_table_test
