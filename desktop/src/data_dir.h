// Where the application keeps its data: `--data-dir PATH`, else $XDG_DATA_HOME/quillbeam
// when that is an absolute path, else ~/.local/share/quillbeam, else ./quillbeam.
#pragma once

#include <filesystem>

namespace qb::desktop {

std::filesystem::path resolve_data_dir(int argc, const char* const* argv);

}  // namespace qb::desktop
