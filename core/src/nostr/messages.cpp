/*
 * Writes the messages a client sends to a relay and parses those a relay sends back into typed
 * values. Each message is a JSON array whose first item names it and fixes how many items follow
 * and of which kind. An event inside a message goes through read_event, so a RelayEvent holds only
 * an event whose id and signature have been checked.
 */
#include "core/src/nostr/messages.h"

#include <fmt/format.h>

#include "base/src/json_writer.h"
#include "core/src/json/value.h"

namespace qb::core::nostr {

namespace {

std::unexpected<Error> malformed(std::string_view why) {
  return fail(fmt::format("malformed relay message: {}", why));
}

// Whether every item from `from` on is a string.
bool all_strings(const json::Value::Array& items, std::size_t from) {
  // True when nothing lies from `from` on, so callers test the item count first.
  for (std::size_t i = from; i < items.size(); ++i)
    if (!items[i].is_string()) return false;
  return true;
}

}  // namespace

std::string client_event_message(const NostrEvent& event) {
  std::string out;
  JsonWriter w(out);
  w.begin_array().string("EVENT");
  write_json(w, event);
  w.end_array();
  return out;
}

std::string client_req_message(std::string_view subscription_id, const std::vector<NostrFilter>& filters) {
  std::string out;
  JsonWriter w(out);
  w.begin_array().string("REQ").string(subscription_id);
  // Filters are further items of the same array, not a nested list: two of them give
  // ["REQ","s",{...},{...}].
  for (const auto& f : filters) write_json(w, f);
  w.end_array();
  return out;
}

std::string client_close_message(std::string_view subscription_id) {
  std::string out;
  JsonWriter w(out);
  w.begin_array().string("CLOSE").string(subscription_id).end_array();
  return out;
}

Result<RelayMessage> parse_relay_message(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed) return malformed(parsed.error().message);
  if (!parsed->is_array()) return malformed("not an array");
  const auto& items = parsed->items();
  // The emptiness test must come first, as it guards the access to items[0].
  if (items.empty() || !items[0].is_string()) return malformed("no message name");
  const std::string& name = items[0].as_string();
  if (name == "EVENT") {
    // The count is exact, so extra items are refused as well as missing ones, here and in the
    // branches below.
    if (items.size() != 3 || !items[1].is_string())
      return malformed("EVENT takes a subscription id and an event");
    auto event = read_event(items[2]);
    // Passed on unchanged, so a bad event reads "invalid event: ..." and stays distinct from a
    // malformed message.
    if (!event) return std::unexpected(event.error());
    return RelayEvent{items[1].as_string(), std::move(*event)};
  }
  if (name == "EOSE") {
    if (items.size() != 2 || !all_strings(items, 1)) return malformed("EOSE takes a subscription id");
    return RelayEose{items[1].as_string()};
  }
  if (name == "OK") {
    // The types are mixed here, so each item is tested by itself; "true" as a string is not taken
    // for a boolean.
    if (items.size() != 4 || !items[1].is_string() || !items[2].is_bool() || !items[3].is_string())
      return malformed("OK takes an event id, a boolean and a message");
    return RelayOk{items[1].as_string(), items[2].as_bool(), items[3].as_string()};
  }
  if (name == "CLOSED") {
    if (items.size() != 3 || !all_strings(items, 1))
      return malformed("CLOSED takes a subscription id and a message");
    return RelayClosed{items[1].as_string(), items[2].as_string()};
  }
  if (name == "NOTICE") {
    if (items.size() != 2 || !all_strings(items, 1)) return malformed("NOTICE takes a message");
    return RelayNotice{items[1].as_string()};
  }
  // The name is the relay's own text, so at most 32 bytes of it enter the error.
  return fail(fmt::format("unsupported relay message: {}", name.substr(0, 32)));
}

}  // namespace qb::core::nostr
