// A simulated internet inside the test's own network namespace: a public segment (a bridge
// in a namespace of its own) with hosts on it, and private networks each behind a NAT
// router namespace (iptables MASQUERADE with forwarding on) with hosts behind it. Every
// namespace is anonymous and held only by a descriptor of this process, so everything the
// lab built disappears with it, also when a test fails or the process dies. Built and torn
// down on one thread; a built lab is read-only and safe to read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qb::net::lab {

// A network namespace held open by a descriptor; it disappears when the last holder (this
// descriptor or a thread inside) is gone.
class NetNs {
 public:
  static std::expected<NetNs, std::string> create();
  NetNs() = default;  // holds nothing
  NetNs(NetNs&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NetNs& operator=(NetNs&& other) noexcept;
  ~NetNs();

  int fd() const { return fd_; }
  // A path naming this namespace for tools started from this process ("/proc/PID/fd/N").
  std::string path() const;
  // Runs a program (found on PATH) inside the namespace; its output, or a text with the
  // command and its output when it fails.
  std::expected<std::string, std::string> run(const std::vector<std::string>& argv) const;
  // Writes a value under /proc/sys (e.g. "net/ipv4/ip_forward") as seen from inside.
  std::expected<void, std::string> write_sysctl(const std::string& key, const std::string& value) const;
  // Moves the calling thread into the namespace; sockets it creates from then on live here.
  std::expected<void, std::string> enter() const;

 private:
  explicit NetNs(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How a router maps its private hosts' connections to its public address.
enum class NatKind {
  // Plain MASQUERADE: one mapping per private socket whatever the destination, with the
  // source port kept where it is free (a "cone" mapping, with the usual stateful filter).
  endpoint_independent,
  // MASQUERADE --random-fully: every connection gets a random public port (symmetric).
  symmetric,
};
const char* nat_kind_name(NatKind kind);
inline void PrintTo(NatKind kind, std::ostream* os) { *os << nat_kind_name(kind); }

struct PrivateNetworkSpec {
  std::string name;
  NatKind nat = NatKind::endpoint_independent;
  std::vector<std::string> hosts;
};

struct LabSpec {
  std::vector<std::string> public_hosts;
  std::vector<PrivateNetworkSpec> private_networks;
  // The public segment's /24; documentation space by default, never routed anywhere.
  std::string public_prefix = "198.51.100";
};

struct Host {
  std::string name;
  std::string address;  // IPv4 of its only interface, eth0
  NetNs ns;
};

struct Router {
  std::string name;
  NatKind nat;
  std::string public_address;  // on the public segment
  std::string lan_address;     // the private hosts' gateway
  NetNs ns;
};

class NatLab {
 public:
  // Builds the whole topology; an error text naming the failing step otherwise (what was
  // built so far is gone again by then). Refuses to run outside a namespace of its own
  // (one whose only interface is lo), as scripts/netns-run provides.
  static std::expected<std::unique_ptr<NatLab>, std::string> create(const LabSpec& spec);
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // The host or router of that name; aborts the test binary for an unknown name.
  const Host& host(const std::string& name) const;
  const Router& router(const std::string& name) const;
  // The router a host sits behind; nullptr for a public host.
  const Router* router_of(const std::string& host) const;
  const std::vector<Host>& hosts() const { return hosts_; }

 private:
  NatLab() = default;
  std::expected<void, std::string> build(const LabSpec& spec);
  std::expected<void, std::string> attach(const NetNs& segment, const std::string& bridge, const NetNs& ns,
                                          const std::string& ifname, const std::string& cidr);

  NetNs internet_;
  std::vector<Router> routers_;
  std::vector<Host> hosts_;
  std::vector<std::string> host_router_;  // per host: its router's name, or empty
  int next_link_ = 0;
};

}  // namespace qb::net::lab
