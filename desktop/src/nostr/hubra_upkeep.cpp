#include "desktop/src/nostr/hubra_upkeep.h"

#include <algorithm>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/main/hubra_list_pruning.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/main/hubra_sync.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/hubra_role.h"

namespace qb::desktop::nostr {

namespace {

constexpr const char* kHubraHealthLog = "quillbeam_desktop::hubra_health";

}  // namespace

Task<bool> hubra_health_pass(std::shared_ptr<DiscoveryContext> ctx) {
  const auto book = ctx->state->data_dir / kHubraBook;
  std::vector<std::string> lines = discovery::read_lines_file(book);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());

  std::vector<std::pair<std::string, ProbeVerdict>> verdicts;
  TextSet alive;
  for (std::size_t from = 0; from < lines.size(); from += kHealthProbesAtOnce) {
    const std::size_t to = std::min(lines.size(), from + kHealthProbesAtOnce);
    auto ex = co_await asio::this_coro::executor;
    // The probes of one batch run together; their verdicts are taken in start order.
    std::vector<OneShotReceiver<bool>> replies;
    for (std::size_t i = from; i < to; ++i) {
      auto pair = make_oneshot<bool>(ex);
      replies.push_back(std::move(pair.receiver));
      asio::co_spawn(
          ex,
          [ctx, url = lines[i], tx = std::move(pair.sender)]() mutable -> Task<void> {
            const bool ok = co_await hubra_health_probe(*ctx->clock, core::hubra::normalise_hubra_base(url));
            tx.send(ok);
          },
          asio::detached);
    }
    for (std::size_t i = from; i < to; ++i) {
      auto got = co_await replies[i - from].receive();
      if (!got) {
        verdicts.emplace_back(lines[i], ProbeVerdict::unprobeable);
        continue;
      }
      const bool ok = *got;
      verdicts.emplace_back(lines[i], ok ? ProbeVerdict::alive : ProbeVerdict::dead);
      if (ok) {
        alive.insert(core::hubra::normalise_hubra_base(lines[i]));
      } else {
        log::info(kHubraHealthLog, "[HUBRA-HC] Hubra {} failed health check", lines[i]);
      }
    }
  }

  FirstFailures record = read_first_failures(*ctx->state->store);
  const PruneOutcome outcome = decide_pruning(verdicts, record, ctx->clock->unix_seconds());
  if (outcome.record_changed) write_first_failures(*ctx->state->store, record);
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    if (outcome.fates[i] == EntryFate::remove) {
      log::info(kHubraHealthLog, "[HUBRA-HC] Pruning dead hubra (failing for 24 h): {}", verdicts[i].first);
      removed.push_back(verdicts[i].first);
    }
  if (!removed.empty()) {
    remove_list_entries(book, removed);
    if (ctx->app) emit(*ctx->app, events::kHubraDiscovered, 0u);
    log::info(kHubraHealthLog, "[HUBRA-HC] Pruned {} dead hubra(s), {} alive in file", removed.size(),
              lines.size() - removed.size());
  }

  // Announced URLs whose node is now a known hubra peer and names itself in its answer.
  const auto announced = ctx->memory.with([](const DiscoveryMemory& m) { return m.announced_hubra_urls; });
  bool promoted = false;
  for (const auto& [url, pid] : announced) {
    if (co_await promote_hubra_url(*ctx, url, pid)) {
      promoted = true;
      alive.insert(core::hubra::normalise_hubra_base(url));
    }
  }
  ctx->state->live_hubra_addresses->with([&](TextSet& s) { s = std::move(alive); });
  co_return promoted;
}

Task<void> run_hubra_health_check(std::shared_ptr<DiscoveryContext> ctx) {
  co_await ctx->clock->sleep_for(ctx->options.timings.health_first);
  for (;;) {
    if (co_await hubra_health_pass(ctx))
      spawn_logged(ctx->state->network.executor(), "[NOSTR-SYNC]",
                   [ctx]() -> Task<void> { return sync_groups_from_hubras(ctx); });
    co_await ctx->clock->sleep_for(ctx->options.timings.health_period);
  }
}

Task<void> sync_groups_from_hubras(std::shared_ptr<DiscoveryContext> ctx) {
  const auto& store = *ctx->state->store;
  const std::vector<core::Group> groups = store.list_groups().value_or(std::vector<core::Group>{});
  if (groups.empty()) co_return;
  const std::vector<std::string> lines = discovery::read_lines_file(ctx->state->data_dir / kHubraBook);
  log::info(kDiscoveryLog, "[NOSTR-SYNC] Auto-syncing {} groups from {} hubra(s)...", groups.size(), lines.size());
  std::optional<std::string> custom;
  if (auto v = store.get_config("media:custom_path"); v && *v) custom = **v;
  const auto media_root = core::media::media_root_dir(ctx->state->data_dir, custom);
  std::uint64_t total = 0;
  std::size_t pending = 0;
  for (const auto& line : lines) {
    const std::string base = core::hubra::normalise_hubra_base(line);
    for (const auto& group : groups) {
      const std::int64_t after = hubra_after_bound(store, group.id, ctx->clock->unix_seconds());
      auto body = co_await discovery::http_get_with_timeout(*ctx->clock,
                                                            core::hubra::hubra_messages_url(base, group.id, after),
                                                            discovery::kHttpRequestTimeout,
                                                            discovery::kHubraPageBodyCap);
      if (!body) {
        log::warn(kDiscoveryLog, "[NOSTR-SYNC] Hubra {} failed: {}", line, body.error().text);
        continue;
      }
      auto stored = store_hubra_page(store, *body, group.id);
      if (!stored) continue;
      total += stored->size();
      for (const auto& m : *stored) {
        if (m.media_cid.empty()) continue;
        std::optional<std::string> path;
        if (auto p = store.get_media_path(m.media_cid); p && *p) path = **p;
        if (!core::media::media_file_exists(ctx->state->data_dir, media_root, m.media_cid, path)) ++pending;
      }
    }
  }
  if (total > 0) {
    log::info(kDiscoveryLog, "[NOSTR-SYNC] Synced {} messages from hubras", total);
    if (ctx->app) emit(*ctx->app, events::kNewMessage, MessageViewOrText(std::string(events::kFromNostrHubraSync)));
  }
  if (pending > 0) log::info(kDiscoveryLog, "[MEDIA] {} media files pending from Nostr sync", pending);
}

}  // namespace qb::desktop::nostr
