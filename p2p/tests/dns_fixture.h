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
  // `records` are dnsmasq options such as "--host-record=a.test,127.0.0.1".
  explicit Dnsmasq(std::vector<std::string> records) {
    port_ = free_udp_port();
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
                                  "--port=" + std::to_string(port_)};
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
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
  }
  // True once the server answers a query, waiting at most a few seconds for it to start.
  bool ready() const {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    timeval tv{0, 100'000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A bare query for "test" A.
    const std::uint8_t query[] = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      s.send_to(boost::asio::buffer(query), endpoint(), 0, ec);
      std::uint8_t buf[512];
      boost::asio::ip::udp::endpoint from;
      ::ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n > 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
    }
    return false;
  }

 private:
  static unsigned short free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qb::p2p::testing
