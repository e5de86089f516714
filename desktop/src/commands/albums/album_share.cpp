// share_album, send_album_to_group and import_album: an album beyond the node as its
// document, and a peer's document taken in without letting it overwrite what is here.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "base/src/uuid.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "core/src/node/behaviour.h"
#include "core/src/storage/sqlite.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/albums/album_document.h"
#include "desktop/src/commands/albums/album_internal.h"
#include "desktop/src/main/hubra_push.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/message_view.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace qb::desktop::albums {

namespace fs = std::filesystem;

namespace {

// Marks a chat message whose text is an album document in compact form.
constexpr std::string_view kAlbumMessageType = "application/x-quillbeam-album";
constexpr std::string_view kEmptyAlbumText = "Album vacío";

// The album's files and its name ("Album" when no album row has the id).
struct AlbumContent {
  std::vector<core::SharedFile> files;
  std::string name;
};

// Loads what share_album and send_album_to_group both need. An empty id and an album without files
// give the same error, so callers can rely on at least one file. The files are read first, which
// spares the name lookup when there is nothing to share.
std::expected<AlbumContent, std::string> read_album(const core::SqliteStore& store,
                                                    const std::string& album_id) {
  // The empty id is the files in no album, which is no album to share.
  if (album_id.empty()) return std::unexpected(std::string(kEmptyAlbumText));
  auto files = store.list_album_files(album_id);
  if (!files) return std::unexpected(files.error().text());
  if (files->empty()) return std::unexpected(std::string(kEmptyAlbumText));
  auto albums = store.list_albums();
  if (!albums) return std::unexpected(albums.error().text());
  AlbumContent out{std::move(*files), "Album"};
  for (auto& a : *albums) {
    // When no row matches, the name stays "Album" and the files are still returned.
    if (a.id == album_id) {
      out.name = std::move(a.name);
      break;
    }
  }
  return out;
}

// A new row for an imported entry; a row the node already has only moves to the new album,
// keeping its own name, type and size.
core::StoreResult<void> import_shared_row(const core::SqliteStore& store, const AlbumShareEntry& e,
                                          const std::string& album_id) {
  const std::int64_t now = store.now_unix();
  return store.write([&](core::Connection& c) -> core::StoreResult<void> {
    // OR IGNORE turns a clash with an existing row into a count of 0 instead of an error. A count
    // of 1 means the new row already carries album_id, so the update below is needed only after 0.
    auto added = c.execute(
        "INSERT OR IGNORE INTO shared_files (cid, filename, mime_type, size, added_at, album_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        e.cid, e.filename, e.mime, e.size, now, album_id);
    if (!added) return std::unexpected(added.error());
    if (*added > 0) return {};
    auto moved = c.execute("UPDATE shared_files SET album_id = ?2 WHERE cid = ?1", e.cid, album_id);
    if (!moved) return std::unexpected(moved.error());
    return {};
  });
}

// Keeps a peer's thumbnail only as our own re-encoding of an image, and only where the CID
// has none yet.
void import_thumbnail(const fs::path& thumbs, const AlbumShareEntry& e) {
  // The CID comes from the document, so it must be well formed before it is joined to the folder
  // path.
  if (!e.thumb || !is_cid(e.cid)) return;
  std::error_code ec;
  // Tested before the image is decoded, so a thumbnail already held costs no re-encoding.
  // write_thumbnail_if_absent makes the same test again for one that appears meanwhile.
  if (fs::exists(fs::symlink_status(thumbs / e.cid, ec))) return;
  auto jpeg =
      thumbnails::make_jpeg_thumbnail(*e.thumb, thumbnails::kThumbsHq.size, thumbnails::kThumbsHq.quality);
  if (jpeg) (void)write_thumbnail_if_absent(thumbs, e.cid, *jpeg);
}

// The first image of the album that makes a thumbnail at the inline size.
Bytes album_cover(const core::SqliteStore& store, const fs::path& data_dir, const fs::path& media_root,
                  const std::vector<core::SharedFile>& files) {
  // Files are tried in album order. One that is not an image, cannot be loaded or makes no
  // thumbnail gives way to the next, so the cover need not come from the first file.
  for (const auto& f : files) {
    if (!f.mime_type.starts_with("image/") || !is_cid(f.cid)) continue;
    auto hint = store.get_media_path(f.cid);
    // A store error while looking up the path counts as having no hint, and the load is still
    // tried.
    auto media = core::media::load_media_with_mime(data_dir, media_root, f.cid, hint ? *hint : std::nullopt);
    if (!media) continue;
    auto thumb =
        thumbnails::make_jpeg_thumbnail(media->bytes, thumbnails::kInline.size, thumbnails::kInline.quality);
    if (thumb) return std::move(*thumb);
  }
  // Empty bytes mean no cover; the album message is then sent with empty thumb_data.
  return {};
}

// Start-up keeps the state until the process ends; the detached push only borrows it.
std::shared_ptr<AppState> state_for_album_push(AppState* state) {
  // The aliasing constructor joins an empty owner to the raw pointer: the result has a use count
  // of 0 and never deletes the state. Copies of it do not keep the state alive either, so it must
  // outlive every task that holds one.
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>(), state);
}

}  // namespace

// Publishes an album as a manifest. The document is built, stored as a blob, indexed and listed as
// a shared file, and only then announced, so the node does not offer a manifest it failed to
// store. The answer is the manifest's CID, which stands for the whole album.
Task<CommandAnswer> share_album(const CommandContext& ctx, std::string album_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto album = read_album(*state->store, album_id);
  if (!album) co_return std::unexpected(std::move(album.error()));
  const fs::path root = core::media::media_root_or_default(*state->store, state->data_dir);
  const std::string manifest =
      build_album_manifest(album->name, album->files, state->data_dir, root, *state->store);
  auto cid = core::media::store_shared_blob(state->data_dir, as_bytes(manifest), "application/json");
  if (!cid) co_return std::unexpected(fmt::format("Error guardando manifest: {}", cid.error().text()));
  (void)state->store->put_media_index(*cid, "_shared/" + *cid);
  // The empty album id keeps the manifest outside the album. If it were filed under album_id, the
  // next share would list the earlier manifest among the album's files.
  if (auto r = state->store->upsert_shared_file(*cid, album->name + ".json", "application/json",
                                                static_cast<std::int64_t>(manifest.size()), "");
      !r)
    co_return std::unexpected(r.error().text());
  const std::string manifest_cid = *cid;
  // start_providing takes over its argument, so it gets a copy; manifest_cid is still needed for
  // the log and the answer.
  std::string announced = manifest_cid;
  co_await state->network.start_providing(std::move(announced));
  // The manifest only names the files by CID, so each is announced under its own.
  for (const auto& f : album->files) {
    std::string file_cid = f.cid;
    co_await state->network.start_providing(std::move(file_cid));
  }
  log::info(kAlbumLog, "[CMD] share_album: {} -> manifest {} ({} files announced)", first_chars(album_id, 16),
            first_chars(manifest_cid, 16), album->files.size());
  JsonText out;
  JsonWriter(out.text).string(manifest_cid);
  co_return out;
}

// Parsing comes before the first store call, so a bad document leaves no album behind. Each import
// makes a new album id. Importing the same document twice gives two albums, and the files end up
// in the second, because a shared file's row holds a single album_id and import_shared_row
// overwrites it.
Task<CommandAnswer> import_album(const CommandContext& ctx, std::string album_json) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto doc = parse_album_document(album_json);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  const std::string album_id = uuid_v4();
  if (auto r = state->store->upsert_album(album_id, doc->name); !r)
    co_return std::unexpected(r.error().text());
  const fs::path thumbs = state->data_dir / "thumbs_hq";
  (void)core::media::ensure_dir(thumbs);
  std::size_t count = 0;
  for (const auto& e : doc->entries) {
    (void)import_shared_row(*state->store, e, album_id);
    import_thumbnail(thumbs, e);
    // Counts entries handled, whether or not a row or a thumbnail was written; a failed row does
    // not stop the entries after it.
    ++count;
  }
  log::info(kAlbumLog, "[CMD] import_album: '{}' with {} files (thumbnails only)", doc->name, count);
  JsonText out;
  JsonWriter(out.text).string(album_id);
  co_return out;
}

// Sends an album as a chat message whose text is the document itself. The message is stored,
// encoded, published on the group's topic and handed to a background push, and the answer is its
// view for the caller. No manifest blob is made on this path.
Task<CommandAnswer> send_album_to_group(const CommandContext& ctx, std::string album_id,
                                        std::string group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto album = read_album(*state->store, album_id);
  if (!album) co_return std::unexpected(std::move(album.error()));
  std::string text = build_album_message_text(album->name, album->files);
  const fs::path root = core::media::media_root_or_default(*state->store, state->data_dir);
  Bytes cover = album_cover(*state->store, state->data_dir, root, album->files);

  std::string sender_name;
  {
    // The lock is held only while the name is copied; the block ends before the store and network
    // work begins.
    auto profile = co_await state->profile->lock();
    sender_name = profile->display_name;
  }
  Clock& clock = state->network.clock();
  std::int64_t total = 0;
  for (const auto& f : album->files) total += f.size;
  const Bytes& own_id = state->local_peer_id.to_bytes();

  core::ChatMessage message;
  message.id = uuid_v4();
  message.group_id = group_id;
  message.sender_peer_id = own_id;
  message.sender_name = std::move(sender_name);
  message.timestamp = std::max<std::int64_t>(0, clock.unix_seconds());
  message.text = std::move(text);
  message.media_type = std::string(kAlbumMessageType);
  message.media_filename = album->name;
  // An imported size can be negative, and so can the sum. It is sent as 0 then, since casting -1
  // to unsigned would give an enormous size.
  message.media_size = total > 0 ? static_cast<std::uint64_t>(total) : 0;
  // For an album message this field carries the number of files: an album of 12 files is sent with
  // a width of 12.
  message.media_width = static_cast<std::uint32_t>(album->files.size());
  message.thumb_data = std::move(cover);

  // Stored before anything is sent, so a store error ends the command with nothing published.
  if (auto stored = state->store->upsert_message(message); !stored)
    co_return std::unexpected(stored.error().text());
  // The envelope reuses the message's own timestamp, so the two cannot differ.
  auto envelope = core::encode_gossip(core::EnvelopeType::ChatMessage, message, own_id, message.timestamp);
  if (!envelope) co_return std::unexpected(envelope.error().text());

  MessageView view = message_to_view(message, own_id, *state->store, state->data_dir, root);
  // The message has no media_cid, since its content is the text it carries. The three flags are
  // therefore set here, whatever message_to_view worked out.
  view.media_available = true;
  view.media_on_disk = true;
  view.media_start_ready = true;

  // Publishing must come before the push is started, because that call moves the envelope away.
  state->network.publish_to_network(core::group_topic(message.group_id), *envelope);
  auto ex = co_await asio::this_coro::executor;
  // Runs detached on this coroutine's executor: the answer does not wait for the push, and its
  // outcome is not reported to the caller.
  asio::co_spawn(ex, hubra_push_task(state_for_album_push(state), clock, std::move(*envelope)),
                 asio::detached);
  // The document names the files only by CID, so each is announced for the group's members to
  // find.
  for (const auto& f : album->files) {
    std::string file_cid = f.cid;
    co_await state->network.start_providing(std::move(file_cid));
  }
  log::info(kAlbumLog, "[CMD] send_album_to_group: {} ({} files, {} bytes) to group {}", album->name,
            album->files.size(), message.media_size, first_chars(group_id, 16));
  JsonText out;
  JsonWriter(out.text).value(view);
  co_return out;
}

}  // namespace qb::desktop::albums
