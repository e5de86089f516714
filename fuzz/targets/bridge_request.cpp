// Fuzz target: the reader of the page bridge's requests and the payload normaliser. A refusal
// gives a reason and echoes only a well-formed id; the page transport never accepts a test
// operation; an accepted request's JSON parts (id, arguments, drag payload) are compact JSON
// that reads back unchanged, and the answers and events built from them are JSON.
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/host/bridge_message.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz::targets::bridge_request {

namespace {

using qb::fuzz::check;
namespace host = qb::desktop::host;

// Compact JSON that the normaliser leaves as it is.
void canonical(const std::string& json) {
  auto again = host::normalize_payload(json);
  check(again && *again == json);
}

void answers_are_json(const std::optional<std::string>& id, const std::string& error) {
  check(host::normalize_payload(host::format_answer(host::BridgeAnswer::value("[1]"), id)).has_value());
  check(host::normalize_payload(host::format_answer(host::BridgeAnswer::error(error), id)).has_value());
}

}  // namespace

QB_FUZZ_TARGET(bridge_request) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = host::parse_bridge_request(text, false);
  auto test = host::parse_bridge_request(text, true);
  if (page) {
    check(test && test->op.index() == page->op.index());
    check(!std::holds_alternative<host::TestDialogAnswerOp>(page->op) &&
          !std::holds_alternative<host::TestDragOp>(page->op));
  } else {
    check(!page.error().message.empty());
    if (page.error().id_json) canonical(*page.error().id_json);
    answers_are_json(page.error().id_json, page.error().message);
  }
  if (test) {
    if (test->id_json) canonical(*test->id_json);
    answers_are_json(test->id_json, "no \"x\"\n");
    if (const auto* invoke = std::get_if<host::InvokeOp>(&test->op)) {
      canonical(invoke->args_json);
      check(invoke->args_json.starts_with("{"));
    }
    if (const auto* drag = std::get_if<host::TestDragOp>(&test->op)) canonical(drag->payload_json);
  } else {
    check(!test.error().message.empty());
  }
  if (auto payload = host::normalize_payload(text)) {
    canonical(*payload);
    check(host::normalize_payload(host::format_event("media-progress", *payload)).has_value());
  }
  return 0;
}

}  // namespace qb::fuzz::targets::bridge_request
