// Fuzz target: an mDNS packet as the discovery behaviour takes it: decoded, checked for our
// query, and read for the peers it announces. Each announced address comes from its own
// "dnsaddr=" string, so repeated records cannot multiply the answer.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/mdns/messages.h"

namespace qb::fuzz::targets::mdns_packet {

namespace dns = qb::p2p::dns;
namespace mdns = qb::p2p::mdns;

QB_FUZZ_TARGET(mdns_packet) {
  using qb::fuzz::check;
  constexpr std::string_view kService = "_p2p._udp.local";
  auto m = dns::decode(qb::ByteSpan(data, size));
  if (qb::fuzz::refused(m)) return 0;
  (void)mdns::asks_for(*m, kService);
  auto found = mdns::parse_response(*m, kService);
  std::size_t strings = 0;
  for (const auto* section : {&m->answers, &m->additionals})
    for (const auto& r : *section)
      if (auto* txt = std::get_if<std::vector<std::string>>(&r.data))
        for (const auto& s : *txt) strings += s.starts_with("dnsaddr=");
  check(found.size() <= strings);
  for (const auto& a : found) {
    check(a.address.components().front().protocol == qb::p2p::Protocol::ip4);
    check(a.address.trailing_peer() == a.peer.to_bytes());
  }
  return 0;
}

}  // namespace qb::fuzz::targets::mdns_packet
