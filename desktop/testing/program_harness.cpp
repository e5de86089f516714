/*
 * Starts the program as a child process and talks to it over its test bridge. ProgramNode sends
 * the child's output to two files beside the data directory, and its waits poll those files, the
 * log and the process state. BridgeClient exchanges JSON over a WebSocket on the caller's own
 * thread: request numbers each message, and pump runs the io_context until a message has been
 * read, which take files as an answer or an event. Events that arrive during a call are therefore
 * kept for a later wait_event, and nothing is read between calls. The bridge port must be read
 * with wait_bridge_port before a client can connect.
 */
#include "desktop/testing/program_harness.h"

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
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace qb::desktop::program_harness {

// A file that cannot be opened reads as an empty string, so pollers may call this before the file
// exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests `ok` before the clock, so it runs at least once even with no patience, and once more after
// the last sleep. The wait can overrun by about one poll step.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds patience) {
  const auto until = SteadyClock::now() + patience;
  for (;;) {
    if (ok()) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// A non-empty QB_QUILLBEAM wins. Otherwise a test at /b/tests/t looks for /b/tests/quillbeam, then
// /b/desktop/quillbeam. When neither exists the first path is returned all the same, and starting
// it fails.
fs::path program_path() {
  if (const char* p = std::getenv("QB_QUILLBEAM"); p && *p) return p;
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (const fs::path& candidate : {here / "quillbeam", here.parent_path() / "desktop" / "quillbeam"})
    if (fs::exists(candidate, ec)) return candidate;
  return here / "quillbeam";
}

// Lower-case letters and digits only, so the token can stand in the bridge URL's query without
// escaping.
std::string make_bridge_token() {
  std::random_device rd;
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  for (int i = 0; i < 48; ++i) token.push_back(kAlphabet[rd() % kAlphabet.size()]);
  return token;
}

// Merging through a map leaves each name once, with `extra` overriding what was inherited and
// later entries overriding earlier ones. Entries split at the first '=', so "A=b=c" sets A to
// "b=c"; those without '=' are dropped.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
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

// The pointers lead into `texts`, which must outlive them unchanged. The closing null is the end
// mark that posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Returns the standard output only if the command could be started and exited with 0. Its standard
// error is not captured.
std::optional<std::string> run_capture(std::vector<std::string> argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // inherit the flag and stays open.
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
  // The end of output shows only once every write end is closed, which is why the parent closed
  // its own first. Interrupted reads are repeated.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // The child is waited for after its output is drained; the other way round, a child blocked on a
  // full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The timeout lets the query wait up to 5 s for a lock the running program holds. Trailing
// newlines are cut, so a query without rows gives an empty string, while none means that the
// command failed.
std::optional<std::string> sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto out = run_capture({"sqlite3", "-batch", "-cmd", ".timeout 5000", db.string(), sql});
  if (!out) return std::nullopt;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

// Linux names in wchan the kernel function a thread sleeps in; wait_for_partner is where opening a
// FIFO blocks until the other end is opened. One such thread is enough, and a process that is gone
// gives false.
bool held_in_fifo_open(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (read_text(task.path() / "wchan") == "wait_for_partner") return true;
  return false;
}

ProcessMemory process_memory(pid_t pid) {
  ProcessMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Joins all digits of the line, which works because these lines hold one number: "VmRSS:  12345
  // kB" gives 12345.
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

// ---- ProgramNode ----

ProgramNode::ProgramNode(ProgramOptions options)
    : options_(std::move(options)),
      token_(make_bridge_token()),
      out_(options_.data_dir.string() + ".stdout"),
      err_(options_.data_dir.string() + ".stderr") {
  // A window run becomes "program --data-dir D --test-bridge-port 0", a headless one "program
  // --headless --data-dir D", each followed by the extra arguments. With port 0 the real port is
  // learned from the program's output.
  std::vector<std::string> argv = {options_.program.string(), "--data-dir", options_.data_dir.string()};
  if (options_.window) {
    argv.insert(argv.end(), {"--test-bridge-port", "0"});
  } else {
    argv.insert(argv.begin() + 1, "--headless");
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<std::string> extra = options_.env;
  // Added last, so it overrides a token set in the options.
  extra.push_back("QB_TEST_BRIDGE_TOKEN=" + token_);
  std::vector<std::string> env = environment_with(extra);
  // From here on argv and env must not change, because these arrays point into their strings.
  auto args = c_strings(argv);
  auto vars = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters when a data directory is used again: the waits would otherwise find the
  // previous run's lines.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  started_at_ = SteadyClock::now();
  // A failed start is not reported here; it shows as running() being false with no exit status.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Once running() has reaped the child, pid_ is -1, so a process id that the system has reused is
// not signalled.
ProgramNode::~ProgramNode() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ProgramNode::report() {
  std::string out;
  // running() comes first because it also reaps an ended child and fills exit_status_.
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
  // Walks back to the 41st newline from the end. For a log that ends in a newline this leaves the
  // last 40 full lines; a shorter log is given whole.
  std::size_t from = whole.size();
  for (int lines = 0; from > 0 && lines <= 40; --from)
    if (whole[from - 1] == '\n') ++lines;
  out += "\nthe log's last lines:\n" + whole.substr(from);
  return out;
}

// Polls without blocking and reaps the child the first time it is found ended, keeping its status
// for later calls. Death by a signal is stored as 128 plus the signal number, so SIGKILL gives
// 137.
bool ProgramNode::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<std::uint16_t> ProgramNode::wait_bridge_port(std::chrono::milliseconds patience) {
  constexpr std::string_view kLine = "TEST-BRIDGE http://127.0.0.1:";
  std::optional<std::uint16_t> port;
  wait_until(
      [&] {
        const std::string out = stdout_text();
        const auto at = out.find(kLine);
        // The newline must be there too, or a half-written line could give 41 for port 41873.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          port = static_cast<std::uint16_t>(std::strtoul(out.c_str() + at + kLine.size(), nullptr, 10));
          return true;
        }
        // A program that has ended stops the wait early, and the port stays empty.
        return !running();
      },
      patience);
  return port;
}

// Returns what follows `text` on its line, once the line is complete: waiting for "port=" on
// "ready port=12 ok" gives "12 ok". Only the first match at or after `from` counts. None means
// that the patience ran out or the program ended.
std::optional<std::string> ProgramNode::wait_log(std::string_view text, std::size_t from,
                                                 std::chrono::milliseconds patience) {
  std::optional<std::string> rest;
  wait_until(
      [&] {
        const std::string log_now = log();
        // The log may be shorter than `from`, hence the clamp.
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

// Take the mark before the action whose lines are awaited and pass it to wait_log as `from`, so
// older lines do not match. A log that does not exist yet gives 0.
std::size_t ProgramNode::log_mark() const {
  std::error_code ec;
  const auto n = fs::file_size(log_path(), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// Asks with SIGTERM and does not force: none means the program still runs, and the destructor will
// then kill it. A program that ended earlier gives its stored status.
std::optional<int> ProgramNode::stop(std::chrono::milliseconds patience) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait_exit(patience);
}

std::optional<int> ProgramNode::wait_exit(std::chrono::milliseconds patience) {
  wait_until([&] { return !running(); }, patience);
  return exit_status_;
}

// ---- BridgeClient ----

struct BridgeClient::Connection {
  // Declared before the stream, which is built from it and must go first.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  // Kept here and not in pump, since a read may stay pending after pump has returned.
  boost::beast::flat_buffer buffer;
  bool connected = false;
  bool closed = false;
  bool reading = false;
  // Grows with each message read; pump compares it to tell an arrival from other completed work.
  std::uint64_t read_count = 0;
};

// Any failure just leaves connected() false, and each request then returns an error. Both steps
// block the caller.
BridgeClient::BridgeClient(std::uint16_t port, const std::string& token)
    : conn_(std::make_unique<Connection>()) {
  boost::system::error_code ec;
  conn_->ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return;
  conn_->ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
  conn_->connected = !ec;
}

// Shuts the socket without a WebSocket closing handshake, so it does not wait for the program. The
// handler of a pending read is dropped without being run.
BridgeClient::~BridgeClient() {
  if (!conn_->connected || conn_->closed) return;
  boost::system::error_code ec;
  conn_->ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  conn_->ws.next_layer().close(ec);
}

bool BridgeClient::connected() const { return conn_->connected && !conn_->closed; }

// The error may come from the connection or from the command itself; one that is not a string is
// returned as JSON text. An answer without "ok" gives null.
std::expected<json, std::string> BridgeClient::call(const std::string& cmd, const json& args,
                                                    std::chrono::milliseconds patience) {
  auto answer = request({{"op", "invoke"}, {"cmd", cmd}, {"args", args}}, patience);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("err")) {
    const json& e = (*answer)["err"];
    return std::unexpected(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return answer->value("ok", json());
}

// The answer is queued first because the dialog request that follows consumes it. The result may
// be one string or an array; failure and an empty choice both give an empty list.
std::vector<std::string> BridgeClient::choose_files(const std::vector<std::string>& paths) {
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

bool BridgeClient::listen(const std::string& event) {
  auto answer = request({{"op", "listen"}, {"event", event}}, kPatience);
  return answer && answer->contains("ok");
}

// Looks through the events already received before it reads more. `i` keeps its place between
// reads, so no event is tested twice in one call. A match stays in events_, so a later call must
// start beyond it to find the next.
std::optional<BridgeEvent> BridgeClient::wait_event(const std::string& name,
                                                    const std::function<bool(const json&)>& match,
                                                    std::size_t from, std::chrono::milliseconds patience) {
  const auto until = SteadyClock::now() + patience;
  for (std::size_t i = from;;) {
    for (; i < events_.size(); ++i)
      if (events_[i].name == name && (!match || match(events_[i].payload))) return events_[i];
    if (!pump(until)) return std::nullopt;
  }
}

// Each message read grants another 1 ms, so this returns once the connection has been quiet that
// long.
void BridgeClient::drain() {
  while (pump(SteadyClock::now() + 1ms)) {
  }
}

// One deadline covers both sending and waiting for the answer.
std::expected<json, std::string> BridgeClient::request(json message, std::chrono::milliseconds patience) {
  if (!connected()) return std::unexpected(std::string("the test bridge is not connected"));
  Connection& c = *conn_;
  const std::uint64_t id = next_id_++;
  message["id"] = id;
  // The write uses this string and the handler uses locals by reference, so the call may return
  // early only if the io_context is not run again.
  const std::string text = message.dump();
  bool written = false;
  boost::system::error_code write_error;
  c.ws.text(true);
  c.ws.async_write(boost::asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
    written = true;
    write_error = ec;
  });
  const auto until = SteadyClock::now() + patience;
  while (!written) {
    // An io_context that ran out of work stays stopped until restarted. A pending read may also
    // complete in this loop, and its message is stored as usual.
    c.io.restart();
    if (c.io.run_one_until(until) == 0 && SteadyClock::now() >= until) break;
  }
  if (!written || write_error) {
    // The write is abandoned with the connection: nothing else may use it.
    c.closed = true;
    return std::unexpected(std::string("the request could not be sent to the test bridge"));
  }
  for (;;) {
    // Matching by id leaves other answers alone, so a late answer to a request that gave up is not
    // taken for this one.
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->value("id", json()) == json(id)) {
        json answer = std::move(*it);
        answers_.erase(it);
        return answer;
      }
    }
    if (!pump(until)) {
      return std::unexpected(c.closed ? std::string("the test bridge closed before answering")
                                      : std::string("no answer from the program within the patience"));
    }
  }
}

// Reads until at least one message has arrived; false means that the deadline passed or the
// connection closed.
bool BridgeClient::pump(SteadyClock::time_point until) {
  Connection& c = *conn_;
  if (c.closed) return false;
  // A stream allows one read at a time. A read left pending by a timeout is picked up by the next
  // pump, so its message is not lost.
  if (!c.reading) {
    c.reading = true;
    c.ws.async_read(c.buffer, [this, &c](boost::system::error_code ec, std::size_t) {
      c.reading = false;
      if (ec) {
        c.closed = true;
        return;
      }
      take(boost::beast::buffers_to_string(c.buffer.data()));
      c.buffer.consume(c.buffer.size());
      ++c.read_count;
    });
  }
  const std::uint64_t before = c.read_count;
  while (c.read_count == before && !c.closed) {
    c.io.restart();
    if (c.io.run_one_until(until) == 0 && SteadyClock::now() >= until) return false;
  }
  return c.read_count != before;
}

// Text that is not a JSON object is dropped; parsing with exceptions off marks it as discarded. A
// string "event" makes the message an event, and anything else is kept as an answer.
void BridgeClient::take(const std::string& text) {
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  if (m.contains("event") && m["event"].is_string()) {
    events_.push_back({m["event"].get<std::string>(), m.value("payload", json())});
  } else {
    answers_.push_back(std::move(m));
  }
}

}  // namespace qb::desktop::program_harness
