// A js-libp2p node run by node from a folder under tests/ (tests/interop, tests/interop-kad,
// ...): it reads command lines on its stdin and writes one JSON object a line on its stdout,
// read here on the caller's strand. Free of gtest, so the benchmarks use it as well.
//
//   JsPeer js(ex, JsPeerOptions::of("interop").with_env("QB_PSK_FILE=..."));
//   auto hello = co_await js.next();           // {"event": "eof"} if it dies or falls silent
//   js.command("dial /ip4/127.0.0.1/tcp/4001/p2p/12D3...");
//   auto dialed = co_await js.next_event("dialed");  // or an "error" / "eof" line
//
// A peer still running when the value goes is killed, or, with `stop_on_close`, asked to stop
// by the end of its stdin and waited for (bounded).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"

extern char** environ;

namespace qb::p2p::testing {

// tests/<folder> of the source tree ($QB_SOURCE_DIR, else the working directory).
inline std::filesystem::path interop_dir(const std::string& folder) {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / folder;
}
// Whether scripts/setup installed the folder's npm packages.
inline bool interop_installed(const std::string& folder) {
  return std::filesystem::exists(interop_dir(folder) / "node_modules" / "libp2p");
}
// The QUIC folder, for the callers written before the folder was a parameter.
inline std::filesystem::path interop_dir() { return interop_dir("interop-quic"); }
inline bool interop_installed() { return interop_installed("interop-quic"); }

struct JsPeerOptions {
  // The peer of tests/<folder>.
  static JsPeerOptions of(std::string folder) {
    JsPeerOptions o;
    o.folder = std::move(folder);
    return o;
  }
  JsPeerOptions with_args(std::vector<std::string> a) && {
    args = std::move(a);
    return std::move(*this);
  }
  JsPeerOptions with_env(std::string name_value) && {
    env.push_back(std::move(name_value));
    return std::move(*this);
  }
  JsPeerOptions with_script(std::string s) && {
    script = std::move(s);
    return std::move(*this);
  }
  JsPeerOptions stopping_on_close() && {
    stop_on_close = true;
    return std::move(*this);
  }
  JsPeerOptions with_silence(Duration d) && {
    silence = d;
    return std::move(*this);
  }

  std::string folder;             // under tests/
  std::vector<std::string> args;  // after the script
  std::vector<std::string> env;   // "NAME=value", on top of ours
  std::string script = "peer.mjs";
  bool stop_on_close = false;
  Duration silence = 60s;  // next() reports eof after this long without a line

 private:
  JsPeerOptions() = default;
};

class JsPeer {
 public:
  JsPeer(asio::any_io_executor ex, JsPeerOptions opts) : opts_(std::move(opts)), out_(ex) { spawn(); }
  // A peer of tests/interop-quic with these arguments.
  JsPeer(asio::any_io_executor ex, const std::vector<std::string>& args)
      : JsPeer(ex, JsPeerOptions::of("interop-quic").with_args(args)) {}
  ~JsPeer() {
    if (pid_ <= 0) return;
    if (opts_.stop_on_close) {
      close_stdin();
      for (int i = 0; i < 1000 && !reaped_; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
          reaped_ = true;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    close_stdin();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One command line; false if the peer no longer reads.
  bool command(const std::string& line) {
    if (stdin_ < 0) return false;
    std::string l = line + "\n";
    return ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next JSON line (lines that are not JSON are skipped); {"event": "eof"} at the end of
  // the output or after `silence`.
  Task<nlohmann::json> next() {
    auto r = co_await with_timeout(Clock::real(), opts_.silence, next_line());
    if (r && *r) co_return std::move(**r);
    co_return nlohmann::json{{"event", "eof"}};
  }
  // The next line of event `name`, or of "error", or eof.
  Task<nlohmann::json> next_event(std::string name) {
    while (true) {
      auto j = co_await next();
      auto ev = j.value("event", "");
      if (ev == name || ev == "eof" || ev == "error") co_return j;
    }
  }
  // A command and the line that answers it.
  Task<nlohmann::json> ask(std::string line) {
    command(line);
    co_return co_await next();
  }
  // The next event with this name, skipping every other line (errors included); none at the
  // end of the output or after `limit`.
  Task<std::optional<nlohmann::json>> wait_for(std::string event, Duration limit = 30s) {
    auto r = co_await with_timeout(Clock::real(), limit, next_matching(event));
    co_return r ? std::move(*r) : std::nullopt;
  }
  // Every line read so far.
  const std::vector<nlohmann::json>& seen() const { return seen_; }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill_now() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // Blocks until the process ends; its exit status (-1 if killed).
  int wait_exit() {
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Closes stdin and waits for the exit without blocking the strand (the peer's goodbye may
  // need our nodes to run); killed after `limit`.
  Task<void> finish(Duration limit = 5s) {
    close_stdin();
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !reaped_ && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

 private:
  void spawn() {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec, so a later peer does not inherit this one's stdin and keep it open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return;
    }
    auto dir = interop_dir(opts_.folder);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), opts_.env.begin(), opts_.env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {"node", "--import", "./polyfill.mjs", opts_.script};
    argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    bool ok = ::posix_spawnp(&pid, "node", &fa, nullptr, raw.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (!ok) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return;
    }
    pid_ = pid;
    stdin_ = in_pipe[1];
    out_.assign(out_pipe[0]);
  }

  // The next JSON line, none at the end of the output.
  Task<std::optional<nlohmann::json>> next_line() {
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(out_, buf_, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
      buf_.consume(n);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      seen_.push_back(j);
      co_return j;
    }
  }
  Task<std::optional<nlohmann::json>> next_matching(std::string event) {
    while (true) {
      auto j = co_await next_line();
      if (!j || j->value("event", "") == event) co_return j;
    }
  }

  JsPeerOptions opts_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace qb::p2p::testing
