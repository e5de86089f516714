/*
 * Moves or copies one regular file to a new name without overwriting what is already there. A move
 * tries a no-replace rename first, then a hard link, and otherwise copies the bytes to a temporary
 * file beside the target, syncs it and puts it at the final name. The source is removed last, so
 * an interruption leaves the source or a finished target. Temporary names carry the process id, by
 * which the folder sweep tells other processes' leftovers from copies this one may still be
 * making. A taken target is a result of its own, not an error.
 */
#include "core/src/media/safe_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qb::core::media {

namespace {

Error move_error(const char* what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

std::string move_temp_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // temp_suffix_pid parses this form, so the two must change together. The counter keeps names
  // apart within the process, and the random part helps when a pid is used again.
  return fmt::format("{}-{:x}-{}", ::getpid(), rng(), counter.fetch_add(1));
}

bool name_taken(const fs::path& p) {
  struct stat st {};
  // lstat sees the entry itself, so a dangling link also counts as taken.
  return ::lstat(p.c_str(), &st) == 0;
}

// Puts `staged` at `to` unless something holds that name; the staged name is gone after
// success and after kTargetTaken.
Result<MoveResult> link_into_place(const fs::path& staged, const fs::path& to) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return MoveResult::kMoved;
  // Saved at once, because the unlink calls below can change errno.
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails on a taken name too.
    if (::link(staged.c_str(), to.c_str()) == 0) {
      ::unlink(staged.c_str());
      return MoveResult::kMoved;
    }
    err = errno;
  }
  ::unlink(staged.c_str());
  if (err == EEXIST) return MoveResult::kTargetTaken;
  return std::unexpected(move_error("cannot move into place", to, err));
}

Result<void> copy_descriptor(int in, int out, const fs::path& from, const fs::path& tmp) {
  std::vector<char> buf(4 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(move_error("cannot read", from, errno));
    }
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      // A write may take fewer bytes than asked: if 6 of 10 go out, the next round writes the
      // remaining 4 from offset 6.
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(move_error("cannot write", tmp, errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

// "<pid>-<hex>-<n>": the pid when the text has that form.
std::optional<long> temp_suffix_pid(std::string_view suffix) {
  // Two separate dashes with text around them are required: "4321-9af3-7" splits into pid 4321,
  // hex 9af3 and number 7.
  const auto first = suffix.find('-');
  const auto last = suffix.rfind('-');
  if (first == std::string_view::npos || first == last || first == 0 || last + 1 == suffix.size())
    return std::nullopt;
  const auto all_of = [](std::string_view t, auto pred) {
    for (char c : t)
      if (!pred(c)) return false;
    return !t.empty();
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const std::string_view pid = suffix.substr(0, first);
  if (!all_of(pid, digit) || !all_of(suffix.substr(first + 1, last - first - 1), hex) ||
      !all_of(suffix.substr(last + 1), digit) || pid.size() > 9)
    return std::nullopt;
  // The limit of nine digits above keeps the value within a long, so stol cannot throw.
  return std::stol(std::string(pid));
}

// The pid of a name of the temporary form.
std::optional<long> move_temp_pid(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < 2 + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  // The file name may hold dots itself, so the last one counts: ".photo.jpg.4321-9af3-7.tmp" gives
  // the suffix "4321-9af3-7". The check for `dot < 2` demands at least one character of file name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;
  return temp_suffix_pid(name.substr(dot + 1));
}

}  // namespace

fs::path move_temp_path(const fs::path& to) {
  // Staying in the target's folder keeps the final rename or link on one volume.
  return to.parent_path() / fmt::format(".{}.{}.tmp", to.filename().string(), move_temp_suffix());
}

bool is_move_temp_name(std::string_view name) { return move_temp_pid(name).has_value(); }

std::size_t remove_move_leftovers(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto pid = move_temp_pid(it->path().filename().string());
    // Any other pid is taken as finished, so no other live process may be copying into this folder
    // during the sweep. A leftover that happens to bear the current pid stays.
    if (!pid || *pid == static_cast<long>(::getpid())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<MoveResult> copy_file_no_replace(const fs::path& from, const fs::path& to) {
  // This early check only saves a useless copy; a name taken during the copy is still caught by
  // link_into_place.
  if (name_taken(to)) return MoveResult::kTargetTaken;
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(move_error("cannot open", from, errno));
  struct stat st {};
  // The check is made on the open descriptor, so it covers the very file that is read even if the
  // name changes meanwhile.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(fmt::format("not a regular file: {}", from.string()));
  }
  const fs::path tmp = move_temp_path(to);
  // O_EXCL refuses an existing name, so no other file is written into. The copy gets this mode
  // less the umask, not the source's permissions.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(move_error("cannot create", tmp, err));
  }
  auto copied = copy_descriptor(in, out, from, tmp);
  ::close(in);
  // Syncing before the final name appears keeps a crash from leaving that name on a file whose
  // bytes never reached the disk.
  if (copied && ::fsync(out) != 0) copied = std::unexpected(move_error("cannot write", tmp, errno));
  // A close can report a late write error, which must fail the copy too; an earlier error is kept.
  if (::close(out) != 0 && copied) copied = std::unexpected(move_error("cannot write", tmp, errno));
  if (!copied) {
    ::unlink(tmp.c_str());
    return std::unexpected(copied.error());
  }
  return link_into_place(tmp, to);
}

Result<MoveResult> move_file_no_replace(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(move_error("cannot read", from, errno));
  // Without this check the rename below would move a link or a directory as it is.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("not a regular file: {}", from.string()));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return MoveResult::kMoved;
  const int err = errno;
  if (err == EEXIST) return MoveResult::kTargetTaken;
  // Only these three errors mean that another method may work; the rest would fail again or hide
  // the real cause.
  if (err != EXDEV && err != EINVAL && err != ENOSYS)
    return std::unexpected(move_error("cannot move", from, err));
  if (err != EXDEV) {
    // Same volume, but no no-replace rename: link, then drop the old name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return MoveResult::kMoved;
    }
    if (errno == EEXIST) return MoveResult::kTargetTaken;
    // EPERM is what a file system without hard links reports, so the copy still gets its turn.
    if (errno != EXDEV && errno != EPERM) return std::unexpected(move_error("cannot move", from, errno));
  }
  auto copied = copy_file_no_replace(from, to);
  // If the removal below fails, both files remain and the caller gets an error; a repeated move
  // then finds the target taken.
  if (!copied || *copied == MoveResult::kTargetTaken) return copied;
  // The copy is in place and synced; only now does the source go.
  if (::unlink(from.c_str()) != 0) return std::unexpected(move_error("cannot remove", from, errno));
  return MoveResult::kMoved;
}

}  // namespace qb::core::media
