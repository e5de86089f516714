/*
 * Checks whether an inbound rule exists for the running program and, when it is missing, requests
 * one and checks again. The flow is in ensure_firewall_rule; the helpers before it each run one
 * blocking step, on the pool or in place when the pool is null, and turn that step's exception
 * into "no answer" so that the flow goes on. The request returns no verdict, so the second check
 * decides between success and refusal. A refusal is stored as a time, which a later run reads back
 * to hold off another prompt.
 */
#include "desktop/src/discovery/firewall_rule.h"

#include <charconv>
#include <system_error>

#include "base/src/log.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/blocking/units.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop::discovery {

namespace {

constexpr const char* kFirewallLog = "quillbeam_desktop::discovery::firewall";

// The blocking steps go through run_unit, which owns the unit and its inputs while the pool
// works (closures that own values do not survive g++ 12's coroutine frames).

// A check's verdict: present, missing, or none when it could not run (the backend said so,
// or its job failed).
Task<std::optional<bool>> check_rule(asio::thread_pool* pool, const FirewallBackend& backend,
                                     const std::filesystem::path& exe) {
  // An unset operation counts as a check that could not run, not as a missing rule.
  if (!backend.rule_present) co_return std::nullopt;
  try {
    if (!pool) co_return backend.rule_present(exe);
    co_return co_await blocking::run_unit(*pool, backend.rule_present, exe);
  } catch (const std::exception&) {
    // An exception must not read as "missing": that would lead to a prompt after the first check
    // and to a stored refusal after the second.
    co_return std::nullopt;
  }
}

// The request's outcome is judged by the next check; a failed job changes nothing.
Task<void> request_rule(asio::thread_pool* pool, const FirewallBackend& backend,
                        const std::filesystem::path& exe) {
  if (!backend.add_rule) co_return;
  try {
    if (!pool) {
      backend.add_rule(exe);
    } else {
      co_await blocking::run_unit(*pool, backend.add_rule, exe);
    }
  } catch (const std::exception&) {
  }
}

// The stored refusal text; none when absent or unreadable.
std::optional<std::string> read_refusal(std::shared_ptr<core::SqliteStore> store) {
  if (!store) return std::nullopt;
  auto read = store->get_config(kFirewallDeclinedKey);
  // Two layers are tested: whether the read worked, then whether the key holds a value.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// A failed write is dropped: no refusal is remembered then.
void store_refusal(std::shared_ptr<core::SqliteStore> store, std::int64_t at) {
  if (store) (void)store->set_config(kFirewallDeclinedKey, std::to_string(at));
}

Task<std::optional<std::string>> stored_refusal(asio::thread_pool* pool,
                                                std::shared_ptr<core::SqliteStore> store) {
  try {
    if (!pool) co_return read_refusal(std::move(store));
    co_return co_await blocking::run_unit(*pool, &read_refusal, std::move(store));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<void> remember_refusal(asio::thread_pool* pool, std::shared_ptr<core::SqliteStore> store,
                            std::int64_t at) {
  try {
    if (!pool) {
      store_refusal(std::move(store), at);
    } else {
      co_await blocking::run_unit(*pool, &store_refusal, std::move(store), at);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

FirewallBackend system_firewall_backend() {
  FirewallBackend b;
  b.executable = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // The error_code overload reports failure as a value. ensure_firewall_rule calls this function
    // outside any try block, so a throw would end the whole task.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
  };
  b.rule_present = [](std::filesystem::path exe) { return blocking::probe_firewall_rule(std::move(exe)); };
  b.add_rule = [](std::filesystem::path exe) { blocking::install_firewall_rule(std::move(exe)); };
  return b;
}

std::optional<std::int64_t> parse_refusal_time(std::string_view text) {
  // One sign at most: a "+" is dropped, a "-" is read with the digits.
  const bool plus = text.starts_with('+');
  // std::from_chars accepts a leading "-" but not a "+", so the plus has to go first.
  if (plus) text.remove_prefix(1);
  // After a dropped "+" a "-" is not skipped, so "+-5" fails the digit test below, as "--5" does,
  // while "-5" passes with "5" as its digits.
  const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: a value beyond 64 bits sets ec, while "5x" parses as 5 and is caught
  // because end stops short of the text.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Task<void> ensure_firewall_rule(std::shared_ptr<AppHandle> app, Cell<NetworkStatus> status,
                                std::shared_ptr<core::SqliteStore> store, Clock& clock,
                                asio::thread_pool* blocking, FirewallBackend backend) {
  // The status changes before the event goes out, so a listener that reads the status on the event
  // finds the new entry. With a null app the status is still updated.
  auto set_entry = [&](std::string_view state, std::string_view detail) {
    update_network_status(status, kFirewallStrategy, state, detail);
    if (app) emit(*app, events::kNetworkStatus, JsonOrNull{});
  };
  const auto exe = backend.executable ? backend.executable() : std::nullopt;
  if (!exe) {
    log::warn(kFirewallLog, "[FIREWALL] current_exe() failed — skipping rule check");
    co_return;
  }
  // Used for the log lines alone; the checks and the request take the native path, which need not
  // be valid UTF-8.
  const std::string path = lossy_utf8(as_bytes(exe->native()));

  const auto first = co_await check_rule(blocking, backend, *exe);
  if (!first) {
    log::warn(kFirewallLog, "[FIREWALL] Could not check the inbound rule for {}", path);
    set_entry("fail", kFirewallUnchecked);
    co_return;
  }
  if (*first) {
    log::info(kFirewallLog, "[FIREWALL] Inbound allow rule present for {}", path);
    set_entry("ok", kFirewallRuleActive);
    co_return;
  }

  // Read before the prompt, so a refusal is dated from here and not from when the user answered.
  const std::int64_t now = clock.unix_seconds();
  const auto stored = co_await stored_refusal(blocking, store);
  // Absent, unreadable and malformed values all become none, and the flow then goes on to ask.
  const auto declined_at = stored ? parse_refusal_time(*stored) : std::nullopt;
  if (declined_at) {
    // Wide enough for any stored value: a refusal far in the past must not wrap around.
    const __int128 since = static_cast<__int128>(now) - *declined_at;
    // The window is 604799 seconds: a refusal at 1000000 holds until 1604799, and at 1604800 the
    // user is asked again. A stored time later than now gives a negative difference, which also
    // counts as inside the window.
    if (since <= kFirewallRefusalWindowSeconds) {
      log::info(kFirewallLog, "[FIREWALL] Rule missing but UAC was declined {}h ago — not asking again yet",
                static_cast<std::int64_t>(since / 3600));
      set_entry("fail", kFirewallDenied);
      co_return;
    }
  }

  log::info(kFirewallLog, "[FIREWALL] No inbound rule for {} — requesting UAC elevation", path);
  set_entry("pending", kFirewallAsking);
  co_await request_rule(blocking, backend, *exe);

  const auto second = co_await check_rule(blocking, backend, *exe);
  // A check that cannot run after the prompt is not taken for a refusal; nothing is stored, so the
  // next run may ask again.
  if (!second) {
    log::warn(kFirewallLog, "[FIREWALL] Could not check the inbound rule for {}", path);
    set_entry("fail", kFirewallUnchecked);
    co_return;
  }
  if (*second) {
    log::info(kFirewallLog, "[FIREWALL] Inbound rule created for {}", path);
    set_entry("ok", kFirewallRuleCreated);
    co_return;
  }
  log::warn(kFirewallLog, "[FIREWALL] Rule still missing after elevation (declined or failed)");
  // A request that failed for some other reason is remembered just like a refusal, since the check
  // cannot tell them apart. The write is finished or dropped before the entry changes.
  co_await remember_refusal(blocking, store, now);
  set_entry("fail", kFirewallDenied);
}

}  // namespace qb::desktop::discovery
