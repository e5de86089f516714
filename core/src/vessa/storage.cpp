/*
 * Stores each fragment under its CID in a two-character shard folder. A write goes through
 * prepare_fragment, which makes the folder, then the bytes into the ".part" file, then
 * commit_fragment, which renames it and adds the side file; write_fragment runs the whole sequence
 * for bytes in memory. The path builders refuse text that is not a CID, and the other functions
 * rely on that check. remove_stale_fragment_parts cannot tell an abandoned ".part" file from one
 * being written, so it must not run alongside writes.
 */
#include "core/src/vessa/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/src/vessa/storage_repair.h"

namespace qb::core::vessa {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> fail_with(std::string what, const std::error_code& cause) {
  return std::unexpected(Error(cause.message()).with_context(what));
}

// Quotes at most 16 characters, which keeps the message short however long the rejected text is.
std::unexpected<Error> not_a_cid(std::string_view cid) { return fail(fmt::format("not a cid: {:.16}", cid)); }

// Writes all of `bytes` to a new or truncated file and flushes it to the disk.
std::error_code write_flushed(const fs::path& path, ByteSpan bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  std::error_code ec;
  while (done < bytes.size()) {
    // A write may accept fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6 from offset 4. A call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush comes before any rename, so that a crash cannot leave the final name on data that
  // had not reached the disk. It is skipped after a write error, which keeps the first cause.
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  // Runs on the error path too, so the descriptor is released; its own error counts only if
  // nothing failed earlier.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

bool remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  // Removing a missing file returns false without setting the error code, so the code is what
  // separates absence from failure.
  return !ec;
}

}  // namespace

std::string shard_dir_name(std::string_view cid) {
  if (cid.size() < 2) return "_";
  std::string out(cid.substr(0, 2));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<fs::path> fragment_path(const fs::path& root, std::string_view cid) {
  if (!is_cid(cid)) return std::nullopt;
  return root / shard_dir_name(cid) / std::string(cid);
}

std::optional<fs::path> fragment_mime_path(const fs::path& root, std::string_view cid) {
  if (!is_cid(cid)) return std::nullopt;
  return root / shard_dir_name(cid) / (std::string(cid) + ".mime");
}

std::optional<fs::path> fragment_part_path(const fs::path& root, std::string_view cid) {
  if (!is_cid(cid)) return std::nullopt;
  return root / shard_dir_name(cid) / (std::string(cid) + ".part");
}

Result<fs::path> prepare_fragment(const fs::path& root, std::string_view cid) {
  auto part = fragment_part_path(root, cid);
  if (!part) return not_a_cid(cid);
  std::error_code ec;
  fs::create_directories(part->parent_path(), ec);
  if (ec) return fail_with(fmt::format("Failed to create vessa dir {}", part->parent_path().string()), ec);
  return *part;
}

Result<fs::path> commit_fragment(const fs::path& root, std::string_view cid, std::string_view mime) {
  auto final_path = fragment_path(root, cid);
  if (!final_path) return not_a_cid(cid);
  // Dereferencing is sound because fragment_path has just accepted the same CID.
  const fs::path part = *fragment_part_path(root, cid);
  std::error_code ec;
  // Both names are in one folder, so the rename replaces an older copy in a single step. Until the
  // side file is written, a reader can find the new data with no MIME type or the previous one.
  fs::rename(part, *final_path, ec);
  if (ec) return fail_with(fmt::format("Failed to rename {} → {}", part.string(), final_path->string()), ec);
  const fs::path side = *fragment_mime_path(root, cid);
  const std::string_view text = mime.empty() ? std::string_view(kDefaultFragmentMime) : mime;
  // After a failure here the ".part" file is already gone, so a retry has to start again from
  // prepare_fragment.
  if (auto werr = write_flushed(side, as_bytes(text)))
    return fail_with(fmt::format("Failed to write mime sidecar {}", side.string()), werr);
  return *final_path;
}

Result<fs::path> write_fragment(const fs::path& root, std::string_view cid, ByteSpan bytes,
                                std::string_view mime) {
  auto part = prepare_fragment(root, cid);
  if (!part) return std::unexpected(part.error());
  if (auto werr = write_flushed(*part, bytes))
    return fail_with(fmt::format("Failed to write {}", part->string()), werr);
  return commit_fragment(root, cid, mime);
}

bool delete_fragment_files(const fs::path& root, std::string_view cid) {
  auto file = fragment_path(root, cid);
  if (!file) return false;
  // Both removals run before the results are combined; joining the calls with && would skip the
  // side file when the first one fails.
  const bool data_gone = remove_if_present(*file);
  const bool side_gone = remove_if_present(*fragment_mime_path(root, cid));
  return data_gone && side_gone;
}

std::size_t remove_stale_fragment_parts(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator shard(root, ec), end; !ec && shard != end; shard.increment(ec)) {
    if (!is_shard_dir_name(shard->path().filename().string())) continue;
    // A separate error code lets an unreadable shard folder end only its own scan, not the outer
    // one.
    std::error_code inner;
    for (fs::directory_iterator f(shard->path(), inner); !inner && f != end; f.increment(inner)) {
      const std::string name = f->path().filename().string();
      // The 5 is the length of ".part"; what precedes it must be a CID, so other files with that
      // ending are left alone.
      if (!name.ends_with(".part") || !is_cid(std::string_view(name).substr(0, name.size() - 5))) continue;
      std::error_code rm;
      if (f->is_regular_file(rm) && fs::remove(f->path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace qb::core::vessa
