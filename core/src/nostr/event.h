// Nostr events (NIP-01): the record, its canonical serialisation and id, signing with the
// node's key, and the strict reader of events that come from relays. A relay is outside
// input: an event is taken only when every field has its exact form (lower-case hex of the
// right width, integer kind and created_at, tags that are lists of strings, at most
// kMaxEventTags of them), its id recomputes from its content and its signature verifies.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_writer.h"
#include "base/src/result.h"
#include "core/src/json/value.h"
#include "core/src/nostr/keys.h"

namespace qb::core::nostr {

// An event with more tags than this is refused whole.
inline constexpr std::size_t kMaxEventTags = 256;

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

// What the author chooses; the signer adds the key, the time, the id and the signature.
struct UnsignedEvent {
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
};

struct NostrEvent {
  std::string id;               // 64 lower-case hex digits: SHA-256 of the serialisation
  std::string pubkey;           // 64 lower-case hex digits: the author's x-only key
  std::int64_t created_at = 0;  // Unix seconds, never negative
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
  std::string sig;  // 128 lower-case hex digits: BIP-340 signature of the id

  // The second text of the first tag named `name` that has one; none otherwise.
  std::optional<std::string_view> first_tag_value(std::string_view name) const;
  // The event's identifier: the value of its first "d" tag.
  std::optional<std::string_view> identifier() const { return first_tag_value("d"); }

  friend bool operator==(const NostrEvent&, const NostrEvent&) = default;
};

// The text whose SHA-256 is the id: [0,<pubkey>,<created_at>,<kind>,<tags>,<content>] as
// compact JSON, strings escaped as JSON.stringify does (the seven short escapes, \u00xx for
// the other control characters, every other character as it is).
std::string serialize_for_id(std::string_view pubkey, std::int64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content);
// The id of an event's fields, 64 lower-case hex digits.
std::string compute_event_id(std::string_view pubkey, std::int64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content);

// The event signed by `keys` at `created_at` (Unix seconds, not negative).
NostrEvent sign_event(const NostrKeys& keys, UnsignedEvent event, std::int64_t created_at);

// The bytes the event's texts take, near enough for memory bounds.
std::size_t event_footprint(const NostrEvent& event);

// Whether the id recomputes from the fields and the signature verifies against pubkey.
bool verify_event(const NostrEvent& event);

// The wire form: an object with id, pubkey, created_at, kind, tags, content and sig.
void write_json(JsonWriter& w, const NostrEvent& event);
std::string event_json(const NostrEvent& event);

// The strict reader: the event of a JSON object, or why it is refused ("invalid event: ...").
// Members of other names are ignored; a name given twice is refused.
Result<NostrEvent> read_event(const json::Value& value);
Result<NostrEvent> parse_event(std::string_view text);

}  // namespace qb::core::nostr
