#include "desktop/src/nostr/discovery_task.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "desktop/src/nostr/announce.h"
#include "desktop/src/nostr/hubra_upkeep.h"
#include "desktop/src/nostr/initial_fetch.h"
#include "desktop/src/nostr/received.h"
#include "desktop/src/nostr/relay_status.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/status_entries.h"

#if __has_include("quillbeam_build_settings.h")
#include "quillbeam_build_settings.h"
#endif
#ifndef QB_NOSTR_RELAYS
#define QB_NOSTR_RELAYS
#endif

namespace qb::desktop::nostr {

std::vector<std::string> discovery_relays() {
  static const std::vector<std::string> built{QB_NOSTR_RELAYS};
  return built.empty() ? builtin_nostr_relays() : built;
}

Task<void> run_nostr_discovery(std::shared_ptr<DiscoveryContext> ctx) {
  const auto& t = ctx->options.timings;
  co_await ctx->clock->sleep_for(t.before_key);
  std::string phrase;
  {
    auto p = co_await ctx->state->seed_phrase->lock();
    phrase = *p;
  }
  auto keys = core::nostr::NostrKeys::from_phrase(phrase);
  phrase.assign(phrase.size(), '\0');
  if (!keys) {
    log::error(kDiscoveryLog, "[NOSTR] Failed to derive keys from mnemonic: {}", keys.error().text());
    // The user reads the status; the derivation's own (English) text stays in the log.
    constexpr const char* kShown = "Error: clave invalida";
    ctx->state->network_status->with([&](NetworkStatus& s) { s.nostr_status = kShown; });
    if (ctx->app) emit(*ctx->app, events::kNostrStatus, std::string(kShown));
    co_return;
  }
  log::info(kDiscoveryLog, "[NOSTR] Derived Nostr pubkey: {}", keys->public_key_hex());
  if (ctx->app) emit(*ctx->app, events::kNostrStatus, std::string("Conectando..."));

  ctx->client = NostrClient::create(co_await asio::this_coro::executor, *ctx->clock, *keys, ctx->options.client);
  for (const auto& url : ctx->options.relays) {
    if (auto added = co_await ctx->client->add_relay(url); !added)
      log::warn(kDiscoveryLog, "[NOSTR] Failed to add relay {}: {}", url, added.error().text());
  }
  ctx->client->connect();
  co_await ctx->clock->sleep_for(t.after_connect);

  RelayCheck check = co_await check_relays(*ctx);
  for (const auto& r : check.relays) log::info(kDiscoveryLog, "[NOSTR] Relay {} → {}", r.url, r.status);
  const std::uint32_t connected = check.connected;
  const std::string text = co_await publish_relay_check(*ctx, std::move(check));
  if (ctx->app) emit(*ctx->app, events::kNostrStatus, text);
  log::info(kDiscoveryLog, "[NOSTR] Connected to {}/{} relays", connected, ctx->options.relays.size());
  const auto ex = ctx->state->network.executor();
  spawn_logged(ex, "[NOSTR]", [ctx, connected]() -> Task<void> { return run_nostr_relay_status(ctx, connected); });

  co_await ctx->clock->sleep_for(t.before_announce);
  const std::string role = announce_role(*ctx->state);
  auto vessa = co_await apply_auto_shard_change(*ctx->state);
  auto announced = co_await build_nostr_announcement(*ctx, role, std::move(vessa));
  if (announced) {
    {
      auto status = co_await ctx->state->nostr_status->lock();
      status->last_announce = *announced;
    }
    update_network_status(ctx->state->network_status, "Nostr Discovery", "ok",
                          fmt::format("Publicado en {} relays (role={})", connected, role));
  } else {
    // The entry says what happened, not what was hoped for.
    update_network_status(ctx->state->network_status, "Nostr Discovery", "fail", announced.error());
  }

  const auto filter = announcement_filter();
  co_await run_initial_fetch(ctx, filter);
  if (auto sub = co_await ctx->client->subscribe(filter); !sub)
    log::error(kDiscoveryLog, "[NOSTR] Failed to subscribe: {}", sub.error().text());
  spawn_logged(ex, "[NOSTR]", [ctx]() -> Task<void> { return run_nostr_reannounce(ctx); });
  spawn_logged(ex, "[HUBRA-HC]", [ctx]() -> Task<void> { return run_hubra_health_check(ctx); });

  NotificationReceiver rx = ctx->client->notifications();
  for (;;) {
    auto next = co_await rx.receive();
    if (!next) {
      if (next.error().problem == StreamProblem::closed) break;
      log::warn(kDiscoveryLog, "[NOSTR] Notification receiver fell behind: {} missed", next.error().missed);
      continue;
    }
    const bool shutdown = std::holds_alternative<ShutdownNotification>(*next);
    co_await handle_nostr_event(ctx, std::move(*next));
    if (shutdown) break;
  }
}

Task<void> run_application_discovery(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock) {
  DiscoveryOptions options;
  options.relays = discovery_relays();
  options.scan = discovery::ScanOptions::application(clock);
  auto ex = state->network.executor();
  auto ctx = std::make_shared<DiscoveryContext>(std::move(state), std::move(app), clock, std::move(options), ex);
  co_await run_nostr_discovery(std::move(ctx));
}

}  // namespace qb::desktop::nostr
