// A local network of two hosts for the LAN discovery tests: two namespaces joined by one
// veth pair (10.77.0.1/24 and 10.77.0.2/24), each routing the limited broadcast
// 255.255.255.255 through its end of the pair; multicast stays on each host's own loopback
// (so mDNS runs but finds nobody across the link) and there is no default route. Both namespaces are anonymous and vanish with the
// object. Built on one thread; read-only afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "net/tcp/netns_tests/nat_lab.h"

namespace qb::desktop::testing {

struct VethLan {
  net::lab::NetNs a, b;
  std::string a_ip = "10.77.0.1", b_ip = "10.77.0.2";

  static std::expected<VethLan, std::string> create() {
    auto a = net::lab::NetNs::create();
    if (!a) return std::unexpected(a.error());
    auto b = net::lab::NetNs::create();
    if (!b) return std::unexpected(b.error());
    VethLan lan{std::move(*a), std::move(*b)};
    const std::vector<std::vector<std::string>> in_a = {
        {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "link", "set", "lan1", "netns", lan.b.path()},
        {"ip", "addr", "add", lan.a_ip + "/24", "dev", "lan0"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "route", "add", "255.255.255.255/32", "dev", "lan0"},
        {"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
    };
    for (const auto& c : in_a)
      if (auto r = lan.a.run(c); !r) return std::unexpected(r.error());
    const std::vector<std::vector<std::string>> in_b = {
        {"ip", "addr", "add", lan.b_ip + "/24", "dev", "lan1"},
        {"ip", "link", "set", "lan1", "up"},
        {"ip", "route", "add", "255.255.255.255/32", "dev", "lan1"},
        {"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
    };
    for (const auto& c : in_b)
      if (auto r = lan.b.run(c); !r) return std::unexpected(r.error());
    return lan;
  }
};

// Runs `fn` on a thread inside `ns` (sockets it opens stay there) and gives its value.
template <class F>
auto in_namespace(const net::lab::NetNs& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::thread([&] {
    if (ns.enter()) out.emplace(fn());
  }).join();
  return std::move(*out);
}

// A raw socket that sees every UDP datagram arriving in the namespace it was opened in;
// next() gives the payload of the next one to `port` with its source address.
class UdpCapture {
 public:
  explicit UdpCapture(const net::lab::NetNs& ns) {
    fd_ = in_namespace(ns, [] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); });
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  struct Datagram {
    std::string source;
    std::string payload;
  };
  // The next datagram to `port` within `patience`.
  std::optional<Datagram> next(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      const std::size_t ihl = ip->ihl * 4u;
      if (static_cast<std::size_t>(n) < ihl + sizeof(udphdr)) continue;
      const auto* u = reinterpret_cast<const udphdr*>(buf + ihl);
      if (ntohs(u->dest) != port) continue;
      char addr[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &ip->saddr, addr, sizeof addr);
      return Datagram{
          addr, std::string(buf + ihl + sizeof(udphdr), static_cast<std::size_t>(n) - ihl - sizeof(udphdr))};
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// A UDP socket in `ns` that sends broadcasts (forged beacons) from an ephemeral port.
class BroadcastSender {
 public:
  explicit BroadcastSender(const net::lab::NetNs& ns) {
    fd_ = in_namespace(ns, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ~BroadcastSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& payload, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(payload.size());
  }

 private:
  int fd_ = -1;
};

}  // namespace qb::desktop::testing
