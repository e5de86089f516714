// Saving a medium under a readable name in the folder of a group it was posted in.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/safe_move.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/src/commands/media/library_internal.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace library_save {
namespace {

namespace fs = std::filesystem;
namespace media = core::media;

constexpr const char* kInvalidCid = "CID inválido";

// The last path component of a name from a message or the page, with either separator and
// a drive prefix dropped; empty when nothing usable is left.
std::string last_component(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return {};
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

std::string target_name(std::string_view from_message, std::string_view from_page, std::string_view cid) {
  if (auto n = last_component(from_message); !n.empty()) return n;
  if (auto n = last_component(from_page); !n.empty()) return n;
  return std::string(cid);
}

// "<stem>_<first 8 of the CID>.<extension>", or without the extension when there is none.
std::string conflict_name(const std::string& name, std::string_view cid) {
  const fs::path p(name);
  const std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty()) return fmt::format("{}_{}", stem, cid.substr(0, 8));
  return fmt::format("{}_{}.{}", stem, cid.substr(0, 8), ext);
}

// A name of the form "<content id>.mime" is the side-file name of some medium in the same
// folder: saving under it would let a later side-file write replace the saved bytes.
bool is_side_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".mime";
  return name.ends_with(kSuffix) && is_cid(name.substr(0, name.size() - kSuffix.size()));
}

bool name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal() ||
         (a.lexically_normal() / "") == (b.lexically_normal() / "");
}

// A copy the node holds for others (a storage-role fragment) or as a packaging fragment
// stays where it is: those places are not the user's to empty.
bool must_stay(const fs::path& found, const fs::path& data_dir, const fs::path& media_root) {
  const fs::path folder = found.parent_path();
  return same_folder(folder, media_root / "_fragments") ||
         same_folder(folder.parent_path(), media::vessa_storage_dir(data_dir));
}

// The MIME type to put beside the saved file: the side file beside the copy, the one a
// named save left in _fragments, the store's lookup, then the message's own type.
std::string mime_for(const fs::path& found, const fs::path& data_dir, const fs::path& media_root,
                     const std::string& cid, const std::optional<std::string>& hint,
                     const std::string& message_type) {
  if (auto beside = media::read_side_file(found.parent_path() / (cid + ".mime"))) return *beside;
  if (auto named = media::read_side_file(media_root / "_fragments" / (cid + ".mime"))) return *named;
  std::string looked_up = media::read_media_mime(data_dir, media_root, cid, hint);
  if (looked_up == media::kDefaultMime && !message_type.empty()) return message_type;
  return looked_up;
}

}  // namespace
}  // namespace library_save

Task<CommandAnswer> save_media_to_disk(const CommandContext& ctx, std::string cid, std::string filename) {
  namespace fs = std::filesystem;
  namespace media = core::media;
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  if (!is_cid(cid)) co_return std::unexpected(std::string(library_save::kInvalidCid));
  const auto& store = *state->store;
  const fs::path& data_dir = state->data_dir;
  const fs::path media_root = media::media_root_or_default(store, data_dir);
  auto read_hint = store.get_media_path(cid);
  const std::optional<std::string> hint = read_hint ? *read_hint : std::nullopt;

  auto found = media::find_media_file(data_dir, media_root, cid, hint);
  if (!found) {
    std::vector<std::string> one{cid};
    state->network.enqueue_media_downloads(state->local_peer_id, std::move(one));
    log::info(library::kLibraryLog, "[SAVE] Media {} not complete, queued background download",
              library::first_chars(cid, 16));
    JsonText json;
    JsonWriter(json.text).string("downloading");
    co_return json;
  }
  const fs::path source = *found;

  auto origin = store.get_media_origin(cid);
  if (!origin || origin->group_id.empty() || origin->group_id.find_first_of("/\\") != std::string::npos) {
    log::info(library::kLibraryLog, "[SAVE] Media {} already at {}", library::first_chars(cid, 16),
              source.string());
    JsonText json;
    JsonWriter(json.text).string(source.string());
    co_return json;
  }

  auto group = store.get_group(origin->group_id);
  const std::string group_name = group && *group ? (*group)->name : std::string();
  const std::string folder = media::group_folder_name(origin->group_id, group_name);
  const fs::path group_dir = media_root / folder;
  {
    std::error_code ec;
    fs::create_directories(group_dir, ec);  // a failure shows in the move below
  }

  std::string name = library_save::target_name(origin->filename, filename, cid);
  fs::path target = group_dir / name;
  if (library_save::name_taken(target) || library_save::is_side_file_name(name)) {
    name = library_save::conflict_name(name, cid);
    target = group_dir / name;
  }

  const bool keep_source = library_save::must_stay(source, data_dir, media_root);
  const std::string mime =
      library_save::mime_for(source, data_dir, media_root, cid, hint, origin->media_type);
  auto placed =
      keep_source ? media::copy_file_no_replace(source, target) : media::move_file_no_replace(source, target);
  if (!placed) co_return std::unexpected(fmt::format("Error: {}", placed.error().text()));
  if (*placed == media::MoveResult::kTargetTaken)
    co_return std::unexpected(fmt::format("Error: {}: {}", target.string(), std::strerror(EEXIST)));

  // Lookups through the index read the type beside the file they find.
  if (auto written = media::replace_file_privately(group_dir / (cid + ".mime"), as_bytes(mime)); !written)
    log::warn(library::kLibraryLog, "[SAVE] MIME side file for {} not written: {}",
              library::first_chars(cid, 16), written.error().text());
  (void)store.put_media_index(cid, fmt::format("{}/{}", folder, name));
  if (keep_source)
    log::info(library::kLibraryLog, "[SAVE] Media {} copied to {}", library::first_chars(cid, 16),
              target.string());
  else
    log::info(library::kLibraryLog, "[SAVE] Media {} moved to {}", library::first_chars(cid, 16),
              target.string());
  JsonText json;
  JsonWriter(json.text).string(target.string());
  co_return json;
}

}  // namespace qb::desktop
