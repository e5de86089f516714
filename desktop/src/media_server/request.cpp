/*
 * Turns the raw header block into a ParsedRequest and builds the response heads, working on text
 * alone without I/O. header_block_end tells the reader when the block is whole; parse_request then
 * splits the request line and takes the Range, Host and Origin values, which are copied so that
 * the result does not depend on the buffer. Host, MIME type and playlist checks compare against
 * narrow accepted forms and refuse the rest. The Responses methods put checked types and the CORS
 * line into fixed templates, and each template ends with the empty line that closes the head.
 */
#include "desktop/src/media_server/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/src/encoding.h"

namespace qb::desktop::media_server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 127 are where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into s and lives no longer than it does. Text of nothing but white space gives
// an empty view.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Calls fn(line) for each line, a CR before the LF removed.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  // fn returns false to stop early. Empty lines are passed on, but a final LF adds no extra one:
  // "a\r\n\nb\n" gives "a", "" and "b".
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (lf == std::string_view::npos) return;
    start = lf + 1;
  }
}

// The whole text must be a number that fits 64 bits, after at most one plus sign. "+5" gives 5;
// "", "-5", "5 " and 18446744073709551616 give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The characters HTTP allows in a token. Spaces, semicolons, slashes, CR and LF are not among
// them, so a text made of these cannot end a header line or add a parameter.
bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of the first header named `name` (lower case).
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::optional<std::string> out;
  bool first = true;
  for_each_line(head, [&](std::string_view line) {
    // The first line is the request line, which may contain a colon and must not be read as a
    // header.
    if (first) {
      first = false;
      return true;
    }
    if (line.empty()) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (lower(trim(line.substr(0, colon))) == name) {
      // A header that is present but blank gives an empty string, which differs from none for an
      // absent one.
      out = std::string(trim(line.substr(colon + 1)));
      return false;
    }
    return true;
  });
  return out;
}

bool is_segment_name(std::string_view s, std::string_view prefix, std::string_view suffix) {
  // The length test comes first: it keeps substr within bounds and leaves exactly 64 characters
  // for the id. A media segment name is thus 4 + 64 + 4 = 72 characters long.
  return s.size() == prefix.size() + 64 + suffix.size() && s.starts_with(prefix) && s.ends_with(suffix) &&
         is_cid(s.substr(prefix.size(), 64));
}

}  // namespace

// Accepts CRLF and bare LF line ends, and the earlier empty line wins. For "GET /
// HTTP/1.1\r\n\r\n" the match is at 14 and the result is 18, so the caller can cut the block
// there.
std::optional<std::size_t> header_block_end(std::string_view data) {
  const auto crlf = data.find("\r\n\r\n");
  const auto lf = data.find("\n\n");
  std::optional<std::size_t> end;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
  return end;
}

std::optional<ParsedRequest> parse_request(std::string_view head) {
  // Without a LF, find gives npos and substr takes the whole text as the request line.
  const auto lf = head.find('\n');
  const std::string_view line = head.substr(0, lf);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t s = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Splitting at any white space also drops the CR at the end of the line. Words after the
    // second, such as the HTTP version, are not examined.
    if (i > s) words.push_back(line.substr(s, i - s));
  }
  if (words.size() < 2) return std::nullopt;
  ParsedRequest req;
  req.method = std::string(words[0]);
  // Without a "?" the count is npos and the whole word is kept; "/media/ab?x=1" becomes
  // "/media/ab".
  req.path = std::string(words[1].substr(0, words[1].find('?')));
  req.range = parse_range_header(head);
  req.host = header_value(head, "host");
  req.origin = header_value(head, "origin");
  return req;
}

// None means that the whole file is served. The order of the two ends is not checked here, so
// whoever uses the range must bring it within the file, as serve_media does.
std::optional<ByteRange> parse_range_header(std::string_view head) {
  std::optional<ByteRange> result;
  for_each_line(head, [&](std::string_view line) {
    if (!lower(line.substr(0, 6)).starts_with("range:")) return true;
    const std::string_view value = trim(line.substr(6));
    if (!value.starts_with("bytes=")) return true;
    const std::string_view spec = value.substr(6);
    // Exactly one dash is accepted, so a list such as "bytes=0-99,200-299" is passed over and a
    // later Range line may still count.
    if (std::count(spec.begin(), spec.end(), '-') != 1) return true;
    const auto dash = spec.find('-');
    const auto start = parse_u64(spec.substr(0, dash));
    const std::string_view end_text = spec.substr(dash + 1);
    // From here the line decides, even when it is malformed: "bytes=-500" has no start and gives
    // none, without looking at further lines.
    if (!start) return false;
    if (end_text.empty()) {
      result = ByteRange{*start, std::nullopt};
      return false;
    }
    const auto end = parse_u64(end_text);
    if (end) result = ByteRange{*start, *end};
    return false;
  });
  return result;
}

std::string format_range(const std::optional<ByteRange>& range) {
  if (!range) return "none";
  // The open form keeps its dash, so the log tells "500-" from "500-999".
  if (!range->end) return fmt::format("{}-", range->start);
  return fmt::format("{}-{}", range->start, *range->end);
}

bool is_hex_string(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string want = fmt::format(":{}", port);
  const std::string h = lower(host);
  // The port must be there and match exactly: with port 8080, "LOCALHOST:8080" passes while
  // "localhost" and "localhost:80" do not.
  return h == "127.0.0.1" + want || h == "localhost" + want;
}

std::string safe_content_type(std::string_view mime) {
  const auto slash = mime.find('/');
  // Both sides of the slash must be non-empty, since all_of below would accept an empty part.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size())
    return "application/octet-stream";
  const auto type = mime.substr(0, slash), sub = mime.substr(slash + 1);
  // Parameters fail the test as well: "text/plain; charset=utf-8" becomes application/octet-stream
  // because of the semicolon and the space.
  if (!std::all_of(type.begin(), type.end(), is_tchar) || !std::all_of(sub.begin(), sub.end(), is_tchar)) {
    return "application/octet-stream";
  }
  return std::string(mime);
}

bool playlist_is_safe(std::string_view manifest) {
  bool first = true, ok = true;
  for_each_line(manifest, [&](std::string_view line) {
    if (first) {
      first = false;
      // The whole line must match, so text before or after the tag, even a space, refuses the
      // playlist.
      ok = line == "#EXTM3U";
      return ok;
    }
    if (line.empty()) return true;
    // This tag must be tested before the general "#" case, which refuses each line that contains
    // "URI".
    if (line.starts_with("#EXT-X-MAP:")) {
      const std::string_view uri = line.substr(11);
      // The opening URI=" takes 5 characters and the closing quote 1. The size test stops a lone
      // URI=" from using one quote as both, which would make size - 6 wrap around. Further
      // attributes after the name fail the exact length in is_segment_name.
      ok = uri.starts_with("URI=\"") && uri.ends_with("\"") && uri.size() >= 6 &&
           is_segment_name(uri.substr(5, uri.size() - 6), "init_", ".mp4");
      return ok;
    }
    if (line.starts_with("#")) {
      // Other tags and comments pass only if they name no URI, so a tag cannot point the player to
      // another resource.
      ok = line.find("URI") == std::string_view::npos;
      return ok;
    }
    ok = is_segment_name(line, "seg_", ".m4s");
    return ok;
  });
  // Empty text never runs the callback and leaves first true, so it is refused too.
  return ok && !first;
}

namespace {

// Sent with every 200 and 206: the web view must take the declared type, never guess one.
constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options: nosniff\r\n";

// Peer media the web view could run as a document (HTML, SVG as XML, scripts) is only ever
// downloaded; pictures, sound and video are shown in place.
std::string_view download_disposition(std::string_view safe_type) {
  if (safe_type.starts_with("image/") || safe_type.starts_with("video/") || safe_type.starts_with("audio/"))
    return {};
  return "Content-Disposition: attachment\r\n";
}

}  // namespace

std::string Responses::cors() const {
  // Either nothing or one complete line with its CRLF. The templates insert it without a line end
  // of their own, since an extra one would close the header block early.
  return origin.empty() ? std::string() : fmt::format("Access-Control-Allow-Origin: {}\r\n", origin);
}

// Every response says "Connection: close", since the server closes after it: a client that
// took the connection for kept alive would send its next request into a closed socket.
std::string Responses::not_found() const {
  return "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n" + cors() + "\r\n";
}
// The static responses do not depend on origin and carry no CORS line.
std::string Responses::method_not_allowed() {
  return "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
std::string Responses::bad_request() {
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
std::string Responses::forbidden() {
  return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
std::string Responses::internal_error() {
  return "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
std::string Responses::header_too_large() {
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}
std::string Responses::range_not_satisfiable(std::uint64_t total) const {
  return fmt::format(
      "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Range: bytes */{}\r\n{}\r\n", total,
      cors());
}
std::string Responses::playlist(std::uint64_t length) const {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: "
      "application/vnd.apple.mpegurl\r\nContent-Length: "
      "{}\r\n{}Cache-Control: "
      "no-cache\r\n{}\r\n",
      length, cors(), kNoSniffHeader);
}
std::string Responses::immutable_blob(std::string_view mime, std::uint64_t length) const {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Cache-Control: "
      "{}\r\n{}\r\n",
      safe_content_type(mime), length, cors(), kImmutable, kNoSniffHeader);
}
std::string Responses::thumbnail_file(std::uint64_t length) const {
  return immutable_blob("image/jpeg", length);
}
std::string Responses::whole_media(std::string_view mime, std::uint64_t total, std::string_view cache) const {
  // The checked type is used for both the Content-Type line and the disposition, so the choice
  // between showing and downloading rests on the type the client is told.
  const std::string type = safe_content_type(mime);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Accept-Ranges: "
      "bytes\r\nCache-Control: "
      "{}\r\n{}{}\r\n",
      type, total, cors(), cache, kNoSniffHeader, download_disposition(type));
}
// first and last are inclusive, and the caller must pass length as last - first + 1; the method
// does not check it. For first 200, last 999 and total 1000 the length is 800 and the range reads
// "bytes 200-999/1000".
std::string Responses::media_range(std::string_view mime, std::uint64_t length, std::uint64_t first,
                                   std::uint64_t last, std::uint64_t total, std::string_view cache) const {
  const std::string type = safe_content_type(mime);
  return fmt::format(
      "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: "
      "{}\r\nContent-Range: bytes "
      "{}-{}/{}\r\n{}Accept-Ranges: bytes\r\nCache-Control: {}\r\n{}{}\r\n",
      type, length, first, last, total, cors(), cache, kNoSniffHeader, download_disposition(type));
}

}  // namespace qb::desktop::media_server
