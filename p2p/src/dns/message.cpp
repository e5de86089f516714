/*
 * Converts between Message values and DNS wire bytes. On the way out, encode writes the header and
 * then each section, with put_name and put_data appending to one buffer; names are written in
 * full, without compression. On the way in, decode moves one Reader over the whole datagram,
 * because a compressed name may refer to bytes far before the record that holds it. Errors travel
 * up as Result values, and a failure anywhere discards the partly built output.
 */
#include "p2p/src/dns/message.h"

#include <fmt/format.h>

#include <cctype>

namespace qb::p2p::dns {
namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes each label as a length byte and its text, then a zero byte: "a.b" and "a.b." both give 1
// 'a' 1 'b' 0, and an empty name gives just the 0. "a..b" fails at its empty middle label. On
// failure the labels already written stay in out, so the caller must drop the buffer.
Result<void> put_name(Bytes& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Starts at 1 for the closing zero byte. "a.b" counts 1 + 2 + 2 = 5, the same sum Reader::name()
  // makes when reading.
  std::size_t total = 1;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel)
      return fail(fmt::format("Invalid DNS label in \"{}\"", name));
    total += label.size() + 1;
    if (total > kMaxName) return fail("DNS name is longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

// Builds the data in its own buffer because the 16-bit length goes in front of it and is known
// only at the end. The variant must hold the alternative that belongs to r.type, otherwise the
// record is refused.
Result<void> put_data(Bytes& out, const Record& r) {
  Bytes data;
  auto bad = [&] { return fail(fmt::format("DNS record data does not fit type {}", int(r.type))); };
  switch (r.type) {
    case RecordType::a:
      if (auto* v = std::get_if<Ipv4>(&r.data))
        data.assign(v->begin(), v->end());
      else
        return bad();
      break;
    case RecordType::aaaa:
      if (auto* v = std::get_if<Ipv6>(&r.data))
        data.assign(v->begin(), v->end());
      else
        return bad();
      break;
    case RecordType::txt:
      if (auto* v = std::get_if<std::vector<std::string>>(&r.data)) {
        for (const auto& s : *v) {
          // One length byte precedes each string, so 255 is the most it can express.
          if (s.size() > 255) return fail("DNS character string is longer than 255 bytes");
          data.push_back(static_cast<std::uint8_t>(s.size()));
          data.insert(data.end(), s.begin(), s.end());
        }
      } else {
        return bad();
      }
      break;
    case RecordType::ptr:
      if (auto* v = std::get_if<std::string>(&r.data)) {
        if (auto ok = put_name(data, *v); !ok) return ok;
      } else {
        return bad();
      }
      break;
    case RecordType::srv:
      if (auto* v = std::get_if<Srv>(&r.data)) {
        put16(data, v->priority);
        put16(data, v->weight);
        put16(data, v->port);
        if (auto ok = put_name(data, v->target); !ok) return ok;
      } else {
        return bad();
      }
      break;
    // Types without a case here travel as raw Bytes, which mirrors what read_record() stores for
    // them.
    default:
      if (auto* v = std::get_if<Bytes>(&r.data))
        data = *v;
      else
        return bad();
  }
  if (data.size() > 0xffff) return fail("DNS record data is too long");
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

// Cursor over the whole message. pos_ must stay at or below wire_.size(), because the bounds
// checks subtract it from the size and would wrap around otherwise; seek() relies on its caller
// for that.
class Reader {
 public:
  explicit Reader(ByteSpan wire) : wire_(wire) {}
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }

  Result<std::uint16_t> u16() {
    if (wire_.size() - pos_ < 2) return fail("DNS message is truncated");
    std::uint16_t v = static_cast<std::uint16_t>(wire_[pos_] << 8 | wire_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return std::uint32_t{*hi} << 16 | *lo;
  }
  Result<ByteSpan> take(std::size_t n) {
    if (wire_.size() - pos_ < n) return fail("DNS message is truncated");
    auto s = wire_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Follows compression pointers only backwards, so a loop cannot form.
  Result<std::string> name() {
    // Walks with `at` and leaves pos_ alone until the name is complete, so a failed read does not
    // move the cursor.
    std::string out;
    std::size_t at = pos_;
    std::optional<std::size_t> resume;
    std::size_t length = 1;
    for (;;) {
      if (at >= wire_.size()) return fail("DNS message is truncated");
      std::uint8_t len = wire_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= wire_.size()) return fail("DNS message is truncated");
        // The low six bits of the first byte and the whole second byte form an offset from the
        // start of the message: bytes 0xc0 0x0c point to offset 12, just after the header.
        std::size_t target = (len & 0x3f) << 8 | wire_[at + 1];
        if (target >= at) return fail("DNS name has a compression pointer that does not point back");
        // Only the first pointer sets where reading goes on. Its two bytes end the name at its
        // place in the record, however many further pointers are followed.
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      if (len & 0xc0) return fail("DNS name has an unknown label type");
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      if (at + 1 + len > wire_.size()) return fail("DNS message is truncated");
      // Besides keeping the size limit, this ends a walk whose labels lead forward to the same
      // pointer again, since each round adds to length.
      length += len + 1;
      if (length > kMaxName) return fail("DNS name is longer than 255 bytes");
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(wire_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  ByteSpan wire_;
  std::size_t pos_ = 0;
};

// Declares var, and var_r beside it, in the enclosing scope, or returns the error from the
// function. It expands to several statements, so it can't be the unbraced body of an if or a loop,
// and each name can be used once per scope.
#define QB_TRY(var, expr)                                           \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

Result<Record> read_record(Reader& in) {
  Record r;
  QB_TRY(name, in.name());
  QB_TRY(type, in.u16());
  QB_TRY(klass, in.u16());
  QB_TRY(ttl, in.u32());
  QB_TRY(len, in.u16());
  r.name = std::move(name);
  r.type = static_cast<RecordType>(type);
  r.klass = klass;
  r.ttl = ttl;
  std::size_t start = in.pos();
  // Takes the data as a block first, which proves that len bytes exist and leaves the cursor at
  // the record's end. Types that contain a name seek back to start and read again through the
  // whole message.
  QB_TRY(raw, in.take(len));
  std::size_t end = in.pos();
  auto wrong = [&] { return fail(fmt::format("DNS record of type {} has malformed data", type)); };
  switch (r.type) {
    case RecordType::a: {
      if (len != 4) return wrong();
      Ipv4 v;
      std::copy(raw.begin(), raw.end(), v.begin());
      r.data = v;
      break;
    }
    case RecordType::aaaa: {
      if (len != 16) return wrong();
      Ipv6 v;
      std::copy(raw.begin(), raw.end(), v.begin());
      r.data = v;
      break;
    }
    case RecordType::txt: {
      std::vector<std::string> strings;
      std::size_t i = 0;
      while (i < raw.size()) {
        std::size_t n = raw[i];
        // A string may not run past its record: with 3 data bytes and a length byte of 5, 0 + 1 +
        // 5 > 3 is malformed.
        if (i + 1 + n > raw.size()) return wrong();
        strings.emplace_back(reinterpret_cast<const char*>(raw.data() + i + 1), n);
        i += 1 + n;
      }
      r.data = std::move(strings);
      break;
    }
    case RecordType::ptr: {
      in.seek(start);
      QB_TRY(target, in.name());
      // A name must end exactly where len says. This works for compressed names too, since name()
      // leaves the cursor after the first pointer and not at its target.
      if (in.pos() != end) return wrong();
      r.data = std::move(target);
      break;
    }
    case RecordType::srv: {
      in.seek(start);
      Srv s;
      QB_TRY(pri, in.u16());
      QB_TRY(weight, in.u16());
      QB_TRY(port, in.u16());
      // Catches data shorter than the three numbers: with len 4 the cursor stands at start + 6,
      // beyond end.
      if (in.pos() > end) return wrong();
      QB_TRY(target, in.name());
      if (in.pos() != end) return wrong();
      s.priority = pri;
      s.weight = weight;
      s.port = port;
      s.target = std::move(target);
      r.data = std::move(s);
      break;
    }
    default:
      r.data = Bytes(raw.begin(), raw.end());
  }
  return r;
}

}  // namespace

std::string normalize_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Bytes> encode(const Message& m) {
  Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = put_name(out, q.name); !ok) return std::unexpected(ok.error());
    put16(out, static_cast<std::uint16_t>(q.type));
    put16(out, q.klass);
  }
  // The order must match the counts written above, as the reader tells the sections apart by count
  // alone.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = put_name(out, r.name); !ok) return std::unexpected(ok.error());
      put16(out, static_cast<std::uint16_t>(r.type));
      put16(out, r.klass);
      put32(out, r.ttl);
      if (auto ok = put_data(out, r); !ok) return std::unexpected(ok.error());
    }
  }
  return out;
}

Result<Message> decode(ByteSpan wire) {
  Reader in(wire);
  Message m;
  QB_TRY(id, in.u16());
  QB_TRY(flags, in.u16());
  QB_TRY(qd, in.u16());
  QB_TRY(an, in.u16());
  QB_TRY(ns, in.u16());
  QB_TRY(ar, in.u16());
  m.id = id;
  m.flags = flags;
  // Each entry takes at least 5 bytes, so counts beyond the data are refused before reading.
  if (std::size_t{qd} + an + ns + ar > wire.size() / 5) return fail("DNS message is truncated");
  // The entries carry no section mark, so they are read strictly in header order. One malformed
  // entry fails the whole message; bytes after the last counted entry are not looked at.
  for (int i = 0; i < qd; ++i) {
    Question q;
    QB_TRY(name, in.name());
    QB_TRY(type, in.u16());
    QB_TRY(klass, in.u16());
    q.name = std::move(name);
    q.type = static_cast<RecordType>(type);
    q.klass = klass;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    for (int i = 0; i < count; ++i) {
      QB_TRY(r, read_record(in));
      section->push_back(std::move(r));
    }
  }
  return m;
}

}  // namespace qb::p2p::dns
