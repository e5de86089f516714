/*
 * Converts multiaddrs between text, bytes and a list of components. parse and from_bytes check
 * each value before appending it, while push and with store what they are given. value_size steers
 * all four conversions: it tells whether a protocol has no value, a fixed width or a length
 * prefix. A new protocol therefore has to be added consistently to value_size, known_code,
 * known_name, protocol_name and the two value converters.
 */
#include "p2p/src/core/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/src/proto.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p {
namespace {

// Size of a fixed-width value in bytes; -1 for length-prefixed values.
int value_size(Protocol p) {
  // Protocols not listed count as length-prefixed, which covers the dns names and p2p. A new one
  // of fixed width needs a case here, or its bytes would be read and written with a length that
  // does not belong there.
  switch (p) {
    case Protocol::ip4:
      return 4;
    case Protocol::ip6:
      return 16;
    case Protocol::tcp:
    case Protocol::udp:
      return 2;
    case Protocol::p2p_circuit:
    case Protocol::quic_v1:
      return 0;
    default:
      return -1;
  }
}

// The cast checks nothing, so this list is what keeps undeclared codes out of Protocol; it must
// agree with the enum.
std::optional<Protocol> known_code(std::uint64_t code) {
  switch (code) {
    case 4:
    case 6:
    case 41:
    case 53:
    case 54:
    case 55:
    case 56:
    case 273:
    case 290:
    case 421:
    case 461:
      return static_cast<Protocol>(code);
    default:
      return std::nullopt;
  }
}

// Matches against protocol_name, so the names that to_string prints are the ones parse accepts.
std::optional<Protocol> known_name(std::string_view name) {
  for (auto p : {Protocol::ip4, Protocol::tcp, Protocol::ip6, Protocol::dns, Protocol::dns4, Protocol::dns6,
                 Protocol::dnsaddr, Protocol::udp, Protocol::p2p_circuit, Protocol::p2p, Protocol::quic_v1}) {
    if (protocol_name(p) == name) return p;
  }
  // Accepted on input only: /ipfs/ID is printed back as /p2p/ID.
  if (name == "ipfs") return Protocol::p2p;
  return std::nullopt;
}

bool is_dns(Protocol p) {
  return p == Protocol::dns || p == Protocol::dns4 || p == Protocol::dns6 || p == Protocol::dnsaddr;
}

Result<Bytes> value_from_text(Protocol p, std::string_view text) {
  switch (p) {
    case Protocol::ip4: {
      // inet_pton needs a terminated string, and text is usually a slice from the middle of an
      // address.
      std::string s(text);
      Bytes b(4);
      if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return fail("invalid ip4 address: " + s);
      return b;
    }
    case Protocol::ip6: {
      std::string s(text);
      Bytes b(16);
      if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return fail("invalid ip6 address: " + s);
      return b;
    }
    case Protocol::tcp:
    case Protocol::udp: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The ptr test rejects trailing characters such as "80x"; the range test rejects 65536,
      // which still fits in v.
      if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty() || v > 65535)
        return fail("invalid port: " + std::string(text));
      // High byte first: 4001 is 0x0fa1, stored as 0f a1. Component::port reverses this.
      return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)};
    }
    case Protocol::p2p: {
      auto id = PeerId::parse(text);
      if (!id) return std::unexpected(id.error());
      return id->to_bytes();
    }
    default:
      if (is_dns(p)) {
        if (text.empty()) return fail("empty dns name");
        // As the binary form demands, so both forms accept the same addresses.
        if (!proto::is_utf8(as_bytes(text))) return fail("invalid dns name: not UTF-8");
        return to_bytes(text);
      }
      return Bytes{};
  }
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  switch (p) {
    case Protocol::ip4:
      return "ip4";
    case Protocol::tcp:
      return "tcp";
    case Protocol::ip6:
      return "ip6";
    case Protocol::dns:
      return "dns";
    case Protocol::dns4:
      return "dns4";
    case Protocol::dns6:
      return "dns6";
    case Protocol::dnsaddr:
      return "dnsaddr";
    case Protocol::udp:
      return "udp";
    case Protocol::p2p_circuit:
      return "p2p-circuit";
    case Protocol::p2p:
      return "p2p";
    case Protocol::quic_v1:
      return "quic-v1";
  }
  return "?";
}

// The value must have its protocol's width: inet_ntop reads 4 or 16 bytes whatever the size, and
// port() is dereferenced without a check. parse and from_bytes ensure this; a caller of push has
// to.
std::string Component::value_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (protocol) {
    case Protocol::ip4:
      inet_ntop(AF_INET, value.data(), buf, sizeof buf);
      return buf;
    case Protocol::ip6:
      inet_ntop(AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    case Protocol::tcp:
    case Protocol::udp:
      return std::to_string(*port());
    case Protocol::p2p:
      return base58_encode(value);
    default:
      return is_dns(protocol) ? qb::to_string(value) : std::string();
  }
}

std::optional<std::uint16_t> Component::port() const {
  if ((protocol != Protocol::tcp && protocol != Protocol::udp) || value.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

// Names and values alternate, except that a protocol of size 0 takes no value. An address without
// components is an error, so "/" alone fails.
Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  Multiaddr out;
  if (text.empty() || text.front() != '/') return fail("invalid multiaddr: must begin with '/'");
  std::size_t pos = 1;
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (auto name = next()) {
    if (name->empty()) {
      if (pos > text.size()) break;  // a single trailing slash
      return fail("invalid multiaddr: empty component");
    }
    auto p = known_name(*name);
    if (!p) return fail("unknown protocol string: " + std::string(*name));
    Bytes value;
    if (value_size(*p) != 0) {
      auto v = next();
      if (!v || v->empty()) return fail("missing value for /" + std::string(*name));
      auto b = value_from_text(*p, *v);
      if (!b) return std::unexpected(b.error());
      value = std::move(*b);
    }
    out.components_.push_back({*p, std::move(value)});
  }
  if (out.components_.empty()) return fail("invalid multiaddr: no components");
  return out;
}

// Each component is a code, a length if the protocol has no fixed width, and the value. Empty
// input gives an address without components and no error, unlike parse.
Result<Multiaddr> Multiaddr::from_bytes(ByteSpan bytes) {
  Multiaddr out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto code = proto::read_varint(bytes.subspan(pos));
    if (!code) return fail("invalid multiaddr: bad protocol varint");
    pos += code->second;
    auto p = known_code(code->first);
    if (!p) return fail("unknown protocol code: " + std::to_string(code->first));
    int size = value_size(*p);
    std::size_t len = 0;
    if (size < 0) {
      auto l = proto::read_varint(bytes.subspan(pos));
      if (!l) return fail("invalid multiaddr: bad length varint");
      pos += l->second;
      // Compared by subtraction because pos plus an announced length could wrap around; pos never
      // exceeds the size, so the difference cannot. The narrowing to size_t below relies on this
      // test.
      if (l->first > bytes.size() - pos) return fail("invalid multiaddr: value past the end");
      len = l->first;
    } else {
      len = static_cast<std::size_t>(size);
      if (len > bytes.size() - pos) return fail("invalid multiaddr: value past the end");
    }
    Bytes value(bytes.begin() + pos, bytes.begin() + pos + len);
    pos += len;
    // These checks match the text form. A dns name holding a slash would print as extra components
    // and parse back as a different address.
    if (*p == Protocol::p2p && !PeerId::from_bytes(value)) return fail("invalid multiaddr: bad peer id");
    if (is_dns(*p) &&
        (value.empty() || !proto::is_utf8(value) || qb::to_string(value).find('/') != std::string::npos))
      return fail("invalid multiaddr: bad dns name");
    out.components_.push_back({*p, std::move(value)});
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (const auto& c : components_) {
    s += '/';
    s += protocol_name(c.protocol);
    if (value_size(c.protocol) != 0) {
      s += '/';
      s += c.value_text();
    }
  }
  return s;
}

// Mirrors from_bytes: the length is written only for protocols without a fixed width, so a value
// of the wrong size would shift everything after it when read back.
Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    proto::put_varint(out, static_cast<std::uint32_t>(c.protocol));
    if (value_size(c.protocol) < 0) proto::put_varint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Stores the value unchecked; the caller answers for its width and form.
Multiaddr& Multiaddr::push(Protocol p, Bytes value) {
  components_.push_back({p, std::move(value)});
  return *this;
}

Multiaddr Multiaddr::with(Protocol p, Bytes value) const {
  Multiaddr copy = *this;
  copy.push(p, std::move(value));
  return copy;
}

// Looks at the last component alone, so an address ending in /p2p/ID/p2p-circuit has no trailing
// peer.
std::optional<Bytes> Multiaddr::trailing_peer() const {
  if (components_.empty() || components_.back().protocol != Protocol::p2p) return std::nullopt;
  return components_.back().value;
}

// Removes one component at most: /p2p/A/p2p-circuit/p2p/B keeps A and loses B.
Multiaddr Multiaddr::without_trailing_peer() const {
  Multiaddr copy = *this;
  if (trailing_peer()) copy.components_.pop_back();
  return copy;
}

bool Multiaddr::contains(Protocol p) const {
  for (const auto& c : components_)
    if (c.protocol == p) return true;
  return false;
}

// ip must be a valid literal, because the parsed value is dereferenced without a check; a host
// name is not accepted. A colon marks it as IPv6.
Multiaddr Multiaddr::ip_tcp(std::string_view ip, std::uint16_t port) {
  Multiaddr m;
  bool v6 = ip.find(':') != std::string_view::npos;
  m.push(v6 ? Protocol::ip6 : Protocol::ip4, *value_from_text(v6 ? Protocol::ip6 : Protocol::ip4, ip));
  m.push(Protocol::tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  return m;
}

}  // namespace qb::p2p
