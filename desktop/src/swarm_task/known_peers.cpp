/*
 * Saves a peer's address only after a wait, judging the peer by the shared sets as they stand then
 * and not when the connection opened. What the wait needs travels in a shared PersistJob, so the
 * coroutine holds no reference to the task state. File work goes to the blocking pool when there
 * is one.
 */
#include "desktop/src/swarm_task/known_peers.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop {

namespace {

constexpr const char* kBookLog = "quillbeam_desktop::network";

// A cell that is not set counts as not holding the peer.
bool member(const Cell<PeerIdSet>& set, const PeerId& peer) {
  return set && set->with([&](const PeerIdSet& s) { return s.contains(peer); });
}

void off_the_strand(NetworkTaskState& st, std::function<void()> work) {
  if (st.blocking) {
    asio::post(*st.blocking, std::move(work));
  } else {
    work();
  }
}

struct PersistJob {
  std::shared_ptr<AppState> shared;
  asio::thread_pool* blocking;
  Clock* clock;
  std::string line;
  PeerId peer;
};

Task<void> persist_after_delay(std::shared_ptr<PersistJob> job) {
  co_await job->clock->sleep_for(kPersistKnownPeerDelay);
  const auto& s = *job->shared;
  if (member(s.relay_server_peers, job->peer)) co_return;
  if (!member(s.desktop_peer_ids, job->peer) && !member(s.hubra_peer_ids, job->peer)) co_return;
  // Captures copies of the path and line, because on the pool it may run after the coroutine's
  // frame is gone.
  auto write = [path = s.data_dir / kKnownPeersBook, line = job->line] {
    discovery::remember_peer_address(path, line);
    log::info(kBookLog, "[PEER-PERSIST] Saved known peer: {}", line);
  };
  if (job->blocking) {
    asio::post(*job->blocking, std::move(write));
  } else {
    write();
  }
}

}  // namespace

std::string known_peer_line(std::string_view remote, const PeerId& peer) {
  const std::string suffix = "/p2p/" + peer.to_base58();
  // Trailing copies are stripped before one is added, so "A/p2p/X/p2p/X" and "A" both give
  // "A/p2p/X".
  std::string_view rest = remote;
  while (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  return fmt::format("{}{}", rest, suffix);
}

void persist_known_peer(NetworkTaskState& st, std::string remote_address, PeerId peer) {
  // Braces evaluate left to right, so known_peer_line reads the peer before it is moved.
  auto job = std::make_shared<PersistJob>(
      PersistJob{st.shared, st.blocking, st.clock, known_peer_line(remote_address, peer), std::move(peer)});
  asio::co_spawn(st.swarm->executor(), persist_after_delay(std::move(job)), asio::detached);
}

void purge_ghost_peer(NetworkTaskState& st, std::filesystem::path path, std::string peer_id) {
  off_the_strand(
      st, [path = std::move(path), id = std::move(peer_id)] { discovery::purge_peer_from_file(path, id); });
}

}  // namespace qb::desktop
