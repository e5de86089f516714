/*
 * Builds a small internet from Linux network namespaces by running ip and iptables inside them.
 * NatLab::create first makes sure it runs isolated, then build() makes a bridge for the public
 * segment, plugs the public hosts into it, and adds for each private network a router with a
 * bridge, NAT rules and hosts of its own. An open descriptor owned by NetNs keeps each namespace
 * alive. Entering one affects a single thread, so that work is done in a forked child or a
 * short-lived thread. The first failing step ends the build and its text travels up to the caller.
 */
#include "net/tcp/netns_tests/nat_lab.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qb::net::lab {

namespace {

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The program's full path, resolved before forking so the child only calls exec.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  // ip and iptables often live in sbin directories that an ordinary user's PATH leaves out.
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  // The <= lets the last directory through: for "/bin:/sbin" (10 characters) start goes 0, 5, then
  // 11, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
    // An empty PATH entry would mean the current directory; it leaves p without a parent and is
    // skipped.
    if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  // execv does no PATH search, so a program not found here normally shows up as exit code 127.
  return name;
}

// Runs argv with stdout and stderr captured, inside the namespace `ns_fd` (-1: our own).
std::expected<std::string, std::string> run_in(int ns_fd, const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  std::string program = find_program(argv.at(0));
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which must outlive the fork; the cast only satisfies
  // execv's signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the copies dup2 makes
  // as stdout and stderr do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(errno_text("fork"));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // Moves only the child, never the caller. Code 126 marks a failed setns and 127 a failed exec,
    // as both can report nothing but their exit status.
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buf[4096];
  // Drains the pipe before waiting for the child: with more output than the pipe holds, the child
  // would block on writing and never exit. The end of the data is seen only because our own write
  // end is already closed.
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  // A death by signal is reported the way shells do, for example 128 + 9 = 137 for SIGKILL.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::unexpected(fmt::format("`{}` failed ({}): {}", command, code, output));
}

}  // namespace

const char* nat_kind_name(NatKind kind) {
  return kind == NatKind::symmetric ? "symmetric" : "endpoint_independent";
}

std::expected<NetNs, std::string> NetNs::create() {
  // A thread of its own unshares, so the caller's namespace stays as it is; the namespace
  // outlives the thread through the descriptor.
  int fd = -1;
  std::string error;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = errno_text("unshare(CLONE_NEWNET)");
      return;
    }
    // Must be thread-self: /proc/self would give the main thread's namespace, which was not
    // unshared.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno_text("open /proc/thread-self/ns/net");
  }).join();
  // fd is still -1 whichever of the two calls failed, and error then holds the reason.
  if (fd < 0) return std::unexpected(error);
  // Owns the descriptor from here on, so a failure to bring up lo, which starts down in a new
  // namespace, closes it again.
  NetNs ns(fd);
  if (auto r = ns.run({"ip", "link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return ns;
}

NetNs& NetNs::operator=(NetNs&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, which its destructor skips, so each descriptor is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NetNs::~NetNs() {
  if (fd_ >= 0) ::close(fd_);
}

// Names this process by pid because the path is opened by the ip program, whose own descriptor
// table lacks the close-on-exec descriptor. It is valid only while this object holds it.
std::string NetNs::path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

std::expected<std::string, std::string> NetNs::run(const std::vector<std::string>& argv) const {
  return run_in(fd_, argv);
}

std::expected<void, std::string> NetNs::write_sysctl(const std::string& key, const std::string& value) const {
  // /proc/sys/net shows the namespace of the thread that opens it.
  std::string error;
  std::thread([&] {
    if (auto in = enter(); !in) {
      error = in.error();
      return;
    }
    std::ofstream out("/proc/sys/" + key);
    out << value << '\n';
    // The write stays buffered until the flush, so a value the kernel refuses shows in the stream
    // state only after it.
    out.flush();
    if (!out) error = "cannot write /proc/sys/" + key;
  }).join();
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// Switches the calling thread for good, with no way back kept here, so use a thread dedicated to
// this namespace. Sockets it opened earlier stay in the old one.
std::expected<void, std::string> NetNs::enter() const {
  if (::setns(fd_, CLONE_NEWNET) != 0) return std::unexpected(errno_text("setns"));
  return {};
}

std::expected<std::unique_ptr<NatLab>, std::string> NatLab::create(const LabSpec& spec) {
  // Everything is built in namespaces of our own, yet a lab started outside an isolated
  // namespace is a mistake in how the tests are run: refuse it.
  auto links = run_in(-1, {"ip", "-o", "link", "show"});
  if (!links) return std::unexpected(links.error());
  // With -o, ip prints one line per interface, so counting newlines counts interfaces; the only
  // line accepted looks like "1: lo: ...".
  std::size_t lines = 0;
  for (char ch : *links) lines += ch == '\n';
  if (lines != 1 || links->find(": lo:") == std::string::npos)
    return std::unexpected("the NAT lab runs only in a network namespace whose only interface is lo");
  std::unique_ptr<NatLab> lab(new NatLab());
  if (auto r = lab->build(spec); !r) return std::unexpected(r.error());
  return lab;
}

// A veth pair from `ns` (as `ifname`, with `cidr`) to a port of `bridge` in `segment`.
std::expected<void, std::string> NatLab::attach(const NetNs& segment, const std::string& bridge,
                                                const NetNs& ns, const std::string& ifname,
                                                const std::string& cidr) {
  // Both ends are born in the segment's namespace, beside the ports of earlier attachments, so
  // they need unique names there. For n = 3, port3 stays on the bridge while link3 moves away and
  // becomes, say, eth0.
  const int n = next_link_++;
  const std::string port = fmt::format("port{}", n), far = fmt::format("link{}", n);
  const std::vector<std::vector<std::string>> in_segment = {
      {"ip", "link", "add", port, "type", "veth", "peer", "name", far},
      {"ip", "link", "set", far, "netns", ns.path()},
      {"ip", "link", "set", port, "master", bridge},
      {"ip", "link", "set", port, "up"},
  };
  for (const auto& c : in_segment)
    if (auto r = segment.run(c); !r) return std::unexpected(r.error());
  // Done only after the move, since changing namespace takes a link down and drops its addresses.
  const std::vector<std::vector<std::string>> in_ns = {
      {"ip", "link", "set", far, "name", ifname},
      {"ip", "addr", "add", cidr, "dev", ifname},
      {"ip", "link", "set", ifname, "up"},
  };
  for (const auto& c : in_ns)
    if (auto r = ns.run(c); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> NatLab::build(const LabSpec& spec) {
  auto fail = [](const std::string& what, const std::string& why) {
    return std::unexpected(what + ": " + why);
  };
  // Zero forward delay and no spanning tree let a new port pass traffic at once. The address is
  // optional: the public bridge is a plain switch, while a router's bridge is also its LAN
  // interface.
  auto bridge = [](const NetNs& ns, const std::string& name,
                   const std::optional<std::string>& cidr) -> std::expected<void, std::string> {
    std::vector<std::vector<std::string>> cmds = {
        {"ip", "link", "add", name, "type", "bridge", "forward_delay", "0", "stp_state", "0"},
        {"ip", "link", "set", name, "up"},
    };
    if (cidr) cmds.push_back({"ip", "addr", "add", *cidr, "dev", name});
    for (const auto& c : cmds)
      if (auto r = ns.run(c); !r) return std::unexpected(r.error());
    return {};
  };

  auto internet = NetNs::create();
  if (!internet) return fail("public segment", internet.error());
  internet_ = std::move(*internet);
  if (auto r = bridge(internet_, "br0", std::nullopt); !r) return fail("public segment", r.error());

  int next_public = 10;
  for (const auto& name : spec.public_hosts) {
    auto ns = NetNs::create();
    if (!ns) return fail(name, ns.error());
    // Public hosts count up from .10 and routers from .101. A public host gets no default route,
    // so it reaches its own /24 but has no way to a private 10.0.x address.
    std::string address = fmt::format("{}.{}", spec.public_prefix, next_public++);
    if (auto r = attach(internet_, "br0", *ns, "eth0", address + "/24"); !r) return fail(name, r.error());
    // Without a default route multicast has no interface; local discovery needs one.
    if (auto r = ns->run({"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}); !r) return fail(name, r.error());
    hosts_.push_back(Host{name, address, std::move(*ns)});
    // Kept in step with hosts_: entry i names the router of host i, and an empty name marks a
    // public host.
    host_router_.emplace_back();
  }

  int net_index = 0;
  for (const auto& net : spec.private_networks) {
    ++net_index;
    auto ns = NetNs::create();
    if (!ns) return fail(net.name, ns.error());
    Router router{net.name, net.nat, fmt::format("{}.{}", spec.public_prefix, 100 + net_index),
                  fmt::format("10.0.{}.1", net_index), std::move(*ns)};
    if (auto r = attach(internet_, "br0", router.ns, "wan", router.public_address + "/24"); !r)
      return fail(net.name, r.error());
    if (auto r = bridge(router.ns, "lan0", router.lan_address + "/24"); !r) return fail(net.name, r.error());
    std::vector<std::string> masquerade = {"iptables", "-t",  "nat", "-A",        "POSTROUTING",
                                           "-o",       "wan", "-j",  "MASQUERADE"};
    // Plain masquerading keeps the inner source port when it is free, so one socket shows the same
    // outside port to different destinations. This flag picks a random port for each connection,
    // so a port learned from one peer does not hold for another.
    if (net.nat == NatKind::symmetric) masquerade.push_back("--random-fully");
    // Order matters, as the first matching rule wins: replies to connections opened from inside
    // are accepted before the DROP that catches the rest. The filter rules name wan, so traffic
    // coming from the LAN is untouched.
    const std::vector<std::vector<std::string>> nat = {
        masquerade,
        // Like a home router: whatever arrives from outside unsolicited is dropped without an
        // answer, for the private hosts and for the router itself.
        {"iptables", "-A", "FORWARD", "-i", "wan", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
         "-j", "ACCEPT"},
        {"iptables", "-A", "FORWARD", "-i", "wan", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
         "ACCEPT"},
        {"iptables", "-A", "INPUT", "-i", "wan", "-j", "DROP"},
    };
    // Without forwarding the kernel would not pass packets between lan0 and wan, whatever the
    // rules say.
    if (auto r = router.ns.write_sysctl("net/ipv4/ip_forward", "1"); !r) return fail(net.name, r.error());
    for (const auto& c : nat)
      if (auto r = router.ns.run(c); !r) return fail(net.name, r.error());
    int next_private = 10;
    for (const auto& name : net.hosts) {
      auto hns = NetNs::create();
      if (!hns) return fail(name, hns.error());
      std::string address = fmt::format("10.0.{}.{}", net_index, next_private++);
      if (auto r = attach(router.ns, "lan0", *hns, "eth0", address + "/24"); !r) return fail(name, r.error());
      // Needs the address and link attach() has just set up, or the gateway would be unreachable.
      // Being a default route, it also gives multicast its interface.
      if (auto r = hns->run({"ip", "route", "add", "default", "via", router.lan_address}); !r)
        return fail(name, r.error());
      hosts_.push_back(Host{name, address, std::move(*hns)});
      host_router_.push_back(net.name);
    }
    // Moved in last, because the loop above still uses the router's namespace and LAN address.
    routers_.push_back(std::move(router));
  }
  return {};
}

// An unknown name is a mistake in the test itself, so it aborts instead of returning an error. The
// reference points into hosts_ and lives as long as the lab.
const Host& NatLab::host(const std::string& name) const {
  for (const auto& h : hosts_)
    if (h.name == name) return h;
  std::fprintf(stderr, "NAT lab: no host named %s\n", name.c_str());
  std::abort();
}

const Router& NatLab::router(const std::string& name) const {
  for (const auto& r : routers_)
    if (r.name == name) return r;
  std::fprintf(stderr, "NAT lab: no router named %s\n", name.c_str());
  std::abort();
}

// Null means either a public host or an unknown name; unlike host(), an unknown host does not
// abort here.
const Router* NatLab::router_of(const std::string& host) const {
  for (std::size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i].name == host) return host_router_[i].empty() ? nullptr : &router(host_router_[i]);
  return nullptr;
}

}  // namespace qb::net::lab
