// Fuzz target: the multistream-select readers. After the first byte (which seeds the piece
// sizes) the input is a run of messages: the buffer parser and the stream reader must agree
// on them, and the listener must answer without crashing or reading past its limit.
#include "p2p/src/transport/multistream.h"

#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"

namespace qb::fuzz::targets::multistream {

using namespace qb;

QB_FUZZ_TARGET(multistream) {
  using fuzz::check;
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  std::vector<std::string> parsed;
  for (ByteSpan rest = in; !rest.empty();) {
    auto m = p2p::parse_multistream_message(rest);
    if (!m) {
      check(!m.error().message.empty());
      break;
    }
    if (!m->has_value()) break;
    check((*m)->second > 0 && (*m)->second <= rest.size());
    parsed.push_back((*m)->first);
    rest = rest.subspan((*m)->second);
  }
  block_on([&]() -> Task<void> {
    fuzz::ReplayStream s(in, data[0]);
    std::size_t read = 0;
    while (true) {
      auto m = co_await p2p::read_multistream_message(s);
      if (!m) break;
      check(read < parsed.size() && *m == parsed[read]);
      ++read;
    }
    check(read == parsed.size());

    fuzz::ReplayStream listener(in, data[0]);
    auto chosen =
        co_await p2p::select_inbound(listener, [](std::string_view p) { return p == "/yamux/1.0.0"; });
    check(!chosen || *chosen == "/yamux/1.0.0");
    // Everything the listener wrote is well-framed.
    ByteSpan out(listener.written());
    while (!out.empty()) {
      auto m = p2p::parse_multistream_message(out);
      check(m && m->has_value());
      out = out.subspan((*m)->second);
    }
  }());
  return 0;
}

}  // namespace qb::fuzz::targets::multistream
