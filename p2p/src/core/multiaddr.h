// Multiaddresses: self-describing network addresses in binary and text form, limited to the
// protocols this stack speaks (ip4, ip6, tcp, udp, quic-v1, dns*, p2p, p2p-circuit); any
// other protocol code or name is refused. Values; safe to share between threads when const.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::p2p {

enum class Protocol : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  ip6 = 41,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  udp = 273,
  p2p_circuit = 290,
  p2p = 421,
  quic_v1 = 461,
};

// "ip4", "p2p-circuit", ...
std::string_view protocol_name(Protocol p);

// One component: the protocol and its value in binary form (empty for flag protocols).
struct Component {
  Protocol protocol;
  Bytes value;
  auto operator<=>(const Component&) const = default;
  // The value as text ("127.0.0.1", "4001", a peer id in base58); empty for flags.
  std::string value_text() const;
  std::optional<std::uint16_t> port() const;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> from_bytes(ByteSpan bytes);

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  Multiaddr& push(Protocol p, Bytes value = {});
  Multiaddr with(Protocol p, Bytes value = {}) const;
  // A copy without the last component when it is /p2p; the peer id bytes it carried.
  std::optional<Bytes> trailing_peer() const;
  Multiaddr without_trailing_peer() const;
  bool contains(Protocol p) const;

  static Multiaddr ip_tcp(std::string_view ip, std::uint16_t port);

  auto operator<=>(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

}  // namespace qb::p2p
