#include "desktop/src/media_fetch/http_get_text.h"

#include <fmt/format.h>

namespace qb::desktop::media_fetch {

Task<std::expected<std::string, std::string>> http_get_text(Clock& clock, std::string url, std::size_t cap) {
  // The helper's own request limit is the same 15 s and names the stage it cut short; the
  // caller's limit is only a backstop behind it.
  Task<discovery::GetResult<std::string>> get = discovery::http_get_with_timeout(
      clock, std::move(url), kHubraGetTimeout + std::chrono::seconds(1), cap);
  discovery::GetResult<std::string> body = co_await std::move(get);
  if (body) co_return std::move(*body);
  if (body.error().elapsed)
    co_return std::unexpected(
        fmt::format("HTTP request failed: timed out after {} s", kHubraGetTimeout / std::chrono::seconds(1)));
  co_return std::unexpected(std::move(body.error().text));
}

}  // namespace qb::desktop::media_fetch
