#include "desktop/src/main/build_id.h"

// Written by the build's configure step (see build_id.cmake); a build without it says so.
#if __has_include("quillbeam_build_id.h")
#include "quillbeam_build_id.h"
#else
#define QB_BUILD_ID "0000000000"
#endif

namespace qb::desktop {

namespace {
constexpr std::string_view kBuildId = QB_BUILD_ID;
static_assert(kBuildId.size() == 10, "the build identifier has ten hex digits");
}  // namespace

std::string_view build_id() { return kBuildId; }

std::string agent_string() { return std::string("quillbeam-desktop/") + std::string(kBuildId); }

}  // namespace qb::desktop
