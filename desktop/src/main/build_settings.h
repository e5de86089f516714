// Settings of the deployment fixed when the program is built (see build_settings.cmake):
// which hubra nodes the version check may ask, which hosts its support link may point to,
// and the support address it shows otherwise. Values; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace qb::desktop {

struct UpdateCheckSettings {
  std::vector<std::string> trusted_hubras;  // hubra API bases, "http://host:port"
  std::vector<std::string> support_hosts;   // lower-case host names
  std::string support_url;                  // empty when the deployment has none
};

// The values this build carries.
const UpdateCheckSettings& built_in_update_check_settings();

}  // namespace qb::desktop
