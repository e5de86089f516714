// The messages of the Nostr relay protocol (NIP-01): what a client sends (EVENT, REQ, CLOSE)
// and the strict reader of what a relay sends (EVENT, EOSE, OK, CLOSED, NOTICE). A relay's
// text is outside input: it is read as one JSON array whose first item names the message,
// every item of the exact kind, and an event only as read_event takes it. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/filter.h"

namespace qb::core::nostr {

// ["EVENT", <event>]
std::string client_event_message(const NostrEvent& event);
// ["REQ", <subscription id>, <filter>...]
std::string client_req_message(std::string_view subscription_id, const std::vector<NostrFilter>& filters);
// ["CLOSE", <subscription id>]
std::string client_close_message(std::string_view subscription_id);

// ["EVENT", <subscription id>, <event>]: a stored or new event for a subscription.
struct RelayEvent {
  std::string subscription_id;
  NostrEvent event;
};
// ["EOSE", <subscription id>]: the stored events have all been sent.
struct RelayEose {
  std::string subscription_id;
};
// ["OK", <event id>, <accepted>, <message>]: the answer to a published event.
struct RelayOk {
  std::string event_id;
  bool accepted = false;
  std::string message;
};
// ["CLOSED", <subscription id>, <message>]: the relay ended a subscription.
struct RelayClosed {
  std::string subscription_id;
  std::string message;
};
// ["NOTICE", <message>]: a text for people.
struct RelayNotice {
  std::string message;
};
using RelayMessage = std::variant<RelayEvent, RelayEose, RelayOk, RelayClosed, RelayNotice>;

// The message of one text frame from a relay, or why it is refused: "malformed relay
// message: ..." for text that is no such message, "unsupported relay message: ..." for
// other message names (AUTH, COUNT, ...), or the event's own refusal for an EVENT.
Result<RelayMessage> parse_relay_message(std::string_view text);

}  // namespace qb::core::nostr
