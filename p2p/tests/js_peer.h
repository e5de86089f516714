// A js-libp2p node (peer.mjs of a folder under tests/, tests/interop-quic unless named) run
// as a child process: its stdout is read as JSON events on the test's strand, lines written
// to its stdin are its commands, and closing its stdin stops a listener. The process is
// killed, if still running, when the value goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"

namespace qb::p2p::testing {

inline std::filesystem::path interop_dir(const std::string& folder = "interop-quic") {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / folder;
}

inline bool interop_installed(const std::string& folder = "interop-quic") {
  return std::filesystem::exists(interop_dir(folder) / "node_modules" / "libp2p");
}

class JsPeer {
 public:
  JsPeer(asio::any_io_executor ex, const std::vector<std::string>& args,
         const std::string& folder = "interop-quic")
      : out_(ex) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    auto dir = interop_dir(folder);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::vector<std::string> argv = {"node", "--import", "./polyfill.mjs", "peer.mjs"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp("node", raw.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    out_.assign(out_pipe[0]);
  }
  ~JsPeer() {
    close_stdin();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  bool started() const { return pid_ > 0; }

  // The next event with this name, skipping others (kept in seen()); none at end of output
  // or after `limit`.
  Task<std::optional<nlohmann::json>> wait_for(std::string event, Duration limit = 30s) {
    auto r = co_await with_timeout(Clock::real(), limit, next_matching(event));
    co_return r ? *r : std::nullopt;
  }
  const std::vector<nlohmann::json>& seen() const { return seen_; }

  // Writes one command line; false once stdin is closed.
  bool send(const std::string& line) {
    std::string l = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status once the process ends.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  Task<std::optional<nlohmann::json>> next_matching(std::string event) {
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(out_, buf_, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      std::istream in(&buf_);
      std::string line;
      std::getline(in, line);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      seen_.push_back(j);
      if (j.value("event", "") == event) co_return j;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace qb::p2p::testing
