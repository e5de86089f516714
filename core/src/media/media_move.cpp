/*
 * Moves one media file, with its `.mime` side file if wanted, to a place under a new root.
 * move_media_file checks the request, sends the side file ahead and then places the file by
 * rename, hard link or copy. If the target name is taken, settle_taken decides whether the source
 * is a duplicate, stays, or replaces the target. When placing fails after the side file has gone
 * ahead, bring_side_file_back tries to return it. A hook reports the steps reached along the way.
 */
#include "core/src/media/media_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/media/safe_move.h"
#include "core/src/media/volume_marker.h"

namespace qb::core::media {

namespace media_move_steps {
namespace {

// Returned by reference so that the setter can assign to it. No lock guards it, so it must not be
// set while a move runs in another thread.
std::function<void(MediaMoveStep)>& move_hook() {
  static std::function<void(MediaMoveStep)> hook;
  return hook;
}

void reached(MediaMoveStep step) {
  if (const auto& hook = move_hook()) hook(step);
}

using Outcome = std::expected<MediaMoveOutcome, MoveFailure>;

// In place and replace the first text tells why the rename failed and the second why the copy
// after it failed. The second stays empty when there is only one error to report.
std::unexpected<MoveFailure> failed(std::string rename, std::string copy = {}) {
  return std::unexpected(MoveFailure{std::move(rename), std::move(copy)});
}

std::string sys_text(const char* what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// Uses lstat so that a dangling symbolic link also counts as a taken name.
bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/m/new/" normalizes to a path with an empty last component, which would disturb the comparison
// in lies_under; its parent is "/m/new". The root "/" is left alone.
fs::path without_trailing_separator(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Different sizes settle the question without reading. An unreadable file counts as different, so
// the caller never removes a source on the strength of a failed comparison.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto sa = fs::file_size(a, ec1), sb = fs::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb) return false;
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  if (!ia || !ib) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (ia.gcount() != ib.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ia.gcount())) != 0) return false;
    // A short last block sets the stream's fail state as well as eof. Equality requires both files
    // to have ended, rather than one having hit a read error.
    if (!ia || !ib) return ia.eof() && ib.eof();
  }
}

// A synced copy of `from` renamed over `to` (whatever `to` held); `from` stays.
std::expected<void, std::string> copy_over(const fs::path& from, const fs::path& to) {
  const fs::path staged = move_temp_path(to);
  auto copied = copy_file_no_replace(from, staged);
  if (!copied) return std::unexpected(copied.error().text());
  // The temporary name itself was already in use, so there is no staged copy of ours to rename.
  if (*copied != MoveResult::kMoved) return std::unexpected(fmt::format("cannot stage {}", staged.string()));
  if (::rename(staged.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected(sys_text("cannot move into place", to, err));
  }
  return {};
}

enum class Placed { moved, taken };

// Puts `from` at the free name `to`: a rename that never replaces, else a synced copy
// under that name followed by the removal of `from`.
std::expected<Placed, MoveFailure> place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::moved;
  // Kept because the calls below change errno, while the failure text has to name the original
  // cause.
  const int err = errno;
  if (err == EEXIST) return Placed::taken;
  const std::string rename_error = sys_text("cannot rename", from, err);
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails on a taken name too.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Placed::moved;
    }
    if (errno == EEXIST) return Placed::taken;
  }
  // Reached for other rename errors too, such as a target on another file system.
  auto copied = copy_file_no_replace(from, to);
  if (!copied) return failed(rename_error, copied.error().text());
  if (*copied == MoveResult::kTargetTaken) return Placed::taken;
  // The copy is in place and the source still exists. The rename and link routes return earlier
  // and do not report this step.
  reached(MediaMoveStep::placed);
  // The copy is complete by now, so a failure here leaves the file in both places.
  if (::unlink(from.c_str()) != 0) return failed(rename_error, sys_text("cannot remove", from, errno));
  return Placed::moved;
}

// `from` over `to`: a rename, else a synced copy renamed over it, then the removal.
std::expected<void, MoveFailure> replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const std::string rename_error = sys_text("cannot rename", from, errno);
  if (auto copied = copy_over(from, to); !copied) return failed(rename_error, copied.error());
  reached(MediaMoveStep::placed);
  if (::unlink(from.c_str()) != 0) return failed(rename_error, sys_text("cannot remove", from, errno));
  return {};
}

// The side file goes first, as a copy over whatever side file the target had, and leaves
// the source before the file moves: however a move ends, the file at either place has a
// side file beside it or beside the place it is going to.
std::expected<void, MoveFailure> send_side_file_ahead(const std::optional<fs::path>& side_from,
                                                      const fs::path& side_to) {
  if (!side_from) return {};
  // The source's side file is removed only after the copy has its final name, so a failure here
  // needs no undoing.
  if (auto copied = copy_over(*side_from, side_to); !copied) return failed(copied.error());
  reached(MediaMoveStep::side_copied);
  ::unlink(side_from->c_str());
  reached(MediaMoveStep::side_removed);
  return {};
}

// After a failed move the side file goes back to the file, which stayed.
void bring_side_file_back(const std::optional<fs::path>& side_from, const fs::path& side_to) {
  if (!side_from) return;
  if (auto moved = move_file_no_replace(side_to, *side_from); !moved)
    (void)copy_file_no_replace(side_to, *side_from);
}

Outcome settle_taken(const fs::path& from, const fs::path& to, const std::optional<fs::path>& side_from,
                     const fs::path& side_to) {
  std::error_code ec;
  // Both paths lead to one file. It would compare equal to itself, and removing the "duplicate"
  // could then delete the only copy.
  if (fs::equivalent(from, to, ec) && !ec) return MediaMoveOutcome::kept;
  if (!is_regular_no_follow(to)) return MediaMoveOutcome::kept;
  const std::string name = from.filename().string();
  const bool named_by_content = is_content_id_name(name);
  // A name that is a hash can be checked against the target alone, without reading the source. Any
  // other name, such as "clip.mp4", needs a comparison of both files.
  const bool duplicate = named_by_content ? file_sha256(to) == name : same_bytes(from, to);
  if (duplicate) {
    // The target receives the side file only if it has none; an existing one is kept.
    if (side_from) {
      if (!name_taken(side_to)) (void)move_file_no_replace(*side_from, side_to);
      // Gone unless it could not reach the target, which then keeps no side file.
      if (name_taken(side_to)) ::unlink(side_from->c_str());
    }
    if (::unlink(from.c_str()) != 0) return failed(sys_text("cannot remove", from, errno));
    return MediaMoveOutcome::duplicate;
  }
  // Two different files share an ordinary name, so neither is overwritten and the source stays
  // where it is.
  if (!named_by_content) return MediaMoveOutcome::kept;
  // The target does not hold what its name says: the source takes its place.
  if (auto sent = send_side_file_ahead(side_from, side_to); !sent) return std::unexpected(sent.error());
  if (auto replaced = replace(from, to); !replaced) {
    bring_side_file_back(side_from, side_to);
    return std::unexpected(replaced.error());
  }
  reached(MediaMoveStep::source_removed);
  return MediaMoveOutcome::moved;
}

}  // namespace
}  // namespace media_move_steps

// Reads in blocks of 1 MiB, so memory use does not grow with the file. The result is empty if the
// file cannot be opened or a read fails.
std::optional<std::string> file_sha256(const fs::path& path) {
  using namespace media_move_steps;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256Hasher h;
  std::vector<char> block(1 << 20);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = in.gcount();
    if (n > 0)
      h.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(n)));
    // Tested after the update, because the short last block also puts the stream in a failed
    // state.
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  return h.finish_hex();
}

// 64 hex digits spell the 32 bytes of a SHA-256. A hash followed by an extension does not qualify.
bool is_content_id_name(std::string_view name) {
  using namespace media_move_steps;
  if (name.size() != 64) return false;
  for (const char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_side_file_name(std::string_view name) {
  using namespace media_move_steps;
  const auto dot = name.rfind('.');
  // "x.mime" has the extension "mime"; ".mime" alone is a name without one.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "mime";
}

fs::path side_file_of(const fs::path& file) {
  using namespace media_move_steps;
  // Appends to the full name instead of replacing the extension: "a.jpg" gives "a.jpg.mime".
  fs::path side = file;
  side += ".mime";
  return side;
}

// Names that move_media_file leaves in place, with the outcome `kept`, unless allow_pinned is set.
bool is_pinned_file_name(std::string_view name) {
  using namespace media_move_steps;
  return name == kVolumeMarkerFile || name == kVolumeMarkerTempFile || name.ends_with(".part") ||
         name.ends_with(".partmeta") || is_move_temp_name(name);
}

// Works on the text of the paths, so neither has to exist. With root "/m/new", "/m/new/a/../b"
// reduces to "b" and passes, "/m/new/../x" gives "../x" and fails, and the root itself fails as
// ".".
bool lies_under(const fs::path& path, const fs::path& root) {
  using namespace media_move_steps;
  const fs::path relative =
      without_trailing_separator(path).lexically_relative(without_trailing_separator(root));
  if (relative.empty() || relative == ".") return false;
  for (const auto& part : relative)
    if (part == "..") return false;
  return true;
}

std::expected<MediaMoveOutcome, MoveFailure> move_media_file(const fs::path& from, const fs::path& to,
                                                             const fs::path& new_root,
                                                             const MediaMoveOptions& options) {
  using namespace media_move_steps;
  if (!lies_under(to, new_root))
    return failed(fmt::format("{} lies outside {}", to.string(), new_root.string()));
  if (!options.allow_pinned && is_pinned_file_name(from.filename().string())) return MediaMoveOutcome::kept;
  if (!is_regular_no_follow(from)) return failed(fmt::format("not a regular file: {}", from.string()));

  std::optional<fs::path> side_from;
  if (options.with_side_file && is_regular_no_follow(side_file_of(from))) side_from = side_file_of(from);
  const fs::path side_to = side_file_of(to);

  // Tested before the side file is touched, so a target that is already taken needs no rollback.
  if (name_taken(to)) return settle_taken(from, to, side_from, side_to);
  if (auto sent = send_side_file_ahead(side_from, side_to); !sent) return std::unexpected(sent.error());
  auto placed = place(from, to);
  if (!placed) {
    bring_side_file_back(side_from, side_to);
    return std::unexpected(placed.error());
  }
  if (*placed == Placed::taken) {
    // Another writer took the name meanwhile.
    bring_side_file_back(side_from, side_to);
    // settle_taken expects the side file beside the source, which is why it was brought back
    // first.
    return settle_taken(from, to, side_from, side_to);
  }
  reached(MediaMoveStep::source_removed);
  return MediaMoveOutcome::moved;
}

// An empty function switches the reporting off.
void set_media_move_hook_for_tests(std::function<void(MediaMoveStep)> hook) {
  media_move_steps::move_hook() = std::move(hook);
}

}  // namespace qb::core::media
