// The one move of a stored file from one folder of the media store to another, used by
// every command that reorganises stored files: the file and its MIME side file
// ("<name>.mime" beside it) reach their new place such that no content is lost however the
// move ends, a kill at any point included. A rename where it can; else a copy under a
// temporary name in the target's folder, synced and renamed into place, and only then the
// removal of the source; a rerun after a kill finds either the untouched source, or the
// copy in place with a source that is recognised as its duplicate. Blocking; safe from any
// thread for distinct files.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/media/store_layout.h"

namespace qb::core::media {

enum class MediaMoveOutcome : std::uint8_t {
  moved,      // the file (and its side file) is at the target and gone from the source
  duplicate,  // the target held the same content already; the source copy was removed
  kept,       // the target holds other content, or is the source itself; nothing changed
};

// Why a move failed: the rename's error, and the copy's (or the removal's after a good
// copy). A move refused before either has its reason first and an empty second text.
struct MoveFailure {
  std::string rename;
  std::string copy;
};

struct MediaMoveOptions {
  // The side file beside the source travels with it.
  bool with_side_file = true;
  // Moves a name that is otherwise never moved (see is_pinned_file_name).
  bool allow_pinned = false;
};

// Moves the regular file `from` to `to`, which must lie inside `new_root` (refused
// otherwise); the target's folder must exist. When a file holds the target name already:
// the source is kept when it is that very file; a source named by a content id is removed
// when the target's SHA-256 equals its name and otherwise replaces the target (which then
// holds damaged content); a source of any other name is removed when the target has the
// same bytes and otherwise kept. A source side file goes beside the target when the target
// has none; it is removed with a removed source. Pinned names are kept unless allowed.
std::expected<MediaMoveOutcome, MoveFailure> move_media_file(const fs::path& from, const fs::path& to,
                                                             const fs::path& new_root,
                                                             const MediaMoveOptions& options = {});

// The SHA-256 of a file's bytes as lower-case hex, read in blocks; none when it cannot be
// read.
std::optional<std::string> file_sha256(const fs::path& path);

// 64 characters, each a digit or a letter a-f in either case.
bool is_content_id_name(std::string_view name);
// A MIME side file: its extension is exactly "mime".
bool is_side_file_name(std::string_view name);
// "<file>.mime" beside `file`.
fs::path side_file_of(const fs::path& file);
// Names that stay where they are: the storage marker and its temporary file, partial
// downloads (".part", ".partmeta") and the temporary files of interrupted copies.
bool is_pinned_file_name(std::string_view name);
// `path` lies strictly inside `root` (compared by components, without following links).
bool lies_under(const fs::path& path, const fs::path& root);

// The points of a move at which a test may stop the process.
enum class MediaMoveStep : std::uint8_t {
  side_copied,     // the side file is beside the target; the source still has it
  side_removed,    // the source's side file is gone; the file has not moved yet
  placed,          // a copy of the file is in place; the source is still there
  source_removed,  // the move is done
};
void set_media_move_hook_for_tests(std::function<void(MediaMoveStep)> hook);

}  // namespace qb::core::media
