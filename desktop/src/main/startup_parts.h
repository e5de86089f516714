// What start-up builds for the setup step and keeps for the rest of the process: the shared
// runtime and the network strand, the state, the values that go to exactly one task (the
// swarm, the command channel's receiving side, the media listener), and the two long-lived
// objects the setup step creates (the media server and the network task's state). Built on
// the main thread by run_app, consumed once by the setup step on the same thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/moderation/content_filter.h"
#include "core/src/node/network_settings.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/main/hubra_directory_feed.h"
#include "desktop/src/media_server/server.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

struct StartupParts {
  Runtime* runtime = nullptr;            // the shared runtime of commands and tasks
  asio::any_io_executor network_strand;  // the swarm's strand on that runtime
  Clock* clock = &Clock::real();
  std::filesystem::path data_dir;
  std::filesystem::path registry_path;  // vessa_registry.json in the data directory
  std::shared_ptr<AppState> state;
  std::shared_ptr<core::SqliteStore> media_store;  // the media server's own handle
  std::optional<core::BuiltSwarm> swarm;           // moved into the network task
  std::optional<NetworkCommandChannel> command_receiver;
  std::optional<media_server::MediaListener> media_listener;
  std::shared_ptr<core::moderation::ContentFilterState> content_filter;
  std::optional<DirectoryGroupFeed> new_directory_groups;
  core::NetworkSettings network_settings = core::NetworkSettings::built_in();
  // Made by the setup step for the rendezvous loop and the network task.
  std::optional<Channel<PeerId>> rendezvous_targets;
  Cell<DeadPeers> dead_peers;

  // Created by the setup step; they live until the process ends.
  std::unique_ptr<media_server::MediaServer> media_server;
  std::unique_ptr<NetworkTaskState> network_task;
};

}  // namespace qb::desktop
