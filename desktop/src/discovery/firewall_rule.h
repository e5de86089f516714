// The inbound firewall rule of the program: once each time the network starts, the task
// checks that inbound connections to the running program are allowed and, when they are
// not, asks the user once for the rule, remembering a refusal for 7 days in the setting
// `firewall:uac_declined_at`. The outcome is the "Firewall" entry of the network status.
// Linux has no per-program inbound rule, so the system's backend reports it present; the
// prompting logic runs against a fake backend in tests. The task runs on the shared
// runtime; the checks and the request are blocking work on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::discovery {

inline constexpr std::string_view kFirewallStrategy = "Firewall";
inline constexpr std::string_view kFirewallDeclinedKey = "firewall:uac_declined_at";
// A refusal holds back new requests while now − refusal is at most this.
inline constexpr std::int64_t kFirewallRefusalWindowSeconds = 7 * 24 * 3600 - 1;

inline constexpr std::string_view kFirewallRuleActive = "Regla de entrada activa";
inline constexpr std::string_view kFirewallRuleCreated = "Regla de entrada creada";
inline constexpr std::string_view kFirewallDenied = "Conexiones entrantes capadas (permiso denegado)";
inline constexpr std::string_view kFirewallAsking = "Pidiendo permiso (UAC)...";
inline constexpr std::string_view kFirewallUnchecked = "No se pudo comprobar la regla de entrada";

// What the task needs of the system. The two rule operations block and run on the
// blocking pool.
struct FirewallBackend {
  // The running program's file; none when the system cannot tell.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Whether an enabled inbound allow rule exists for the program; none when the check
  // cannot run.
  std::function<std::optional<bool>(std::filesystem::path)> rule_present;
  // Asks the user for the rule and creates it when allowed; the next check tells.
  std::function<void(std::filesystem::path)> add_rule;
};

// The backend of this system: /proc/self/exe and the firewall blocking units.
FirewallBackend system_firewall_backend();

// A stored refusal time: an optional "+" or "-" and one or more digits within the signed
// 64-bit range, nothing else; none otherwise.
std::optional<std::int64_t> parse_refusal_time(std::string_view text);

// Runs the check once to its end: sets the "Firewall" entry of `status` (through its
// pending state while the rule is requested) and emits "network-status" (null) after each
// change. A check that cannot run leaves the entry "fail" / "No se pudo comprobar la regla
// de entrada" and stores no refusal. `blocking` null runs the blocking work in place.
Task<void> ensure_firewall_rule(std::shared_ptr<AppHandle> app, Cell<NetworkStatus> status,
                                std::shared_ptr<core::SqliteStore> store, Clock& clock,
                                asio::thread_pool* blocking,
                                FirewallBackend backend = system_firewall_backend());

}  // namespace qb::desktop::discovery
