#include "desktop/src/main/build_id.h"

// Written by the build's configure step (see build_id.cmake); a build without it says so.
#if __has_include("quillbeam_build_id.h")
#include "quillbeam_build_id.h"
#else
#define QB_BUILD_ID "0000000000"
#endif
#ifndef QB_BUILD_TIMESTAMP
#define QB_BUILD_TIMESTAMP "0000-00-00 00:00"
#endif

namespace qb::desktop {

namespace {
constexpr std::string_view kBuildId = QB_BUILD_ID;
static_assert(kBuildId.size() == 10, "the build identifier has ten hex digits");
constexpr std::string_view kBuildTimestamp = QB_BUILD_TIMESTAMP;
static_assert(kBuildTimestamp.size() == 16, "the build time reads YYYY-MM-DD HH:MM");
}  // namespace

std::string_view build_id() { return kBuildId; }

std::string_view build_timestamp() { return kBuildTimestamp; }

std::string agent_string() { return std::string("quillbeam-desktop/") + std::string(kBuildId); }

}  // namespace qb::desktop
