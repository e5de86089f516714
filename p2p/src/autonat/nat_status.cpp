/*
 * Judges this node's reachability from probe results and decides which probes to request or serve.
 * As a client, ServerPicker chooses the peer to ask and NatTracker folds the outcome into the
 * status. As a server, ServerLimiter bounds the rate and dial_back_addresses narrows the request
 * to what may be dialed. Both sides read addresses through ip_of and judge them by the configured
 * is_global rule. Callers must pass times that do not run backwards.
 */
#include "p2p/src/autonat/nat_status.h"

#include <algorithm>

namespace qb::p2p::autonat {

std::string NatStatus::text() const {
  switch (kind) {
    case Kind::public_:
      return "Public(" + (address ? address->to_string() : std::string()) + ")";
    case Kind::private_:
      return "Private";
    case Kind::unknown:
      break;
  }
  return "Unknown";
}

// With confidence_max 3, the first success turns unknown into public at confidence 0 and three
// more raise it to 3. Three failures then bring it back to 0 with the status unchanged, and the
// fourth flips it to private.
std::optional<NatStatus> NatTracker::record(const ProbeResult& result) {
  NatStatus seen;
  // A result is either public or private, so once one is recorded the status does not return to
  // unknown.
  seen.kind = result.reachable ? NatStatus::Kind::public_ : NatStatus::Kind::private_;
  if (result.reachable) seen.address = result.address;
  if (seen.kind == status_.kind) {
    confidence_ = std::min(confidence_ + 1, config_.confidence_max);
    if (seen == status_) return std::nullopt;
    // Public at another address: the status text changes, confidence carries on.
    auto old = status_;
    status_ = std::move(seen);
    return old;
  }
  if (confidence_ > 0 && status_.kind != NatStatus::Kind::unknown) {
    --confidence_;
    return std::nullopt;
  }
  auto old = status_;
  status_ = std::move(seen);
  // A fresh status starts with no credit: one contrary result would flip it again, and
  // next_interval stays at the retry interval while confidence_max is above 0.
  confidence_ = 0;
  return old;
}

bool is_global_ip(const boost::asio::ip::address& ip) {
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped())
      return is_global_ip(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast()) return false;
    if ((b[0] & 0xfe) == 0xfc) return false;                                         // unique local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // link-local fe80::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return (b[0] & 0xe0) == 0x20;  // global unicast 2000::/3
  }
  auto u = ip.to_v4().to_uint();
  auto in = [u](std::uint32_t net, int bits) { return (u >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) ||
           in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24) || in(0xc0000200, 24) ||
           in(0xc0a80000, 16) || in(0xc6120000, 15) || in(0xc6336400, 24) || in(0xcb007100, 24) ||
           in(0xe0000000, 4) || in(0xf0000000, 4));
}

std::optional<boost::asio::ip::address> ip_of(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    // The size test protects the copy into a fixed array; a component of another length is passed
    // over and the search goes on.
    if (c.protocol == Protocol::ip4 && c.value.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return boost::asio::ip::address_v4(b);
    }
    if (c.protocol == Protocol::ip6 && c.value.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return boost::asio::ip::address_v6(b);
    }
  }
  return std::nullopt;
}

std::optional<PeerId> ServerPicker::pick(const std::vector<std::pair<PeerId, Multiaddr>>& connected,
                                         TimePoint now) {
  for (const auto& [peer, addr] : connected) {
    if (addr.contains(Protocol::p2p_circuit)) continue;
    if (config_.only_global_ips) {
      auto ip = ip_of(addr);
      if (!ip || !config_.is_global(*ip)) continue;
    }
    auto it = last_used_.find(peer);
    if (it != last_used_.end() && now - it->second < config_.throttle_server_period) continue;
    // Marked when picked, not when answered, so a probe that fails still uses up the peer's
    // period.
    last_used_[peer] = now;
    return peer;
  }
  return std::nullopt;
}

// A sliding window of one second. With three per peer, probes at 0.0, 0.2 and 0.4 s pass, one at
// 0.9 s is refused, and one at 1.0 s passes because the first has aged out. Refused probes are not
// recorded, so they do not prolong the wait.
bool ServerLimiter::admit(const PeerId& client, TimePoint now) {
  auto prune = [now](std::deque<TimePoint>& q) {
    while (!q.empty() && now - q.front() >= 1s) q.pop_front();
  };
  prune(all_);
  auto& mine = per_peer_[client];
  prune(mine);
  if (static_cast<int>(all_.size()) >= config_.max_probes_per_second ||
      static_cast<int>(mine.size()) >= config_.max_probes_per_peer_per_second)
    return false;
  all_.push_back(now);
  mine.push_back(now);
  // Forget idle peers so the map stays as small as the recent traffic.
  for (auto it = per_peer_.begin(); it != per_peer_.end();) {
    prune(it->second);
    // erase returns the following iterator, which is why the loop header has no increment.
    it = it->second.empty() ? per_peer_.erase(it) : std::next(it);
  }
  return true;
}

std::expected<std::vector<Multiaddr>, std::string> dial_back_addresses(
    const Config& config, const Multiaddr& observed, const std::vector<Multiaddr>& requested) {
  // A relayed client's IP cannot be known: the address would name the relay.
  if (observed.contains(Protocol::p2p_circuit)) return std::unexpected("client is relayed");
  auto seen = ip_of(observed);
  if (!seen) return std::unexpected("client address has no IP");
  if (config.only_global_ips && !config.is_global(*seen))
    return std::unexpected("client is not at a global address");
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    // Stripped before the duplicate check, so the same address with and without its peer id takes
    // one place.
    auto bare = a.without_trailing_peer();
    if (ip_of(bare) != seen || bare.contains(Protocol::p2p_circuit)) return;
    if (std::find(out.begin(), out.end(), bare) != out.end()) return;
    if (out.size() < config.max_dial_back_addresses) out.push_back(std::move(bare));
  };
  for (const auto& a : requested) add(a);
  if (out.empty()) return std::unexpected("no dialable address");
  return out;
}

}  // namespace qb::p2p::autonat
