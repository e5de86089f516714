// Fuzz target: the response reader of DirSyncCodec.
#include "core/src/wire/sync_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::dir_sync_response {

QB_FUZZ_TARGET(dir_sync_response) {
  return qb::fuzz::stream_reader<qb::core::DirSyncCodec, false>(data, size);
}

}  // namespace qb::fuzz::targets::dir_sync_response
