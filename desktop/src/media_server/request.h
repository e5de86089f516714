// The pure half of the media server's request handling: the bounded header read's end
// test, the request line, Host/Origin checks, the Range header, identifier checks, MIME
// validation for Content-Type, the response texts and the playlist check. Safe from any
// thread; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop::media_server {

// Header blocks longer than this are refused.
inline constexpr std::size_t kMaxHeaderBytes = 8192;

struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // inclusive
};

struct ParsedRequest {
  std::string method;
  std::string path;  // up to the first "?", not percent-decoded
  std::optional<ByteRange> range;
  std::optional<std::string> host;
  std::optional<std::string> origin;
};

// Length of the header block (through its empty line) once `data` holds all of it.
std::optional<std::size_t> header_block_end(std::string_view data);

// None when the request line has fewer than two words.
std::optional<ParsedRequest> parse_request(std::string_view head);

// The first Range line that decides: "bytes=START-[END]" with plain decimal numbers.
std::optional<ByteRange> parse_range_header(std::string_view head);
std::string format_range(const std::optional<ByteRange>& range);

// Every character is an ASCII hex digit (true for the empty text).
bool is_hex_string(std::string_view text);

// The Host a request must name: this server's loopback address and port.
bool host_allowed(std::string_view host, std::uint16_t port);

// "type/subtype" of token characters, else "application/octet-stream": text from peers
// never reaches a header unchecked.
std::string safe_content_type(std::string_view mime);

// A stored playlist is served only when it is a VOD playlist whose every URI is an init
// or media segment of this server, named by a well-formed content id.
bool playlist_is_safe(std::string_view manifest);

// Fixed responses and templates. `origin` is the page's own origin ("" sends no CORS header).
// Every 200 and 206 forbids type sniffing; media of a type other than image/, video/ or
// audio/ is offered as an attachment, never rendered as a page.
struct Responses {
  std::string origin;

  std::string not_found() const;
  static std::string method_not_allowed();
  static std::string bad_request();
  static std::string forbidden();
  static std::string internal_error();
  static std::string header_too_large();
  std::string range_not_satisfiable(std::uint64_t total) const;
  std::string playlist(std::uint64_t length) const;
  std::string immutable_blob(std::string_view mime, std::uint64_t length) const;
  std::string thumbnail_file(std::uint64_t length) const;
  std::string whole_media(std::string_view mime, std::uint64_t total, std::string_view cache) const;
  std::string media_range(std::string_view mime, std::uint64_t length, std::uint64_t first,
                          std::uint64_t last, std::uint64_t total, std::string_view cache) const;

 private:
  std::string cors() const;
};

inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kNoCache = "no-cache";

}  // namespace qb::desktop::media_server
