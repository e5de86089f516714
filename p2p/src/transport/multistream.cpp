/*
 * Settles on one protocol id by exchanging short text lines, each behind a varint length. Both
 * sides send the same header and check the other's; then the dialer proposes ids one at a time and
 * the listener echoes the id it takes or answers "na". Reading takes one message's exact bytes off
 * the stream and hands them to the buffer parser, so both paths share the checks on the body.
 * Stream failures come back as io errors, malformed or unexpected text as protocol errors, and a
 * refusal of every id as unsupported.
 */
#include "p2p/src/transport/multistream.h"

#include "base/src/proto.h"

namespace qb::p2p {
namespace {

NegotiationError io_error(const io::IoError& e) { return {NegotiationError::Kind::io, e.message}; }
NegotiationError protocol_error(std::string m) { return {NegotiationError::Kind::protocol, std::move(m)}; }

// Frames all texts into one buffer and sends it with a single write_all. The texts are taken by
// value so that they live in the coroutine frame across suspension.
Task<Negotiated<void>> write_messages(io::ByteStream& s, std::vector<std::string> texts) {
  Bytes out;
  for (const auto& t : texts) {
    Bytes m = encode_multistream_message(t);
    out.insert(out.end(), m.begin(), m.end());
  }
  auto r = co_await io::write_all(s, out);
  if (!r) co_return std::unexpected(io_error(r.error()));
  co_return Negotiated<void>{};
}

Task<Negotiated<void>> expect_header(io::ByteStream& s) {
  auto h = co_await read_multistream_message(s);
  if (!h) co_return std::unexpected(h.error());
  if (*h != kMultistreamHeader)
    co_return std::unexpected(protocol_error("unexpected multistream header: " + *h));
  co_return Negotiated<void>{};
}

}  // namespace

Bytes encode_multistream_message(std::string_view text) {
  Bytes out;
  // The length counts the line feed, so "na" goes out as 3, 'n', 'a', '\n'.
  proto::put_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

std::expected<std::optional<std::pair<std::string, std::size_t>>, NegotiationError> parse_multistream_message(
    ByteSpan data) {
  std::uint64_t len = 0;
  std::size_t i = 0;
  for (;; ++i) {
    // Tested before the three-byte limit: three continuation bytes alone ask for more data, and a
    // fourth byte turns them into an error.
    if (i >= data.size()) return std::nullopt;
    if (i >= 3) return std::unexpected(protocol_error("multistream message length too long"));
    // Seven bits a byte, lowest first: 0x80 0x02 gives 0 + (2 << 7) = 256.
    len |= std::uint64_t{data[i] & 0x7fu} << (7 * i);
    if ((data[i] & 0x80) == 0) break;
  }
  ++i;
  // Judged before the body has arrived, so a bad length fails at once. Refusing zero also keeps
  // body.back() and len - 1 below valid.
  if (len == 0 || len > kMaxMultistreamMessage)
    return std::unexpected(protocol_error("invalid multistream message length " + std::to_string(len)));
  if (data.size() - i < len) return std::nullopt;
  auto body = data.subspan(i, len);
  if (body.back() != '\n') return std::unexpected(protocol_error("multistream message without line feed"));
  auto text = body.first(len - 1);
  if (!proto::is_utf8(text)) return std::unexpected(protocol_error("multistream message is not UTF-8"));
  return std::pair{to_string(text), i + len};
}

Task<Negotiated<std::string>> read_multistream_message(io::ByteStream& s) {
  Bytes buf;
  buf.reserve(64);
  // The length varint byte by byte, then the body in one read, so nothing past the
  // message is consumed from the stream.
  while (true) {
    std::uint8_t b;
    auto r = co_await io::read_exact(s, std::span(&b, 1));
    if (!r) co_return std::unexpected(io_error(r.error()));
    buf.push_back(b);
    if ((b & 0x80) == 0) break;
    // Stops after a third byte that still has its continuation bit, without reading a fourth.
    if (buf.size() >= 3) co_return std::unexpected(protocol_error("multistream message length too long"));
  }
  auto len = proto::read_varint(buf);
  // Must come before the resize, which trusts this length for its allocation.
  if (!len || len->first == 0 || len->first > kMaxMultistreamMessage)
    co_return std::unexpected(protocol_error("invalid multistream message length"));
  std::size_t head = buf.size();
  buf.resize(head + len->first);
  auto r = co_await io::read_exact(s, std::span(buf).subspan(head));
  if (!r) co_return std::unexpected(io_error(r.error()));
  auto parsed = parse_multistream_message(buf);
  if (!parsed) co_return std::unexpected(parsed.error());
  // The buffer holds one whole frame by now, so the parser yields a text or an error and the inner
  // optional is set.
  co_return std::move((*parsed)->first);
}

Task<Negotiated<std::string>> select_outbound(io::ByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty())
    co_return std::unexpected(
        NegotiationError{NegotiationError::Kind::unsupported, "no protocols to propose"});
  // The header and the first id leave in one write, which saves a round trip; the replies are then
  // read in the same order.
  std::vector<std::string> first{std::string(kMultistreamHeader), protocols[0]};
  auto w = co_await write_messages(s, std::move(first));
  if (!w) co_return std::unexpected(w.error());
  auto h = co_await expect_header(s);
  if (!h) co_return std::unexpected(h.error());
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first id has already gone out with the header.
    if (i > 0) {
      std::vector<std::string> next{protocols[i]};
      auto w2 = co_await write_messages(s, std::move(next));
      if (!w2) co_return std::unexpected(w2.error());
    }
    auto answer = co_await read_multistream_message(s);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != "na")
      co_return std::unexpected(protocol_error("unexpected multistream answer: " + *answer));
  }
  co_return std::unexpected(
      NegotiationError{NegotiationError::Kind::unsupported, "protocol negotiation failed"});
}

Task<Negotiated<std::string>> select_inbound(io::ByteStream& s,
                                             const std::function<bool(std::string_view)>& supported) {
  auto h = co_await expect_header(s);
  if (!h) co_return std::unexpected(h.error());
  std::vector<std::string> header{std::string(kMultistreamHeader)};
  auto w = co_await write_messages(s, std::move(header));
  if (!w) co_return std::unexpected(w.error());
  // A peer proposing forever is cut off; real peers propose a handful of ids.
  for (int round = 0; round < 64; ++round) {
    auto proposal = co_await read_multistream_message(s);
    if (!proposal) co_return std::unexpected(proposal.error());
    // "ls" and a repeated header are refused with "na" without asking `supported`, and each uses
    // up a round.
    if (*proposal != "ls" && *proposal != kMultistreamHeader && supported(*proposal)) {
      std::vector<std::string> accept{*proposal};
      auto w2 = co_await write_messages(s, std::move(accept));
      if (!w2) co_return std::unexpected(w2.error());
      co_return *proposal;
    }
    std::vector<std::string> na{"na"};
    auto w3 = co_await write_messages(s, std::move(na));
    if (!w3) co_return std::unexpected(w3.error());
  }
  co_return std::unexpected(protocol_error("too many multistream proposals"));
}

}  // namespace qb::p2p
