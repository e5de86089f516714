/*
 * Brings in hubra traffic through two long-running coroutines and the page-storing function they
 * and other pulls rely on. The forwarder repeats pull_pass, which takes one known address, derives
 * a lower time bound for each joined group from the store, fetches a page and hands its body to
 * store_hubra_page. The rows written there raise the bound that the next request starts from, so
 * the store itself is the only progress marker. The subscriber runs apart from that loop: it reads
 * group ids from a feed and joins their topics when the settings ask for it.
 */
#include "desktop/src/main/hubra_pull.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/hubra/message_check.h"
#include "core/src/hubra/message_json.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kPullLog = "quillbeam_desktop";

// The first `n` characters (code points) of UTF-8 text.
std::string_view group_id_prefix(std::string_view text, std::size_t n) {
  // Each turn steps over one lead byte, then over its continuation bytes (10xxxxxx). With the
  // bytes C3 A9 31 and n = 1, i goes to 1, then to 2 because A9 is a continuation byte, and the
  // result is the two bytes of one whole character.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::vector<std::string> copy_known_hubras(const AppState& state) {
  // The copy lets the pass await its requests without holding the set's lock.
  return state.live_hubra_addresses->with(
      [](const TextSet& s) { return std::vector<std::string>(s.begin(), s.end()); });
}

// One pass of the forwarder; returns the new rows stored.
Task<std::uint64_t> pull_pass(std::shared_ptr<AppState> state, Clock* clock) {
  const std::vector<std::string> hubras = copy_known_hubras(*state);
  if (hubras.empty()) co_return 0;
  // A failed listing counts as no groups, so the pass ends with 0 and the next one tries again.
  const std::vector<core::Group> groups = state->store->list_groups().value_or(std::vector<core::Group>{});
  // The set keeps no meaningful order: any one known node serves the pass.
  const std::string base = core::hubra::normalise_hubra_base(hubras.front());
  std::uint64_t pulled = 0;
  for (const auto& group : groups) {
    const std::int64_t after = hubra_after_bound(*state->store, group.id, clock->unix_seconds());
    const std::string url = core::hubra::hubra_messages_url(base, group.id, after);
    auto get = discovery::http_get_with_timeout(*clock, url, kMessagePullLimit, discovery::kHubraPageBodyCap);
    discovery::GetResult<std::string> body = co_await std::move(get);
    // A failure costs only this group its turn. Its bound comes from the store, so the next pass
    // asks for the same span again.
    if (!body) continue;
    auto stored = store_hubra_page(*state->store, *body, group.id);
    if (!stored) continue;
    // Only rows really written are counted, so a page of known messages raises no event in the
    // forwarder.
    pulled += stored->size();
  }
  co_return pulled;
}

}  // namespace

std::int64_t hubra_after_bound(const core::SqliteStore& store, std::string_view group_id, std::int64_t now) {
  auto newest = store.get_recent_messages(group_id, 1);
  if (!newest || newest->empty()) return 0;
  // With now = 1000, a newest timestamp of 5000 gives 1000 and one of -5 gives 0. The inner max
  // keeps the upper limit from falling below 0, which std::clamp does not allow.
  return std::clamp<std::int64_t>(newest->back().timestamp, 0, std::max<std::int64_t>(now, 0));
}

std::expected<std::vector<core::ChatMessage>, std::string> store_hubra_page(const core::SqliteStore& store,
                                                                            std::string_view body,
                                                                            std::string_view group_id,
                                                                            std::size_t limit) {
  auto decoded = core::hubra::parse_messages_json(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The cut comes before the check, so rejected elements use up the limit too: with a limit of 2
  // and a page of three whose first is rejected, at most one message is kept.
  if (decoded->size() > limit) decoded->resize(limit);
  std::vector<core::ChatMessage> kept =
      core::hubra::keep_acceptable_hubra_messages(std::move(*decoded), group_id);
  // A hubra node may add what we lack, never change what we hold. One transaction for the
  // page: a commit per row made the pull many times slower than the store.
  auto flags = store.insert_absent_messages(kept);
  std::vector<core::ChatMessage> written;
  // A store failure yields an empty list and not an error; the error result is kept for bodies
  // that do not decode.
  if (!flags) return written;
  // The flags match `kept` by index: for messages a, b, c and flags true, false, true, the result
  // is a, c.
  for (std::size_t i = 0; i < kept.size(); ++i)
    if ((*flags)[i]) written.push_back(std::move(kept[i]));
  return written;
}

Task<void> new_message_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                 Clock& clock) {
  co_await clock.sleep_for(kMessagePullFirstDelay);
  for (;;) {
    std::uint64_t pulled = 0;
    std::optional<std::string> failure;
    // An exception ends this pass only. Without the catch it would leave the loop and stop all
    // later pulls; `pulled` stays 0, so nothing is announced.
    try {
      auto pass = pull_pass(state, &clock);
      pulled = co_await std::move(pass);
    } catch (const std::exception& e) {
      // The text is copied because what() points into the exception, which is gone after the
      // handler.
      failure = e.what();
    }
    if (failure) log::warn(kPullLog, "[HTTP-PULL] Pass failed: {}", *failure);
    if (pulled > 0) {
      log::info(kPullLog, "[HTTP-PULL] Synced {} new messages from hubra", pulled);
      if (app) emit(*app, events::kNewMessage, std::string(events::kFromHttpPull));
    }
    co_await clock.sleep_for(kMessagePullPeriod);
  }
}

Task<void> vessa_directory_subscriber(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                      Clock& clock, DirectoryGroupFeed::Receiver new_directory_groups) {
  (void)app;
  (void)clock;
  for (;;) {
    DirectoryGroupFeed::Received next = co_await new_directory_groups.receive();
    if (std::holds_alternative<DirectoryGroupFeed::Closed>(next)) co_return;
    if (const auto* lag = std::get_if<DirectoryGroupFeed::Lagged>(&next)) {
      log::warn(kPullLog, "[VESSA-AUTO] directory follower lagged, {} groups skipped", lag->skipped);
      continue;
    }
    const std::string id = std::get<std::string>(next);
    bool vessa_on = false;
    {
      // The inner scope releases the config lock before the subscription is awaited further down.
      auto config = co_await state->vessa_config->lock();
      vessa_on = config->enabled;
    }
    bool hubra_all = false;
    // The scope counts only while hubra mode is on, so a stored "all" has no effect when it is
    // off.
    if (state->hubra_enabled->get()) hubra_all = state->hubra_scope->get() == "all";
    if (!vessa_on && !hubra_all) continue;
    // Read again for each id, so a group joined since the last one is skipped. A failed read
    // counts as nothing joined, and the subscription goes ahead.
    const std::vector<core::Group> joined = state->store->list_groups().value_or(std::vector<core::Group>{});
    if (std::any_of(joined.begin(), joined.end(), [&](const core::Group& g) { return g.id == id; })) continue;
    std::string topic = core::group_topic(id);
    co_await state->network.subscribe_group(std::move(topic));
    log::info(kPullLog, "[VESSA-AUTO] subscribed to new directory group {} (vessa_on={} hubra_all={})",
              group_id_prefix(id, 8), vessa_on, hubra_all);
  }
}

}  // namespace qb::desktop
