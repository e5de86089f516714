// Fuzz target: the ChatMessage decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::chat_message {

QB_FUZZ_TARGET(chat_message) { return qb::fuzz::record<qb::core::ChatMessage>(data, size); }

}  // namespace qb::fuzz::targets::chat_message
