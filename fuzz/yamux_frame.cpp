// Yamux frame reader: headers decoded one after another, data bodies skipped by length.
#include <cstddef>
#include <cstdint>

#include "p2p/src/transport/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::ByteSpan in(data, size);
  while (in.size() >= qb::p2p::kYamuxHeaderSize) {
    auto h = qb::p2p::decode_yamux_header(in.first(qb::p2p::kYamuxHeaderSize), 1024 * 1024);
    if (!h) break;
    in = in.subspan(qb::p2p::kYamuxHeaderSize);
    if (h->type == qb::p2p::YamuxFrameType::data) {
      if (h->length > in.size()) break;
      in = in.subspan(h->length);
    }
  }
  return 0;
}
