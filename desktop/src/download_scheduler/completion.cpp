#include "desktop/src/download_scheduler/completion.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/partial.h"
#include "core/src/media/safe_move.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::download_scheduler {

namespace completion_internal {

namespace fs = std::filesystem;

constexpr std::size_t kHashBlock = 1'048'576;  // 1 MiB
constexpr std::string_view kFilterContext = "p2p_v2_chunked";
// Longest file name taken from a message: with "_" and eight CID characters added it still
// fits the file systems' 255-byte limit.
constexpr std::size_t kLongestOriginName = 200;

enum class Verdict { kPassed, kMismatch, kBlocked, kUnreadable };

void remove_partial_files(const fs::path& part, const fs::path& partmeta) {
  std::error_code ec;
  fs::remove(part, ec);
  fs::remove(partmeta, ec);
}

// One read of the part file: its SHA-256, and for a file within the bound the bytes the
// filter judges, so a large file is never held whole.
Verdict verify_part_file(const AppState* app, std::string cid, fs::path part, fs::path partmeta,
                         std::uint64_t total_size) {
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::error(kLog, "[MEDIA-SWARM] Cannot open part file for hash: {}", std::strerror(errno));
    return Verdict::kUnreadable;
  }
  const std::uint64_t bound = core::hls::streamed_media_bound();
  bool keep_bytes = total_size <= bound;
  Bytes content;
  if (keep_bytes) content.reserve(static_cast<std::size_t>(total_size));
  Sha256Hasher hasher;
  Bytes block(kHashBlock);
  std::string read_error;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    const ByteSpan got(block.data(), static_cast<std::size_t>(n));
    hasher.update(got);
    if (keep_bytes && content.size() + got.size() > bound) {
      // Longer than the record said: judged by its digest like any large file.
      keep_bytes = false;
      Bytes().swap(content);
    }
    if (keep_bytes) content.insert(content.end(), got.begin(), got.end());
  }
  ::close(fd);
  if (!read_error.empty()) {
    // A failing disk proves nothing about the bytes: keep them for a later attempt.
    log::error(kLog, "[MEDIA-SWARM] Hash read error for {}: {}", cid_prefix(cid), read_error);
    return Verdict::kUnreadable;
  }
  const std::string digest = hasher.finish_hex();
  if (digest != cid) {
    log::error(kLog, "[MEDIA-SWARM] CID mismatch for {}: got {}", cid_prefix(cid), cid_prefix(digest));
    remove_partial_files(part, partmeta);
    return Verdict::kMismatch;
  }
  const auto judged = keep_bytes ? content_filter::check_media_blocked(content, *app, kFilterContext)
                                 : content_filter::check_digest_blocked(digest, *app, kFilterContext);
  if (!judged) {
    log::warn(kLog, "[CONTENT-FILTER] Blocked completed v2 download {}", cid_prefix(cid));
    remove_partial_files(part, partmeta);
    return Verdict::kBlocked;
  }
  return Verdict::kPassed;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The name a message gave the file, reduced to one plain component of the group folder.
std::string stored_file_name(std::string_view origin_name, const std::string& cid) {
  const auto sep = origin_name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? origin_name : origin_name.substr(sep + 1);
  if (last.empty() || last == "." || last == ".." || last.size() > kLongestOriginName ||
      last.find('\0') != std::string_view::npos)
    return cid;
  return std::string(last);
}

// "{stem}_{cid8}.{ext}", or "{stem}_{cid8}" without a usable extension.
std::string alternative_file_name(const std::string& name, const std::string& cid) {
  const fs::path p(name);
  std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);  // the dot
  if (stem.empty() || !is_valid_utf8(stem)) {
    stem = cid;
    ext.clear();
  }
  if (!is_valid_utf8(ext)) ext.clear();
  const std::string cid8 = cid.substr(0, 8);
  return ext.empty() ? fmt::format("{}_{}", stem, cid8) : fmt::format("{}_{}.{}", stem, cid8, ext);
}

bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct MoveOutcome {
  enum class Kind { kMoved, kTaken, kFailed } kind = Kind::kFailed;
  std::string rename_error;
  std::string copy_error;
};

// Rename without replacing; across volumes (or wherever the rename cannot be used) a
// synced copy without replacing, then the part file goes.
MoveOutcome move_part_file(const fs::path& from, const fs::path& to) {
  MoveOutcome out;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    out.kind = MoveOutcome::Kind::kMoved;
    return out;
  }
  if (errno == EEXIST) {
    out.kind = MoveOutcome::Kind::kTaken;
    return out;
  }
  out.rename_error = std::strerror(errno);
  auto copied = core::media::copy_file_no_replace(from, to);
  if (!copied) {
    out.copy_error = copied.error().text();
    return out;
  }
  if (*copied == core::media::MoveResult::kTargetTaken) {
    out.kind = MoveOutcome::Kind::kTaken;
    return out;
  }
  if (::unlink(from.c_str()) != 0) {
    out.copy_error = fmt::format("cannot remove {}: {}", from.string(), std::strerror(errno));
    // The part file stays the one copy, so a later attempt finds things as they were.
    std::error_code ec;
    fs::remove(to, ec);
    return out;
  }
  out.kind = MoveOutcome::Kind::kMoved;
  return out;
}

struct Placement {
  bool placed = false;
  fs::path destination;
};

// Where the verified file goes, its type's side file, the move, its index row; the record
// goes last.
Placement place_verified_file(core::SqliteStore* store, fs::path data_dir, std::string cid, std::string mime,
                              fs::path part, fs::path partmeta, std::uint64_t total_size,
                              std::size_t peer_count) {
  std::optional<std::string> custom;
  if (auto setting = store->get_config(core::media::kCustomMediaPathKey)) custom = std::move(*setting);
  const fs::path root = core::media::media_root_dir(data_dir, custom);

  fs::path folder;
  std::string folder_name;
  std::string name;
  std::optional<std::string> alternative;
  if (auto origin = store->get_media_origin(cid)) {
    std::string group_name;
    if (auto group = store->get_group(origin->group_id); group && *group) group_name = (*group)->name;
    folder_name = core::media::group_folder_name(origin->group_id, group_name);
    folder = root / folder_name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    name = stored_file_name(origin->filename, cid);
    // The side file's own name would overwrite the media with its type.
    if (name_taken(folder / name) || name == cid + ".mime")
      name = alternative_file_name(name, cid);
    else
      alternative = alternative_file_name(name, cid);
  } else {
    folder = core::media::base_media_dir(data_dir);
    name = cid;
  }

  // The type goes first: a crash after the move would otherwise leave a placed file whose
  // type is lost for good, while a crash before the move leaves the download to be placed
  // again, type and all.
  {
    std::ofstream side(folder / (cid + ".mime"), std::ios::binary | std::ios::trunc);
    side << mime;
  }
  MoveOutcome moved = move_part_file(part, folder / name);
  if (moved.kind == MoveOutcome::Kind::kTaken && alternative) {
    // The name was taken while the file was verified.
    name = *alternative;
    moved = move_part_file(part, folder / name);
  }
  if (moved.kind == MoveOutcome::Kind::kTaken) {
    moved.rename_error = "destination exists";
    moved.copy_error = "destination exists";
  }
  if (moved.kind != MoveOutcome::Kind::kMoved) {
    log::error(kLog, "[MEDIA-SWARM] Move failed for {}: rename={}, copy={}", cid_prefix(cid),
               moved.rename_error, moved.copy_error);
    return {};
  }

  const fs::path destination = folder / name;
  const std::string relative = folder_name.empty() ? name : fmt::format("{}/{}", folder_name, name);
  (void)store->put_media_index(cid, relative);
  std::error_code ec;
  fs::remove(partmeta, ec);
  log::info(kLog, "[MEDIA-SWARM] Download complete: {} -> {} ({} bytes, {} peers)", cid_prefix(cid),
            destination.string(), total_size, peer_count);
  return {true, destination};
}

std::string json_string(std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.string(text);
  return out;
}

}  // namespace completion_internal

namespace cpi = completion_internal;

namespace {

// The foreground slot lets go of `cid` when it names it; true when it did.
bool release_foreground(const SchedulerContext& ctx, const std::string& cid) {
  return ctx.state->foreground_download->with([&](std::optional<std::string>& slot) {
    if (!slot || *slot != cid) return false;
    slot.reset();
    return true;
  });
}

}  // namespace

Task<bool> filed_in_store(const SchedulerContext& ctx, std::string cid) {
  const SchedulerContext* c = &ctx;
  const std::string* id = &cid;
  Task<bool> check = file_work(ctx, [c, id] {
    auto& store = *c->state->store;
    const auto root = core::media::media_root_or_default(store, c->data_dir);
    auto recorded = store.get_media_path(*id);
    return core::media::media_file_exists(c->data_dir, root, *id, recorded ? *recorded : std::nullopt);
  });
  const bool found = co_await std::move(check);
  co_return found;
}

Task<void> drop_filed_download(const SchedulerContext& ctx, SwarmTransfer transfer) {
  const std::string cid = transfer.cid;
  // No write may follow the removal through our descriptor.
  transfer.file.reset();
  const std::filesystem::path data_dir = ctx.data_dir;
  Task<bool> remove =
      file_work(ctx, [data_dir, cid] { return core::media::remove_partial_download(data_dir, cid); });
  co_await std::move(remove);
  log::info(kLog, "[MEDIA-SWARM] {} was filed by another road: download dropped ({} of {} bytes fetched)",
            cid_prefix(cid), transfer.bytes_received, transfer.total_size);
  ctx.state->active_downloads->with([&](TextSet& running) { running.erase(cid); });
  release_foreground(ctx, cid);
  ctx.emit("media-ready", cpi::json_string(cid));
}

Task<CompletionResult> complete_transfer(const SchedulerContext& ctx, SwarmTransfer transfer) {
  const std::string cid = transfer.cid;
  // The file arrived by another road while the last chunks came: no second copy.
  if (co_await filed_in_store(ctx, cid)) {
    co_await drop_filed_download(ctx, std::move(transfer));
    co_return CompletionResult::kFiled;
  }
  const std::filesystem::path part =
      transfer.part_path.empty() ? core::media::part_file_path(ctx.data_dir, cid) : transfer.part_path;
  const std::filesystem::path partmeta =
      transfer.partmeta_path.empty() ? core::media::partmeta_path(ctx.data_dir, cid) : transfer.partmeta_path;
  const auto leave_running_set = [&] {
    ctx.state->active_downloads->with([&](TextSet& running) { running.erase(cid); });
  };

  const AppState* app = ctx.state.get();
  const std::uint64_t total_size = transfer.total_size;
  Task<cpi::Verdict> verify = file_work(ctx, [app, cid, part, partmeta, total_size] {
    return cpi::verify_part_file(app, cid, part, partmeta, total_size);
  });
  const cpi::Verdict verdict = co_await std::move(verify);
  if (verdict != cpi::Verdict::kPassed) {
    leave_running_set();
    if (verdict == cpi::Verdict::kMismatch) co_return CompletionResult::kMismatch;
    if (verdict == cpi::Verdict::kBlocked) co_return CompletionResult::kBlocked;
    co_return CompletionResult::kFailedKept;
  }

  // Our descriptor is no longer needed; the move must not race a write through it.
  transfer.file.reset();
  core::SqliteStore* store = ctx.state->store.get();
  const std::filesystem::path data_dir = ctx.data_dir;
  const std::string mime = transfer.mime;
  const std::size_t peer_count = transfer.peers.size();
  Task<cpi::Placement> place =
      file_work(ctx, [store, data_dir, cid, mime, part, partmeta, total_size, peer_count] {
        return cpi::place_verified_file(store, data_dir, cid, mime, part, partmeta, total_size, peer_count);
      });
  const cpi::Placement placement = co_await std::move(place);
  if (!placement.placed) {
    leave_running_set();
    co_return CompletionResult::kFailedKept;
  }

  if (ctx.net) {
    Task<void> provide = ctx.net->start_providing(cid);
    co_await std::move(provide);
  }
  ctx.emit("media-ready", cpi::json_string(cid));
  leave_running_set();
  if (release_foreground(ctx, cid))
    log::info(kLog, "[MEDIA-SWARM] Foreground cleared after completion of {}", cid_prefix(cid));
  co_return CompletionResult::kCompleted;
}

}  // namespace qb::desktop::download_scheduler
