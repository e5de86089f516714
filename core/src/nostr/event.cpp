/*
 * Turns Nostr events into JSON and back and ties each one to its id and signature. Signing fills
 * the fields, hashes their canonical text into the id and signs the id's 32 bytes; reading checks
 * the form, then the id, then the signature, so the costly curve work comes last. Both directions
 * share one serialiser, so a change to its output changes the ids and makes existing events fail
 * to verify. The readers report a failure as an error and never hand out a partly filled event.
 */
#include "core/src/nostr/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/src/encoding.h"

namespace qb::core::nostr {

namespace {

Error refused(std::string_view why) { return Error(fmt::format("invalid event: {}", why)); }

// Upper-case digits fail too: ids are compared as text with a computed lower-case one, so each
// value may have only one spelling.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Text that does not decode to exactly N bytes gives all zeros and no error, so callers settle the
// digit count first: 64 digits for N = 32, 128 for N = 64.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = hex_decode(hex);
  if (bytes && bytes->size() == N) std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// Used for both the hashed text and the wire form, so the two cannot drift apart. No tags gives
// [], and an empty tag gives [[]].
void write_tags(JsonWriter& w, const Tags& tags) {
  w.begin_array();
  for (const auto& tag : tags) {
    w.begin_array();
    for (const auto& text : tag) w.string(text);
    w.end_array();
  }
  w.end_array();
}

// A field that must be a string of `digits` lower-case hex digits.
Result<std::string> hex_field(const json::Value& v, std::string_view name, std::size_t digits) {
  if (!v.is_string()) return std::unexpected(refused(fmt::format("{} is not a string", name)));
  if (!is_lower_hex(v.as_string(), digits))
    return std::unexpected(refused(fmt::format("{} is not {} lower-case hex digits", name, digits)));
  return v.as_string();
}

Result<Tags> read_tags(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(refused("tags is not an array"));
  // Tested before any memory is reserved or text copied; 256 tags pass and 257 refuse the event.
  if (v.items().size() > kMaxEventTags)
    return std::unexpected(refused(fmt::format("more than {} tags", kMaxEventTags)));
  Tags tags;
  tags.reserve(v.items().size());
  for (const auto& tag : v.items()) {
    if (!tag.is_array()) return std::unexpected(refused("a tag is not an array"));
    // A tag with no texts is accepted as it stands, which is why code that looks at tag[0] or
    // tag[1] tests the size first.
    Tag texts;
    texts.reserve(tag.items().size());
    for (const auto& text : tag.items()) {
      if (!text.is_string()) return std::unexpected(refused("a tag holds a value that is not a string"));
      texts.push_back(text.as_string());
    }
    tags.push_back(std::move(texts));
  }
  return tags;
}

}  // namespace

// A tag of the right name but without a value is passed over: for "d", the tags [["d"],["d","x"]]
// give "x". The view points into this event's own strings, so it must not outlive the event or a
// change to its tags.
std::optional<std::string_view> NostrEvent::first_tag_value(std::string_view name) const {
  for (const auto& tag : tags)
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  return std::nullopt;
}

std::string serialize_for_id(std::string_view pubkey, std::int64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content) {
  std::string out;
  JsonWriter w(out);
  // The order and the leading 0 are part of what is hashed. Kind 1 at time 5 with no tags and
  // content "hi" gives [0,"<pubkey>",5,1,[],"hi"].
  w.begin_array().u64(0).string(pubkey).i64(created_at).u64(kind);
  write_tags(w, tags);
  w.string(content).end_array();
  return out;
}

std::string compute_event_id(std::string_view pubkey, std::int64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content) {
  return sha256_hex(as_bytes(serialize_for_id(pubkey, created_at, kind, tags, content)));
}

NostrEvent sign_event(const NostrKeys& keys, UnsignedEvent event, std::int64_t created_at) {
  NostrEvent out;
  out.pubkey = keys.public_key_hex();
  // A time of -5 is signed as 0, because read_event refuses negative times. The hash below takes
  // this stored value, not the argument.
  out.created_at = std::max<std::int64_t>(created_at, 0);
  out.kind = event.kind;
  out.tags = std::move(event.tags);
  out.content = std::move(event.content);
  // Has to come after every field above is set, since the id covers them all; the signature covers
  // only the id.
  out.id = compute_event_id(out.pubkey, out.created_at, out.kind, out.tags, out.content);
  out.sig = hex_encode(keys.sign(hex_array<32>(out.id)));
  return out;
}

// Counts text lengths, not string capacities. A tag ["d","abc"] adds sizeof(Tag), two
// sizeof(std::string) and 4 bytes of text.
std::size_t event_footprint(const NostrEvent& event) {
  std::size_t bytes =
      sizeof(NostrEvent) + event.id.size() + event.pubkey.size() + event.sig.size() + event.content.size();
  for (const auto& tag : event.tags) {
    bytes += sizeof(Tag);
    for (const auto& text : tag) bytes += sizeof(std::string) + text.size();
  }
  return bytes;
}

bool verify_event(const NostrEvent& event) {
  // The form comes first because hex_array would turn bad digits into zeros instead of failing.
  if (!is_lower_hex(event.id, 64) || !is_lower_hex(event.pubkey, 64) || !is_lower_hex(event.sig, 128))
    return false;
  if (compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content) != event.id)
    return false;
  return verify_schnorr(hex_array<32>(event.pubkey), hex_array<32>(event.id), hex_array<64>(event.sig));
}

void write_json(JsonWriter& w, const NostrEvent& event) {
  w.begin_object();
  w.key("id").string(event.id);
  w.key("pubkey").string(event.pubkey);
  w.key("created_at").i64(event.created_at);
  w.key("kind").u64(event.kind);
  w.key("tags");
  write_tags(w, event.tags);
  w.key("content").string(event.content);
  w.key("sig").string(event.sig);
  w.end_object();
}

std::string event_json(const NostrEvent& event) {
  std::string out;
  JsonWriter w(out);
  write_json(w, event);
  return out;
}

Result<NostrEvent> read_event(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(refused("not an object"));
  static constexpr std::array<std::string_view, 7> kFields = {"id",   "pubkey",  "created_at", "kind",
                                                              "tags", "content", "sig"};
  // Slots follow the order of kFields, and the fixed indexes below rely on it: found[2] is
  // created_at, found[6] is sig. The pointers lead into `value`, so nothing is copied until the
  // checks need it.
  std::array<const json::Value*, kFields.size()> found{};
  for (const auto& [name, member] : value.members()) {
    const auto at = std::find(kFields.begin(), kFields.end(), name);
    if (at == kFields.end()) continue;
    auto& slot = found[static_cast<std::size_t>(at - kFields.begin())];
    // Refusing a repeat avoids choosing between first and last, on which JSON readers differ.
    if (slot) return std::unexpected(refused(fmt::format("{} given twice", name)));
    slot = &member;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!found[i]) return std::unexpected(refused(fmt::format("no {}", kFields[i])));

  NostrEvent event;
  auto id = hex_field(*found[0], "id", 64);
  if (!id) return std::unexpected(id.error());
  auto pubkey = hex_field(*found[1], "pubkey", 64);
  if (!pubkey) return std::unexpected(pubkey.error());
  auto sig = hex_field(*found[6], "sig", 128);
  if (!sig) return std::unexpected(sig.error());
  const auto created_at = json::to_i64(*found[2]);
  if (!created_at || *created_at < 0)
    return std::unexpected(refused("created_at is not a whole number of seconds from 0"));
  const auto kind = json::to_u64(*found[3]);
  // The range is settled before the narrowing cast below, which would turn 65537 into 1.
  if (!kind || *kind > 0xFFFF) return std::unexpected(refused("kind is not a whole number from 0 to 65535"));
  auto tags = read_tags(*found[4]);
  if (!tags) return std::unexpected(tags.error());
  if (!found[5]->is_string()) return std::unexpected(refused("content is not a string"));

  event.id = std::move(*id);
  event.pubkey = std::move(*pubkey);
  event.sig = std::move(*sig);
  event.created_at = *created_at;
  event.kind = static_cast<std::uint16_t>(*kind);
  event.tags = std::move(*tags);
  event.content = found[5]->as_string();
  // Hashes the parsed values written out afresh, so the sender's spacing and escaping have no
  // effect on the result.
  if (compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content) != event.id)
    return std::unexpected(refused("the id does not match the content"));
  if (!verify_schnorr(hex_array<32>(event.pubkey), hex_array<32>(event.id), hex_array<64>(event.sig)))
    return std::unexpected(refused("the signature does not verify"));
  return event;
}

Result<NostrEvent> parse_event(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return std::unexpected(refused(value.error().message));
  return read_event(*value);
}

}  // namespace qb::core::nostr
