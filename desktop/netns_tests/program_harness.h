// The real program driven as a user would drive it, for the tests and benchmarks that run
// it: `quillbeam --headless` as a child on a data directory of its own, its test bridge
// found from the line the host prints, a WebSocket client that invokes commands and keeps
// the events they push, the child's log, and its resident memory. Every wait is for an
// event (a line, an answer, a pushed event, an exit) and is bounded, so that a lost one
// fails instead of hanging. Header only and free of gtest, so that a benchmark built
// without the test suites uses the same code. Not thread-safe: one thread drives each
// object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qb::desktop::program_harness {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a busy machine.
inline constexpr std::chrono::milliseconds kPatience = 120s;
// How often a wait on a file or a process looks again.
inline constexpr std::chrono::milliseconds kPollStep = 20ms;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `ok` until it holds; false when the patience ran out first.
inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds patience = kPatience) {
  const auto until = SteadyClock::now() + patience;
  for (;;) {
    if (ok()) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// QB_QUILLBEAM; else `quillbeam` beside the running program (the desktop tests), else in
// the build tree's desktop folder (a benchmark in <build>/bench).
inline fs::path program_path() {
  if (const char* p = std::getenv("QB_QUILLBEAM"); p && *p) return p;
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (const fs::path& candidate : {here / "quillbeam", here.parent_path() / "desktop" / "quillbeam"})
    if (fs::exists(candidate, ec)) return candidate;
  return here / "quillbeam";
}

// A test-bridge token: 48 random characters (the bridge wants at least 32).
inline std::string make_bridge_token() {
  std::random_device rd;
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  for (int i = 0; i < 48; ++i) token.push_back(kAlphabet[rd() % kAlphabet.size()]);
  return token;
}

// This process's environment with `extra` ("NAME=value") laid over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& entry : extra) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs `argv` to its end (bounded by the patience) and gives its standard output; none when
// it could not start, failed or did not end in time.
inline std::optional<std::string> run_capture(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  auto args = c_strings(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// One statement through the sqlite3 shell on `db`, its output without the last line break;
// none when the shell failed (a missing table, a locked file past its wait, a bad query).
inline std::optional<std::string> sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto out = run_capture({"sqlite3", "-batch", "-cmd", ".timeout 5000", db.string(), sql});
  if (!out) return std::nullopt;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

// Whether some thread of `pid` waits in the open of a FIFO that no one reads: a test lays
// one where the program writes, to hold it at that point.
inline bool held_in_fifo_open(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (read_text(task.path() / "wchan") == "wait_for_partner") return true;
  return false;
}

// Resident memory of a process, from /proc/<pid>/status, in KiB; 0 when unreadable.
struct ProcessMemory {
  std::uint64_t rss_kib = 0;  // VmRSS: now
  std::uint64_t hwm_kib = 0;  // VmHWM: the peak so far
};

inline ProcessMemory process_memory(pid_t pid) {
  ProcessMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto value_of = [](const std::string& l) {
    std::uint64_t v = 0;
    for (char c : l)
      if (c >= '0' && c <= '9') v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = value_of(line);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = value_of(line);
  }
  return m;
}

struct ProgramOptions {
  fs::path data_dir;
  std::vector<std::string> extra_args;  // after --headless --data-dir D
  std::vector<std::string> env;         // "NAME=value", laid over this process's environment
  fs::path program = program_path();
};

// `quillbeam --headless --data-dir D` as a child, with a fresh bridge token in its
// environment; its standard output and error go to D.stdout and D.stderr beside D. The
// destructor kills a child that is still running.
class ProgramNode {
 public:
  explicit ProgramNode(ProgramOptions options)
      : options_(std::move(options)),
        token_(make_bridge_token()),
        out_(options_.data_dir.string() + ".stdout"),
        err_(options_.data_dir.string() + ".stderr") {
    std::vector<std::string> argv = {options_.program.string(), "--headless", "--data-dir",
                                     options_.data_dir.string()};
    argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<std::string> extra = options_.env;
    extra.push_back("QB_TEST_BRIDGE_TOKEN=" + token_);
    std::vector<std::string> env = environment_with(extra);
    auto args = c_strings(argv);
    auto vars = c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_at_ = SteadyClock::now();
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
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
  std::string report() {
    std::string out;
    if (!running()) {
      out += "ended with status " + (exit_status_ ? std::to_string(*exit_status_) : std::string("?")) + "\n";
    } else {
      std::error_code ec;
      out += "still running; its threads:\n";
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::string name = read_text(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out += "  " + task.path().filename().string() + " " + name + ": " + read_text(task.path() / "wchan") +
               "\n";
      }
    }
    out += "stderr:\n" + stderr_text();
    const std::string whole = log();
    std::size_t from = whole.size();
    for (int lines = 0; from > 0 && lines <= 40; --from)
      if (whole[from - 1] == '\n') ++lines;
    out += "\nthe log's last lines:\n" + whole.substr(from);
    return out;
  }

  // True while the child runs; an ended child is reaped and its status kept.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status (128 + signal when a signal ended it); none while it runs.
  std::optional<int> exit_status() const { return exit_status_; }

  // The test bridge's port from the host's "TEST-BRIDGE http://127.0.0.1:P/" line; none
  // when the child ended or the patience ran out first.
  std::optional<std::uint16_t> wait_bridge_port(std::chrono::milliseconds patience = kPatience) {
    constexpr std::string_view kLine = "TEST-BRIDGE http://127.0.0.1:";
    std::optional<std::uint16_t> port;
    wait_until(
        [&] {
          const std::string out = stdout_text();
          const auto at = out.find(kLine);
          if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port = static_cast<std::uint16_t>(std::strtoul(out.c_str() + at + kLine.size(), nullptr, 10));
            return true;
          }
          return !running();
        },
        patience);
    return port;
  }

  // The rest of the first log line, at or after byte `from`, that holds `text`, from just
  // after `text` to the line's end; none when the patience ran out or the child ended first.
  std::optional<std::string> wait_log(std::string_view text, std::size_t from = 0,
                                      std::chrono::milliseconds patience = kPatience) {
    std::optional<std::string> rest;
    wait_until(
        [&] {
          const std::string log_now = log();
          const auto at = log_now.find(text, std::min(from, log_now.size()));
          if (at != std::string::npos) {
            const auto end = log_now.find('\n', at);
            if (end != std::string::npos) {
              rest = log_now.substr(at + text.size(), end - at - text.size());
              return true;
            }
          }
          return !running();
        },
        patience);
    return rest;
  }
  // The log's length now, to wait for lines written after this point.
  std::size_t log_mark() const {
    std::error_code ec;
    const auto n = fs::file_size(log_path(), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }

  // SIGTERM, then waits; the exit status, or none when it did not end in time.
  std::optional<int> stop(std::chrono::milliseconds patience = kPatience) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit(patience);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience) {
    wait_until([&] { return !running(); }, patience);
    return exit_status_;
  }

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
  BridgeClient(std::uint16_t port, const std::string& token) {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
    connected_ = !ec;
  }
  ~BridgeClient() {
    if (!connected_ || closed_) return;
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool connected() const { return connected_ && !closed_; }

  // Invokes `cmd`: its value, or the error text it was answered with. When no answer came
  // within the patience, or the connection closed, the error says so.
  std::expected<json, std::string> call(const std::string& cmd, const json& args = json::object(),
                                        std::chrono::milliseconds patience = kPatience) {
    auto answer = request({{"op", "invoke"}, {"cmd", cmd}, {"args", args}}, patience);
    if (!answer) return std::unexpected(answer.error());
    if (answer->contains("err")) {
      const json& e = (*answer)["err"];
      return std::unexpected(e.is_string() ? e.get<std::string>() : e.dump());
    }
    return answer->value("ok", json());
  }

  // What the user does in the open dialog: chooses `paths`; the page gets their tokens (empty
  // when the bridge refused).
  std::vector<std::string> choose_files(const std::vector<std::string>& paths) {
    auto queued = request({{"op", "test.dialog_answer"}, {"answer", paths}}, kPatience);
    if (!queued || !queued->contains("ok")) return {};
    auto chosen = request({{"op", "dialog"}, {"options", {{"multiple", true}}}}, kPatience);
    std::vector<std::string> tokens;
    if (!chosen || !chosen->contains("ok")) return tokens;
    const json& ok = (*chosen)["ok"];
    if (ok.is_string()) tokens.push_back(ok.get<std::string>());
    if (ok.is_array())
      for (const auto& t : ok)
        if (t.is_string()) tokens.push_back(t.get<std::string>());
    return tokens;
  }

  // Subscribes to `event`; false when the bridge did not acknowledge it.
  bool listen(const std::string& event) {
    auto answer = request({{"op", "listen"}, {"event", event}}, kPatience);
    return answer && answer->contains("ok");
  }

  // The events received so far, in order.
  const std::vector<BridgeEvent>& events() const { return events_; }
  // The first event named `name`, at index `from` or later, whose payload satisfies
  // `match` (any, when empty); none when the patience ran out or the connection closed.
  std::optional<BridgeEvent> wait_event(const std::string& name,
                                        const std::function<bool(const json&)>& match = {},
                                        std::size_t from = 0,
                                        std::chrono::milliseconds patience = kPatience) {
    const auto until = SteadyClock::now() + patience;
    for (std::size_t i = from;;) {
      for (; i < events_.size(); ++i)
        if (events_[i].name == name && (!match || match(events_[i].payload))) return events_[i];
      if (!pump(until)) return std::nullopt;
    }
  }
  // Reads whatever arrived without waiting for more (events pushed between calls).
  void drain() {
    while (pump(SteadyClock::now() + 1ms)) {
    }
  }

 private:
  std::expected<json, std::string> request(json message, std::chrono::milliseconds patience) {
    if (!connected()) return std::unexpected(std::string("the test bridge is not connected"));
    const std::uint64_t id = next_id_++;
    message["id"] = id;
    const std::string text = message.dump();
    bool written = false;
    boost::system::error_code write_error;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
      written = true;
      write_error = ec;
    });
    const auto until = SteadyClock::now() + patience;
    while (!written) {
      io_.restart();
      if (io_.run_one_until(until) == 0 && SteadyClock::now() >= until) break;
    }
    if (!written || write_error) {
      // The write is abandoned with the connection: nothing else may use it.
      closed_ = true;
      return std::unexpected(std::string("the request could not be sent to the test bridge"));
    }
    for (;;) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->value("id", json()) == json(id)) {
          json answer = std::move(*it);
          answers_.erase(it);
          return answer;
        }
      }
      if (!pump(until)) {
        return std::unexpected(closed_ ? std::string("the test bridge closed before answering")
                                       : std::string("no answer from the program within the patience"));
      }
    }
  }

  // Runs the connection until one more message was read; false when the deadline passed
  // or the connection closed first.
  bool pump(SteadyClock::time_point until) {
    if (closed_) return false;
    if (!reading_) {
      reading_ = true;
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          closed_ = true;
          return;
        }
        take(boost::beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        ++read_count_;
      });
    }
    const std::uint64_t before = read_count_;
    while (read_count_ == before && !closed_) {
      io_.restart();
      if (io_.run_one_until(until) == 0 && SteadyClock::now() >= until) return false;
    }
    return read_count_ != before;
  }

  void take(const std::string& text) {
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return;
    if (m.contains("event") && m["event"].is_string()) {
      events_.push_back({m["event"].get<std::string>(), m.value("payload", json())});
    } else {
      answers_.push_back(std::move(m));
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool closed_ = false;
  bool reading_ = false;
  std::uint64_t read_count_ = 0;
  std::uint64_t next_id_ = 1;
  std::deque<json> answers_;
  std::vector<BridgeEvent> events_;
};

}  // namespace qb::desktop::program_harness
