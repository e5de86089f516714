/*
 * Three entry points open the input as a FileSource and plan it through plan_file, so a file that
 * cannot be packaged fails before any segment is made; faststart_mp4_file instead follows the plan
 * of plan_faststart and writes its output through a NewFile. segment_video_file hands segments
 * from a helper thread to the caller's thread through one slot guarded by a mutex, and builds the
 * playlist after the last one. The single-segment and init entry points plan the file anew on each
 * call and keep nothing between calls.
 */
#include "core/src/hls/streamed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/src/hls/faststart.h"
#include "core/src/hls/mp4_box.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed_source.h"

namespace qb::core::hls {

namespace {

// Relaxed order is enough because the bound stands alone: no other data is published with it.
std::atomic<std::uint64_t> g_streamed_bound{kStreamedMediaBound};

constexpr std::size_t kCopyBlock = 4 * 1024 * 1024;

// The new file being written; removed unless the write completed.
class NewFile {
 public:
  // O_EXCL makes an existing path an error. No NewFile exists at that point, so the destructor
  // never removes a file that was there before.
  static Result<NewFile> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    return NewFile(fd, path);
  }
  // Leaves -1 in the source, whose destructor would otherwise close the descriptor and delete the
  // file while the new owner is still writing it.
  NewFile(NewFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  NewFile& operator=(NewFile&&) = delete;
  // A descriptor that is still open means finish was not reached, so the partial file is removed.
  // The error_code overload keeps remove from throwing inside a destructor.
  ~NewFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Loops because ::write may take only part of the bytes. A return of 0 counts as failure, since
  // retrying it could spin forever.
  Result<void> write(ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Appends `len` bytes of `src` from `offset`: in the kernel where it can, else through
  // one block buffer.
  Result<void> copy_from(const FileSource& src, std::uint64_t offset, std::uint64_t len, Bytes& block) {
    bool kernel = true;
    while (len > 0) {
      if (kernel) {
        // The call gets a copy of the offset, as the kernel updates what it is given; `offset`
        // moves on only by the count returned.
        auto in_off = static_cast<off64_t>(offset);
        // The null output offset makes the kernel write at the descriptor's own position, which
        // ::write advances too. The block copy can therefore take over midway exactly where the
        // kernel copy stopped. One call asks for 1 GiB at most.
        const ssize_t n =
            ::copy_file_range(src.fd(), &in_off, fd_, nullptr, std::min<std::uint64_t>(len, 1u << 30), 0);
        if (n > 0) {
          offset += static_cast<std::uint64_t>(n);
          len -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Not supported here (other file system, old kernel) or the file shrank: the plain
        // copy below tells which.
        kernel = false;
      }
      // The last block shrinks to what is left: 10 MiB goes out as 4, 4 and 2 MiB.
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopyBlock)));
      if (auto r = src.read(offset, block); !r) return r;
      if (auto r = write(block); !r) return r;
      offset += block.size();
      len -= block.size();
    }
    return {};
  }

  // Gives up the descriptor first, so the destructor no longer touches the file. Close can report
  // a late write error, so a failure here removes the file as well.
  Result<void> finish() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      // Saved because the removal below may overwrite errno.
      const int e = errno;
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(e)));
    }
    return {};
  }

 private:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// The plan of the MP4 behind `src`, with the errors of segment_video.
Result<SegmentPlan> plan_file(const ByteSource& src) {
  auto sourced = read_movie(src);
  if (!sourced) return std::unexpected(sourced.error());
  return plan_segments(std::move(sourced->movie), sourced->ftyp_bytes, sourced->moov_bytes, src.size());
}

}  // namespace

std::uint64_t streamed_media_bound() { return g_streamed_bound.load(std::memory_order_relaxed); }
void set_streamed_media_bound_for_tests(std::uint64_t bytes) {
  g_streamed_bound.store(bytes, std::memory_order_relaxed);
}

Result<bool> faststart_mp4_file(const std::filesystem::path& in, const std::filesystem::path& out) {
  auto src = FileSource::open(in);
  if (!src) return std::unexpected(src.error());
  auto plan = plan_faststart(**src);
  if (!plan) return std::unexpected(plan.error());
  // An empty plan means there is nothing to move; returning before NewFile::create leaves `out`
  // uncreated.
  if (!*plan) {
    log_faststart_unchanged((*src)->size());
    return false;
  }
  const FaststartPlan& p = **plan;
  auto file = NewFile::create(out);
  if (!file) return std::unexpected(file.error());
  Bytes block;
  const FileSource& from = **src;
  // The output is pieced together in order. With mdat at 32, a 200-byte moov at 1000 and a
  // 1300-byte file: bytes 0 to 32, the moved box, bytes 32 to 1000, then 1200 to 1300.
  if (auto r = file->copy_from(from, 0, p.mdat_offset, block); !r) return std::unexpected(r.error());
  if (auto r = file->write(p.moved); !r) return std::unexpected(r.error());
  if (auto r = file->copy_from(from, p.mdat_offset, p.moov_offset - p.mdat_offset, block); !r)
    return std::unexpected(r.error());
  const std::uint64_t tail = p.moov_offset + p.moov_size;
  if (auto r = file->copy_from(from, tail, from.size() - tail, block); !r) return std::unexpected(r.error());
  if (auto r = file->finish(); !r) return std::unexpected(r.error());
  log_faststart_moved(from.size(), from.size());
  return true;
}

Result<StreamedPackage> segment_video_file(const std::filesystem::path& path, const SegmentSink& on_segment) {
  auto src = FileSource::open(path);
  if (!src) return std::unexpected(src.error());
  auto plan = plan_file(**src);
  if (!plan) return std::unexpected(plan.error());
  StreamedPackage pkg;
  // Moved out before the helper thread starts, since that thread reads the plan without a lock.
  pkg.init_segment = std::move(plan->init_segment);
  pkg.init_cid = compute_cid(pkg.init_segment);
  const std::size_t count = plan->cuts.size();
  pkg.durations.reserve(count);
  pkg.segment_cids.reserve(count);

  // One helper thread reads and hashes the next segment while the sink takes this one (a
  // write to disk or into the cache), so the two costs overlap instead of adding up; it
  // starts a segment only once the last one was taken, so two segments at most are held.
  struct Made {
    Result<Bytes> bytes;
    std::string cid;
  };
  std::mutex mu;
  // The _any form is needed for the wait that takes a stop token.
  std::condition_variable_any changed;
  std::optional<Made> ready;
  const SegmentPlan& p = *plan;
  const FileSource& from = **src;
  // Declared after everything it captures, so it is destroyed first: on an early return or a
  // throwing sink, jthread requests stop and joins while the mutex, slot, plan and source still
  // exist.
  std::jthread maker([&](std::stop_token stop) {
    for (std::size_t k = 0; k < count; ++k) {
      {
        std::unique_lock lock(mu);
        // Waits for an empty slot. A stop request ends the wait when nobody will take the segment
        // still lying there.
        if (!changed.wait(lock, stop, [&] { return !ready; })) return;
      }
      // Starts out as the error, so when make_segment runs out of memory the caller gets a failure
      // instead of an exception ending the process from this thread.
      Made made{fail("out of memory making a segment"), {}};
      try {
        made.bytes = make_segment(p, k, from);
        if (made.bytes) made.cid = compute_cid(*made.bytes);
      } catch (const std::bad_alloc&) {
      }
      // Read now, because `made` is moved into the slot before the result is needed.
      const bool ok = made.bytes.has_value();
      std::lock_guard lock(mu);
      ready.emplace(std::move(made));
      changed.notify_all();
      // The caller returns on this error and waits for no further segment, so the thread can end.
      if (!ok) return;
    }
  });
  for (std::size_t k = 0; k < count; ++k) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ready.has_value(); });
    Made made = std::move(*ready);
    ready.reset();
    // Emptying the slot is what lets the helper begin the next segment.
    changed.notify_all();
    // Released before the sink runs; otherwise the helper would block on the mutex and the two
    // could not overlap.
    lock.unlock();
    if (!made.bytes) return std::unexpected(made.bytes.error());
    const double duration = p.cuts[k].duration;
    pkg.durations.push_back(duration);
    pkg.segment_cids.push_back(made.cid);
    if (on_segment) on_segment(static_cast<std::uint32_t>(k), std::move(*made.bytes), duration, made.cid);
  }
  pkg.manifest =
      vod_playlist(pkg.init_cid, pkg.durations, pkg.segment_cids, playlist_target_duration(pkg.durations));
  return pkg;
}

Result<Bytes> segment_video_file_one(const std::filesystem::path& path, std::uint32_t index) {
  auto src = FileSource::open(path);
  if (!src) return std::unexpected(src.error());
  auto plan = plan_file(**src);
  if (!plan) return std::unexpected(plan.error());
  return make_segment(*plan, index, **src);
}

Result<Bytes> segment_video_file_init(const std::filesystem::path& path) {
  auto src = FileSource::open(path);
  if (!src) return std::unexpected(src.error());
  auto plan = plan_file(**src);
  if (!plan) return std::unexpected(plan.error());
  return std::move(plan->init_segment);
}

}  // namespace qb::core::hls
