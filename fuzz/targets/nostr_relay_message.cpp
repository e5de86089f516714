// Fuzz target: the reader of what a Nostr relay sends (EVENT, EOSE, OK, CLOSED, NOTICE) and
// the strict event reader inside it. A refusal gives a reason; an accepted event verifies
// and, written back out, reads back equal; the other messages survive a rewrite unchanged.
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json_writer.h"
#include "core/src/nostr/messages.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz::targets::nostr_relay_message {

namespace {

using qb::fuzz::check;
namespace nc = qb::core::nostr;

std::string rewritten(const nc::RelayMessage& message) {
  std::string out;
  qb::JsonWriter w(out);
  w.begin_array();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, nc::RelayEvent>) {
          w.string("EVENT").string(m.subscription_id);
          write_json(w, m.event);
        } else if constexpr (std::is_same_v<M, nc::RelayEose>) {
          w.string("EOSE").string(m.subscription_id);
        } else if constexpr (std::is_same_v<M, nc::RelayOk>) {
          w.string("OK").string(m.event_id).boolean(m.accepted).string(m.message);
        } else if constexpr (std::is_same_v<M, nc::RelayClosed>) {
          w.string("CLOSED").string(m.subscription_id).string(m.message);
        } else {
          w.string("NOTICE").string(m.message);
        }
      },
      message);
  w.end_array();
  return out;
}

bool same(const nc::RelayMessage& a, const nc::RelayMessage& b) { return rewritten(a) == rewritten(b); }

}  // namespace

QB_FUZZ_TARGET(nostr_relay_message) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = nc::parse_relay_message(text);
  if (!message) {
    check(!message.error().text().empty());
    return 0;
  }
  if (const auto* e = std::get_if<nc::RelayEvent>(&*message)) {
    check(nc::verify_event(e->event));
    check(e->event.tags.size() <= nc::kMaxEventTags);
  }
  auto again = nc::parse_relay_message(rewritten(*message));
  check(again && same(*again, *message));
  return 0;
}

}  // namespace qb::fuzz::targets::nostr_relay_message
