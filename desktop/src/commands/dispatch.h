// The command dispatcher: the one door from the page to the back end. It knows the fixed
// table of UI commands, binds each call's JSON arguments to the typed parameters of its
// command, runs the command as one task on the shared runtime and answers the call once.
// invoke_handler runs on the host's thread and never blocks; any number of commands run
// at once, and nothing here orders them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json_writer.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"

namespace qb::desktop {

struct AppState;

// A command's answer: its result as JSON, or its error text for the page.
using CommandAnswer = std::expected<JsonText, std::string>;

// What the host supplies to every command besides its JSON arguments.
struct CommandContext {
  AppState* state = nullptr;  // null only where the host built no state (tests of binding)
  std::shared_ptr<AppHandle> app;
};

// The kinds of JSON argument a command may take.
enum class ArgKind : std::uint8_t { text, text_list, boolean, u64, u32, i64 };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
};

// One bound argument: the value of its kind, or none for an absent optional.
struct BoundArg {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  std::optional<bool> boolean;
  std::optional<std::uint64_t> u64;  // u64 and u32 values
  std::optional<std::int64_t> i64;
};

using CommandBody = std::function<Task<CommandAnswer>(const CommandContext&, std::vector<BoundArg>)>;

struct CommandRow {
  std::string_view name;
  std::string_view area;
  std::vector<ArgSpec> args;
  CommandBody body;  // empty until the command's area provides it
};

// The typed value of one bound argument: std::string, std::vector<std::string>, bool,
// std::uint64_t, std::uint32_t, std::int64_t, or std::optional of one of them.
template <class T>
struct FromBound;
template <>
struct FromBound<std::string> {
  static std::string get(BoundArg& a) { return std::move(a.text).value_or(std::string()); }
};
template <>
struct FromBound<std::vector<std::string>> {
  static std::vector<std::string> get(BoundArg& a) {
    return std::move(a.list).value_or(std::vector<std::string>());
  }
};
template <>
struct FromBound<bool> {
  static bool get(BoundArg& a) { return a.boolean.value_or(false); }
};
template <>
struct FromBound<std::uint64_t> {
  static std::uint64_t get(BoundArg& a) { return a.u64.value_or(0); }
};
template <>
struct FromBound<std::uint32_t> {
  static std::uint32_t get(BoundArg& a) { return static_cast<std::uint32_t>(a.u64.value_or(0)); }
};
template <>
struct FromBound<std::int64_t> {
  static std::int64_t get(BoundArg& a) { return a.i64.value_or(0); }
};
template <class T>
struct FromBound<std::optional<T>> {
  static std::optional<T> get(BoundArg& a) {
    if (!a.text && !a.list && !a.boolean && !a.u64 && !a.i64) return std::nullopt;
    return FromBound<T>::get(a);
  }
};

// A body over typed parameters: `fn(context, A...)` with the arguments in row order.
template <class... A, class F>
CommandBody typed_body(F fn) {
  return [fn = std::move(fn)](const CommandContext& ctx, std::vector<BoundArg> args) -> Task<CommandAnswer> {
    if (args.size() != sizeof...(A)) co_return std::unexpected(std::string("argument count mismatch"));
    co_return co_await [&]<std::size_t... I>(std::index_sequence<I...>) {
      return fn(ctx, FromBound<A>::get(args[I])...);
    }
    (std::index_sequence_for<A...>{});
  };
}

// The whole table, in area order. Built once; never changes.
const std::vector<CommandRow>& command_table();
// The row named exactly `name` (byte for byte), or null.
const CommandRow* find_command(std::string_view name, const std::vector<CommandRow>& table = command_table());

// The host's answer to a call whose name is in no row.
std::string command_not_found(std::string_view name);

// Reads every argument of `row` from the call's arguments, in parameter order; the first
// that cannot be read gives the host's argument error.
std::expected<std::vector<BoundArg>, std::string> bind_arguments(
    const CommandRow& row, const std::variant<std::string, Bytes>& arguments);

class Dispatcher {
 public:
  // `table` must outlive the dispatcher; the application's is command_table().
  Dispatcher(asio::any_io_executor ex, AppState* state,
             const std::vector<CommandRow>& table = command_table())
      : ex_(std::move(ex)), state_(state), table_(&table) {}

  // True when the call's name is a command: the call has then been taken over and will be
  // answered (restart_app restarts instead). False leaves `call` untouched for the host,
  // which answers it with command_not_found.
  bool invoke_handler(Call& call);

 private:
  asio::any_io_executor ex_;
  AppState* state_;
  const std::vector<CommandRow>* table_;
};

}  // namespace qb::desktop
