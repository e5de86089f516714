/*
 * Measures how many configured relays are connected, stores the result in the shared state and
 * tells the app when the count changes. The periodic loop runs a check, publishes it, then
 * compares the count with the last one reported.
 */
#include "desktop/src/nostr/relay_status.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "desktop/src/state/events.h"
#include "desktop/src/state/helpers.h"

namespace qb::desktop::nostr {

Task<RelayCheck> check_relays(DiscoveryContext& ctx) {
  RelayCheck check;
  check.relays.reserve(ctx.options.relays.size());
  for (const auto& url : ctx.options.relays) {
    bool ok = false;
    if (ctx.client && parse_relay_url(url)) {
      auto relay = co_await ctx.client->relay(url);
      // The search is case-sensitive, so "Disconnected", with its small c, does not match. A
      // missing client, an unparsable URL or an unknown relay stays "fail" but is still listed, in
      // configured order.
      ok = relay && (*relay)->status_name().find("Connected") != std::string_view::npos;
    }
    check.connected += ok ? 1 : 0;
    check.relays.push_back(EndpointStatus{url, ok ? "ok" : "fail", std::nullopt});
  }
  co_return check;
}

std::string relay_status_text(std::uint32_t connected, std::size_t total) {
  // With 2 of 5 connected the text is "Conectado (2/5 relays)"; zero gives the error text instead,
  // also when no relays are configured.
  if (connected == 0) return std::string(no_relays_error());
  return fmt::format("Conectado ({}/{} relays)", connected, total);
}

Task<std::string> publish_relay_check(DiscoveryContext& ctx, RelayCheck check) {
  const std::string text = relay_status_text(check.connected, ctx.options.relays.size());
  {
    auto status = co_await ctx.state->nostr_status->lock();
    status->connected_relays = check.connected;
    status->relays = std::move(check.relays);
  }
  ctx.state->network_status->with([&](NetworkStatus& s) { s.nostr_status = text; });
  co_return text;
}

Task<void> run_nostr_relay_status(std::shared_ptr<DiscoveryContext> ctx, std::uint32_t last_reported) {
  for (;;) {
    co_await ctx->clock->sleep_for(ctx->options.timings.status_period);
    RelayCheck check = co_await check_relays(*ctx);
    // Copied first, because the check is moved away on the next line.
    const std::uint32_t connected = check.connected;
    const std::string text = co_await publish_relay_check(*ctx, std::move(check));
    // The state is refreshed each round, but one relay dropping while another connects leaves the
    // count equal and sends no event.
    if (connected == last_reported) continue;
    if (ctx->app) emit(*ctx->app, events::kNostrStatus, text);
    log::info(kDiscoveryLog, "[NOSTR] Relay count changed: {} → {} ({}/{})", last_reported, connected, connected,
              ctx->options.relays.size());
    last_reported = connected;
  }
}

}  // namespace qb::desktop::nostr
