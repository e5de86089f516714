/*
 * Translates between the store's text settings and the typed configuration. Loading reports no
 * errors: each bad setting falls back without disturbing the others. The width must be settled
 * before the prefixes, because their fallback is computed from it. Saving covers only those two
 * settings.
 */
#include "core/src/vessa/config.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/src/json_writer.h"
#include "core/src/json/stored_records.h"
#include "core/src/vessa/shard.h"

namespace qb::core::vessa {

namespace {

// A decimal with an optional leading "+" and nothing else, within T's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Demanding a digit here refuses a second sign, as in "+-5" or "++5", whatever T is.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "300" is out of range for 8 bits, while "12x" converts but stops before
  // the end.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> setting(const SqliteStore& store, std::string_view key) {
  auto v = store.get_config(key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

VessaConfig load_vessa_config(const SqliteStore& store, const p2p::PeerId& local) {
  VessaConfig c;
  // Only the exact text "true" turns the role on; "1", "True" or an absent setting leaves it off.
  c.enabled = setting(store, "vessa:enabled") == std::optional<std::string>("true");
  if (auto v = setting(store, "vessa:capacity_gb"))
    c.capacity_gb = parse_decimal<std::uint32_t>(*v).value_or(kDefaultCapacityGb);
  if (auto v = setting(store, "vessa:shard_bits")) {
    auto bits = parse_decimal<std::uint8_t>(*v);
    c.shard_bits = bits && validate_shard_bits(*bits) ? *bits : kDefaultShardBits;
  }
  std::optional<std::vector<std::string>> prefixes;
  if (auto v = setting(store, "vessa:shard_prefixes")) {
    if (auto p = json::parse_shard_prefixes(*v)) prefixes = std::move(*p);
  }
  // A list that parsed is used as it stands, even an empty one. Only a missing or unparsable list
  // leads to the home prefix, and that is left out when it is empty.
  if (prefixes) {
    c.shard_prefixes = std::move(*prefixes);
  } else if (auto home = shard_prefix_for(local.to_bytes(), c.shard_bits); !home.empty()) {
    c.shard_prefixes = {std::move(home)};
  }
  if (auto v = setting(store, "vessa:updated_at"))
    c.updated_at = parse_decimal<std::uint64_t>(*v).value_or(0);
  return c;
}

std::expected<void, std::string> store_shard_plan(const SqliteStore& store, const AutoShardPlan& plan) {
  std::string prefixes;
  JsonWriter w(prefixes);
  w.begin_array();
  for (const auto& p : plan.shard_prefixes) w.string(p);
  w.end_array();
  const std::string bits = std::to_string(plan.shard_bits);
  // The same prefixes mean other shards at another width, so old and new values must not mix. The
  // setting vessa:updated_at is not touched here.
  auto r = store.set_configs({{"vessa:shard_bits", bits}, {"vessa:shard_prefixes", prefixes}});
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace qb::core::vessa
