/*
 * Turns SQLite rows into messages, groups and optional values, and packs string lists into one
 * text column as JSON or comma-separated text. Row readers take columns by fixed position, so a
 * SELECT must list them in the same order. Strict reads return an error for the row, while lenient
 * ones fall back to an empty value. Reading a message uses the comma splitter, and reading a group
 * uses the JSON parser.
 */
#include "core/src/storage/rows.h"

#include <nlohmann/json.hpp>

namespace qb::core::rows {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode White_Space beyond ASCII, as UTF-8 sequences.
constexpr std::string_view kWideSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                            "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                            "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                            "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                            "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

}  // namespace

// Strips both ends until a pass changes nothing, because ASCII and wide spaces can alternate: a
// space, U+00A0 and a space before "a" need all three removed. The result is a view into the
// caller's buffer and must not outlive it.
std::string_view trim_white_space(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (is_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1), changed = true;
    } else if (is_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1), changed = true;
    } else {
      for (auto w : kWideSpaces) {
        if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
        if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
      }
    }
  }
  return s;
}

// A failed read becomes an empty optional, so a caller can skip the value without handling an
// error.
std::optional<std::string> opt_text(const Row& r, int i) {
  std::string v;
  return r.read(i, v) ? std::optional(std::move(v)) : std::nullopt;
}
std::optional<std::int64_t> opt_i64(const Row& r, int i) {
  std::int64_t v = 0;
  return r.read(i, v) ? std::optional(v) : std::nullopt;
}
std::optional<double> opt_real(const Row& r, int i) {
  auto v = r.real(i);
  return v ? std::optional(*v) : std::nullopt;
}
std::optional<Bytes> opt_blob(const Row& r, int i) {
  Bytes v;
  return r.read(i, v) ? std::optional(std::move(v)) : std::nullopt;
}

// Fills a message owned by the caller. On error the fields before the failing column are already
// written, so the message must not be used.
StoreResult<void> read_message_into(const Row& r, ChatMessage& m) {
#define QB_STRICT(i, field) \
  if (!r.read(i, m.field)) return std::unexpected(r.type_error(i));
  QB_STRICT(0, id);
  QB_STRICT(1, group_id);
  QB_STRICT(2, sender_peer_id);
  QB_STRICT(3, sender_name);
  QB_STRICT(4, timestamp);
  QB_STRICT(5, text);
  QB_STRICT(6, reply_to_id);
  QB_STRICT(7, media_cid);
  QB_STRICT(8, media_type);
  QB_STRICT(9, media_filename);
  QB_STRICT(10, media_size);
#undef QB_STRICT
  // Lenient columns: a value of another type reads as the empty value.
  std::int64_t n = 0;
  m.media_width = r.read(11, n) ? static_cast<std::uint32_t>(n) : 0;
  m.media_height = r.read(12, n) ? static_cast<std::uint32_t>(n) : 0;
  // Clearing matters when the same message object is filled again, so that no value from an
  // earlier row remains.
  if (!r.read(13, m.thumb_cid)) m.thumb_cid.clear();
  if (!r.read(14, m.thumb_data)) m.thumb_data.clear();
  if (!r.read(15, m.hls_manifest)) m.hls_manifest.clear();
  if (!r.read(16, m.hls_init_cid)) m.hls_init_cid.clear();
  std::string_view segments;
  m.hls_segment_cids = r.read(17, segments) ? split_commas(segments) : std::vector<std::string>{};
  if (!r.read(18, m.reshare_of_msg_id)) m.reshare_of_msg_id.clear();
  return {};
}

StoreResult<ChatMessage> read_message(const Row& r) {
  ChatMessage m;
  if (auto e = read_message_into(r, m); !e) return std::unexpected(e.error());
  return m;
}

StoreResult<Group> read_group(const Row& r) {
  Group g;
  auto id = r.text(0);
  auto name = r.text(1);
  auto description = r.text(2);
  auto avatar = r.text(3);
  auto creator = r.blob(4);
  auto created = r.i64(5);
  auto topics = r.text(6);
  auto tags = r.text(7);
  auto members = r.i64(8);
  auto creator_name = r.text(9);
  // Checks the ten reads before they are dereferenced and returns the error of the lowest-numbered
  // failing column.
  for (const StoreError* e :
       {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
        description ? nullptr : &description.error(), avatar ? nullptr : &avatar.error(),
        creator ? nullptr : &creator.error(), created ? nullptr : &created.error(),
        topics ? nullptr : &topics.error(), tags ? nullptr : &tags.error(),
        members ? nullptr : &members.error(), creator_name ? nullptr : &creator_name.error()}) {
    if (e) return std::unexpected(*e);
  }
  g.id = std::move(*id);
  g.name = std::move(*name);
  g.description = std::move(*description);
  g.avatar_cid = std::move(*avatar);
  g.creator_peer_id = std::move(*creator);
  g.created_at = *created;
  g.topic_ids = parse_json_list(*topics);
  g.tags = parse_json_list(*tags);
  g.member_count = static_cast<std::uint32_t>(*members);
  g.creator_name = std::move(*creator_name);
  return g;
}

StoreResult<std::string> json_list(const std::vector<std::string>& items) {
  // dump throws on invalid UTF-8; the catch turns that into a store error.
  try {
    return nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception& e) {
    return store_fail(e.what());
  }
}

// One element that is not a string empties the whole list: ["a", 1] gives no items, not "a".
// Malformed text also gives an empty list, since the third parse argument turns exceptions off.
std::vector<std::string> parse_json_list(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives three and "a," gives two, while empty text gives none. This
// reverses join_commas unless an item contains a comma or the list is a single empty string.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  while (true) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : split_commas(text)) {
    // The trimmed view points into piece, so it is copied before the loop moves on. For " a , ,b"
    // the result is "a" and "b".
    auto t = trim_white_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace qb::core::rows
