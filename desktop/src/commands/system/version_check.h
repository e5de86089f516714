// The version check: asks one trusted hubra node that currently answers its health probe
// which build is current ("GET {base}/version") and compares it with this build. Only the
// deployment's trusted hubra nodes are asked, and only a support link to one of its support
// hosts reaches the page (UpdateCheckSettings). One attempt per call, no lock held across
// the request; any number of calls may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/main/build_settings.h"

namespace qb::desktop {

struct AppState;

// The whole request, reply included, must finish within this.
inline constexpr Duration kVersionCheckLimit = std::chrono::seconds(5);

// The text with every trailing "-dirty" removed.
std::string_view without_dirty_suffix(std::string_view build);

// Whether `latest` names another build than `current`, "-dirty" aside; exact otherwise.
bool update_available(std::string_view current, std::string_view latest);

// The support link for the page: none from the reply gives ""; a link that is https on one
// of the support hosts is passed on; anything else gives the deployment's own address.
std::string support_link(const std::optional<std::string>& reply_link, const UpdateCheckSettings& settings);

// The check itself, with its request limit on `clock`; answers an UpdateCheck or the error
// text of the failed request.
Task<CommandAnswer> check_latest_version_with(AppState& state, Clock& clock,
                                              const UpdateCheckSettings& settings);

}  // namespace qb::desktop
