// The end of a start-up that cannot go on: "{text}: {cause}" on standard error, nothing
// logged, exit status 101. Any thread.
#pragma once

#include <string_view>

namespace qb::desktop {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal_exit(std::string_view text, std::string_view cause);

}  // namespace qb::desktop
