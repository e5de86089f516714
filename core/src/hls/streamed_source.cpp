/*
 * Both sources check a range against the size fixed at construction before touching any byte.
 * FileSource then serves small reads from a buffer that it refills at the requested offset, and
 * sends large ones straight to pread, which leaves the descriptor's position alone.
 */
#include "core/src/hls/streamed_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qb::core::hls {

namespace {
constexpr std::size_t kReadAhead = 65536;
}

// The size is compared with what remains after `offset`, so the sum cannot overflow: 20 bytes at
// 90 of 100 fails because only 10 remain.
Result<void> MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> dst) const {
  if (offset > data_.size() || dst.size() > data_.size() - offset)
    return fail(
        fmt::format("read of {} bytes at {} past the end ({} bytes)", dst.size(), offset, data_.size()));
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), dst.size(), dst.begin());
  return {};
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(fmt::format("cannot stat {}: {}", path.string(), std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  // The constructor is private, so make_unique cannot reach it. From here the object owns the
  // descriptor.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size), path));
}

FileSource::~FileSource() { ::close(fd_); }

Result<void> FileSource::read_direct(std::uint64_t offset, std::span<std::uint8_t> dst) const {
  std::size_t done = 0;
  while (done < dst.size()) {
    const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read {}: {}", path_.string(), std::strerror(errno)));
    // End of file inside a range that `read` had accepted means the file shrank after it was
    // opened.
    if (n == 0)
      return fail(fmt::format("cannot read {}: the file is shorter than {} bytes", path_.string(), size_));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> dst) const {
  if (offset > size_ || dst.size() > size_ - offset)
    return fail(fmt::format("read of {} bytes at {} past the end ({} bytes)", dst.size(), offset, size_));
  // Reads of 16384 bytes or more bypass the buffer and leave its contents in place.
  if (dst.size() >= kReadAhead / 4) return read_direct(offset, dst);
  // The whole range must lie in the buffer. With bytes 0 to 65536 held, 16 bytes at 65530 end at
  // 65546, so the buffer is refilled from 65530.
  if (offset < ahead_at_ || offset + dst.size() > ahead_at_ + ahead_.size()) {
    ahead_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, size_ - offset)));
    ahead_at_ = offset;
    if (auto r = read_direct(offset, ahead_); !r) {
      // Emptied so that a later read cannot be served from a partly filled buffer.
      ahead_.clear();
      return r;
    }
  }
  std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(offset - ahead_at_), dst.size(), dst.begin());
  return {};
}

}  // namespace qb::core::hls
