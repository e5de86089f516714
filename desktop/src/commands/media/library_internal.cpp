#include "desktop/src/commands/media/library_internal.h"

#include <optional>
#include <system_error>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/media/media_removal.h"

namespace qb::desktop {

namespace library {

namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t len = lead < 0x80           ? 1
                            : (lead >> 5) == 0x6  ? 2
                            : (lead >> 4) == 0xE  ? 3
                            : (lead >> 3) == 0x1E ? 4
                                                  : 1;
    std::size_t step = 1;
    if (len > 1 && pos + len <= text.size()) {
      step = len;
      for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) step = 1;
    }
    pos += step;
  }
  return text.substr(0, pos);
}

bool remove_local_copies(const core::SqliteStore& store, const fs::path& data_dir, const fs::path& media_root,
                         std::string_view cid) {
  if (!is_cid(cid)) return false;
  auto read = store.get_media_path(cid);
  const std::optional<std::string> hint = read ? *read : std::nullopt;
  if (!core::media::delete_group_media_files(data_dir, media_root, cid, hint)) return false;

  // The same places the sweep visits; whatever still stands at one of them (a file that
  // would not go, a folder, a link) means the medium is not gone from this node.
  const std::string name(cid);
  const fs::path base = core::media::base_media_dir(data_dir);
  std::vector<fs::path> places = {media_root / name, media_root / "_fragments" / name,
                                  base / "_shared" / name, base / name};
  if (hint && core::media::is_safe_relative_path(*hint)) places.push_back(media_root / fs::path(*hint));
  for (const auto& p : places)
    if (entry_exists(p)) return false;

  // A file kept under its own name had its side file in _fragments, which the sweep takes
  // only together with a blob lying there.
  const fs::path orphan = media_root / "_fragments" / (name + ".mime");
  if (is_plain_file(orphan)) {
    std::error_code ec;
    fs::remove(orphan, ec);
  }
  (void)store.delete_media_index(cid);
  return true;
}

}  // namespace library

}  // namespace qb::desktop
