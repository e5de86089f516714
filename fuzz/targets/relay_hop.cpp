// Fuzz target: the relay HopMessage decoder (with its peer, limit and reservation records),
// on the whole input and, after its first byte (which seeds the piece sizes), through the
// framed stream reader message after message.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/relay/messages.h"

namespace qb::fuzz::targets::relay_hop {

namespace relay = qb::p2p::relay;

QB_FUZZ_TARGET(relay_hop) {
  using qb::fuzz::check;
  if (size == 0) return 0;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), relay::decode_hop, relay::encode_hop,
                       relay::kMaxMessageSize);
  qb::block_on([&]() -> qb::Task<void> {
    qb::fuzz::ReplayStream in(qb::ByteSpan(data + 1, size - 1), data[0]);
    while (true) {
      auto m = co_await relay::read_hop(in);
      if (!m) {
        check(!m.error().message.empty());
        co_return;
      }
      qb::fuzz::ReplayStream out({}, 0);
      check((co_await relay::write_hop(out, *m)).has_value());
      if (out.written().size() > relay::kMaxMessageSize) continue;
      qb::fuzz::ReplayStream back(out.written(), data[0]);
      auto again = co_await relay::read_hop(back);
      check(again && *again == *m);
    }
  }());
  return 0;
}

}  // namespace qb::fuzz::targets::relay_hop
