// The one-shot HTTP GET of the application: one request (with its redirects) over a
// connection of its own, for reads of the hubra API's health and documents, echo
// services, blocklists and thumbnails. http goes over TCP, https over TLS with the
// system's trust store and a check of the server's name. Nothing survives a call: no
// connection, cookie or session is reused, nothing is logged.
//
// Each call runs on the caller's executor and may run beside any number of others. The
// caller's limit and the client's own request limit (15 s unless the options raise it) both
// run on the given Clock, so tests drive them with ManualClock; when a limit passes, the
// connection is closed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::desktop::discovery {

// Body caps: the most a caller accepts from one reply.
inline constexpr std::size_t kEchoBodyCap = 1024;
inline constexpr std::size_t kHealthBodyCap = 1024 * 1024;
inline constexpr std::size_t kHubraPageBodyCap = 64 * 1024 * 1024;
inline constexpr std::size_t kBlocklistBodyCap = 8 * 1024 * 1024;
// Everything else, thumbnails among them.
inline constexpr std::size_t kDefaultBodyCap = 16 * 1024 * 1024;

inline constexpr int kMaxRedirects = 10;
// Connecting, sending, following redirects and reading the body together.
inline constexpr Duration kHttpRequestTimeout = std::chrono::seconds(15);

// Where an IP address leads. Unspecified addresses count as loopback (connecting to one
// reaches this machine); the IPv4 form of an IPv4-mapped IPv6 address decides.
enum class AddressClass {
  global,
  loopback,     // 127.0.0.0/8, 0.0.0.0/8, ::1, ::
  link_local,   // 169.254.0.0/16, fe80::/10
  private_use,  // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10
};
AddressClass classify_address(const boost::asio::ip::address& address);
using AddressClassifier = AddressClass (*)(const boost::asio::ip::address&);

// A redirect from a server at a global address may lead only to another global address,
// or to loopback when `allow_loopback`; from any other address it may lead anywhere.
bool redirect_allowed(AddressClass from, AddressClass to, bool allow_loopback);

// True when QUILLNODE_ALLOW_LOOPBACK is set (to any UTF-8 value).
bool loopback_switch_on();

struct HttpGetOptions {
  std::size_t cap = kDefaultBodyCap;
  // The client's own limit on the whole exchange; a caller that moves large bodies raises it.
  Duration request_timeout = kHttpRequestTimeout;
  bool allow_loopback = loopback_switch_on();
  // How server addresses are judged when a redirect is followed; tests replace it.
  AddressClassifier classify = classify_address;
  // When set, every connection (redirects included) goes only to an address it admits; a
  // host that resolves to none fails with "HTTP request failed: address of {host} refused".
  std::function<bool(const boost::asio::ip::address&)> admit;
};

// Why a GET gave no body: one of the error texts ("HTTP 404 Not Found",
// "HTTP request failed: ...", "Failed to read response: ...", "HTTP client error: ..."),
// or the caller's limit passing (elapsed, with the text "elapsed").
struct GetFailure {
  bool elapsed = false;
  std::string text;
  friend bool operator==(const GetFailure&, const GetFailure&) = default;
};
template <class T>
using GetResult = std::expected<T, GetFailure>;

struct HttpBody {
  Bytes bytes;
  std::string content_type;  // empty when the reply named none
};

// GETs `url` (trimmed of white space) and answers the body of a 2xx reply as text, bytes
// that are not UTF-8 read as U+FFFD. A body over `cap` bytes (announced or read) fails with
// "Failed to read response: body larger than {cap} bytes". At most kMaxRedirects
// redirects are followed, to http or https only.
Task<GetResult<std::string>> http_get_with_timeout(Clock& clock, std::string url, Duration limit,
                                                   std::size_t cap = kDefaultBodyCap);
Task<GetResult<std::string>> http_get_with_timeout(Clock& clock, std::string url, Duration limit,
                                                   HttpGetOptions options);

// The same GET answering the body's bytes as they came, with the reply's Content-Type.
Task<GetResult<HttpBody>> http_get_bytes_with_timeout(Clock& clock, std::string url, Duration limit,
                                                      HttpGetOptions options = {});

}  // namespace qb::desktop::discovery
