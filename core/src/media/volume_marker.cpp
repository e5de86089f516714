/*
 * Keeps the small JSON file that ties a folder to a volume id and a role. write_volume_marker
 * reads first and returns a marker that is already there, so an id stays fixed once written; only
 * when the file is absent is a new one made and put in place atomically. marker_matches relies on
 * the same read. is_system_folder stands apart and judges a path by its last name alone, without
 * touching the disk.
 */
#include "core/src/media/volume_marker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/src/atomic_file.h"
#include "base/src/json_writer.h"
#include "base/src/uuid.h"

namespace qb::core::media {

namespace volume_marker_steps {
namespace {

// A marker is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// Names are compared whole and with case. The array size must equal the number of names: a larger
// one would add empty entries, and is_system_folder would then match "/", whose last component is
// empty.
constexpr std::array<std::string_view, 18> kSystemFolders = {
    "sys",
    "dev",
    "run",
    "proc",
    "Windows",
    "Recovery",
    "PerfLogs",
    ".Trashes",
    "Config.Msi",
    "lost+found",
    "ProgramData",
    "$RECYCLE.BIN",
    "$Recycle.Bin",
    "Program Files",
    ".Spotlight-V100",
    "Program Files (x86)",
    ".DocumentRevisions-V100",
    "System Volume Information",
};

// Two writers in this process never stage the same temporary file at once.
std::mutex g_marker_write_mu;

// The result carries its own quotes and escapes, which is why the marker's format string has none
// around these values.
std::string json_string(std::string_view text) {
  std::string out;
  JsonWriter(out).string(text);
  return out;
}

// The error number is passed in because a close before this call may change errno.
Error marker_error(const char* what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

}  // namespace
}  // namespace volume_marker_steps

std::string serialize_volume_marker(const VolumeMarker& m) {
  using namespace volume_marker_steps;
  return fmt::format(
      "{{\n  \"volume_id\": {},\n  \"role\": {},\n  \"created_at\": {},\n  \"version\": {}\n}}",
      json_string(m.volume_id), json_string(m.role), json_string(m.created_at), m.version);
}

// Writes the shortest fraction of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives
// ".120", 1,500,000 gives ".001500" and 1,500 gives ".000001500". Nanoseconds must be below one
// billion, or the fraction grows past its width.
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  using namespace volume_marker_steps;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  std::string fraction;
  if (nanoseconds % 1'000'000 == 0 && nanoseconds != 0) {
    fraction = fmt::format(".{:03}", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0 && nanoseconds != 0) {
    fraction = fmt::format(".{:06}", nanoseconds / 1'000);
  } else if (nanoseconds != 0) {
    fraction = fmt::format(".{:09}", nanoseconds);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

Result<std::optional<VolumeMarker>> read_volume_marker(const fs::path& root) {
  using namespace volume_marker_steps;
  const fs::path file = root / kVolumeMarkerFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file, or a root that is not a folder, means no marker. Other failures stay errors, so
    // that write_volume_marker does not give a new id to a folder whose marker it could not read.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<VolumeMarker>();
    return std::unexpected(marker_error("cannot open", file, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(marker_error("cannot read", file, err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(marker_error("cannot read", file, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after every block, so at most one 4096-byte buffer beyond the limit is ever held,
    // whatever the file's size.
    if (text.size() > kMaxMarkerBytes) {
      ::close(fd);
      return fail(
          fmt::format("invalid storage marker {}: larger than {} bytes", file.string(), kMaxMarkerBytes));
    }
  }
  ::close(fd);
  auto marker = VolumeMarker::deserialize(text);
  if (!marker)
    return fail(fmt::format("invalid storage marker {}: {}", file.string(), marker.error().text()));
  return std::optional<VolumeMarker>(std::move(*marker));
}

Result<VolumeMarker> write_volume_marker(const fs::path& root, std::string_view role) {
  using namespace volume_marker_steps;
  // Held over both the read and the write: of two threads marking the same folder, the second
  // finds the first one's marker and returns the same id. It does not hold back other processes.
  std::lock_guard lock(g_marker_write_mu);
  auto existing = read_volume_marker(root);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // floor rather than a truncating cast keeps the rest between 0 and 999,999,999 even before 1970:
  // -0.5 s becomes -1 s and 500,000,000 ns, which fits the unsigned argument.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  VolumeMarker marker{uuid_v4(), std::string(role),
                      rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count())), 1};

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", root.string(), ec.message()));
  // Staged as ".quillbeam-storage.json.tmp" and renamed; a failed rename removes the
  // staged file and is an error.
  if (auto w =
          replace_file_atomic(root / kVolumeMarkerFile, serialize_volume_marker(marker), TempName::json_tmp);
      !w)
    return std::unexpected(w.error());
  return marker;
}

bool is_system_folder(const fs::path& path) {
  using namespace volume_marker_steps;
  // Trailing slashes go first, otherwise the last component would be empty:
  // "/mnt/disk/lost+found/" is judged as "lost+found". Parent folders do not count, so "/proc/x"
  // is not a match.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto cut = text.find_last_of('/');
  const std::string_view last =
      cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 1);
  for (const auto name : kSystemFolders)
    if (last == name) return true;
  return false;
}

bool marker_matches(const fs::path& path, std::string_view volume_id, std::string_view role) {
  using namespace volume_marker_steps;
  auto marker = read_volume_marker(path);
  // A missing or unreadable marker is simply no match. The role is compared too, so a folder
  // marked for one role is not taken for another with the same id.
  return marker && *marker && (*marker)->volume_id == volume_id && (*marker)->role == role;
}

}  // namespace qb::core::media
