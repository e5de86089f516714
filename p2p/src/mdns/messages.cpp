#include "p2p/src/mdns/messages.h"

#include <algorithm>
#include <chrono>

namespace qb::p2p::mdns {
namespace {

std::string bare(std::string_view name) { return dns::normalize_name(name); }

bool only_ipv4(const Multiaddr& a) {
  return !a.components().empty() && a.components()[0].protocol == Protocol::ip4;
}

}  // namespace

Bytes build_query(std::string_view service) {
  dns::Message q;
  q.questions.push_back({bare(service), dns::RecordType::ptr, dns::kClassIn});
  return encode(q).value_or(Bytes{});
}

Result<Bytes> build_response(std::string_view service, std::string_view peer_name, const PeerId& peer,
                             const std::vector<Multiaddr>& addrs, Duration ttl) {
  auto secs = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  std::string instance = std::string(peer_name) + "." + bare(service);
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers.push_back({bare(service), dns::RecordType::ptr, dns::kClassIn, secs, instance});
  std::vector<std::string> strings;
  for (const auto& a : addrs) {
    if (!only_ipv4(a)) continue;
    auto full = a.without_trailing_peer().with(Protocol::p2p, peer.to_bytes());
    strings.push_back("dnsaddr=" + full.to_string());
  }
  if (strings.empty()) return fail("no IPv4 address to announce");
  m.additionals.push_back({instance, dns::RecordType::txt, dns::kClassIn, secs, std::move(strings)});
  return encode(m);
}

bool asks_for(const dns::Message& m, std::string_view service) {
  if (m.is_response()) return false;
  auto want = bare(service);
  return std::any_of(m.questions.begin(), m.questions.end(), [&](const dns::Question& q) {
    return (q.type == dns::RecordType::ptr || q.type == dns::RecordType::any) && bare(q.name) == want;
  });
}

std::vector<Announced> parse_response(const dns::Message& m, std::string_view service) {
  std::vector<Announced> out;
  if (!m.is_response()) return out;
  auto want = bare(service);
  // The instances the service points at, each with its shortest PTR lifetime: a repeated
  // PTR is read once, so repeated records cannot multiply the work or the answer.
  std::map<std::string, std::uint32_t> instances;
  for (const auto& ptr : m.answers) {
    auto* target = std::get_if<std::string>(&ptr.data);
    if (ptr.type != dns::RecordType::ptr || !target || bare(ptr.name) != want) continue;
    auto [it, fresh] = instances.try_emplace(bare(*target), ptr.ttl);
    if (!fresh) it->second = std::min(it->second, ptr.ttl);
  }
  if (instances.empty()) return out;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& txt : *section) {
      auto* strings = std::get_if<std::vector<std::string>>(&txt.data);
      if (txt.type != dns::RecordType::txt || !strings) continue;
      auto instance = instances.find(bare(txt.name));
      if (instance == instances.end()) continue;
      for (const auto& s : *strings) {
        if (!s.starts_with("dnsaddr=")) continue;
        auto addr = Multiaddr::parse(std::string_view(s).substr(8));
        if (!addr || !only_ipv4(*addr)) continue;
        auto id = addr->trailing_peer();
        if (!id) continue;
        auto peer = PeerId::from_bytes(*id);
        if (!peer) continue;
        out.push_back({*peer, *addr, std::chrono::seconds(std::min(instance->second, txt.ttl))});
      }
    }
  }
  return out;
}

bool PeerCache::insert(const PeerId& peer, const Multiaddr& addr, TimePoint expires) {
  auto [it, fresh] = entries_.insert_or_assign({peer, addr}, expires);
  return fresh;
}

std::vector<std::pair<PeerId, Multiaddr>> PeerCache::expire(TimePoint now) {
  std::vector<std::pair<PeerId, Multiaddr>> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second <= now) {
      gone.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<TimePoint> PeerCache::next_expiry() const {
  std::optional<TimePoint> first;
  for (const auto& [key, t] : entries_)
    if (!first || t < *first) first = t;
  return first;
}

std::vector<Multiaddr> PeerCache::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (const auto& [key, t] : entries_)
    if (key.first == peer) out.push_back(key.second);
  return out;
}

}  // namespace qb::p2p::mdns
