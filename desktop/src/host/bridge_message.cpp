/*
 * Turns request texts into typed operations, and answers and events back into JSON text. A request
 * is parsed as an object, its id is taken first, and then read_op picks the operation by name and
 * validates its members with the small readers above it. Each step hands back its first problem as
 * an error text instead of throwing. The formatting functions splice in values that are already
 * JSON and escape plain text.
 */
#include "desktop/src/host/bridge_message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/src/json_writer.h"

namespace qb::desktop::host {

namespace {

using nlohmann::json;

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads member `key` as text; absent gives `fallback` when given, else an error.
std::expected<std::string, std::string> text_member(const json& o, const char* key,
                                                    std::optional<std::string> fallback = std::nullopt) {
  // Null counts as absent. With a fallback, {"title":null} gives the fallback, while {"title":5}
  // is still an error.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing \"{}\"", key));
  }
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a text", key));
  return it->get<std::string>();
}

std::expected<bool, std::string> bool_member(const json& o, const char* key) {
  auto it = o.find(key);
  // Absent or null means false; 0 and "true" are refused rather than converted.
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(fmt::format("\"{}\" must be true or false", key));
  return it->get<bool>();
}

std::expected<DialogOptions, std::string> read_dialog_options(const json& o) {
  DialogOptions d;
  if (o.is_null()) return d;
  if (!o.is_object()) return std::unexpected("\"options\" must be an object");
  auto multiple = bool_member(o, "multiple");
  auto directory = bool_member(o, "directory");
  auto title = text_member(o, "title", std::string());
  if (!multiple) return std::unexpected(multiple.error());
  if (!directory) return std::unexpected(directory.error());
  if (!title) return std::unexpected(title.error());
  d.multiple = *multiple;
  d.directory = *directory;
  d.title = std::move(*title);
  if (auto it = o.find("filters"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("\"filters\" must be a list");
    for (const auto& f : *it) {
      if (!f.is_object()) return std::unexpected("each filter must be an object");
      DialogFilter filter;
      // A filter may lack its name or extensions, which then stay empty, but one member of a wrong
      // type fails the whole request.
      auto name = text_member(f, "name", std::string());
      if (!name) return std::unexpected(name.error());
      filter.name = std::move(*name);
      auto ext = f.find("extensions");
      if (ext != f.end() && !ext->is_null()) {
        if (!ext->is_array()) return std::unexpected("\"extensions\" must be a list of texts");
        for (const auto& e : *ext) {
          if (!e.is_string()) return std::unexpected("\"extensions\" must be a list of texts");
          filter.extensions.push_back(e.get<std::string>());
        }
      }
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

std::expected<BridgeOp, std::string> read_op(const json& o, const std::string& op, bool allow_test_ops) {
  if (op == "invoke") {
    auto cmd = text_member(o, "cmd");
    if (!cmd) return std::unexpected(cmd.error());
    std::string args = "{}";
    if (auto it = o.find("args"); it != o.end() && !it->is_null()) {
      // A list or a bare value is refused, so the argument text handed on is an object in compact
      // form.
      if (!it->is_object()) return std::unexpected("\"args\" must be an object");
      args = dump(*it);
    }
    return InvokeOp{std::move(*cmd), std::move(args)};
  }
  if (op == "listen") {
    auto event = text_member(o, "event");
    if (!event) return std::unexpected(event.error());
    return ListenOp{std::move(*event)};
  }
  if (op == "unlisten") {
    auto event = text_member(o, "event");
    if (!event) return std::unexpected(event.error());
    auto it = o.find("sub");
    // The parser stores non-negative integers as unsigned, so 12 passes while -1, 1.5 and "12" are
    // refused before the get below.
    if (it == o.end() || !it->is_number_unsigned())
      return std::unexpected("\"sub\" must be a subscription number");
    return UnlistenOp{std::move(*event), it->get<std::uint64_t>()};
  }
  if (op == "dialog") {
    auto it = o.find("options");
    // A missing member becomes a null value, which read_dialog_options turns into the defaults: a
    // single file, no filters, an empty title.
    auto options = read_dialog_options(it == o.end() ? json() : *it);
    if (!options) return std::unexpected(options.error());
    return DialogOp{std::move(*options)};
  }
  if (op == "open") {
    auto url = text_member(o, "url");
    if (!url) return std::unexpected(url.error());
    return OpenOp{std::move(*url)};
  }
  // Without allow_test_ops, both test names fall through to the unknown op error, just like a
  // misspelt name.
  if (allow_test_ops && op == "test.dialog_answer") {
    auto it = o.find("answer");
    if (it == o.end() || it->is_null()) return TestDialogAnswerOp{std::nullopt};
    std::vector<std::string> paths;
    // A lone text becomes a list of one, so "/a" and ["/a"] give the same operation.
    if (it->is_string()) {
      paths.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_string()) return std::unexpected("\"answer\" must be null, a path or a list of paths");
        paths.push_back(p.get<std::string>());
      }
    } else {
      return std::unexpected("\"answer\" must be null, a path or a list of paths");
    }
    return TestDialogAnswerOp{std::move(paths)};
  }
  if (allow_test_ops && op == "test.drag") {
    auto event = text_member(o, "event");
    if (!event) return std::unexpected(event.error());
    if (*event != "drag-enter" && *event != "drag-over" && *event != "drag-leave" && *event != "drag-drop") {
      return std::unexpected("\"event\" must be a drag event");
    }
    auto it = o.find("payload");
    // A drag without a payload carries the JSON value null, so the text is valid JSON in either
    // case.
    return TestDragOp{std::move(*event), it == o.end() ? std::string("null") : dump(*it)};
  }
  return std::unexpected(fmt::format("unknown op \"{}\"", op));
}

}  // namespace

std::expected<BridgeRequest, BridgeRequestError> parse_bridge_request(std::string_view text,
                                                                      bool allow_test_ops) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(BridgeRequestError{"message is not JSON", std::nullopt});
  if (!doc.is_object()) return std::unexpected(BridgeRequestError{"message must be an object", std::nullopt});
  // The id is read before the op so that later errors can carry it; the failures up to and
  // including a bad id go out without one.
  std::optional<std::string> id;
  if (auto it = doc.find("id"); it != doc.end()) {
    // A null id is refused, unlike a missing one, and so is a fraction such as 1.5.
    if (!it->is_number_integer() && !it->is_string()) {
      return std::unexpected(BridgeRequestError{"\"id\" must be a number or a text", std::nullopt});
    }
    // Kept as JSON text for a verbatim echo: 7 stays 7, and "a" keeps its quotes.
    id = dump(*it);
  }
  auto op = text_member(doc, "op");
  if (!op) return std::unexpected(BridgeRequestError{op.error(), id});
  auto body = read_op(doc, *op, allow_test_ops);
  if (!body) return std::unexpected(BridgeRequestError{body.error(), id});
  return BridgeRequest{std::move(*body), std::move(id)};
}

// With id 7 and the value true this gives {"id":7,"ok":true}. The value is inserted unchecked, so
// answer.text must already be JSON when ok is set; an error text is plain and gets quoted and
// escaped here.
std::string format_answer(const BridgeAnswer& answer, const std::optional<std::string>& id_json) {
  std::string out = "{";
  if (id_json) out.append("\"id\":").append(*id_json).append(",");
  if (answer.ok) {
    out.append("\"ok\":").append(answer.text.empty() ? "null" : answer.text);
  } else {
    out.append("\"err\":");
    JsonWriter(out).string(answer.text);
  }
  out.append("}");
  return out;
}

std::string format_event(std::string_view name, std::string_view payload_json) {
  std::string out = "{\"event\":";
  JsonWriter(out).string(name);
  // An empty payload is written as null, since nothing after the colon would break the JSON. Any
  // other text goes in as it stands, so callers must pass valid JSON.
  out.append(",\"payload\":")
      .append(payload_json.empty() ? std::string_view("null") : payload_json)
      .append("}");
  return out;
}

std::expected<std::string, std::string> normalize_payload(std::string_view payload_json) {
  json doc = json::parse(payload_json.begin(), payload_json.end(), nullptr, false);
  if (doc.is_discarded()) return std::unexpected("payload is not JSON");
  // Writing the parsed value out again drops blanks and line breaks and sorts object keys: { "b":
  // 1, "a": 2 } becomes {"a":2,"b":1}.
  return dump(doc);
}

}  // namespace qb::desktop::host
