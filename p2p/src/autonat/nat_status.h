// The client side's judgement of this node's reachability (AutoNAT v1): the status with its
// confidence, when the next probe is due, and which connected peers may serve a probe; and
// the server side's admission rules (global addresses, rate limits, dial-back addresses).
// Plain state owned by the AutoNAT behaviour on the swarm's strand; times are passed in.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::autonat {

// True for an IP address routed on the public internet: not private, loopback, link-local,
// shared, documentation, benchmark, reserved, multicast, broadcast or unspecified.
bool is_global_ip(const boost::asio::ip::address& ip);

using GlobalIpRule = std::function<bool(const boost::asio::ip::address&)>;

struct Config {
  std::string protocol = "/libp2p/autonat/1.0.0";
  Duration timeout = 30s;           // for the answer to one probe, and to read a request
  Duration boot_delay = 10s;        // before the first probe
  Duration refresh_interval = 60s;  // between probes at full confidence
  Duration retry_interval = 30s;    // between probes while unknown or not yet confident
  int confidence_max = 3;
  Duration throttle_server_period = 90s;  // one probe per server peer in this time
  bool only_global_ips = true;            // for servers we use and clients we serve
  GlobalIpRule is_global = is_global_ip;  // what "global" means; tests widen it
  std::size_t max_dial_back_addresses = 16;
  int max_probes_per_second = 30;
  int max_probes_per_peer_per_second = 3;
  // A dial-back ends within this time, so that its answer reaches the client before the
  // client's own timeout; at most so many run at once, later requests are refused.
  Duration dial_back_timeout = 20s;
  std::size_t max_concurrent_dial_backs = 16;
  std::size_t max_inbound_streams = 64;  // requests read or answered at once; more are reset
  // Observed addresses of ours (from identify) kept to offer to servers, newest first.
  std::size_t max_candidates = 8;
};

struct NatStatus {
  enum class Kind { unknown, public_, private_ } kind = Kind::unknown;
  std::optional<Multiaddr> address;  // the confirmed external address when public
  // "Unknown", "Public(/ip4/1.2.3.4/tcp/4001)", "Private".
  std::string text() const;
  auto operator<=>(const NatStatus&) const = default;
};

// The outcome of one probe; a probe that got no usable answer changes nothing.
struct ProbeResult {
  bool reachable = false;
  std::optional<Multiaddr> address;  // dialed back, when reachable
};

class NatTracker {
 public:
  explicit NatTracker(Config config) : config_(config) {}
  const NatStatus& status() const { return status_; }
  int confidence() const { return confidence_; }

  // Folds one probe result in: agreement raises confidence up to its maximum; disagreement
  // lowers it, and flips the status only from confidence 0. Returns the old status when the
  // status changed.
  std::optional<NatStatus> record(const ProbeResult& result);
  // How long after a probe the next one is due.
  Duration next_interval() const {
    return status_.kind != NatStatus::Kind::unknown && confidence_ >= config_.confidence_max
               ? config_.refresh_interval
               : config_.retry_interval;
  }

 private:
  Config config_;
  NatStatus status_;
  int confidence_ = 0;
};

// The IP of the first ip4/ip6 component; none without one.
std::optional<boost::asio::ip::address> ip_of(const Multiaddr& addr);

// Picks connected peers as probe servers, each at most once per throttle period.
class ServerPicker {
 public:
  explicit ServerPicker(Config config) : config_(config) {}
  // The first candidate (peer with the address it is connected at) that is allowed: seen at
  // a global address when required, and not used within the throttle period. Marks it used.
  std::optional<PeerId> pick(const std::vector<std::pair<PeerId, Multiaddr>>& connected, TimePoint now);

 private:
  Config config_;
  std::map<PeerId, TimePoint> last_used_;
};

// Admission of probes as a server: at most so many per second overall and per peer.
class ServerLimiter {
 public:
  explicit ServerLimiter(Config config) : config_(config) {}
  bool admit(const PeerId& client, TimePoint now);

 private:
  Config config_;
  std::deque<TimePoint> all_;
  std::map<PeerId, std::deque<TimePoint>> per_peer_;
};

// The addresses a server dials back for a client connected from `observed`: the requested
// ones that carry the observed IP, without a trailing /p2p, at most the configured number;
// an error text when the client is refused outright (relayed, or not at a global address).
std::expected<std::vector<Multiaddr>, std::string> dial_back_addresses(
    const Config& config, const Multiaddr& observed, const std::vector<Multiaddr>& requested);

}  // namespace qb::p2p::autonat
