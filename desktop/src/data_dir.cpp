#include "desktop/src/data_dir.h"

#include <cstdlib>
#include <string_view>

namespace qb::desktop {

namespace fs = std::filesystem;

fs::path resolve_data_dir(int argc, const char* const* argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir") return fs::path(argv[i + 1]);
  }
  // A relative value is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "quillbeam";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/quillbeam";
  return fs::path(".") / "quillbeam";
}

}  // namespace qb::desktop
