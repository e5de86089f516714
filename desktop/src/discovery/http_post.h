// The one-shot HTTP POST of the application: raw bytes to one URL over a connection of its
// own, for the hubra push of sent messages. http goes over TCP, https over TLS with the
// system's trust store and a check of the server's name, as the GET helper does. Only the
// answer's status is read: its body is never waited for. Redirects are not followed (a
// 3xx is an answer like any other). Nothing survives a call and nothing is logged.
//
// Each call runs on the caller's executor and may run beside any number of others. Its
// limit runs on the given Clock, so tests drive it with ManualClock; when the limit passes,
// the connection is closed.
#pragma once

#include <expected>
#include <string>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::desktop::discovery {

// The status line of an answer.
struct PostAnswer {
  unsigned status = 0;
  bool accepted() const { return status >= 200 && status <= 299; }
  // "404 Not Found"; "799 <unknown status code>" for a code without a standard phrase.
  std::string status_text() const;
};

// POSTs `body` (sent as it is, Content-Type application/octet-stream) to `url` (trimmed of
// white space) and answers the status, or an error text: "HTTP request failed: {why}" for a
// bad URL, a failed lookup, connection or TLS handshake, a broken answer, or the limit
// passing ("timed out after {n} s"); "HTTP client error: {why}" when TLS cannot be set up.
Task<std::expected<PostAnswer, std::string>> http_post_bytes(Clock& clock, std::string url, Bytes body,
                                                             Duration limit);

}  // namespace qb::desktop::discovery
