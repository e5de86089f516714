/*
 * Asks one configured DNS server over UDP and turns its answer into records, IP addresses or text
 * strings. The lookups go through query(), which builds and encodes the question, hands it to
 * exchange() for sending and waiting, and then judges the response code and filters the records.
 * Each exchange opens its own socket and holds its state in the coroutine, so overlapping queries
 * share only the configuration.
 */
#include "p2p/src/dns/resolver.h"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

namespace qb::p2p::dns {
namespace {
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::udp;
}  // namespace

Result<ResolverConfig> system_resolver_config(const std::filesystem::path& resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) return fail(fmt::format("Cannot read the resolver configuration {}", resolv_conf.string()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Comments, blank lines, other keywords and a nameserver without a value are all passed over,
    // as is an address that does not parse; the next line gets its chance.
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(value, ec);
    if (ec) continue;
    ResolverConfig c;
    c.server = udp::endpoint(ip, 53);
    return c;
  }
  return fail(fmt::format("The resolver configuration {} names no nameserver", resolv_conf.string()));
}

Task<Result<Message>> Resolver::exchange(const Bytes& query, std::uint16_t id) {
  udp::socket sock(ex_);
  boost::system::error_code ec;
  sock.open(config_.server.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the remote end, so the system delivers only
  // datagrams from that server's address and port.
  if (!ec) sock.connect(config_.server, ec);
  if (ec)
    co_return fail(
        fmt::format("DNS server {} is unreachable: {}", config_.server.address().to_string(), ec.message()));
  // At least one attempt is made even if the setting is 0 or less. With the defaults, a silent
  // server costs 2 x 5 s = 10 s. Each attempt sends the same bytes with the same id, so a late
  // answer to the first is still accepted during the second.
  for (int attempt = 0; attempt < std::max(1, config_.attempts); ++attempt) {
    sock.send(boost::asio::buffer(query), 0, ec);
    if (ec) co_return fail(fmt::format("DNS query could not be sent: {}", ec.message()));
    // Fixed once per attempt, outside the receive loop, so stray datagrams can't prolong the wait.
    auto deadline = config_.clock->now() + config_.timeout;
    for (;;) {
      std::array<std::uint8_t, 4096> buf;
      auto receive = sock.async_receive(boost::asio::buffer(buf),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto timer = config_.clock->sleep_until(deadline);
      auto got = co_await (std::move(receive) || std::move(timer));
      // Tested before ec, because the receive that the timer cancels reports an error as well, and
      // that one only means the next attempt is due.
      if (got.index() == 1) break;
      if (ec) co_return fail(fmt::format("DNS answer could not be read: {}", ec.message()));
      auto m = decode(ByteSpan(buf.data(), std::get<0>(got)));
      // A stray or malformed datagram is not the answer; keep waiting for ours.
      if (!m || m->id != id || !m->is_response()) continue;
      co_return std::move(*m);
    }
  }
  co_return fail(fmt::format("DNS server {} did not answer in time", config_.server.address().to_string()));
}

Task<Result<std::vector<Record>>> Resolver::query(std::string name, RecordType type) {
  Message q;
  randombytes_buf(&q.id, sizeof q.id);
  q.flags = kFlagRecursionDesired;
  q.questions.push_back({normalize_name(name), type, kClassIn});
  auto wire = encode(q);
  if (!wire) co_return std::unexpected(wire.error());
  auto answer = co_await exchange(*wire, q.id);
  if (!answer) co_return std::unexpected(answer.error());
  // Code 3 says that the name does not exist, which is an answer and not a failure: the caller
  // gets an empty list.
  if (answer->rcode() == 3) co_return std::vector<Record>{};
  if (answer->rcode() != 0)
    co_return fail(fmt::format("DNS server refused the query for {} (code {})", name, answer->rcode()));
  if (answer->truncated()) co_return fail(fmt::format("DNS answer for {} is truncated", name));
  std::vector<Record> out;
  // Drops records of other types, such as a CNAME on the way to the address. The mask clears the
  // top class bit, so 0x8001 still counts as class 1.
  for (auto& r : answer->answers)
    if (r.type == type && (r.klass & 0x7fff) == kClassIn) out.push_back(std::move(r));
  co_return out;
}

Task<Result<std::vector<boost::asio::ip::address>>> Resolver::lookup_ip(std::string name, bool ipv6) {
  auto records = co_await query(name, ipv6 ? RecordType::aaaa : RecordType::a);
  if (!records) co_return std::unexpected(records.error());
  std::vector<boost::asio::ip::address> out;
  for (const auto& r : *records) {
    if (auto* v4 = std::get_if<Ipv4>(&r.data)) out.push_back(boost::asio::ip::address_v4(*v4));
    if (auto* v6 = std::get_if<Ipv6>(&r.data)) out.push_back(boost::asio::ip::address_v6(*v6));
  }
  co_return out;
}

Task<Result<std::vector<std::string>>> Resolver::lookup_txt(std::string name) {
  // One record may hold several strings; they are flattened into one list, and the borders between
  // records are lost.
  auto records = co_await query(name, RecordType::txt);
  if (!records) co_return std::unexpected(records.error());
  std::vector<std::string> out;
  for (const auto& r : *records)
    if (auto* v = std::get_if<std::vector<std::string>>(&r.data)) out.insert(out.end(), v->begin(), v->end());
  co_return out;
}

}  // namespace qb::p2p::dns
