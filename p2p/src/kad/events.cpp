/*
 * Renders the DHT's events and query results as one-line debug strings of the form Name { field:
 * value }. The overload for an event visits the variant and, for query progress, embeds the text
 * of the overload for a query result, which puts the query's name around the outcome. Outcomes
 * pass through expected_text, which adds Ok(..) or Err(..) and hands the payload to the matching
 * lambda. Keys are arbitrary bytes, so they go through lossy_text first. Nothing here keeps state
 * between calls.
 */
#include "p2p/src/kad/events.h"

#include <fmt/format.h>

namespace qb::p2p::kad {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added later; a value outside the three ends at "?". The result is a string literal, which the
// caller must not free.
const char* query_error_name(QueryErrorKind k) {
  switch (k) {
    case QueryErrorKind::timeout:
      return "Timeout";
    case QueryErrorKind::not_found:
      return "NotFound";
    case QueryErrorKind::quorum_failed:
      return "QuorumFailed";
  }
  return "?";
}

// Walks the key one UTF-8 sequence at a time: a complete, valid sequence is copied whole, and
// otherwise one byte is replaced and the scan goes on at the next. The output can be longer than
// the key, as a lone 0xFF turns into three bytes. An empty key gives an empty string.
std::string lossy_text(ByteSpan key) {
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    std::uint8_t c = key[i];
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so two bytes;
    // 0xE2 >> 4 is 0xE, so three; 0xF0 >> 3 is 0x1E, so four. Zero marks a byte that cannot start
    // a sequence, such as the continuation byte 0x80.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test must come before subspan, whose range may not pass the end of the span. The
    // lead byte says nothing about the bytes after it, so the whole sequence still has to pass
    // is_utf8.
    if (n && i + n <= key.size() && proto::is_utf8(key.subspan(i, n))) {
      out.append(reinterpret_cast<const char*>(key.data() + i), n);
      i += n;
    } else {
      // Just one byte is consumed, so a valid character right after a bad byte is still found. A
      // key that ends in the cut-off sequence E2 82 gives two replacement characters, one for each
      // byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

std::string peers_text(const std::vector<PeerId>& peers) {
  std::string s = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) s += (i ? ", " : "") + peers[i].to_base58();
  return s + "]";
}

std::string key_text(const Bytes& k) { return "\"" + lossy_text(k) + "\""; }

// Calls just the lambda for the state that r holds, so neither has to check it. Both must return
// something that can be joined to a std::string.
template <class Ok, class Err, class F, class G>
std::string expected_text(const std::expected<Ok, Err>& r, F ok, G err) {
  return r ? "Ok(" + ok(*r) + ")" : "Err(" + err(r.error()) + ")";
}

// Serves both PutRecord and RepublishRecord, whose outcomes have the same type; the caller adds
// the name that tells them apart.
std::string put_text(const std::expected<PutRecordOk, PutRecordError>& r) {
  return expected_text(
      r, [](const PutRecordOk& o) { return fmt::format("PutRecordOk {{ key: {} }}", key_text(o.key)); },
      [](const PutRecordError& e) {
        // Doubled braces are fmt's escape for a literal brace. A put of key abc that timed out
        // with no peer storing it prints Timeout { key: "abc", success: [] }.
        return fmt::format("{} {{ key: {}, success: {} }}", query_error_name(e.kind), key_text(e.key),
                           peers_text(e.success));
      });
}

std::string add_provider_text(const std::expected<AddProviderOk, AddProviderError>& r) {
  return expected_text(
      r, [](const AddProviderOk& o) { return fmt::format("AddProviderOk {{ key: {} }}", key_text(o.key)); },
      [](const AddProviderError& e) {
        return fmt::format("{} {{ key: {} }}", query_error_name(e.kind), key_text(e.key));
      });
}

}  // namespace

std::string debug_text(const QueryResult& r) {
  using namespace query_result;
  // The if constexpr chain discards the branches for other types, so each branch can read fields
  // that the other alternatives lack.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bootstrap>) {
          return "Bootstrap(" +
                 expected_text(
                     v.result,
                     [](const BootstrapOk& o) {
                       return fmt::format("BootstrapOk {{ peer: {}, num_remaining: {} }}", o.peer.to_base58(),
                                          o.num_remaining);
                     },
                     [](const BootstrapError& e) {
                       return fmt::format("{} {{ peer: {} }}", query_error_name(e.kind), e.peer.to_base58());
                     }) +
                 ")";
        } else if constexpr (std::is_same_v<T, GetClosestPeers>) {
          return "GetClosestPeers(" +
                 expected_text(
                     v.result,
                     [](const GetClosestPeersOk& o) {
                       return fmt::format("GetClosestPeersOk {{ key: {}, peers: {} }}", key_text(o.key),
                                          peers_text(o.peers));
                     },
                     [](const GetClosestPeersError& e) {
                       return fmt::format("{} {{ key: {}, peers: {} }}", query_error_name(e.kind),
                                          key_text(e.key), peers_text(e.peers));
                     }) +
                 ")";
        } else if constexpr (std::is_same_v<T, GetProviders>) {
          return "GetProviders(" +
                 expected_text(
                     v.result,
                     [](const GetProvidersOk& o) {
                       // get_if gives null when the other alternative is held, which is why the
                       // std::get below cannot throw.
                       if (auto* f = std::get_if<GetProvidersOk::FoundProviders>(&o.value))
                         return fmt::format("FoundProviders {{ key: {}, providers: {} }}", key_text(f->key),
                                            peers_text(f->providers));
                       return fmt::format(
                           "FinishedWithNoAdditionalRecord {{ closest_peers: {} }}",
                           peers_text(std::get<GetProvidersOk::FinishedWithNoAdditionalRecord>(o.value)
                                          .closest_peers));
                     },
                     [](const GetProvidersError& e) {
                       return fmt::format("{} {{ key: {}, closest_peers: {} }}", query_error_name(e.kind),
                                          key_text(e.key), peers_text(e.closest_peers));
                     }) +
                 ")";
        } else if constexpr (std::is_same_v<T, StartProviding>) {
          return "StartProviding(" + add_provider_text(v.result) + ")";
        } else if constexpr (std::is_same_v<T, RepublishProvider>) {
          return "RepublishProvider(" + add_provider_text(v.result) + ")";
        } else if constexpr (std::is_same_v<T, GetRecord>) {
          return "GetRecord(" +
                 expected_text(
                     v.result,
                     [](const GetRecordOk& o) {
                       // A record without a peer came from the local store and prints None. The
                       // value appears as its size in bytes, so its content stays out of the text.
                       if (auto* f = std::get_if<GetRecordOk::FoundRecord>(&o.value))
                         return fmt::format(
                             "FoundRecord(PeerRecord {{ peer: {}, key: {}, value: {} bytes }})",
                             f->record.peer ? f->record.peer->to_base58() : "None",
                             key_text(f->record.record.key), f->record.record.value.size());
                       return fmt::format(
                           "FinishedWithNoAdditionalRecord {{ cache_candidates: {} }}",
                           peers_text(std::get<GetRecordOk::FinishedWithNoAdditionalRecord>(o.value)
                                          .cache_candidates));
                     },
                     [](const GetRecordError& e) {
                       return fmt::format("{} {{ key: {}, closest_peers: {} }}", query_error_name(e.kind),
                                          key_text(e.key), peers_text(e.closest_peers));
                     }) +
                 ")";
        } else if constexpr (std::is_same_v<T, PutRecord>) {
          return "PutRecord(" + put_text(v.result) + ")";
        } else {
          // This branch takes what the tests above leave over, which is RepublishRecord. A new
          // alternative in QueryResult needs its own branch, or it would be printed under this
          // name whenever its result has the same type.
          return "RepublishRecord(" + put_text(v.result) + ")";
        }
      },
      r);
}

std::string debug_text(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::OutboundQueryProgressed>) {
          return fmt::format(
              "OutboundQueryProgressed {{ id: {}, result: {}, step: {{ count: {}, last: {} }} }}", v.id,
              debug_text(v.result), v.step.count, v.step.last);
        } else if constexpr (std::is_same_v<T, event::InboundRequest>) {
          return fmt::format("InboundRequest {{ peer: {}, request: {}, key: {}, new_provider: {} }}",
                             v.peer.to_base58(), message_type_name(v.request), key_text(v.key),
                             v.new_provider);
        } else if constexpr (std::is_same_v<T, event::RoutingUpdated>) {
          // The addresses carried by the event are left out of the text.
          return fmt::format("RoutingUpdated {{ peer: {}, is_new_peer: {} }}", v.peer.to_base58(),
                             v.is_new_peer);
        } else if constexpr (std::is_same_v<T, event::RoutablePeer>) {
          return fmt::format("RoutablePeer {{ peer: {}, address: {} }}", v.peer.to_base58(),
                             v.address.to_string());
        } else if constexpr (std::is_same_v<T, event::UnroutablePeer>) {
          return fmt::format("UnroutablePeer {{ peer: {} }}", v.peer.to_base58());
        } else if constexpr (std::is_same_v<T, event::PendingRoutablePeer>) {
          return fmt::format("PendingRoutablePeer {{ peer: {}, address: {} }}", v.peer.to_base58(),
                             v.address.to_string());
        } else {
          return fmt::format("ModeChanged {{ new_mode: {} }}",
                             v.new_mode == Mode::server ? "Server" : "Client");
        }
      },
      e);
}

}  // namespace qb::p2p::kad
