/*
 * Replaces a file's content by staging it under a second name and renaming that over the target,
 * and reads whole files back. Once the staged file is open, each failing step removes it and
 * returns the system's reason. The staged name depends only on target and kind, so two writers of
 * one target must not overlap.
 */
#include "base/src/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qb {

namespace fs = std::filesystem;

// Only the last path component changes, so the staged file shares the target's directory and
// rename() need not cross file systems.
fs::path temp_path_for(const fs::path& target, TempName kind) {
  fs::path p = target;
  if (kind == TempName::json_tmp) {
    if (p.extension() == ".json") {
      p.replace_extension(".json.tmp");
    } else {
      // A name without the extension gains both parts: "state" becomes "state.json.tmp".
      p += ".json.tmp";
    }
  } else {
    p += ".part";
  }
  return p;
}

namespace {
Error sys_error(const char* what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}
}  // namespace

Result<void> replace_file_atomic(const fs::path& target, ByteSpan data, TempName kind, unsigned mode,
                                 Flush flush) {
  const fs::path tmp = temp_path_for(target, kind);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sys_error("cannot create", tmp, errno));
  auto abandon = [&](const char* what) {
    // Saved first, since close() and unlink() may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(what, tmp, err));
  };
  // The mode of an existing temporary file is not changed by open(); set it explicitly.
  if (::fchmod(fd, mode) != 0) return abandon("cannot set mode of");
  size_t done = 0;
  while (done < data.size()) {
    // A write may be short: if 6 of 10 bytes are taken, the next call offers the 4 from offset 6.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (flush == Flush::synced && ::fsync(fd) != 0) return abandon("cannot sync");
  // Not routed through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error("cannot close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error("cannot rename over", target, err));
  }
  return {};
}

Result<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(sys_error("cannot open", path, errno));
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(sys_error("cannot read", path, errno));
  return out;
}

}  // namespace qb
