// The messages of the page bridge, the same JSON on both transports (the window's script
// message handler and the test bridge's WebSocket): requests {"op": ...}, answers
// {"ok": value} or {"err": "text"}, events {"event": name, "payload": value}. Pure
// functions over complete texts; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb::desktop::host {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// The options of the open dialog, as the page sends them.
struct DialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
  std::string title;
};

struct InvokeOp {
  std::string cmd;
  std::string args_json;  // a JSON object; "{}" when the page sent none
};
struct ListenOp {
  std::string event;
};
struct UnlistenOp {
  std::string event;
  std::uint64_t sub = 0;
};
struct DialogOp {
  DialogOptions options;
};
struct OpenOp {
  std::string url;
};
// The test bridge's own operations; no other transport accepts them.
struct TestDialogAnswerOp {
  // None answers the next dialog as cancelled; otherwise its paths (one for a single choice).
  std::optional<std::vector<std::string>> paths;
};
struct TestDragOp {
  std::string event;         // drag-enter, drag-over, drag-leave or drag-drop
  std::string payload_json;  // as the page would receive it, before file names become tokens
};

using BridgeOp =
    std::variant<InvokeOp, ListenOp, UnlistenOp, DialogOp, OpenOp, TestDialogAnswerOp, TestDragOp>;

struct BridgeRequest {
  BridgeOp op;
  std::optional<std::string> id_json;  // the request's "id" (a number or text), echoed in the answer
};

// What a request is answered with: a JSON value, or an error text.
struct BridgeAnswer {
  bool ok = true;
  std::string text;  // the value's JSON when ok, else the error text

  static BridgeAnswer value(std::string json) { return {true, std::move(json)}; }
  static BridgeAnswer error(std::string message) { return {false, std::move(message)}; }
};

// A request that cannot be read still echoes its id when one could be found.
struct BridgeRequestError {
  std::string message;
  std::optional<std::string> id_json;
};

// Reads one request. Test operations are accepted only with `allow_test_ops`; otherwise,
// like every unknown op, bad JSON or a wrong member, they give an error.
std::expected<BridgeRequest, BridgeRequestError> parse_bridge_request(std::string_view text,
                                                                      bool allow_test_ops = false);

// {"ok":value} / {"err":"text"}, with "id" first when given.
std::string format_answer(const BridgeAnswer& answer,
                          const std::optional<std::string>& id_json = std::nullopt);
// {"event":name,"payload":payload}; `payload_json` is inserted as the compact JSON it is.
std::string format_event(std::string_view name, std::string_view payload_json);

// Reads a payload text emitted by the back end or a test; an error for anything but one
// JSON value.
std::expected<std::string, std::string> normalize_payload(std::string_view payload_json);

}  // namespace qb::desktop::host
