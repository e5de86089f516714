// The album commands proper: create, rename, delete and list albums, move a file between
// albums, and make an album from a group's media or from chosen CIDs.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "base/src/uuid.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/safe_move.h"
#include "desktop/src/commands/albums/album_internal.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop::albums {

namespace fs = std::filesystem;

namespace {

// Creates p and writes all of data. True means that every byte was written, flushed with fsync and
// closed without error. After a false result a partial file may remain, which the caller has to
// unlink.
bool write_new_file(const fs::path& p, ByteSpan data) {
  // O_EXCL makes the open fail when the name is already taken, even by a symbolic link, so
  // existing content is never truncated or written through.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // One write may take fewer bytes than asked: if 4 of 10 go out first, the next call starts at
  // offset 4 with 6 left.
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed on the failure path too, so the descriptor does not leak. Its result counts because
  // some file systems report a delayed write error only here.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t album_now(const AppState& state) {
  return std::max<std::int64_t>(0, state.network.clock().unix_seconds());
}

}  // namespace

// The result is a view into text and must not outlive it. For "añb" and n = 2, the first round
// takes one byte and the second takes the two bytes of ñ, so the view is three bytes long and no
// character is cut in half.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Steps over the lead byte; the loop after it takes the continuation bytes, whose top two bits
    // are 10.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

bool write_thumbnail_if_absent(const fs::path& folder, std::string_view cid, ByteSpan data) {
  // The CID becomes part of two file names below, so its form is checked before any path is built.
  if (!is_cid(cid)) return false;
  const fs::path target = folder / std::string(cid);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken. This is only an
  // early way out; the move below is what protects an entry that appears after it.
  if (fs::exists(fs::symlink_status(target, ec))) return false;
  if (!core::media::ensure_dir(folder)) return false;
  // The UUID keeps two tasks that write the same CID from sharing a staged file. Staging in the
  // target folder itself keeps the move within one directory.
  const fs::path staged = folder / fmt::format(".{}.{}.part", cid, uuid_v4());
  if (!write_new_file(staged, data)) {
    (void)::unlink(staged.c_str());
    return false;
  }
  // Any outcome but kMoved, an existing target included, goes on to the unlink, so the staged file
  // is not left behind.
  auto moved = core::media::move_file_no_replace(staged, target);
  if (moved && *moved == core::media::MoveResult::kMoved) return true;
  (void)::unlink(staged.c_str());
  return false;
}

Task<CommandAnswer> create_shared_album(const CommandContext& ctx, std::string name) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  AlbumView view{uuid_v4(), std::move(name), 0};
  if (auto r = state->store->upsert_album(view.id, view.name); !r)
    co_return std::unexpected(r.error().text());
  // upsert_album is given no time, so the answer carries a reading of the node's clock; the row is
  // not read back.
  view.created_at = album_now(*state);
  JsonText out;
  JsonWriter(out.text).value(view);
  co_return out;
}

Task<CommandAnswer> rename_shared_album(const CommandContext& ctx, std::string album_id, std::string name) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  if (auto r = state->store->rename_album(album_id, name); !r) co_return std::unexpected(r.error().text());
  log::info(kAlbumLog, "[CMD] rename_shared_album: {}", first_chars(album_id, 16));
  // A command with no value to give answers with the JSON text null.
  co_return JsonText{"null"};
}

Task<CommandAnswer> delete_shared_album(const CommandContext& ctx, std::string album_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  if (auto r = state->store->delete_album(album_id); !r) co_return std::unexpected(r.error().text());
  log::info(kAlbumLog, "[CMD] delete_shared_album: {}", first_chars(album_id, 16));
  co_return JsonText{"null"};
}

Task<CommandAnswer> get_shared_albums(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto albums = state->store->list_albums();
  if (!albums) co_return std::unexpected(albums.error().text());
  std::vector<AlbumView> views;
  views.reserve(albums->size());
  for (auto& a : *albums) views.push_back(AlbumView{std::move(a.id), std::move(a.name), a.created_at});
  JsonText out;
  JsonWriter(out.text).value(views);
  co_return out;
}

Task<CommandAnswer> set_file_album(const CommandContext& ctx, std::string cid, std::string album_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  if (auto r = state->store->add_media_to_album(cid, album_id); !r)
    co_return std::unexpected(r.error().text());
  // An empty album_id means no album, which the log shows as (none).
  log::info(kAlbumLog, "[CMD] set_file_album: {} -> {}", first_chars(cid, 16),
            album_id.empty() ? std::string_view("(none)") : first_chars(album_id, 16));
  co_return JsonText{"null"};
}

// An album with exactly this name is returned as it stands: a second call with the same name gives
// the same id and takes in no newer messages. Otherwise a new album is filled from the group's
// messages that carry media. Each step is its own store call, so an error midway leaves the album
// row and the files added so far.
Task<CommandAnswer> create_album_from_group(const CommandContext& ctx, std::string group_id,
                                            std::string album_name) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto albums = state->store->list_albums();
  if (!albums) co_return std::unexpected(albums.error().text());
  for (const auto& a : *albums) {
    if (a.name == album_name) {
      JsonText out;
      JsonWriter(out.text).string(a.id);
      co_return out;
    }
  }
  const std::string album_id = uuid_v4();
  if (auto r = state->store->upsert_album(album_id, album_name); !r)
    co_return std::unexpected(r.error().text());
  const fs::path thumbs = state->data_dir / "thumbs_hq";
  (void)core::media::ensure_dir(thumbs);
  auto messages = state->store->get_recent_messages(group_id, -1);
  if (!messages) co_return std::unexpected(messages.error().text());
  std::size_t count = 0;
  // The store lists oldest first; the album takes them newest first, so that a CID several
  // messages carry ends with the oldest one's name, type and size.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const core::ChatMessage& m = *it;
    if (m.media_cid.empty()) continue;
    // A message without a file name lists its file under the CID.
    const std::string& name = m.media_filename.empty() ? m.media_cid : m.media_filename;
    if (auto r = state->store->upsert_shared_file(m.media_cid, name, m.media_type,
                                                  static_cast<std::int64_t>(m.media_size), album_id);
        !r)
      co_return std::unexpected(r.error().text());
    // Only a missing thumbnail is added; whatever the folder holds is kept.
    if (!m.thumb_data.empty()) (void)write_thumbnail_if_absent(thumbs, m.media_cid, m.thumb_data);
    // Counts messages, not distinct files: one CID carried by two messages adds 2.
    ++count;
  }
  log::info(kAlbumLog, "[CMD] create_album_from_group: album '{}' with {} files + thumbs from group {}",
            album_name, count, first_chars(group_id, 8));
  JsonText out;
  JsonWriter(out.text).string(album_id);
  co_return out;
}

// Unlike create_album_from_group, this does not look for an album of the same name, so two calls
// with one name make two albums with different ids. The first store error ends the command, and
// later CIDs are not tried.
Task<CommandAnswer> create_album_from_cids(const CommandContext& ctx, std::string album_name,
                                           std::vector<std::string> cids) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const std::string album_id = uuid_v4();
  if (auto r = state->store->upsert_album(album_id, album_name); !r)
    co_return std::unexpected(r.error().text());
  std::size_t count = 0;
  for (const auto& cid : cids) {
    // An empty entry names nothing; it would only leave a row without a CID.
    if (cid.empty()) continue;
    if (auto r = state->store->add_media_to_album(cid, album_id); !r)
      co_return std::unexpected(r.error().text());
    // Empty entries are not counted, but a CID listed twice counts twice.
    ++count;
  }
  log::info(kAlbumLog, "[CMD] create_album_from_cids: album '{}' with {} files", album_name, count);
  JsonText out;
  JsonWriter(out.text).string(album_id);
  co_return out;
}

}  // namespace qb::desktop::albums
