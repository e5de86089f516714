// Nostr subscription filters (NIP-01): what a REQ asks a relay for, written as its JSON
// object, and the same test applied to what a relay sends back, so that an event a relay
// should not have sent is not taken. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json_writer.h"
#include "core/src/nostr/event.h"

namespace qb::core::nostr {

struct NostrFilter {
  std::vector<std::string> ids;      // full ids
  std::vector<std::string> authors;  // full public keys
  std::vector<std::uint16_t> kinds;
  // Tag conditions ("#d": ["qlbm3"]): a single-letter tag name and the values of which the
  // event's tag of that name must carry one.
  std::vector<std::pair<char, std::vector<std::string>>> tags;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::uint32_t> limit;  // a relay's own cap on the stored events it sends

  NostrFilter& kind(std::uint16_t k) {
    kinds.push_back(k);
    return *this;
  }
  NostrFilter& tag(char name, std::vector<std::string> values) {
    tags.emplace_back(name, std::move(values));
    return *this;
  }

  // Whether the event meets every condition given (the limit is no condition).
  bool matches(const NostrEvent& event) const;
};

void write_json(JsonWriter& w, const NostrFilter& filter);

}  // namespace qb::core::nostr
