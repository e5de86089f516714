// Fuzz target: the media server's reading of a request (the header block's end, the request
// line, Host, Origin and Range) and the checks on what reaches a response header. The end
// found is the first empty line; a parsed path carries no query or space; a range prints and
// reads back the same; and every response, whatever type text a peer gave, is one header
// block that says the connection closes.
#include <string>
#include <string_view>

#include "desktop/src/media_server/request.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz::targets::media_http_request {

namespace {

using qb::fuzz::check;
namespace ms = qb::desktop::media_server;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One header block, ended by its only empty line, with "Connection: close" in it.
void one_block(const std::string& response) {
  check(ms::header_block_end(response) == response.size());
  check(response.find("\r\nConnection: close\r\n") != std::string::npos);
}

}  // namespace

QB_FUZZ_TARGET(media_http_request) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto end = ms::header_block_end(text)) {
    check(*end <= text.size());
    const auto head = text.substr(0, *end);
    check(head.ends_with("\n\n") || head.ends_with("\r\n\r\n"));
    check(ms::header_block_end(head) == end);
    check(!ms::header_block_end(head.substr(0, *end - 1)));
  }
  const auto head = text.substr(0, ms::header_block_end(text).value_or(text.size()));
  if (auto req = ms::parse_request(head)) {
    check(!req->method.empty());
    for (char c : req->method) check(!is_space(c));
    for (char c : req->path) check(!is_space(c) && c != '?');
    check(req->range.has_value() == ms::parse_range_header(head).has_value());
    if (req->host && ms::host_allowed(*req->host, 8080)) {
      check(req->host->size() == std::string_view("127.0.0.1:8080").size() ||
            req->host->size() == std::string_view("localhost:8080").size());
    }
  }
  if (auto range = ms::parse_range_header(text)) {
    auto again = ms::parse_range_header("GET / HTTP/1.1\r\nRange: bytes=" + ms::format_range(range) + "\r\n");
    check(again && again->start == range->start && again->end == range->end);
  }
  if (ms::is_hex_string(text))
    for (char c : text) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));

  // The text as a type a peer declared: the header it ends up in stays one header.
  const std::string type = ms::safe_content_type(text);
  check(type == text || type == "application/octet-stream");
  for (char c : type) check(!is_space(c) && c != ':' && static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  const ms::Responses r{"quillbeam://app"};
  one_block(r.whole_media(text, 10, ms::kImmutable));
  one_block(r.media_range(text, 5, 0, 4, 10, ms::kNoCache));
  one_block(r.immutable_blob(text, 3));
  one_block(r.not_found());
  one_block(r.range_not_satisfiable(size));
  one_block(r.playlist(size));
  for (const auto& fixed :
       {ms::Responses::method_not_allowed(), ms::Responses::bad_request(), ms::Responses::forbidden(),
        ms::Responses::internal_error(), ms::Responses::header_too_large()})
    one_block(fixed);
  if (ms::playlist_is_safe(text)) check(text.starts_with("#EXTM3U"));
  return 0;
}

}  // namespace qb::fuzz::targets::media_http_request
