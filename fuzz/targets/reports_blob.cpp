// Fuzz target: the frame list of ContentReport records.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::reports_blob {

QB_FUZZ_TARGET(reports_blob) {
  return qb::fuzz::frame_list<qb::core::ContentReport>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_reports_blob(d); },
      [](std::span<const qb::core::ContentReport> r, std::size_t cap) {
        return qb::core::encode_reports_blob(r, cap);
      });
}

}  // namespace qb::fuzz::targets::reports_blob
