// Which addresses the page may open with the system's handler: http, https, mailto and tel
// only, well formed, without control characters or blanks, at most 2,048 bytes. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qb::desktop::host {

inline constexpr std::size_t kMaxExternalUrlBytes = 2048;

// The address unchanged when it may be opened, else why not.
std::expected<std::string, std::string> check_external_url(std::string_view url);

}  // namespace qb::desktop::host
