// What the host's tests share: the fixture program run as a child with its standard output
// read line by line, a loopback HTTP server that records what it is asked (the "other
// origin" of the window tests), a small WebSocket client for the test bridge, and the
// listening sockets a process holds. Waits are for lines and requests, bounded only so that
// a lost one fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb::desktop::host_harness {

inline constexpr std::chrono::seconds kPatience{90};

// The fixture program (QB_HOST_FIXTURE) or any other program, as a child process.
class Child {
 public:
  // `env` entries ("NAME=value") are added to this process's environment; an entry
  // "NAME=" with no value removes NAME.
  Child(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The first line (from line `from` on) that is `prefix` or starts with `prefix` and a
  // blank, without them; none when the child ended or the patience ran out first.
  std::optional<std::string> wait_line(const std::string& prefix, std::size_t from = 0);
  // Index of the next line to be read (for waiting on lines after a point).
  std::size_t line_count();
  std::vector<std::string> lines();
  // SIGTERM, then waits; the exit status (128 + signal when killed by one).
  int stop();
  // Waits for the child to end by itself; its exit status, or none past the patience.
  std::optional<int> wait_exit();
  // Waits until the child's standard output is closed (every line is then read).
  void wait_output_end();

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
};

// QB_HOST_FIXTURE, else the fixture program beside the running test program.
std::string fixture_path();
// A random test-bridge token of 48 characters.
std::string make_token();

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A plain HTTP/1.1 server on 127.0.0.1 that answers GETs from a table of paths (text/html
// for .html, text/javascript for .js) and records every request it gets.
class RecordingServer {
 public:
  explicit RecordingServer(std::map<std::string, std::string> files = {});
  ~RecordingServer();
  std::uint16_t port() const { return port_; }
  std::string origin() const;
  std::vector<HttpRequest> requests();
  // The first request whose target starts with `prefix`.
  std::optional<HttpRequest> wait_request(const std::string& prefix);

 private:
  void serve();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> files_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  bool stopping_ = false;
};

// A raw HTTP exchange with 127.0.0.1:port: the status and the whole answer.
struct RawAnswer {
  int status = 0;
  std::string head, body;
};
RawAnswer http_exchange(std::uint16_t port, const std::string& request);

// A WebSocket connection to the test bridge.
class BridgeSocket {
 public:
  // Connects to ws://127.0.0.1:port/bridge?token=...; empty `origin` sends none.
  BridgeSocket(std::uint16_t port, const std::string& token, const std::string& origin = {});
  ~BridgeSocket();
  bool connected() const;
  void send(const std::string& text);
  // The next message; none when the connection closed.
  std::optional<std::string> receive();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The TCP ports that process `pid` listens on (from /proc).
std::vector<std::uint16_t> listening_ports(pid_t pid);

// Runs a program to its end and returns its standard output (empty when it failed).
std::string run_capture(const std::vector<std::string>& argv);

}  // namespace qb::desktop::host_harness
