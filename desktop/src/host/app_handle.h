// The seam between the window host and the rest of the application: what the host hands
// the command dispatcher for one call of the page, and the application handle through
// which commands and tasks emit events to the page or restart the program. The window
// host fills these in; tests use an in-process double. Every member may be called from
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/encoding.h"

namespace qb::desktop {

// The application as the host runs it.
struct AppHandle {
  // Sends event `name` with the compact JSON text `payload_json` to every page that listens.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // Cleans up and starts the program anew. It only schedules the restart and returns, so
  // that the host's own threads can unwind first; the process is replaced moments later
  // (a pending call of the page stays unanswered).
  std::function<void()> restart;
  // The path behind a file token that the host handed the page this session (from the open
  // dialog or a drop); an error for any other text and for files inside the data directory.
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view token)> resolve_file = {};
};

// The answer channel of one pending call of the page. The dispatcher calls exactly one of
// the two, exactly once.
struct ReplySink {
  std::function<void(std::string result_json)> resolve;
  std::function<void(std::string error_text)> reject;
};

// One call of the page: the command name, its arguments (a JSON text, normally an object,
// or the raw bytes of a binary payload), where to answer and the application handle.
struct Call {
  std::string name;
  std::variant<std::string, Bytes> arguments;
  ReplySink reply;
  std::shared_ptr<AppHandle> app;
};

}  // namespace qb::desktop
