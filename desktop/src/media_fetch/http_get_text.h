// The plain GET of hubra API documents (message pages, directories, group lookups): one
// request with its redirects over a connection of its own, bounded as a whole by 15 s, the
// body of a 2xx answer as text. Built on the application's one GET helper; makes no retry
// and logs nothing. Each call runs on the caller's executor, beside any number of others;
// its limit runs on the given Clock.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/discovery/http_get.h"

namespace qb::desktop::media_fetch {

inline constexpr Duration kHubraGetTimeout = std::chrono::seconds(15);

// The body text of a 2xx answer (bytes that are not UTF-8 read as U+FFFD), or one error
// text: "HTTP {code} {reason}", "HTTP request failed: {why}" (bad URL, connect, TLS, the
// time-out before the answer, too many redirects), "Failed to read response: {why}" (the
// body, its time-out, a body over `cap`) or "HTTP client error: {why}".
Task<std::expected<std::string, std::string>> http_get_text(Clock& clock, std::string url,
                                                            std::size_t cap = discovery::kHubraPageBodyCap);

}  // namespace qb::desktop::media_fetch
