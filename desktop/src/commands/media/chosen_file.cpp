/*
 * Turns a token into an open descriptor and then brings the file's bytes into memory or into a
 * private temporary copy. The path is used once, to open the file; type, size and location are
 * then judged from the descriptor, which the returned object owns and closes. Both ways of reading
 * start at offset 0 and pass their offsets explicitly, so they do not depend on the descriptor's
 * position. A temporary copy is deleted with its object unless it was released first, and a sweep
 * by name removes copies that outlived their process.
 */
#include "desktop/src/commands/media/chosen_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/proto.h"
#include "base/src/result.h"
#include "base/src/uuid.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/host/file_tokens.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadErrorPrefix = "Error leyendo archivo: ";
// 4u << 20 is 4,194,304 bytes, the most one read call asks for and the size of the buffer used
// when spooling or hashing.
constexpr std::size_t kChosenBlock = 4u << 20;

std::string read_error(std::string_view why) { return fmt::format("{}{}", kReadErrorPrefix, why); }
std::string read_errno(int err) { return read_error(std::strerror(err)); }

// Checks the form alone: a prefix of 7 characters, 32 lower-case hex digits, a slash and at least
// one more character, so the shortest token has 41. Whether it was ever handed out is for
// resolve_file to say.
bool token_form(std::string_view text) {
  constexpr std::string_view prefix = "qbfile:";
  if (!text.starts_with(prefix) || text.size() < prefix.size() + 34) return false;
  const std::string_view hex = text.substr(prefix.size(), 32);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return text[prefix.size() + 32] == '/';
}

// The real path of what the descriptor opened, links and ".." resolved by the kernel.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Compares whole components, not characters: "/a/data2/x" is not within "/a/data", because data2
// differs from data, while "/a/data/x" is. Links and ".." are not interpreted, so both paths must
// be resolved beforehand.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A write may take fewer bytes than it was offered, so the loop goes on from `done`; an
// interrupted call is repeated.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// The source is left with -1, the mark for no descriptor, so its destructor does not close the one
// that moved here.
ChosenFile::ChosenFile(ChosenFile&& o) noexcept
    : path(std::move(o.path)),
      display_name(std::move(o.display_name)),
      save_name(std::move(o.save_name)),
      size(o.size),
      fd(std::exchange(o.fd, -1)) {}

ChosenFile& ChosenFile::operator=(ChosenFile&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    path = std::move(o.path);
    display_name = std::move(o.display_name);
    save_name = std::move(o.save_name);
    size = o.size;
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

ChosenFile::~ChosenFile() {
  if (fd >= 0) ::close(fd);
}

// The order matters: resolve the token, open, prove a regular file, then compare with the data
// directory. A return after the open needs no close, because the destructor of `file` does it.
std::expected<ChosenFile, std::string> open_chosen_file(const CommandContext& ctx, std::string_view token) {
  const std::string not_chosen = read_error("archivo no elegido en esta sesión");
  if (!token_form(token) || !ctx.app || !ctx.app->resolve_file) return std::unexpected(not_chosen);
  auto recorded = ctx.app->resolve_file(token);
  // This host error keeps a text of its own; other failures to resolve read as not chosen, like a
  // malformed token.
  if (!recorded && recorded.error() == host::kFileInDataDir)
    return std::unexpected(read_error("los archivos de la carpeta de datos no se comparten"));
  if (!recorded) return std::unexpected(not_chosen);

  ChosenFile file;
  file.path = *recorded;
  // Non-blocking, so that a FIFO cannot hold the command at open; reads below block again.
  file.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return std::unexpected(read_errno(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(read_errno(errno));
  // A folder can be opened for reading, so it gets past the open and is refused here, as FIFOs and
  // devices are.
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_error("no es un archivo normal"));
  const int flags = ::fcntl(file.fd, F_GETFL);
  // Clears the non-blocking flag alone and puts the other status flags back as they were read.
  if (flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  // Judged by what was opened, so a link or a path that changed after the choice cannot
  // reach the data directory.
  const auto real = descriptor_path(file.fd);
  std::error_code ec;
  // The data directory is resolved too, because the kernel's path for the file has no links left
  // in it and would not match one that has.
  const fs::path data_dir = ctx.state ? fs::weakly_canonical(ctx.state->data_dir, ec) : fs::path();
  if (!real) return std::unexpected(read_error("no es un archivo normal"));
  if (ctx.state && !data_dir.empty() && lies_within(*real, data_dir))
    return std::unexpected(read_error("los archivos de la carpeta de datos no se comparten"));

  // The names come from the recorded path, not the resolved one, so a file chosen through a link
  // keeps the link's name.
  const std::string last = file.path.filename().string();
  const bool utf8 = !last.empty() && proto::is_utf8(as_bytes(last));
  file.display_name = utf8 ? last : "file";
  file.save_name = utf8 ? last : "";
  // A snapshot: the file can still grow or shrink, and the readers stop at the end of the data,
  // not at this size.
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Each pass adds a block to the buffer, reads into it and cuts the buffer to what arrived. With
// full reads, a file of 5 MiB goes 4, then 8 cut to 5, then 9 cut back to 5, where the read of 0
// bytes ends the loop.
std::expected<Bytes, std::string> read_chosen_file(ChosenFile& file, std::atomic<std::uint64_t>* progress) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(file.size));
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kChosenBlock);
    const ssize_t n = ::pread(file.fd, out.data() + at, kChosenBlock, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        // Takes back the block just added; otherwise the retry would append after it and leave
        // zeros in the middle.
        out.resize(at);
        continue;
      }
      return std::unexpected(read_errno(errno));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    if (progress) progress->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  // The pass that found the end had grown the buffer by a whole block, so the capacity can exceed
  // the content.
  out.shrink_to_fit();
  return out;
}

// The source's path is emptied explicitly: a source that kept it would delete the file from under
// its new owner.
SpooledFile::SpooledFile(SpooledFile&& o) noexcept
    : cid(std::move(o.cid)), size(o.size), path_(std::exchange(o.path_, fs::path())) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted, as its destructor would have done.
    if (!path_.empty()) ::unlink(path_.c_str());
    cid = std::move(o.cid);
    size = o.size;
    path_ = std::exchange(o.path_, fs::path());
  }
  return *this;
}

SpooledFile::~SpooledFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<SpooledFile, std::string> new_spool_name(const fs::path& data_dir) {
  const fs::path folder = data_dir / "media";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(read_error(ec.message()));
  // The object owns the name before any file exists there. remove_stale_spool_files looks for this
  // prefix and suffix, so they must change together.
  return SpooledFile(folder / fmt::format(".spool-{}.tmp", uuid_v4()));
}

std::expected<SpooledFile, std::string> spool_chosen_file(ChosenFile& file, const fs::path& data_dir,
                                                          std::atomic<std::uint64_t>* progress) {
  auto spool = new_spool_name(data_dir);
  if (!spool) return std::unexpected(spool.error());
  // O_EXCL makes the open fail when anything, even a link, already has the name, so no existing
  // file is overwritten.
  const int out = ::open(spool->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Kept first, because later calls may overwrite errno.
    const int err = errno;
    spool->release();  // nothing was created
    return std::unexpected(read_errno(err));
  }
  Sha256Hasher hasher;
  std::vector<std::uint8_t> block(kChosenBlock);
  std::uint64_t offset = 0;
  std::string failure;
  for (;;) {
    const ssize_t n = ::pread(file.fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = read_errno(errno);
      break;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    // The hash and the copy take the same bytes from one read, so the CID describes the copy even
    // if the source changes meanwhile.
    hasher.update(ByteSpan(block.data(), len));
    if (auto w = write_all(out, block.data(), len); !w) {
      failure = read_error(w.error().text());
      break;
    }
    offset += len;
    if (progress) progress->fetch_add(len, std::memory_order_relaxed);
  }
  // A write error can surface as late as fsync or close, so both count. The descriptor is closed
  // in either case, and the first failure's text is the one kept.
  if (failure.empty() && ::fsync(out) != 0) failure = read_errno(errno);
  if (::close(out) != 0 && failure.empty()) failure = read_errno(errno);
  if (!failure.empty()) return std::unexpected(failure);  // the spool's destructor removes it
  spool->cid = hasher.finish_hex();
  // The number of bytes copied, which may differ from the size seen when the file was opened.
  spool->size = offset;
  return spool;
}

std::size_t remove_stale_spool_files(const fs::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // A missing media folder sets ec, so the loop does not run and the answer is 0; an error while
  // stepping ends the walk.
  for (fs::directory_iterator it(data_dir / "media", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".spool-") || !name.ends_with(".tmp")) continue;
    std::error_code kind_ec;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<std::string, std::string> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_errno(errno));
  Sha256Hasher hasher;
  std::vector<std::uint8_t> block(kChosenBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(read_errno(err));
    }
    if (n == 0) break;
    hasher.update(ByteSpan(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

}  // namespace qb::desktop
