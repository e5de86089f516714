// The real program driven as a user would drive it, for the tests and benchmarks that run
// it: `quillbeam --headless` as a child on a data directory of its own, its test bridge
// found from the line the host prints, a WebSocket client that invokes commands and keeps
// the events they push, the child's log, and its resident memory. Every wait is for an
// event (a line, an answer, a pushed event, an exit) and is bounded, so that a lost one
// fails instead of hanging. Free of gtest, so that a benchmark built without the test
// suites uses the same code; the WebSocket and process code is compiled once, in
// program_harness.cpp, not in every test file. Not thread-safe: one thread drives each
// object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop::program_harness {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a busy machine.
inline constexpr std::chrono::milliseconds kPatience = 120s;
// How often a wait on a file or a process looks again.
inline constexpr std::chrono::milliseconds kPollStep = 20ms;

// A file's whole content; empty when it cannot be read.
std::string read_text(const fs::path& p);

// Polls `ok` until it holds; false when the patience ran out first.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds patience = kPatience);

// QB_QUILLBEAM; else `quillbeam` beside the running program (the desktop tests), else in
// the build tree's desktop folder (a benchmark in <build>/bench).
fs::path program_path();

// A test-bridge token: 48 random characters (the bridge wants at least 32).
std::string make_bridge_token();

// This process's environment with `extra` ("NAME=value") laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// Pointers to `texts`, null-terminated, for the exec family.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// Runs `argv` to its end (bounded by the patience) and gives its standard output; none when
// it could not start, failed or did not end in time.
std::optional<std::string> run_capture(std::vector<std::string> argv);

// One statement through the sqlite3 shell on `db`, its output without the last line break;
// none when the shell failed (a missing table, a locked file past its wait, a bad query).
std::optional<std::string> sqlite3_cli(const fs::path& db, const std::string& sql);

// Whether some thread of `pid` waits in the open of a FIFO that no one reads: a test lays
// one where the program writes, to hold it at that point.
bool held_in_fifo_open(pid_t pid);

// Resident memory of a process, from /proc/<pid>/status, in KiB; 0 when unreadable.
struct ProcessMemory {
  std::uint64_t rss_kib = 0;  // VmRSS: now
  std::uint64_t hwm_kib = 0;  // VmHWM: the peak so far
};

ProcessMemory process_memory(pid_t pid);

struct ProgramOptions {
  fs::path data_dir;
  std::vector<std::string> extra_args;  // after --headless --data-dir D
  // The window instead of --headless, with the test bridge beside it (--test-bridge-port 0).
  bool window = false;
  std::vector<std::string> env;  // "NAME=value", laid over this process's environment
  fs::path program = program_path();
};

// `quillbeam --headless --data-dir D` (or the window) as a child, with a fresh bridge token in its
// environment; its standard output and error go to D.stdout and D.stderr beside D. The
// destructor kills a child that is still running.
class ProgramNode {
 public:
  explicit ProgramNode(ProgramOptions options);
  ~ProgramNode();
  ProgramNode(const ProgramNode&) = delete;
  ProgramNode& operator=(const ProgramNode&) = delete;

  bool spawned() const { return pid_ > 0 || exit_status_.has_value(); }
  pid_t pid() const { return pid_; }
  SteadyClock::time_point started_at() const { return started_at_; }
  const std::string& token() const { return token_; }
  const fs::path& data_dir() const { return options_.data_dir; }
  fs::path log_path() const { return options_.data_dir / "quillbeam.log"; }
  fs::path db_path() const { return options_.data_dir / "db" / "quillbeam.db"; }
  std::string log() const { return read_text(log_path()); }
  std::string stdout_text() const { return read_text(out_); }
  std::string stderr_text() const { return read_text(err_); }

  // What a child that did not come up was doing: its exit status or each thread's name and
  // wait channel, its standard error and the last lines of its log.
  std::string report();

  // True while the child runs; an ended child is reaped and its status kept.
  bool running();
  // The exit status (128 + signal when a signal ended it); none while it runs.
  std::optional<int> exit_status() const { return exit_status_; }

  // The test bridge's port from the host's "TEST-BRIDGE http://127.0.0.1:P/" line; none
  // when the child ended or the patience ran out first.
  std::optional<std::uint16_t> wait_bridge_port(std::chrono::milliseconds patience = kPatience);

  // The rest of the first log line, at or after byte `from`, that holds `text`, from just
  // after `text` to the line's end; none when the patience ran out or the child ended first.
  std::optional<std::string> wait_log(std::string_view text, std::size_t from = 0,
                                      std::chrono::milliseconds patience = kPatience);
  // The log's length now, to wait for lines written after this point.
  std::size_t log_mark() const;

  // SIGTERM, then waits; the exit status, or none when it did not end in time.
  std::optional<int> stop(std::chrono::milliseconds patience = kPatience);
  std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience);

  ProcessMemory memory() const { return pid_ > 0 ? process_memory(pid_) : ProcessMemory{}; }

 private:
  ProgramOptions options_;
  std::string token_;
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  SteadyClock::time_point started_at_;
};

// One event the program pushed: its name and payload.
struct BridgeEvent {
  std::string name;
  json payload;
};

// A WebSocket connection to a program's test bridge. Requests carry increasing ids; the
// answers are matched by id and the events that arrive meanwhile are kept in order. All
// socket work runs on the client's own io_context, only inside its calls.
class BridgeClient {
 public:
  BridgeClient(std::uint16_t port, const std::string& token);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool connected() const;

  // Invokes `cmd`: its value, or the error text it was answered with. When no answer came
  // within the patience, or the connection closed, the error says so.
  std::expected<json, std::string> call(const std::string& cmd, const json& args = json::object(),
                                        std::chrono::milliseconds patience = kPatience);

  // What the user does in the open dialog: chooses `paths`; the page gets their tokens (empty
  // when the bridge refused).
  std::vector<std::string> choose_files(const std::vector<std::string>& paths);

  // Subscribes to `event`; false when the bridge did not acknowledge it.
  bool listen(const std::string& event);

  // The events received so far, in order.
  const std::vector<BridgeEvent>& events() const { return events_; }
  // The first event named `name`, at index `from` or later, whose payload satisfies
  // `match` (any, when empty); none when the patience ran out or the connection closed.
  std::optional<BridgeEvent> wait_event(const std::string& name,
                                        const std::function<bool(const json&)>& match = {},
                                        std::size_t from = 0, std::chrono::milliseconds patience = kPatience);
  // Reads whatever arrived without waiting for more (events pushed between calls).
  void drain();

 private:
  struct Connection;

  std::expected<json, std::string> request(json message, std::chrono::milliseconds patience);
  // Runs the connection until one more message was read; false when the deadline passed
  // or the connection closed first.
  bool pump(SteadyClock::time_point until);
  void take(const std::string& text);

  std::unique_ptr<Connection> conn_;
  std::uint64_t next_id_ = 1;
  std::vector<json> answers_;
  std::vector<BridgeEvent> events_;
};

}  // namespace qb::desktop::program_harness
