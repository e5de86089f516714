/*
 * Turns the JSON answers of a hubra node into records, and encodes text for request URLs.
 * parse_messages_json fails only on the body as a whole; within an element, the member helpers
 * replace a missing, mistyped or undecodable value with an empty or zero one. Checking ids and
 * CIDs is not done here, so the caller has to do it on the messages returned.
 */
#include "core/src/hubra/message_json.h"

#include <fmt/format.h>

#include "base/src/encoding.h"
#include "core/src/json/value.h"

namespace qb::core::hubra {

namespace {

using json::Value;

// A missing member, a null and a value of another type all give the same empty text, so callers
// cannot tell them apart.
std::string hubra_text_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Integers of the signed 64-bit range; fractions and larger integers give 0.
std::int64_t hubra_signed_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v || !v->is_number() || !v->as_number().integer) return 0;
  return v->as_number().i64.value_or(0);
}

// Non-negative integers; negative numbers and fractions give none.
std::optional<std::uint64_t> hubra_unsigned_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v || !v->is_number() || !v->as_number().integer) return std::nullopt;
  const auto& n = v->as_number();
  if (n.u64) return n.u64;
  // Above 2^64 - 1 but still a non-negative integer: only the low 32 bits are ever used,
  // and they cannot be recovered from the rounded double, so the value counts as absent.
  return std::nullopt;
}

// Text that does not decode gives empty bytes, the same as an absent member.
Bytes hubra_hex_member(const Value& object, std::string_view key) {
  const std::string text = hubra_text_member(object, key);
  if (text.empty()) return {};
  return hex_decode(text).value_or(Bytes{});
}

Bytes hubra_base64_member(const Value& object, std::string_view key) {
  const std::string text = hubra_text_member(object, key);
  if (text.empty()) return {};
  return base64_decode(text).value_or(Bytes{});
}

// "a,,b," gives a and b: empty items are dropped, the others kept as written.
std::vector<std::string> hubra_comma_list_member(const Value& object, std::string_view key) {
  const std::string text = hubra_text_member(object, key);
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is inclusive so that the pass after a final comma is harmless. In "a,,b," the starts
  // are 0, 2, 3 and 5: "a" is kept, the empty item at 2 is skipped, "b" is kept, and nothing is
  // left at 5.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// An element that is not an object gives a default message instead of an error, so the output has
// one entry per element.
ChatMessage hubra_message_of(const Value& element) {
  ChatMessage m;
  if (!element.is_object()) return m;
  m.id = hubra_text_member(element, "id");
  m.group_id = hubra_text_member(element, "group_id");
  m.sender_peer_id = hubra_hex_member(element, "sender_peer_id");
  m.sender_name = hubra_text_member(element, "sender_name");
  m.timestamp = hubra_signed_member(element, "timestamp");
  m.text = hubra_text_member(element, "text");
  m.media_cid = hubra_text_member(element, "media_cid");
  m.media_type = hubra_text_member(element, "media_type");
  m.media_filename = hubra_text_member(element, "media_filename");
  // A size above INT64_MAX becomes 0, as the cast would otherwise turn it negative.
  const auto size = hubra_unsigned_member(element, "media_size");
  m.media_size =
      size && *size <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*size) : 0;
  // The cast keeps the low 32 bits, so 4294967297 becomes 1.
  m.media_width = static_cast<std::uint32_t>(hubra_unsigned_member(element, "media_width").value_or(0));
  m.media_height = static_cast<std::uint32_t>(hubra_unsigned_member(element, "media_height").value_or(0));
  m.thumb_cid = hubra_text_member(element, "thumb_cid");
  m.thumb_data = hubra_base64_member(element, "thumb_data_b64");
  m.hls_manifest = hubra_text_member(element, "hls_manifest");
  m.hls_init_cid = hubra_text_member(element, "hls_init_cid");
  m.hls_segment_cids = hubra_comma_list_member(element, "hls_segment_cids");
  m.reshare_of_msg_id = hubra_text_member(element, "reshare_of_msg_id");
  return m;
}

}  // namespace

std::expected<std::vector<ChatMessage>, std::string> parse_messages_json(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  if (!parsed) return std::unexpected(fmt::format("JSON parse error: {}", parsed.error().text()));
  const Value* messages = parsed->find("messages");
  if (!messages || !messages->is_array()) return std::unexpected(std::string("No messages array found"));
  std::vector<ChatMessage> out;
  out.reserve(messages->items().size());
  for (const auto& element : messages->items()) out.push_back(hubra_message_of(element));
  return out;
}

// A name of "" comes back as an empty string; nullopt is for a body that does not parse or has no
// text under "name".
std::optional<std::string> json_name_field(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  if (!parsed) return std::nullopt;
  const Value* name = parsed->find("name");
  if (!name || !name->is_string()) return std::nullopt;
  return name->as_string();
}

// Works byte by byte, leaving the unreserved URL characters alone, so a UTF-8 character becomes
// several escapes: "é" gives "%C3%A9". The output can grow to three times the input.
std::string percent_encode(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside the digit
    // table.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first: '/' is 0x2F and gives "%2F".
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0x0F];
    }
  }
  return out;
}

}  // namespace qb::core::hubra
