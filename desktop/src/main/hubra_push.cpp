/*
 * Posts one encoded message to each known hubra node in turn, working from a copy of the address
 * set. A failed node only leaves a log line, and the loop moves on to the next.
 */
#include "desktop/src/main/hubra_push.h"

#include <string>
#include <vector>

#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "desktop/src/discovery/http_post.h"

namespace qb::desktop {

namespace {

constexpr const char* kPushLog = "quillbeam_desktop";

}  // namespace

Task<void> hubra_push_task(std::shared_ptr<AppState> state, Clock& clock, Bytes envelope) {
  // Copied under the lock and pushed without it: nodes learnt meanwhile serve later messages.
  const std::vector<std::string> hubras = state->live_hubra_addresses->with(
      [](const TextSet& s) { return std::vector<std::string>(s.begin(), s.end()); });
  for (const auto& address : hubras) {
    std::string url = core::hubra::normalise_hubra_base(address) + "/push-message";
    // The envelope is passed without a move because the next address needs the same bytes.
    auto post = discovery::http_post_bytes(clock, std::move(url), envelope, kHubraPushLimit);
    std::expected<discovery::PostAnswer, std::string> answer = co_await std::move(post);
    // No answer at all and an answer with a refusing status are told apart only for the log.
    if (!answer) {
      log::debug(kPushLog, "[HUBRA-PUSH] Failed to push to {}: {}", address, answer.error());
    } else if (!answer->accepted()) {
      log::debug(kPushLog, "[HUBRA-PUSH] {} returned {}", address, answer->status_text());
    } else {
      log::info(kPushLog, "[HUBRA-PUSH] Message pushed to {}", address);
    }
  }
}

}  // namespace qb::desktop
