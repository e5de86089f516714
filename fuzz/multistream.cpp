// multistream-select message reader: parses a run of framed messages without crashing.
#include "p2p/src/transport/multistream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::ByteSpan in(data, size);
  while (!in.empty()) {
    auto m = qb::p2p::parse_multistream_message(in);
    if (!m || !m->has_value()) break;
    if ((*m)->second == 0 || (*m)->second > in.size()) std::abort();
    in = in.subspan((*m)->second);
  }
  return 0;
}
