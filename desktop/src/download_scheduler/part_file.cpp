/*
 * Wraps one POSIX descriptor for positioned reads and writes, turning errno into text for the
 * caller. No call moves a shared file position, and partial transfers are continued until done,
 * failed or at the end of the file.
 */
#include "desktop/src/download_scheduler/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace qb::desktop::download_scheduler {

namespace {
std::string part_file_error() { return std::strerror(errno); }
}  // namespace

std::expected<std::shared_ptr<PartFile>, std::string> PartFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(part_file_error());
  // The constructor is private, which make_shared could not reach.
  return std::shared_ptr<PartFile>(new PartFile(fd));
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> PartFile::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> PartFile::set_length(std::uint64_t n) {
  // off_t is signed: a larger value would turn negative in the cast below.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(std::string("length out of range"));
  if (::ftruncate(fd_, static_cast<off_t>(n)) != 0) return std::unexpected(part_file_error());
  return {};
}

std::expected<void, std::string> PartFile::write_at(std::uint64_t offset, ByteSpan data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal came before any byte was written; the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(part_file_error());
    }
    // Without this a write that makes no headway would loop forever.
    if (n == 0) return std::unexpected(std::string("short write"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Bytes, std::string> PartFile::read_at(std::uint64_t offset, std::size_t n) const {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(part_file_error());
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  // Cuts the buffer to what was read: 100 bytes asked at offset 950 of a 1000-byte file give 50.
  out.resize(done);
  return out;
}

}  // namespace qb::desktop::download_scheduler
