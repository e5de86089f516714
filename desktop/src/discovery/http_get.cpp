/*
 * Performs an HTTP or HTTPS GET and returns the body, following redirects, under two nested time
 * limits. The GET entry points lead to get_body, which puts the client's request limit around
 * fetch and the caller's limit around both. fetch turns exceptions into error values for
 * follow_hops, whose loop resolves the host, filters its addresses, connects and runs one exchange
 * per hop on a new socket. The class of each answering peer carries over to judge the next hop's
 * addresses. The http_connection functions at the end expose the same parsing, lookup and TLS
 * steps to other requests.
 */
#include "desktop/src/discovery/http_get.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/src/proto.h"
#include "desktop/src/discovery/http_connection.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Url = http_connection::HttpUrl;

using UrlResult = std::expected<Url, std::string>;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Folds ASCII letters alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of an absolute reference ("ftp" of "ftp://x"), none for a relative one.
std::optional<std::string> scheme_of(std::string_view ref) {
  if (ref.empty() || !is_ascii_alpha(ref[0])) return std::nullopt;
  // The scheme ends at the first colon. A character that no scheme may hold, met before it, makes
  // the reference relative: "a/b:c" stops at the slash.
  for (std::size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return lower_ascii(ref.substr(0, i));
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return std::nullopt;
}

// Printable ASCII only: a URL with spaces, controls or raw non-ASCII is refused whole
// rather than sent in a form the server would read differently.
bool printable_ascii(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed or not: they are negative in one case and above
  // 0x7F in the other.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string without_fragment(std::string_view s) { return std::string(s.substr(0, s.find('#'))); }

UrlResult parse_url(std::string_view text) {
  // This test comes first so that the later messages can print the text as it is; here alone it
  // needs the lossy conversion.
  if (!printable_ascii(text))
    return std::unexpected(fmt::format("invalid URL \"{}\"", lossy_utf8(as_bytes(text))));
  const auto scheme = scheme_of(text);
  if (!scheme) return std::unexpected(fmt::format("invalid URL \"{}\": no scheme", text));
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(fmt::format("unsupported scheme \"{}\"", *scheme));
  // Lower-casing kept the length, so the scheme's size still fits the original text; the extra 1
  // skips the colon.
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::unexpected(fmt::format("invalid URL \"{}\": no host", text));
  rest.remove_prefix(2);
  Url url;
  url.tls = *scheme == "https";
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(fmt::format("invalid URL \"{}\": bad host", text));
    // Stored bare, because address parsing and the certificate check take it without brackets;
    // host_header puts them back.
    url.host = std::string(authority.substr(1, close - 1));
    error_code ec;
    (void)asio::ip::make_address_v6(url.host, ec);
    if (ec) return std::unexpected(fmt::format("invalid URL \"{}\": bad host", text));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(fmt::format("invalid URL \"{}\": bad host", text));
      port_text = after.substr(1);
    }
  } else {
    // Without brackets the first colon splits, so an IPv6 address written bare is refused: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as a bad port.
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected(fmt::format("invalid URL \"{}\": no host", text));
  url.port = url.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      // Testing the value before each multiplication keeps a long run of digits from overflowing:
      // the largest possible result is 65535 * 10 + 9 = 655359.
      if (c < '0' || c > '9' || value > 65535)
        return std::unexpected(fmt::format("invalid URL \"{}\": bad port", text));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches what the last digit pushed over the limit, since the loop tests only the value
    // before it: "99999" leaves the loop as 99999.
    if (value == 0 || value > 65535)
      return std::unexpected(fmt::format("invalid URL \"{}\": bad port", text));
    url.port = static_cast<std::uint16_t>(value);
  }
  url.target = without_fragment(path);
  if (url.target.empty() || url.target[0] == '?') url.target.insert(0, "/");
  return url;
}

// Resolves "." and ".." segments of an absolute path (the query is left alone).
std::string remove_dot_segments(std::string_view target) {
  const auto query_at = target.find('?');
  const std::string_view path = target.substr(0, query_at);
  const std::string_view query =
      query_at == std::string_view::npos ? std::string_view() : target.substr(query_at);
  // Works as a stack: a name is pushed and ".." pops one. "/a/b/../c?q=1" keeps a and b, drops b,
  // adds c and comes out as "/a/c?q=1".
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t start = 1;  // path begins with "/"
  // The "<=" lets a path that ends in "/" give one last empty segment, which is kept and restores
  // the slash: "/a/" stays "/a/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      // A final ".." or "." names a directory, so the result must end in a slash: "/a/b/.."
      // becomes "/a/".
      trailing_slash = last;
    } else {
      kept.push_back(seg);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& seg : kept) {
    out += '/';
    out += seg;
  }
  if (trailing_slash || out.empty()) out += '/';
  out += query;
  return out;
}

// The URL a redirect's Location names, taken relative to the URL that answered.
UrlResult follow_location(const Url& base, std::string_view location) {
  location = trim_unicode_space(location);
  if (!printable_ascii(location)) return std::unexpected("redirect to an invalid location");
  if (const auto scheme = scheme_of(location)) {
    if (*scheme != "http" && *scheme != "https")
      return std::unexpected(fmt::format("redirect to unsupported scheme \"{}\"", *scheme));
    // An absolute Location goes through the same checks as a first URL and inherits nothing from
    // the base.
    return parse_url(location);
  }
  if (location.starts_with("//"))
    return parse_url(fmt::format("{}:{}", base.tls ? "https" : "http", location));
  // Starting from a copy keeps the scheme, host and port; the branches below replace only the
  // target.
  Url next = base;
  const std::string ref = without_fragment(location);
  // The query is cut off first, so that a slash inside it cannot be taken for the last one of the
  // path.
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (ref.empty()) {
    // An empty reference, or one that was all fragment, names the same resource, query included.
    next.target = base.target;
  } else if (ref[0] == '/') {
    next.target = remove_dot_segments(ref);
  } else if (ref[0] == '?') {
    next.target = std::string(base_path) + ref;
  } else {
    // A relative reference replaces what follows the last slash: the base "/a/b?x=1" with "c"
    // gives "/a/" and then "/a/c".
    next.target = remove_dot_segments(std::string(base_path.substr(0, base_path.rfind('/') + 1)) + ref);
  }
  return next;
}

std::string host_header(const Url& url) {
  // A host from parse_url holds a colon only when it is an IPv6 literal, since other hosts are cut
  // at their first colon.
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? fmt::format("[{}]", url.host) : url.host;
  // The port is compared with the default of the URL's own scheme: https on 443 sends "h", while
  // https on 80 sends "h:80".
  if (url.port != (url.tls ? 443 : 80)) host += fmt::format(":{}", url.port);
  return host;
}

std::string request_failed(std::string_view why) { return fmt::format("HTTP request failed: {}", why); }
std::string read_failed(std::string_view why) { return fmt::format("Failed to read response: {}", why); }
std::string too_large(std::size_t cap) { return read_failed(fmt::format("body larger than {} bytes", cap)); }

std::string status_text(unsigned code) {
  const auto status = http::int_to_status(code);
  if (status == http::status::unknown) return fmt::format("HTTP {} <unknown status code>", code);
  return fmt::format("HTTP {} {}", code, std::string_view(http::obsolete_reason(status)));
}

bool is_redirect(unsigned code) {
  // Other 3xx codes, such as 300 and 304, are not followed; exchange reports them as errors like
  // any status outside 200 to 299.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

using Outcome = std::expected<HttpBody, std::string>;

// What one request/response exchange ends in: a redirect to follow, or the final outcome.
struct Hop {
  // When this is set, the outcome was never filled in and must not be read; follow_hops tests the
  // location first.
  std::optional<std::string> location;
  Outcome outcome;
};

// Which part of the exchange the 15-s limit would cut short, for its error text.
struct Progress {
  // Set by exchange and read by get_body after a timeout; it affects the wording of the error and
  // nothing else.
  bool reading_body = false;
};

using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
using Endpoints = std::expected<std::vector<tcp::endpoint>, std::string>;

// The endpoints of a host. A name lookup cannot be cancelled, so its answer comes through
// a channel: a GET whose limit passes stops waiting at once and the lookup ends unheard.
Task<Endpoints> resolve_host(std::string host, std::uint16_t port) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec) {
    // A literal address skips the lookup, but follow_hops still puts it through the same address
    // filters as resolved ones.
    endpoints.emplace_back(literal, port);
    co_return endpoints;
  }
  auto ex = co_await asio::this_coro::executor;
  // With room for one message the handler can deliver even when nobody is receiving. Its own
  // shared_ptr keeps the channel alive after this coroutine is gone.
  auto channel = std::make_shared<ResolveChannel>(ex, 1);
  tcp::resolver resolver(ex);
  auto deliver = [channel](error_code e, tcp::resolver::results_type r) {
    channel->try_send(e, std::move(r));
  };
  resolver.async_resolve(host, std::to_string(port), std::move(deliver));
  // ec holds the failed literal parse until this receive replaces it with the error the lookup
  // sent.
  auto receive = channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  const tcp::resolver::results_type results = co_await std::move(receive);
  if (ec) co_return std::unexpected(request_failed(fmt::format("cannot resolve {}: {}", host, ec.message())));
  for (auto it = results.begin(); it != results.end(); ++it) endpoints.push_back(it->endpoint());
  if (endpoints.empty()) co_return std::unexpected(request_failed(fmt::format("cannot resolve {}", host)));
  co_return endpoints;
}

// One request and its answer over a plain or TLS stream. The answer passes the redirect, status
// and announced-length tests in that order, and the body is read only if it gets through all
// three.
template <class Stream>
Task<Hop> exchange(Stream& stream, const Url& url, std::size_t cap, Progress& progress) {
  Hop hop;
  error_code ec;
  // The 11 stands for HTTP/1.1, which requires the Host header set below.
  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, host_header(url));
  request.set(http::field::accept, "*/*");
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    hop.outcome = std::unexpected(request_failed(ec.message()));
    co_return hop;
  }
  // The header read may take in the first bytes of the body, so the body read must go on with this
  // same buffer and parser.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // The cap is judged after the status: a refusal's body is never read.
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    hop.outcome = std::unexpected(request_failed(ec.message()));
    co_return hop;
  }
  const auto& head = parser.get();
  const unsigned code = head.result_int();
  if (is_redirect(code)) {
    const auto location = head.find(http::field::location);
    // A redirect status without a Location falls through to the status test and ends as an error
    // such as "HTTP 302 Found".
    if (location != head.end()) {
      hop.location = std::string(location->value());
      co_return hop;
    }
  }
  if (code < 200 || code > 299) {
    hop.outcome = std::unexpected(status_text(code));
    co_return hop;
  }
  const auto announced = parser.content_length();
  // Refuses an oversized body before the body read starts. A chunked answer announces no length
  // and is stopped by the parser's limit instead. A body of exactly cap bytes passes both.
  if (announced && *announced > cap) {
    hop.outcome = std::unexpected(too_large(cap));
    co_return hop;
  }
  // Must be set before the read is awaited: a timeout from here on is reported as a failed read,
  // an earlier one as a failed request.
  progress.reading_body = true;
  parser.body_limit(static_cast<std::uint64_t>(cap));
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    hop.outcome = std::unexpected(too_large(cap));
    co_return hop;
  }
  if (ec) {
    hop.outcome = std::unexpected(read_failed(ec.message()));
    co_return hop;
  }
  HttpBody body;
  const auto type = parser.get().find(http::field::content_type);
  if (type != parser.get().end()) body.content_type = std::string(type->value());
  body.bytes = std::move(parser.get().body());
  hop.outcome = std::move(body);
  co_return hop;
}

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_context() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // Without the system's trust store, peer verification would have no roots to accept a server
    // by. These calls throw on failure, and the catch turns that into the error text.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("HTTP client error: {}", e.what()));
  }
}

Task<Hop> exchange_tls(tcp::socket socket, ssl::context& ctx, const Url& url, std::size_t cap,
                       Progress& progress) {
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  // Has to come before the handshake: the server name travels in its first message, and the verify
  // callback runs during it.
  http_connection::prepare_tls_client(stream, url.host);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Hop hop;
    hop.outcome = std::unexpected(request_failed(ec.message()));
    co_return hop;
  }
  // exchange holds the stream by reference, so it must be awaited to its end in this frame, which
  // owns the stream.
  Task<Hop> round = exchange(stream, url, cap, progress);
  co_return co_await std::move(round);
}

Task<Outcome> follow_hops(std::string url_text, HttpGetOptions options, Progress& progress) {
  auto first = parse_url(trim_unicode_space(url_text));
  if (!first) co_return std::unexpected(request_failed(first.error()));
  Url url = std::move(*first);
  // Made at the first https hop and reused by later ones, so a GET that stays on http never loads
  // the trust store.
  std::unique_ptr<ssl::context> tls;
  // Empty on the first hop: the caller's own URL is subject to admit, while the redirect rule
  // starts with the second hop.
  std::optional<AddressClass> redirected_from;
  auto ex = co_await asio::this_coro::executor;
  for (int redirects = 0;; ++redirects) {
    Task<Endpoints> lookup = resolve_host(url.host, url.port);
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    std::vector<tcp::endpoint> endpoints = std::move(*resolved);
    if (options.admit) {
      // The filter works on resolved addresses, and the connect below uses the survivors directly.
      // A second lookup could return addresses that were never checked.
      std::erase_if(endpoints, [&](const tcp::endpoint& e) { return !options.admit(e.address()); });
      if (endpoints.empty())
        co_return std::unexpected(request_failed(fmt::format("address of {} refused", url.host)));
    }
    if (redirected_from) {
      const AddressClass from = *redirected_from;
      std::erase_if(endpoints, [&](const tcp::endpoint& e) {
        return !redirect_allowed(from, options.classify(e.address()), options.allow_loopback);
      });
      if (endpoints.empty())
        co_return std::unexpected(
            request_failed(fmt::format("redirect to {} refused: it leaves the public network", url.host)));
    }
    if (url.tls && !tls) {
      auto made = make_tls_context();
      if (!made) co_return std::unexpected(std::move(made.error()));
      tls = std::move(*made);
    }
    tcp::socket socket(ex);
    error_code ec;
    const tcp::endpoint peer =
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(request_failed(ec.message()));
    Task<Hop> round = url.tls ? exchange_tls(std::move(socket), *tls, url, options.cap, progress)
                              : exchange(socket, url, options.cap, progress);
    Hop hop = co_await std::move(round);
    if (!hop.location) co_return std::move(hop.outcome);
    // Tested only after an answer asks for another hop, so kMaxRedirects redirects are followed,
    // with up to kMaxRedirects + 1 requests, and the next one fails.
    if (redirects == kMaxRedirects)
      co_return std::unexpected(
          request_failed(fmt::format("too many redirects (more than {})", kMaxRedirects)));
    auto next = follow_location(url, *hop.location);
    if (!next) co_return std::unexpected(request_failed(next.error()));
    url = std::move(*next);
    // Takes the class of the address that was really connected, and replaces it on each hop: on a
    // chain from private to global to private, the last step is judged as coming from global and
    // refused.
    redirected_from = options.classify(peer.address());
  }
}

// The race with the limits waits for a successful end, so the exchange must end with a
// value: an exception would leave the GET hanging until a limit passed.
Task<Outcome> fetch(std::string url_text, HttpGetOptions options, Progress& progress) {
  std::optional<std::string> thrown;
  try {
    Task<Outcome> hops = follow_hops(std::move(url_text), options, progress);
    co_return co_await std::move(hops);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_return std::unexpected(request_failed(*thrown));
}

// Adapts a task with a result to the Task<void> that the timeout wrapper is given. The optional
// belongs to the caller and must outlive the work.
Task<void> store_into(std::optional<Outcome>& out, Task<Outcome> work) {
  out.emplace(co_await std::move(work));
}

// The exchange under the client's own request limit; `finished` is false when the limit
// cut it short. The flags, not the stored outcome, tell who won: an exchange that is cut
// short still ends with an outcome of its own ("operation canceled").
Task<void> under_request_limit(Clock& clock, Duration request_limit, std::optional<Outcome>& out,
                               bool& finished, Task<Outcome> work) {
  Task<void> into = store_into(out, std::move(work));
  finished = co_await with_timeout(clock, request_limit, std::move(into));
}

// The results live in this frame and the nested tasks fill them through references. The endings
// are then told apart from the outside in: the caller's limit, the request limit, the exchange's
// own error, the body.
Task<GetResult<HttpBody>> get_body(Clock& clock, std::string url, Duration limit, HttpGetOptions options) {
  Progress progress;
  std::optional<Outcome> outcome;
  bool finished = false;
  Task<Outcome> work = fetch(std::move(url), options, progress);
  Task<void> bounded =
      under_request_limit(clock, options.request_timeout, outcome, finished, std::move(work));
  // The shorter limit decides the error: with a request limit of 15 s, a stalled server gives
  // "elapsed" under a caller's limit of 5 s, and "timed out after 15 s" under one of 30 s.
  const bool in_time = co_await with_timeout(clock, limit, std::move(bounded));
  GetFailure failure;
  if (!in_time) {
    failure.elapsed = true;
    failure.text = "elapsed";
    co_return std::unexpected(std::move(failure));
  }
  if (!finished || !outcome) {
    const std::string why =
        fmt::format("timed out after {} s", options.request_timeout / std::chrono::seconds(1));
    failure.text = progress.reading_body ? read_failed(why) : request_failed(why);
    co_return std::unexpected(std::move(failure));
  }
  if (!*outcome) {
    failure.text = std::move(outcome->error());
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(**outcome);
}

}  // namespace

AddressClass classify_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return classify_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    if (v6.is_loopback() || v6.is_unspecified()) return AddressClass::loopback;
    const auto b = v6.to_bytes();
    // Compares the top ten bits, so fe80 through febf match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;
    // The first mask ignores the lowest bit and so takes both fc and fd; the second test takes
    // fec0 through feff.
    if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)) return AddressClass::private_use;
    return AddressClass::global;
  }
  const std::uint32_t ip = address.to_v4().to_uint();
  if ((ip >> 24) == 127 || (ip >> 24) == 0) return AddressClass::loopback;
  if ((ip >> 16) == (169u << 8 | 254)) return AddressClass::link_local;
  if ((ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168) ||
      (ip >> 22) == (100u << 2 | 1))
    return AddressClass::private_use;
  return AddressClass::global;
}

bool redirect_allowed(AddressClass from, AddressClass to, bool allow_loopback) {
  // Only a step from a global peer to a non-global address is restricted; a peer on a local
  // network may redirect anywhere.
  if (from != AddressClass::global || to == AddressClass::global) return true;
  // The switch opens loopback alone; link-local and private addresses stay refused after a global
  // peer.
  return to == AddressClass::loopback && allow_loopback;
}

bool loopback_switch_on() {
  const char* v = std::getenv("QUILLNODE_ALLOW_LOOPBACK");
  // The value itself does not matter: "0" turns the switch on just as "1" does.
  return v != nullptr && proto::is_utf8(as_bytes(v));
}

Task<GetResult<std::string>> http_get_with_timeout(Clock& clock, std::string url, Duration limit,
                                                   std::size_t cap) {
  HttpGetOptions options;
  // Everything except the cap keeps the defaults of HttpGetOptions.
  options.cap = cap;
  Task<GetResult<std::string>> get = http_get_with_timeout(clock, std::move(url), limit, options);
  co_return co_await std::move(get);
}

Task<GetResult<std::string>> http_get_with_timeout(Clock& clock, std::string url, Duration limit,
                                                   HttpGetOptions options) {
  Task<GetResult<HttpBody>> get = get_body(clock, std::move(url), limit, options);
  GetResult<HttpBody> body = co_await std::move(get);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The content type is dropped here; a caller that needs it, or the exact bytes, uses the bytes
  // variant.
  co_return lossy_utf8(body->bytes);
}

Task<GetResult<HttpBody>> http_get_bytes_with_timeout(Clock& clock, std::string url, Duration limit,
                                                      HttpGetOptions options) {
  Task<GetResult<HttpBody>> get = get_body(clock, std::move(url), limit, options);
  co_return co_await std::move(get);
}

namespace http_connection {

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text) { return parse_url(text); }

std::string request_host_header(const HttpUrl& url) { return host_header(url); }

Task<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_http_host(std::string host,
                                                                               std::uint16_t port) {
  Task<Endpoints> lookup = resolve_host(std::move(host), port);
  co_return co_await std::move(lookup);
}

std::expected<std::unique_ptr<ssl::context>, std::string> make_tls_client_context() {
  return make_tls_context();
}

void prepare_tls_client(ssl::stream<tcp::socket>& stream, const std::string& host) {
  error_code ec;
  // Parsed for the error code alone: a set ec means that the host is a name and not an address.
  const auto literal = asio::ip::make_address(host, ec);
  (void)literal;
  // Server name indication is for names only; addresses are checked against the
  // certificate's IP entries.
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(host));
}

std::string http_status_text(unsigned code) { return status_text(code); }

}  // namespace http_connection

}  // namespace qb::desktop::discovery
