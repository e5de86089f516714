/*
 * Tells the network which media this node holds, and keeps a census of who else holds each file.
 * The announcer runs once over the referenced CIDs, finds each file on disk and provides only
 * those with content. The health updater loops: it drops entries of unreferenced media, looks up
 * providers chunk by chunk through lookup_chunk, rewrites the shared holder_lists, and then sends
 * the CIDs with too few replicas to smart_pin. The two tasks share no progress; both start from
 * the store's list of referenced media.
 */
#include "desktop/src/main/media_tasks.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/src/channel.h"
#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace media_upkeep {
namespace {

constexpr const char* kMediaTasksLog = "quillbeam_desktop::main";

// Looks up the providers of cids[i] into (*found)[i] and reports i as done, whatever happens.
Task<void> lookup_providers(NetworkHandle net, std::string cid, std::size_t i,
                            std::shared_ptr<std::vector<PeerSet>> found, Channel<std::size_t> done) {
  // After a failed lookup the slot keeps its empty set, which reads as no providers.
  try {
    (*found)[i] = co_await net.find_media_providers(std::move(cid));
  } catch (const std::exception& e) {
    log::warn(kMediaTasksLog, "[HEALTH] provider lookup failed: {}", e.what());
  }
  // lookup_chunk waits for one report per CID, so a path that skipped this line would leave it
  // waiting.
  done.try_send(i);
}

// The providers of each CID of `chunk`, in its order; the lookups run at the same time.
Task<std::vector<PeerSet>> lookup_chunk(const NetworkHandle& net, const std::vector<std::string>& chunk) {
  auto ex = co_await asio::this_coro::executor;
  // Sized in full before any task starts, so each one writes to its own slot and the vector never
  // moves. The shared pointer keeps the slots alive for the detached tasks.
  auto found = std::make_shared<std::vector<PeerSet>>(chunk.size());
  // Room for one report per CID, so no try_send meets a full channel.
  Channel<std::size_t> done(ex, chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i)
    asio::co_spawn(ex, lookup_providers(net, chunk[i], i, found, done), asio::detached);
  // Only the number of reports matters; the results are already in their slots by index.
  for (std::size_t answered = 0; answered < chunk.size(); ++answered) co_await done.receive();
  co_return std::move(*found);
}

}  // namespace
}  // namespace media_upkeep

Task<void> media_provider_announcer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>,
                                    Clock& clock) {
  const NetworkHandle net = state->network;
  const core::SqliteStore& store = *state->store;
  co_await clock.sleep_for(kProviderAnnounceDelay);
  auto listed = store.list_referenced_media_cids();
  const std::vector<std::string> cids = listed ? std::move(*listed) : std::vector<std::string>{};
  if (!cids.empty()) {
    auto custom = store.get_config("media:custom_path");
    const std::filesystem::path root =
        core::media::media_root_dir(state->data_dir, custom ? *custom : std::optional<std::string>{});
    std::uint32_t announced = 0, skipped = 0;
    for (const std::string& cid : cids) {
      auto indexed = store.get_media_path(cid);
      const std::optional<std::string> hint = indexed ? *indexed : std::nullopt;
      const auto file = core::media::find_media_file(state->data_dir, root, cid, hint);
      std::error_code ec;
      // A failing size query sets ec instead of throwing, and the test below then skips the file.
      const std::uintmax_t size = file ? std::filesystem::file_size(*file, ec) : 0;
      // An empty file is a download that never got its bytes: others must not ask us for it.
      if (!file || ec || size == 0) {
        ++skipped;
        continue;
      }
      std::string key = cid;
      co_await net.start_providing(std::move(key));
      ++announced;
      // The pause follows announcements only; skipped CIDs go straight on to the next.
      co_await clock.sleep_for(kProviderAnnouncePause);
    }
    log::info(media_upkeep::kMediaTasksLog,
              "[DHT] Bulk announce complete ({} announced, {} skipped empty/missing)", announced, skipped);
  }
}

Task<void> health_updater_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                               Clock& clock) {
  const NetworkHandle net = state->network;
  const PeerId self = state->local_peer_id;
  co_await clock.sleep_for(kHealthDelay);
  for (;;) {
    const std::vector<PeerId> connected_list = co_await net.connected_peers();
    const PeerIdSet connected(connected_list.begin(), connected_list.end());
    auto listed = state->store->list_referenced_media_cids();
    const std::vector<std::string> cids = listed ? std::move(*listed) : std::vector<std::string>{};
    // Entries of media no longer referenced would otherwise stay at risk, and so be pinned,
    // for ever. A failed read lists nothing and so drops nothing.
    if (listed) {
      // Moving the list out above leaves `listed` still holding a value, so its test still tells a
      // good read from a failed one.
      const std::unordered_set<std::string> current(cids.begin(), cids.end());
      state->holder_lists->with([&](std::map<std::string, HolderList>& health) {
        std::erase_if(health, [&](const auto& entry) { return !current.contains(entry.first); });
      });
    }
    if (!cids.empty()) {
      // One time for the whole round, so entries from different chunks carry the same check time.
      const std::int64_t census_at = clock.unix_seconds();
      std::size_t census = 0;
      for (std::size_t start = 0; start < cids.size(); start += kHealthChunkSize) {
        // The last chunk may be shorter: 25 CIDs in chunks of 10 give 10, 10 and 5.
        const std::size_t end = std::min(cids.size(), start + kHealthChunkSize);
        const std::vector<std::string> chunk(cids.begin() + start, cids.begin() + end);
        const std::vector<PeerSet> providers = co_await media_upkeep::lookup_chunk(net, chunk);
        // The lookups are finished before either lock is taken, and nothing is awaited inside. The
        // peer id lock is taken first and the holder lock within it; code that needs both must
        // keep this order.
        state->hubra_peer_ids->with([&](const PeerIdSet& hubras) {
          state->holder_lists->with([&](std::map<std::string, HolderList>& health) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
              HolderList entry;
              entry.checked_at = census_at;
              for (const PeerId& p : providers[i]) {
                // This node is not among its own connected peers, so it is let through by name.
                // Other providers count only while connected.
                if (p != self && !connected.contains(p)) continue;
                entry.holders.push_back(p.to_base58());
                // Hubras are listed as holders but not as replicas. If the providers are this
                // node, a connected peer, a connected hubra and an absent peer, the entry has 3
                // holders and 2 replicas.
                if (!hubras.contains(p)) ++entry.replicas;
              }
              // The entry is replaced whole, so holders from an earlier round do not linger.
              health[chunk[i]] = std::move(entry);
              ++census;
            }
          });
        });
        co_await clock.sleep_for(kHealthChunkPause);
      }
      log::info(media_upkeep::kMediaTasksLog, "[HEALTH] Updated health for {} CIDs (connected peers: {})",
                census, connected.size());
      if (app) emit(*app, events::kHealthUpdated, JsonText{"null"});

      // The list is built under the lock and sent after its release, since smart_pin is awaited.
      std::vector<PinEntry> at_risk =
          state->holder_lists->with([](const std::map<std::string, HolderList>& health) {
            std::vector<PinEntry> out;
            for (const auto& entry : health) {
              if (entry.second.replicas < kHealthyReplicas)
                out.push_back(PinEntry{entry.first, static_cast<std::uint32_t>(entry.second.replicas)});
            }
            return out;
          });
      if (!at_risk.empty()) {
        log::info(media_upkeep::kMediaTasksLog, "[SMART-PIN] Found {} at-risk CIDs, notifying hubras",
                  at_risk.size());
        // Each round sends the full list of CIDs still at risk, not just those that became so
        // since the last one.
        co_await net.smart_pin(std::move(at_risk));
      }
    }
    // Outside the test for CIDs, so a round with none also waits before asking the store again.
    co_await clock.sleep_for(kHealthPeriod);
  }
}

}  // namespace qb::desktop
