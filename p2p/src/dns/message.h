// DNS messages (RFC 1035) as this stack needs them: queries, and answers with A, AAAA, TXT,
// PTR and SRV records; other record types are kept as raw data. Shared by the unicast
// resolver and by mDNS. Values; safe to share between threads when const.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::p2p::dns {

enum class RecordType : std::uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33, any = 255 };
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;  // dotted, without the final dot
  RecordType type = RecordType::a;
  std::uint16_t klass = kClassIn;  // mDNS puts its unicast-response bit at the top
  auto operator<=>(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  auto operator<=>(const Srv&) const = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
// A: Ipv4, AAAA: Ipv6, TXT: its character strings, PTR: the name pointed to, SRV: Srv,
// anything else: the raw record data.
using RecordData = std::variant<Ipv4, Ipv6, std::vector<std::string>, std::string, Srv, Bytes>;

struct Record {
  std::string name;
  RecordType type = RecordType::a;
  std::uint16_t klass = kClassIn;  // mDNS puts its cache-flush bit at the top
  std::uint32_t ttl = 0;
  RecordData data;
  auto operator<=>(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, RCODE as on the wire
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool is_response() const { return flags & 0x8000; }
  bool truncated() const { return flags & 0x0200; }
  int rcode() const { return flags & 0x000f; }
  auto operator<=>(const Message&) const = default;
};

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;

// The wire form; fails for a name with an empty or over-long label or over 255 bytes, or
// record data that does not fit its type.
Result<Bytes> encode(const Message& m);
// Reads a whole message; any malformed part (short data, a bad or looping compression
// pointer, an over-long name, record data that disagrees with its type) is an error.
Result<Message> decode(ByteSpan wire);

// "a.b." and "A.b" compare equal to "a.b": DNS names are case-insensitive.
std::string normalize_name(std::string_view name);

}  // namespace qb::p2p::dns
