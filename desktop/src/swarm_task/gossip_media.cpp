#include "desktop/src/swarm_task/gossip_media.h"

#include <memory>

#include "core/src/media/media_removal.h"

namespace qb::desktop {

void start_media_search(const core::ChatMessage&, NetworkTaskState&) {}

void remove_unreferenced_media_files(const GossipContext& ctx, std::vector<std::string> cids) {
  std::erase_if(cids, [](const std::string& cid) { return !is_cid(cid); });
  if (cids.empty()) return;
  std::shared_ptr<core::SqliteStore> store = ctx.shared.store;
  std::filesystem::path data_dir = ctx.shared.data_dir;
  run_file_work(ctx, "[DELETE]", [store, data_dir, cids = std::move(cids)] {
    for (const auto& cid : cids) {
      auto removed = core::media::remove_unreferenced_media(*store, data_dir, cid);
      if (!removed) {
        log::warn(kGossipLog, "[DELETE] Could not remove media {}: {}", short_id(cid, 16),
                  removed.error().text());
      } else if (*removed == core::media::MediaRemoval::kStillReferenced) {
        log::info(kGossipLog, "[DELETE] Media {} is still referenced; kept", short_id(cid, 16));
      }
    }
  });
}

}  // namespace qb::desktop
