// The "/media/" route: complete files whole or by range, and partial downloads served
// only where their bytes have arrived.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "base/src/log.h"
#include "core/src/media/partial.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/media_server/connection.h"

namespace qb::desktop::media_server {

namespace fs = std::filesystem;
namespace media = core::media;

namespace {

std::int64_t ms_since(TimePoint t, Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t).count();
}

// Owns one read-only descriptor. A failed open leaves fd at -1, which callers test before use;
// copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Source {
  fs::path path;
  std::string mime;
  // Zero when the size of a finished file could not be read; serve_media answers such a source
  // with 404.
  std::uint64_t total = 0;
  bool partial = false;
  std::uint64_t bytes_received = 0;
};

struct Located {
  std::optional<Source> source;
  std::string refusal;  // the 404 log line, when there is one
};

// Decides what can be served for cid. A finished file wins over a download in progress; the latter
// needs a readable partmeta that records data and an existing .part file. Each failure past the
// first look-up returns no source but the log line for its reason.
Located locate(const MediaServerContext& ctx, const std::string& cid, const fs::path& root,
               const std::optional<std::string>& hint) {
  if (auto path = media::find_media_file(ctx.data_dir, root, cid, hint)) {
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    return {Source{*path, media::read_media_mime(ctx.data_dir, root, cid, hint), ec ? 0 : size, false, 0},
            {}};
  }
  // Only a well-formed id may become part of the partmeta path; the request handler has checked no
  // more than that it is non-empty hex.
  if (!is_cid(cid)) return {std::nullopt, fmt::format("[MEDIA-SERVER] 404 no partmeta: {}", cid)};
  std::ifstream in(media::partmeta_path(ctx.data_dir, cid), std::ios::binary);
  if (!in) return {std::nullopt, fmt::format("[MEDIA-SERVER] 404 no partmeta: {}", cid)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto meta = media::PartialMeta::deserialize(text);
  if (!meta) return {std::nullopt, fmt::format("[MEDIA-SERVER] 404 bad partmeta: {}", cid)};
  std::error_code ec;
  if (!meta->holds_data() || !fs::exists(media::part_file_path(ctx.data_dir, cid), ec)) {
    return {std::nullopt, fmt::format("[MEDIA-SERVER] 404 partial no data: {}", cid)};
  }
  // The total comes from the metadata, and bytes_received serves only the log line; which bytes
  // may be sent is asked separately through check_partial.
  return {Source{media::part_file_path(ctx.data_dir, cid), meta->mime_type, meta->total_size, true,
                 meta->bytes_received},
          {}};
}

// One look at a download in progress: finished meanwhile, or how far bytes are present.
struct Check {
  // When true, range keeps its defaults and says nothing about the file.
  bool complete = false;
  media::RangeAvailability range;
};

Check check_partial(const MediaServerContext& ctx, const std::string& cid, const fs::path& root,
                    const std::optional<std::string>& hint, std::uint64_t start, std::uint64_t end) {
  // The finished file is looked for first, so a download that ended between two looks is reported
  // as complete instead of being judged by its .part state.
  if (media::find_media_file(ctx.data_dir, root, cid, hint)) return {true, {}};
  return {false, media::part_range_available(ctx.data_dir, cid, start, end)};
}

}  // namespace

// A failed write comes back as false, not as an exception. The bytes are not copied, so they must
// outlive the await; a temporary string in the awaiting expression does.
Task<bool> write_all(Connection& c, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

Task<bool> write_head(Connection& c, std::string_view bytes) {
  // A direct send is tried only on a non-blocking socket, since otherwise it could hold up the
  // whole worker thread. MSG_MORE lets the kernel join the head with the first body bytes that
  // send_file adds.
  if (c.socket.native_non_blocking()) {
    const ssize_t n = ::send(c.socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n == static_cast<ssize_t>(bytes.size())) co_return true;
    if (n > 0) {
      // The rest goes through write_all: if 120 of 300 bytes were taken, the remaining 180 follow.
      // After EAGAIN or EINTR nothing was taken and the whole head goes that way.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return false;
    }
  }
  co_return co_await write_all(c, bytes);
}

// Returns the bytes handed to the socket, which is less than length when the file ends early, the
// client leaves or sendfile fails. Callers that must know whether the body is whole compare the
// two.
Task<std::uint64_t> send_file(Connection& c, int fd, std::uint64_t offset, std::uint64_t length) {
  // sendfile must report EAGAIN on a full socket buffer instead of blocking the worker; the
  // coroutine then waits below for the socket to become writable.
  if (!c.socket.native_non_blocking()) c.socket.native_non_blocking(true);
  std::uint64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  while (sent < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, 1u << 20));
    // The kernel advances off by the bytes it sent, so a retry after EINTR or a wait continues at
    // the right place.
    const ssize_t n = ::sendfile(c.socket.native_handle(), fd, &off, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ends early
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    boost::system::error_code ec;
    co_await c.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return sent;
}

std::optional<std::string> media_hint(const MediaServerContext& ctx, const std::string& cid) {
  if (!ctx.store.get_media_path) return std::nullopt;
  return ctx.store.get_media_path(cid);
}

std::optional<std::string> read_custom_media_path(const MediaServerContext& ctx) {
  if (!ctx.store.get_config) return std::nullopt;
  return ctx.store.get_config("media:custom_path");
}

Task<void> serve_media(Connection& c, const std::string& cid, std::optional<fs::path> known_root,
                       const std::optional<ByteRange>& range) {
  auto& clock = *c.ctx.clock;
  const auto& ctx = c.ctx;
  // The setting and the index lookup need the store, so they run on the blocking threads;
  // the file look-ups beside them are a few metadata calls and ride along.
  std::optional<std::string> hint;
  fs::path root;
  // The lambda works on this coroutine's locals by reference, which holds because the coroutine
  // stays suspended until the work is done. root and hint are set here and reused by every later
  // look-up.
  auto located = co_await on_blocking(c.blocking, [&] {
    if (known_root) {
      root = std::move(*known_root);
    } else {
      std::optional<std::string> custom;
      try {
        custom = read_custom_media_path(ctx);
      } catch (...) {
        // An unreadable setting counts as none.
      }
      root = media::media_root_dir(ctx.data_dir, custom);
    }
    hint = media_hint(ctx, cid);
    return locate(ctx, cid, root, hint);
  });
  if (!located || !located->source) {
    if (located && !located->refusal.empty()) log::info(kLogTarget, "{}", located->refusal);
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  const Source src = *located->source;
  if (src.partial) {
    log::info(kLogTarget, "[MEDIA-SERVER] Serving .part as raw {} ({} bytes received / {}, range={})", cid,
              src.bytes_received, src.total, format_range(range));
  }
  // Past this point total is at least 1, so total - 1 below cannot wrap around to a huge number.
  if (src.total == 0) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }

  if (!src.partial) {
    Fd file(src.path);
    if (file.fd < 0) {
      co_await write_all(c, Responses::internal_error());
      co_return;
    }
    if (!range) {
      co_await write_head(c, c.responses.whole_media(src.mime, src.total, kImmutable));
      const auto body_start = clock.now();
      const auto sent = co_await send_file(c, file.fd, 0, src.total);
      log::info(kLogTarget, "[MEDIA-SERVER] body sent: {} bytes in {}ms (cid={}.. total={}ms accept->done)",
                sent, ms_since(body_start, clock), short_cid(cid), ms_since(c.started, clock));
      co_return;
    }
    // Both ends are inclusive. With a total of 1000, "200-" and "200-5000" both give end 999,
    // start 200 and a length of 800. Limiting start to end keeps the length at 1 or more.
    const std::uint64_t end = range->end && *range->end < src.total ? *range->end : src.total - 1;
    const std::uint64_t start = std::min(range->start, end);
    co_await write_head(
        c, c.responses.media_range(src.mime, end - start + 1, start, end, src.total, kImmutable));
    co_await send_file(c, file.fd, start, end - start + 1);
    co_return;
  }

  // A download in progress: only bytes that have arrived are sent, never the zeros of the
  // pre-sized file.
  const auto& w = ctx.waits;
  auto check = [&](std::uint64_t s, std::uint64_t e) -> Task<Check> {
    // If the blocking work yields no result, the default Check counts as neither complete nor
    // available, so the loops below treat it as one more miss.
    co_return (co_await on_blocking(c.blocking, [&] {
      return check_partial(ctx, cid, root, hint, s, e);
    })).value_or(Check{});
  };

  if (range) {
    const std::uint64_t end = range->end && *range->end < src.total ? *range->end : src.total - 1;
    const std::uint64_t start = std::min(range->start, end);
    Check now = co_await check(start, end);
    if (!now.complete && !now.range.available) {
      // Sent once, before the waiting starts, and not repeated on each round.
      if (ctx.seek_tx) ctx.seek_tx(SeekRequest{cid, start});
      log::info(kLogTarget, "[MEDIA-SERVER] Waiting for data: {} range={}-{}", cid, start, end);
      for (int i = 0; i < w.partial_checks && !now.complete && !now.range.available; ++i) {
        co_await clock.sleep_for(w.partial_interval);
        now = co_await check(start, end);
      }
      if (!now.complete && !now.range.available) {
        log::info(kLogTarget, "[MEDIA-SERVER] 416 data not ready after 30s: {} range={}-{}", cid, start, end);
        co_await write_all(c, c.responses.range_not_satisfiable(src.total));
        co_return;
      }
    }
    // The start is present, but the reply can only reach as far as the data does, so a few rounds
    // are spent on letting it grow. A look that found less, or failed, is dropped and the best one
    // kept. For 0-999 with bytes up to 399 present, growth to 599 replaces the 399, and if the
    // rounds then run out the reply covers 0-599.
    for (int i = 0; i < w.partial_growth_checks && !now.complete && now.range.available_end < end; ++i) {
      co_await clock.sleep_for(w.partial_interval);
      Check next = co_await check(start, end);
      if (next.complete || (next.range.available && next.range.available_end > now.range.available_end))
        now = next;
    }
    if (now.complete) {
      // Nothing has been sent yet, so the request can start over and find the finished file.
      // Passing root spares a second read of the setting.
      co_await serve_media(c, cid, root, range);
      co_return;
    }
    Fd file(src.path);
    if (file.fd < 0) {
      co_await write_all(c, Responses::internal_error());
      co_return;
    }
    const std::uint64_t last = now.range.available_end;
    // The head names the range really sent, not the one asked for, and may not be cached as
    // immutable while the download goes on.
    co_await write_head(
        c, c.responses.media_range(src.mime, last - start + 1, start, last, src.total, kNoCache));
    co_await send_file(c, file.fd, start, last - start + 1);
    co_return;
  }

  Check now = co_await check(0, src.total - 1);
  for (int i = 0; i < w.partial_growth_checks && !now.complete && !now.range.available; ++i) {
    co_await clock.sleep_for(w.partial_interval);
    now = co_await check(0, src.total - 1);
  }
  if (now.complete) {
    co_await serve_media(c, cid, root, range);
    co_return;
  }
  if (!now.range.available) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  Fd file(src.path);
  if (file.fd < 0) {
    co_await write_all(c, Responses::internal_error());
    co_return;
  }
  // The head promises the full total, and no other status can follow it. From here on a failure
  // can only cut the body short.
  if (!co_await write_head(c, c.responses.whole_media(src.mime, src.total, kNoCache))) co_return;
  // Run by run; the body ends short when the download stalls, the client sees a cut
  // response rather than bytes that never arrived.
  std::uint64_t pos = 0;
  int misses = 0;
  // pos is the next byte to send. With a total of 1000 and bytes up to 399 present, 400 bytes go
  // out and pos becomes 400; later looks ask from 400 on, and once 999 is reached the last 600
  // bytes end the loop.
  while (pos < src.total) {
    // The head is already out, so starting over is impossible here; the finished file continues
    // the same body from pos.
    if (now.complete) {
      auto path = co_await on_blocking(c.blocking,
                                       [&] { return media::find_media_file(ctx.data_dir, root, cid, hint); });
      // The outer optional is empty when the blocking work failed, the inner one when no file was
      // found.
      if (!path || !*path) break;
      Fd done(**path);
      if (done.fd < 0) break;
      co_await send_file(c, done.fd, pos, src.total - pos);
      break;
    }
    if (now.range.available) {
      const std::uint64_t n = now.range.available_end - pos + 1;
      if (co_await send_file(c, file.fd, pos, n) != n) break;
      pos += n;
      // Only misses in a row count towards the limit, so a slow download that keeps advancing is
      // not cut off.
      misses = 0;
    } else if (++misses > w.partial_growth_checks) {
      break;
    } else {
      co_await clock.sleep_for(w.partial_interval);
    }
    // Skipped at the end of the file, where pos would lie beyond the last byte asked for.
    if (pos < src.total) now = co_await check(pos, src.total - 1);
  }
}

}  // namespace qb::desktop::media_server
