// get_shared_files, get_shared_files_count and delete_shared_file.
#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/commands/albums/album_internal.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/media_records.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop::albums {

namespace fs = std::filesystem;

namespace {

// Page size used when the page sends no limit; an explicit limit, even 0, is handed to the store
// as it is.
constexpr std::uint32_t kDefaultSharedPage = 80;

// unlink(2), never rmdir: a folder at one of the paths stays, whatever it holds.
void unlink_file_only(const fs::path& p) { (void)::unlink(p.c_str()); }

}  // namespace

Task<CommandAnswer> get_shared_files(const CommandContext& ctx, std::optional<std::uint32_t> limit,
                                     std::optional<std::uint32_t> offset,
                                     std::optional<std::string> group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  const std::uint32_t lim = limit.value_or(kDefaultSharedPage);
  const std::uint32_t off = offset.value_or(0);
  // No group and an empty group id look the same to the store, here and in the count below, so the
  // list and its total are asked for with the same filter value.
  const std::string group = group_id.value_or(std::string());
  auto items = state->store->list_gallery_media(lim, off, group);
  if (!items) co_return std::unexpected(items.error().text());
  const auto views = shared_file_views(*items, state->local_peer_id.to_bytes());
  log::info(kAlbumLog, "[CMD] get_shared_files: {} items (off={}, lim={}, group={})", views.size(), off, lim,
            group);
  JsonText out;
  JsonWriter(out.text).value(views);
  co_return out;
}

Task<CommandAnswer> get_shared_files_count(const CommandContext& ctx, std::optional<std::string> group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto n = state->store->count_gallery_media(group_id.value_or(std::string()));
  if (!n) co_return std::unexpected(n.error().text());
  JsonText out;
  // The store's count is signed. Without the check a negative one would wrap in the cast, -1
  // becoming 18446744073709551615, so anything below 1 is answered as 0.
  JsonWriter(out.text).u64(*n > 0 ? static_cast<std::uint64_t>(*n) : 0);
  co_return out;
}

// The order matters: the indexed path is read first, then the row is deleted, and files are
// unlinked only after that succeeded. A refused delete therefore leaves the disk untouched, while
// a failed unlink does not fail the command.
Task<CommandAnswer> delete_shared_file(const CommandContext& ctx, std::string cid) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto hint = state->store->get_media_path(cid);
  std::optional<std::string> indexed;
  // A failed lookup is treated like a file with no indexed path; the deletion goes on with the
  // fixed locations below.
  if (hint) indexed = std::move(*hint);
  if (auto r = state->store->delete_shared_file(cid); !r) co_return std::unexpected(r.error().text());

  const fs::path& data_dir = state->data_dir;
  const fs::path root = core::media::media_root_or_default(*state->store, data_dir);
  // The indexed path counts only as a plain relative path, so a stored value cannot reach
  // beyond the media root.
  if (indexed && !indexed->empty() && core::media::is_safe_relative_path(*indexed))
    unlink_file_only(root / *indexed);
  // The argument becomes a file name in six paths, so only text that passes is_cid gets that far.
  // The row and the indexed path have been dealt with either way.
  if (is_cid(cid)) {
    const fs::path base = core::media::base_media_dir(data_dir);
    // A copy may lie in the configured root, in the base folder or in its _shared folder, each
    // with a ".mime" file beside it. Where root and base are the same folder, the second unlink
    // simply finds nothing and its result is ignored.
    const std::vector<fs::path> copies = {root / cid,
                                          root / (cid + ".mime"),
                                          base / cid,
                                          base / (cid + ".mime"),
                                          base / "_shared" / cid,
                                          base / "_shared" / (cid + ".mime")};
    for (const auto& p : copies) unlink_file_only(p);
  }
  log::info(kAlbumLog, "[CMD] delete_shared_file: {} (DB + disk)", first_chars(cid, 16));
  // The command has no value to give back, so it answers with the JSON literal null.
  co_return JsonText{"null"};
}

}  // namespace qb::desktop::albums
