// The one way media files change their name or folder: a move that never replaces a file.
// Within one file system it is a rename that fails when the target exists; across file
// systems the bytes are copied to a temporary name in the target's folder, synced, put in
// place without replacing, and only then is the source removed. A failure at any step
// leaves the source where it was. Blocking; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/src/result.h"
#include "core/src/media/store_layout.h"

namespace qb::core::media {

enum class MoveResult {
  kMoved,
  kTargetTaken,  // a file or folder holds `to`; nothing changed
};

// Moves the regular file `from` to `to`. The target's folder must exist.
Result<MoveResult> move_file_no_replace(const fs::path& from, const fs::path& to);

// Copies the regular file `from` to `to` the same careful way, keeping `from`.
Result<MoveResult> copy_file_no_replace(const fs::path& from, const fs::path& to);

// A fresh temporary name beside `to` of the form the copies stage under
// (".<name>.<pid>-<hex>-<n>.tmp"); nothing is created.
fs::path move_temp_path(const fs::path& to);
// Whether `name` has that form.
bool is_move_temp_name(std::string_view name);
// Removes the staged copies that an earlier process left in `folder` (one killed in the
// middle of a copy): every regular file of the temporary form that another process id
// made. Those of this process may still be in use and stay. The number removed.
std::size_t remove_move_leftovers(const fs::path& folder);

}  // namespace qb::core::media
