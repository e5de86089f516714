#include "desktop/src/main/build_settings.h"

// Written by the build's configure step; a build without it trusts no hubra node.
#if __has_include("quillbeam_build_settings.h")
#include "quillbeam_build_settings.h"
#else
#define QB_TRUSTED_HUBRAS
#define QB_SUPPORT_HOSTS
#define QB_SUPPORT_URL ""
#endif

namespace qb::desktop {

const UpdateCheckSettings& built_in_update_check_settings() {
  static const UpdateCheckSettings settings{
      .trusted_hubras = {QB_TRUSTED_HUBRAS},
      .support_hosts = {QB_SUPPORT_HOSTS},
      .support_url = QB_SUPPORT_URL,
  };
  return settings;
}

}  // namespace qb::desktop
