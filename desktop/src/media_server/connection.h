// Internal to the media server: one accepted connection with what its routes share
// (response texts, the blocking executor, the request's start), and the routes. A
// Connection belongs to its one task; nothing here is shared between connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "base/src/elastic_pool.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/media_server/context.h"
#include "desktop/src/media_server/request.h"

namespace qb::desktop::media_server {

using tcp = asio::ip::tcp;

struct Connection {
  tcp::socket& socket;
  const MediaServerContext& ctx;
  ElasticPool& blocking;
  Responses responses;
  TimePoint started;
};

// Runs `fn` on the server's blocking threads; none when it throws.
template <class F>
auto on_blocking(ElasticPool& pool, F fn) -> Task<std::optional<std::invoke_result_t<F>>> {
  return run_on(pool, std::move(fn));
}

// Writes every byte; false on a failed write (which the routes ignore but stop at).
Task<bool> write_all(Connection& c, std::string_view bytes);
inline Task<bool> write_all(Connection& c, ByteSpan bytes) {
  return write_all(c, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// A header block that a body follows at once: held back to leave in the body's first
// packets rather than in a small one of its own; false on a failed write.
Task<bool> write_head(Connection& c, std::string_view bytes);
// Sends `length` bytes of the open file `fd` from `offset`; the bytes actually sent.
Task<std::uint64_t> send_file(Connection& c, int fd, std::uint64_t offset, std::uint64_t length);

// The first 16 characters of a content id, for log lines.
inline std::string short_cid(std::string_view cid) { return std::string(cid.substr(0, 16)); }

std::optional<std::string> media_hint(const MediaServerContext& ctx, const std::string& cid);

// The setting `media:custom_path`; none when there is no store or no value. Blocking.
std::optional<std::string> read_custom_media_path(const MediaServerContext& ctx);

// `root` none: the route reads the setting itself, in its first blocking unit.
Task<void> serve_media(Connection& c, const std::string& cid, std::optional<std::filesystem::path> root,
                       const std::optional<ByteRange>& range);
Task<void> serve_thumbnail(Connection& c, const std::string& cid, const std::filesystem::path& root, bool hq);
Task<void> serve_hls(Connection& c, const std::string& rest, const std::filesystem::path& root);

}  // namespace qb::desktop::media_server
