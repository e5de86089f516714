// Row mapping shared by the store's operations: the column lists of whole records, the
// strict and lenient column readers, the JSON and comma-joined list forms, a query helper
// for the listings that skip unreadable rows and the readers of message lists and pages.
// Pure helpers; no state: every statement is prepared and finalised within the call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/sqlite.h"
#include "core/src/wire/records.h"

namespace qb::core::rows {

// The 19 columns of a whole message, in field order.
inline constexpr const char* kMessageColumns =
    "id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
    "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
    "hls_init_cid, hls_segment_cids, reshare_of_msg_id";
// The ten columns of a group row, in field order.
inline constexpr const char* kGroupColumns =
    "id, name, description, avatar_cid, creator_peer_id, created_at, topic_ids, tags, member_count, "
    "creator_name";

// The two page statements of the message list (exposed for query-plan checks).
const std::string& recent_messages_sql();
const std::string& messages_before_sql();

// Columns 0-10 strict, 11-18 lenient (an unreadable value reads as its empty value).
StoreResult<ChatMessage> read_message(const Row& r);
// The same, into a message in place: its fields are overwritten (partly, on a failure).
StoreResult<void> read_message_into(const Row& r, ChatMessage& m);
// Strict columns; a list text that is not a JSON array of strings reads as empty.
StoreResult<Group> read_group(const Row& r);

// Compact JSON array of strings ("[]" when empty); fails on text that is not UTF-8.
StoreResult<std::string> json_list(const std::vector<std::string>& items);
std::vector<std::string> parse_json_list(std::string_view text);

std::string join_commas(const std::vector<std::string>& items);
// Splits at every ","; the empty text gives no entries, empty pieces are kept.
std::vector<std::string> split_commas(std::string_view text);
// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);
// Splits at every ",", trims white space and drops empty pieces.
std::vector<std::string> split_trimmed(std::string_view text);

// Lenient reads: the value when the column has the type, else none.
std::optional<std::string> opt_text(const Row& r, int i);
std::optional<std::int64_t> opt_i64(const Row& r, int i);
std::optional<double> opt_real(const Row& r, int i);
std::optional<Bytes> opt_blob(const Row& r, int i);

// Runs a query whose mapper gives none for rows to skip; engine failures are errors.
template <class F, class... A>
auto query_skipping(Connection& c, std::string_view sql, F&& fn, const A&... params)
    -> StoreResult<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params...); !b) return std::unexpected(b.error());
  std::vector<T> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto v = fn(st->row())) out.push_back(std::move(*v));
  }
  return out;
}

// The statement for `sql` with `params` bound from ?1 on.
template <class... A>
StoreResult<Statement> prepared(Connection& c, std::string_view sql, const A&... params) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params...); !b) return std::unexpected(b.error());
  return st;
}

// Room for up to this many messages is made before the rows are read; a larger limit
// grows the list as rows arrive, so that it never reserves absurd room.
inline constexpr std::int64_t kSlotPageRows = 256;

// Runs a query of whole messages, each row read straight into its place in the list, with
// room made for `expected_rows` (up to the bound above).
template <class... A>
StoreResult<std::vector<ChatMessage>> query_messages(Connection& c, std::string_view sql,
                                                     std::int64_t expected_rows, const A&... params) {
  auto st = prepared(c, sql, params...);
  if (!st) return std::unexpected(st.error());
  std::vector<ChatMessage> out;
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected_rows, 0, kSlotPageRows)));
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = read_message_into(st->row(), out.emplace_back()); !r) return std::unexpected(r.error());
  }
  return out;
}

// A page whose statement gives at most `limit` rows newest first, returned oldest first.
// Each row of a small page is read into its final slot from the back, so nothing is
// reversed afterwards; an unbounded (negative) or large limit reads, then reverses.
template <class... A>
StoreResult<std::vector<ChatMessage>> query_page_oldest_first(Connection& c, std::string_view sql,
                                                              std::int64_t limit, const A&... params) {
  if (limit < 1 || limit > kSlotPageRows) {
    auto page = query_messages(c, sql, limit, params...);
    if (page) std::reverse(page->begin(), page->end());
    return page;
  }
  auto st = prepared(c, sql, params...);
  if (!st) return std::unexpected(st.error());
  std::vector<ChatMessage> out(static_cast<std::size_t>(limit));
  std::size_t free_slots = out.size();
  while (free_slots > 0) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = read_message_into(st->row(), out[--free_slots]); !r) return std::unexpected(r.error());
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(free_slots));
  return out;
}

// Text of the engine's "changed rows" as the unsigned count the operations return.
inline std::uint64_t count_of(std::int64_t changes) {
  return changes > 0 ? static_cast<std::uint64_t>(changes) : 0;
}

}  // namespace qb::core::rows
