/*
 * Lets the host tests act on the program from outside: a child process with captured output, plain
 * HTTP and WebSocket clients, a small server that records requests, and a reader of listening
 * ports from /proc. The child and the server each have a thread that fills a list under a mutex
 * and signals a condition variable, and the waiting methods sleep on it for at most kPatience.
 * Most failures come back as an empty optional or an unfilled answer, so it is the calling test
 * that has to check them.
 */
#include "desktop/host_tests/support/host_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace qb::desktop::host_harness {

namespace {

// Starts from this process's variables and lays the extra ones over them. "A=b=c" sets A to "b=c",
// because the first equals sign splits; "A=" removes A; a text without an equals sign is passed
// over. The map keeps each name once, so a later entry wins.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& s : extra) {
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    if (eq + 1 == s.size()) {
      env.erase(s.substr(0, eq));
    } else {
      env[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged while they are in
// use. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Starts the program with its standard output on a pipe and its input from /dev/null; the error
// output stays that of the test. A reader thread collects the lines from then on.
Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  // With close-on-exec the child does not inherit the two original descriptors. A spare write end
  // in the child would keep the pipe open.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 does not carry the close-on-exec flag, so it also survives when the
  // child later replaces its own image.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto envs = merged_environment(env);
  auto args = pointers(argv);
  auto envp = pointers(envs);
  // Looks on PATH when the name has no slash. A failure sets pid_ to -1, which makes wait_exit and
  // stop return at once.
  if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its write end by this point; otherwise the reader would never see the
  // end of the output.
  reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
}

// The child is stopped before the join, because the reader ends when the last holder of the write
// end is gone.
Child::~Child() {
  if (pid_ > 0 && !status_) stop();
  if (reader_.joinable()) reader_.join();
}

// Cuts the stream into lines, however the reads happen to split it. From "ab\ncd" it stores "ab"
// and keeps "cd" until more arrives; text counts as a line once its newline is there.
void Child::read_loop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not the end of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard l(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  // Set under the lock so that a waiter cannot miss it between testing the condition and going to
  // sleep.
  std::lock_guard l(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Child::wait_line(const std::string& prefix, std::size_t from) {
  std::unique_lock l(mu_);
  std::optional<std::string> found;
  cv_.wait_for(l, kPatience, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      const std::string& l = lines_[i];
      if (l == prefix || l.rfind(prefix + " ", 0) == 0) {
        found = l.size() > prefix.size() ? l.substr(prefix.size() + 1) : std::string();
        return true;
      }
    }
    // The end of the output also ends the wait, since no further line can come.
    return eof_;
  });
  return found;
}

void Child::wait_output_end() {
  std::unique_lock l(mu_);
  cv_.wait_for(l, kPatience, [&] { return eof_; });
}

std::size_t Child::line_count() {
  std::lock_guard l(mu_);
  return lines_.size();
}

std::vector<std::string> Child::lines() {
  std::lock_guard l(mu_);
  return lines_;
}

// Polls until the child has ended or kPatience has passed. The status is stored because a child
// can be collected just once; later calls return the stored value. No value means that it is still
// running or was never started.
std::optional<int> Child::wait_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Uses the shell's convention for a death by signal, so SIGTERM gives 128 + 15 = 143 and
      // cannot be taken for a usual exit status.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Asks with SIGTERM, gives the child kPatience to leave, then ends it with SIGKILL and reports 128
// + 9 = 137. Returns -1 when there was no child to stop.
int Child::stop() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (auto s = wait_exit()) return *s;
  ::kill(pid_, SIGKILL);
  // This wait has no time limit, as a process cannot catch or ignore SIGKILL.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = 128 + SIGKILL;
  return *status_;
}

std::string fixture_path() {
  if (const char* p = std::getenv("QB_HOST_FIXTURE")) return p;
  // The fixture is built beside the test programs.
  char self[4096];
  // readlink writes no terminator, so one byte is held back for the zero set below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qb_host_fixture";
  self[n] = 0;
  std::string dir = self;
  // For /a/b/some_test this gives /a/b/qb_host_fixture.
  return dir.substr(0, dir.rfind('/') + 1) + "qb_host_fixture";
}

// 48 letters and digits, more than the 32 characters the bridge asks for, and none that would need
// escaping in the address's query.
std::string make_token() {
  std::random_device rd;
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string t;
  for (int i = 0; i < 48; ++i) t.push_back(digits[rd() % 36]);
  return t;
}

// ---- RecordingServer ----

RecordingServer::RecordingServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
  // The address is zeroed and no port is set, so the system picks a free one on loopback;
  // getsockname then tells which. The thread starts last because serve needs the listening socket.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  {
    // Must be set before the shutdown: that makes the accept in serve fail, and serve ends just
    // when it then finds this flag.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes one connection at a time, reads the request's head, answers from files_ and records the
// request. Reading files_ needs no lock because nothing changes it after construction.
void RecordingServer::serve() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      std::lock_guard l(mu_);
      if (stopping_) return;
      continue;
    }
    std::string head;
    char buf[4096];
    // A head may arrive in several pieces, so reading goes on until its blank line or the end of
    // the connection. A body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    // getline removes the newline but leaves the carriage return, so the blank line that ends the
    // head reads as "\r".
    while (std::getline(in, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Lower-case names let tests look headers up whatever the client's spelling. The cast
      // matters because tolower is undefined for negative values.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      if (!value.empty() && value.back() == '\r') value.pop_back();
      // When a header is repeated, the last value stays.
      req.headers[name] = value;
    }
    // The query is left out of the lookup but stays in the recorded target. Without a question
    // mark the whole target is the path.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string body, type = "text/plain";
    int status = 404;
    // A given file comes first, so /result is answered with 204 when no file has that path;
    // anything else is 404.
    if (auto it = files_.find(path); it != files_.end()) {
      status = 200;
      body = it->second;
      type = path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
    } else if (path == "/result") {
      status = 204;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
    // The request is recorded after its answer has gone out, so a client can be done before
    // requests() shows it. Tests that need it should use wait_request.
    std::lock_guard l(mu_);
    requests_.push_back(std::move(req));
    cv_.notify_all();
  }
}

std::vector<HttpRequest> RecordingServer::requests() {
  std::lock_guard l(mu_);
  return requests_;
}

// Returns the earliest request whose target starts with the prefix, including one that arrived
// before the call.
std::optional<HttpRequest> RecordingServer::wait_request(const std::string& prefix) {
  std::unique_lock l(mu_);
  std::optional<HttpRequest> found;
  cv_.wait_for(l, kPatience, [&] {
    for (const auto& r : requests_) {
      if (r.target.rfind(prefix, 0) == 0) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Sends the request text exactly as given, so tests can send odd heads. If no connection or no
// complete head comes about, the returned answer is left unfilled.
RawAnswer http_exchange(std::uint16_t port, const std::string& request) {
  RawAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each receive, so an answer that stops halfway ends the loop below instead of hanging
  // the test.
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Read until the answer is complete: its head for a switch of protocols (the socket then
  // stays open), else its Content-Length, else the end of the connection.
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    // "HTTP/1.1 " takes 9 characters, so the status code is at offsets 9 to 11.
    if (raw.compare(9, 3, "101") == 0) break;
    const auto cl = raw.find("Content-Length: ");
    // The header has to lie before the blank line, so the same words in a body do not count. With
    // the head ending at 100 and a length of 5, the answer is complete at 100 + 4 + 5 = 109 bytes.
    if (cl != std::string::npos && cl < head_end &&
        raw.size() >= head_end + 4 + std::strtoul(raw.c_str() + cl + 16, nullptr, 10)) {
      break;
    }
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  // Two more characters keep the line end of the last header, so every header line in head ends
  // alike.
  out.head = raw.substr(0, end + 2);
  out.body = raw.substr(end + 4);
  out.status = std::atoi(raw.substr(9, 3).c_str());
  return out;
}

// ---- BridgeSocket ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Keeps the Boost types out of the header. io is declared before ws because the stream is built on
// it and must be gone before it.
struct BridgeSocket::Impl {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  bool ok = false;
};

// Connects to loopback and does the handshake with the token in the query. Errors do not throw;
// they leave ok false for connected() to report.
BridgeSocket::BridgeSocket(std::uint16_t port, const std::string& token, const std::string& origin)
    : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  auto& sock = impl_->ws.next_layer();
  sock.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return;
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Runs while the handshake request is being built. The header is set when an origin was given,
  // so the default is a client that sends none.
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
  impl_->ok = !ec;
}

BridgeSocket::~BridgeSocket() {
  boost::system::error_code ec;
  // A close is attempted after a successful handshake alone, and its error is dropped because the
  // other side may be gone already, as after a restart.
  if (impl_->ok) impl_->ws.close(websocket::close_code::normal, ec);
}

bool BridgeSocket::connected() const { return impl_->ok; }

// A write error is not passed on; a test notices a lost connection when receive() returns no
// value.
void BridgeSocket::send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text), ec);
}

// Waits for one whole message. An orderly close and a broken connection both give no value.
std::optional<std::string> BridgeSocket::receive() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

// ---- listeners ----

std::vector<std::uint16_t> listening_ports(pid_t pid) {
  // First collects the inode numbers of the sockets the process holds, then looks them up in the
  // kernel's TCP tables, since those list sockets of other processes too.
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      char target[256];
      const std::string link = fd_dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      std::string t = target;
      // The link reads like "socket:[12345]": dropping 8 characters in front and one at the end
      // leaves 12345.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is a listening socket in this table.
      if (state != "0A" || !inodes.contains(inode)) continue;
      // The port is the hexadecimal part behind the colon: 0100007F:B8CF gives 47311. A port that
      // listens in both tables is returned twice.
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Waits for the end of the output first, so that every line is stored before the lines are joined.
// The exit status is not returned, and each line gets its newline back.
std::string run_capture(const std::vector<std::string>& argv) {
  Child c(argv);
  c.wait_output_end();
  c.wait_exit();
  std::string out;
  for (const auto& l : c.lines()) out += l + "\n";
  return out;
}

}  // namespace qb::desktop::host_harness
