/*
 * Asks one hubra node for the current build and turns its reply into the record the page shows.
 * The live addresses are cut down to the trusted ones, one is picked by the clock, and its JSON
 * reply is read for the latest build and a support link. With no trusted node alive the check
 * still succeeds, with the running build given as the latest. A failed request, unreadable JSON or
 * a missing build name ends in an error text.
 */
#include "desktop/src/commands/system/version_check.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/json/value.h"
#include "desktop/src/discovery/http_connection.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/host/external_url.h"
#include "desktop/src/main/build_id.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

namespace {

constexpr const char* kUpdateCheckLog = "quillbeam_desktop::commands::system";
constexpr std::string_view kDirtySuffix = "-dirty";

// The GET helper's failure in the version check's words.
std::string version_failure_text(const discovery::GetFailure& failure) {
  // A timeout is decided by the flag alone, before the text is looked at.
  if (failure.elapsed) return "request failed: timed out";
  const std::string_view text = failure.text;
  // Call this just after `starts_with` has matched the same prefix: `substr` throws when the text
  // is shorter than the prefix.
  auto after = [&](std::string_view prefix) { return std::string(text.substr(prefix.size())); };
  if (text.starts_with("HTTP request failed: ")) return "request failed: " + after("HTTP request failed: ");
  if (text.starts_with("Failed to read response: "))
    return "read body failed: " + after("Failed to read response: ");
  if (text.starts_with("HTTP client error: ")) return after("HTTP client error: ");
  // A digit after "HTTP " marks a status code: "HTTP 503" becomes "hubra returned 503". The size
  // test keeps `text[5]` within the text.
  if (text.starts_with("HTTP ") && text.size() > 5 && text[5] >= '0' && text[5] <= '9')
    return "hubra returned " + after("HTTP ");
  return "request failed: " + std::string(text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // `std::tolower` is undefined for negative values, which a plain char can hold for bytes above
  // 127; hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The live entries on the trusted list, in the live set's order, exactly as held there.
std::vector<std::string> trusted_live_hubras(const TextSet& live, const UpdateCheckSettings& settings) {
  // Both sides are compared in normalised form, so a difference that normalising removes does not
  // shut out a node. What is returned is still the live spelling.
  std::set<std::string> trusted;
  for (const auto& t : settings.trusted_hubras) trusted.insert(core::hubra::normalise_hubra_base(t));
  std::vector<std::string> out;
  for (const auto& entry : live)
    if (trusted.contains(core::hubra::normalise_hubra_base(entry))) out.push_back(entry);
  return out;
}

// Picks an index below `n` from the nanoseconds of the current second: 250,000,001 with three
// entries gives 2. `n` must not be 0, as it is the divisor.
std::size_t subsecond_pick(std::size_t n) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::size_t>(nanos % 1'000'000'000) % n;
}

std::optional<std::string> string_member(const core::json::Value& object, std::string_view key) {
  const core::json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. "a1-dirty-dirty" gives
// "a1".
std::string_view without_dirty_suffix(std::string_view build) {
  while (build.ends_with(kDirtySuffix)) build.remove_suffix(kDirtySuffix.size());
  return build;
}

// Tests for difference, not for age: a node naming an older build also yields true. "a1-dirty"
// against "a1" yields false.
bool update_available(std::string_view current, std::string_view latest) {
  return without_dirty_suffix(current) != without_dirty_suffix(latest);
}

std::string support_link(const std::optional<std::string>& reply_link, const UpdateCheckSettings& settings) {
  if (!reply_link || reply_link->empty()) return {};
  const std::string& link = *reply_link;
  if (!link.starts_with("https://") || !host::check_external_url(link)) return settings.support_url;
  auto url = discovery::http_connection::parse_http_url(link);
  if (!url || !url->tls) return settings.support_url;
  const std::string host = lower_ascii(url->host);
  // Hosts are compared whole, ignoring ASCII case. A subdomain of a listed host does not match
  // unless it is listed itself.
  const bool allowed = std::any_of(settings.support_hosts.begin(), settings.support_hosts.end(),
                                   [&](const std::string& h) { return lower_ascii(h) == host; });
  return allowed ? link : settings.support_url;
}

Task<CommandAnswer> check_latest_version_with(AppState& state, Clock& clock,
                                              const UpdateCheckSettings& settings) {
  UpdateCheck check;
  check.current = std::string(build_id());
  const std::vector<std::string> entries = trusted_live_hubras(state.live_hubra_addresses->get(), settings);
  // This return also keeps `subsecond_pick` from being called with 0.
  if (entries.empty()) {
    check.latest = check.current;
    co_return to_json(check);
  }
  const std::string& via = entries[subsecond_pick(entries.size())];
  // Trailing slashes go so that "/version" is joined by a single one. `via` keeps the live
  // spelling for the log line.
  std::string base = via;
  while (!base.empty() && base.back() == '/') base.pop_back();

  discovery::HttpGetOptions options;
  options.cap = discovery::kHealthBodyCap;
  auto get = discovery::http_get_with_timeout(clock, base + "/version", kVersionCheckLimit, options);
  discovery::GetResult<std::string> body = co_await std::move(get);
  if (!body) co_return std::unexpected(version_failure_text(body.error()));
  auto parsed = core::json::parse_json_value(*body);
  if (!parsed) co_return std::unexpected("parse failed: " + parsed.error().text());

  // A missing key, a value that is not a string and an empty string all become "" and end in the
  // same error.
  check.latest = string_member(*parsed, "latest").value_or("");
  if (check.latest.empty()) co_return std::unexpected(std::string("hubra /version missing 'latest'"));
  check.telegram_url = support_link(string_member(*parsed, "telegram"), settings);
  check.update_available = update_available(check.current, check.latest);
  // Set only here, once a usable reply is in, which sets this answer apart from the early return
  // above.
  check.checked = true;
  log::info(kUpdateCheckLog, "[UPDATE-CHECK] current={} latest={} update_available={} via={}", check.current,
            check.latest, check.update_available, via);
  co_return to_json(check);
}

}  // namespace qb::desktop
