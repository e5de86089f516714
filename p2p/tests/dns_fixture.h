// A dnsmasq process answering from fixed host and TXT records on a free loopback UDP port,
// started by the test itself and stopped when the fixture goes. One test thread only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

namespace qb::p2p::testing {

class Dnsmasq {
 public:
  // `records` are dnsmasq options such as "--host-record=a.test,127.0.0.1". A port taken by
  // another test's server between choosing and binding is detected and another one tried.
  explicit Dnsmasq(std::vector<std::string> records) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      stop();
      start(records);
      ready_ = wait_ready();
    }
  }
  ~Dnsmasq() { stop(); }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
  }
  // True once this very server answers.
  bool ready() const { return ready_; }

 private:
  void start(const std::vector<std::string>& records) {
    port_ = free_udp_port();
    token_ = "ready" + std::to_string(port_) + "-" + std::to_string(getpid());
    std::vector<std::string> args{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--pid-file=",
                                  "--user=",
                                  "--log-facility=/dev/null",
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--local=/test/",
                                  "--port=" + std::to_string(port_),
                                  "--host-record=" + token_ + ".test,127.0.0.1"};
    args.insert(args.end(), records.begin(), records.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("dnsmasq", argv.data());
      _exit(127);
    }
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Asks for this instance's own name, so another server on the port does not count.
  bool wait_ready() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    timeval tv{0, 100'000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> query{0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    query.push_back(static_cast<std::uint8_t>(token_.size()));
    query.insert(query.end(), token_.begin(), token_.end());
    query.insert(query.end(), {4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      s.send_to(boost::asio::buffer(query), endpoint(), 0, ec);
      std::uint8_t buf[512];
      ::ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n >= 12) return (buf[6] << 8 | buf[7]) > 0;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  static unsigned short free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
  bool ready_ = false;
};

}  // namespace qb::p2p::testing
