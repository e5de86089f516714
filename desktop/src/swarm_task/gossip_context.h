// What one gossip reaction may touch, lent by the network task for one event: the shared
// application state (store, data folder, settings mirrors), the page, the gossip state, the
// executor the reactions' small tasks run on and the gossip behaviour for subscriptions.
// The reactions never suspend and never touch the rest of the swarm, so they run the same
// with or without a network around them. Used only on the network task.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/src/log.h"
#include "core/src/wire/records.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/gossip_state.h"
#include "p2p/src/gossipsub/behaviour.h"

namespace qb::desktop {

inline constexpr const char* kGossipLog = "quillbeam_desktop::network";

struct GossipContext {
  AppState& shared;
  const AppHandle* app = nullptr;  // none: events are dropped
  GossipState& gossip;
  asio::any_io_executor executor;
  p2p::gossipsub::Behaviour* gossipsub = nullptr;  // none: subscriptions are left alone
  Clock* clock = &Clock::real();
  // The search for a stored message's media and thumbnail; none: media is fetched when viewed.
  std::function<void(const core::ChatMessage&)> search_media = {};

  const core::SqliteStore& store() const { return *shared.store; }

  template <class Payload, class Arg>
  void emit(const Event<Payload>& event, const Arg& payload) const {
    if (app) desktop::emit(*app, event, payload);
  }
};

// The first `n` characters of an id for a log line, cut at a character boundary.
std::string short_id(std::string_view text, std::size_t n = 8);

// The folder the media settings select; <data_dir>/media when the setting cannot be read.
std::filesystem::path gossip_media_root(const GossipContext& ctx);

// Runs `work` on the blocking pool in a task of its own; the caller does not wait. Without
// a pool the work is skipped and a line says so. `area` tags the log lines.
void run_file_work(const GossipContext& ctx, std::string area, std::function<void()> work);

}  // namespace qb::desktop
