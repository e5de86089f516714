#include "desktop/src/swarm_task/gossip_context.h"

#include "core/src/media/media_removal.h"

namespace qb::desktop {

std::string short_id(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < n; ++chars) {
    ++end;
    // Continuation bytes belong to the character before them.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

std::filesystem::path gossip_media_root(const GossipContext& ctx) {
  return core::media::media_root_or_default(ctx.store(), ctx.shared.data_dir);
}

namespace {

// The work stays in this frame; the pool only borrows it while the task waits.
Task<void> run_on_pool(asio::thread_pool* pool, std::function<void()> work) {
  const std::function<void()>* job = &work;
  auto call = [job] { (*job)(); };
  co_await run_blocking(*pool, call);
}

}  // namespace

void run_file_work(const GossipContext& ctx, std::string area, std::function<void()> work) {
  if (!ctx.gossip.blocking) {
    log::warn(kGossipLog, "{} No pool for file work; media files stay on disk", area);
    return;
  }
  asio::thread_pool* pool = ctx.gossip.blocking;
  spawn_logged(ctx.executor, area, [pool, work = std::move(work)]() { return run_on_pool(pool, work); });
}

}  // namespace qb::desktop
