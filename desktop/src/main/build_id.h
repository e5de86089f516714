// The build identifier: the first ten lower-case hex digits of the source commit, fixed
// when the build was configured ("0000000000" for sources outside a checkout). It ends the
// node's agent string and answers the version command. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qb::desktop {

std::string_view build_id();

// When the build was configured, in UTC: "YYYY-MM-DD HH:MM" (16 characters).
std::string_view build_timestamp();

// "quillbeam-desktop/" followed by the build identifier: the node's agent in Identify.
std::string agent_string();

}  // namespace qb::desktop
