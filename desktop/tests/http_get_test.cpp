/*
 * Runs the HTTP GET client against fixture servers on loopback and compares whole results, either
 * the body or the exact failure text. Tests register answers by path, run a GET to its end through
 * the fixture's get(), and then inspect what the server recorded. Limits are measured on a
 * ManualClock, so a test that needs one to pass runs the GET on a second thread through InFlight
 * and moves the clock itself. Redirect and address rules are tested both through real redirects
 * and directly as functions. The environment variables that tests set affect the whole process, so
 * they are put back or cleared afterwards.
 */
#include "desktop/src/discovery/http_get.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <future>

#include "base/testing/test_support.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::discovery {
// Readable failures in test output (found by argument-dependent lookup).
inline void PrintTo(const GetResult<std::string>& r, std::ostream* os) {
  // A true result holds a body and a false one a failure. The word before the quoted text tells
  // the caller's limit ("elapsed") from a failed request ("failure"), which the text alone might
  // not show.
  if (r) {
    *os << "body \"" << *r << "\"";
  } else {
    *os << (r.error().elapsed ? "elapsed \"" : "failure \"") << r.error().text << "\"";
  }
}
}  // namespace qb::desktop::discovery

namespace qb::desktop::http_get_test {
namespace {

using namespace discovery;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::TlsIdentity;

// Builds a failure with elapsed false. Comparisons cover the flag as well as the text, so an
// expected value made here does not match a GET that ended on the caller's limit.
GetFailure error_text(std::string text) { return GetFailure{false, std::move(text)}; }

// A GET in flight on a thread of its own, so the test can watch the server and move the
// clock meanwhile.
struct InFlight {
  asio::io_context io;
  // Must be declared before result, whose initialiser calls done.get_future() and so needs the
  // promise to exist.
  std::promise<GetResult<std::string>> done;
  std::future<GetResult<std::string>> result = done.get_future();
  std::thread thread;

  // The task is spawned before the thread starts because io.run() returns at once when the context
  // has no work. The completion handler captures this, so the object has to stay in place until
  // the thread is joined.
  explicit InFlight(Task<GetResult<std::string>> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e, GetResult<std::string> v) {
      if (e) {
        // An exception from the task travels through the promise and is rethrown by get() on the
        // test's thread, instead of escaping from io.run() and ending the process.
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    thread = std::thread([this] { io.run(); });
  }
  // stop() lets run() return even while the GET is still waiting on a silent server. The join has
  // to follow before the members go away, since the thread uses them and destroying a joinable
  // std::thread terminates the program.
  ~InFlight() {
    io.stop();
    thread.join();
  }
  // A wait of zero seconds only polls. It leaves the result in the future, so get() can still
  // fetch it afterwards.
  bool finished() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  GetResult<std::string> get() {
    // A bound on a hang, not a timing: the outcome is decided by the clock the test moves.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(GetFailure{false, "the GET did not end"});
    // Moves the value out of the future, so get() works once per InFlight.
    return result.get();
  }
};

struct HttpGet : ::testing::Test {
  // Time stands still: no limit passes unless a test moves the clock.
  ManualClock clock;
  HttpFixtureServer server;

  // Blocks the test's thread until the GET ends. The 10 s limit is counted on the fixture's clock,
  // so it cannot cut a request short while that clock stands still.
  GetResult<std::string> get(const std::string& url, HttpGetOptions options = {}) {
    return block_on(http_get_with_timeout(clock, url, std::chrono::seconds(10), options));
  }
  GetResult<std::string> get(const std::string& url, std::size_t cap) {
    HttpGetOptions options;
    options.cap = cap;
    return get(url, options);
  }
};

TEST_F(HttpGet, OutcomesByStatusAndBody) {
  FixtureResponse chunked = FixtureResponse::text("in pieces");
  chunked.chunked = true;
  server.on("/html", FixtureResponse::text("<!doctype html><p>hola</p>", "text/html"));
  // A success with no body is a result holding an empty string, not a failure.
  server.on("/empty", FixtureResponse::text("", "text/plain", 204));
  // The byte E9 is not valid UTF-8 here. The announced charset is not used to convert it: the
  // expected body has the replacement character EF BF BD in its place.
  server.on("/latin1", FixtureResponse::text("caf\xE9 ok", "text/plain; charset=iso-8859-1"));
  server.on("/chunked", chunked);
  server.on("/broken", FixtureResponse::text("details", "text/plain", 500));
  // 477 has no standard reason phrase, so the failure text shows a placeholder after the number.
  server.on("/odd", FixtureResponse::text("", "text/plain", 477));
  // Announces 10 bytes but sends 3 and ends, so the read stops in the middle of the message.
  server.on("/cut", FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  // The query is part of the registered path. The case that asks for "/q?x=1#part" reaches this
  // entry only if the fragment is dropped before sending.
  server.on("/q?x=1", FixtureResponse::text("query"));
  struct Case {
    std::string url;
    GetResult<std::string> outcome;
  };
  // The entry with a leading space and tab and a trailing line break shows that whitespace around
  // a URL is trimmed. A status outside the successes gives the failure "HTTP", number and reason;
  // the "details" body of the 500 does not appear in it.
  const std::vector<Case> cases = {
      {server.url("/html"), "<!doctype html><p>hola</p>"},
      {server.url("/empty"), ""},
      {server.url("/latin1"), "caf\xEF\xBF\xBD ok"},
      {server.url("/chunked"), "in pieces"},
      {" \t" + server.url("/html") + "\r\n", "<!doctype html><p>hola</p>"},
      {server.url("/q?x=1#part"), "query"},
      {server.url("/missing"), std::unexpected(error_text("HTTP 404 Not Found"))},
      {server.url("/broken"), std::unexpected(error_text("HTTP 500 Internal Server Error"))},
      {server.url("/odd"), std::unexpected(error_text("HTTP 477 <unknown status code>"))},
      {server.url("/cut"), std::unexpected(error_text("Failed to read response: partial message"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(get(c.url), c.outcome);
  }
}

TEST_F(HttpGet, RequestCarriesOnlyTheClientsOwnHeaders) {
  server.on("/health", FixtureResponse::text("ok"));
  ASSERT_EQ(get(server.url("/health")), "ok");
  const auto seen = server.requests();
  // Stops the test here if the count differs, since the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // nullopt means the header was absent altogether, which is different from one sent with an empty
  // value.
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
}

TEST_F(HttpGet, BadUrlsAndRefusedConnectionsFailTheRequest) {
  // Bound without listening for the whole test: refused, and never handed to another test.
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, so the number can be read back only after the bind.
  held.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t closed_port = held.local_endpoint().port();
  struct Case {
    std::string url;
    std::string text;
  };
  // The failure quotes the URL as given and names the part that could not be read. 99999 is above
  // the largest port, 65535. The URL with a space in its path gets no further reason after the
  // quoted text.
  const std::vector<Case> cases = {
      {"", "HTTP request failed: invalid URL \"\": no scheme"},
      {"127.0.0.1/health", "HTTP request failed: invalid URL \"127.0.0.1/health\": no scheme"},
      {"ftp://127.0.0.1/file", "HTTP request failed: unsupported scheme \"ftp\""},
      {"http://", "HTTP request failed: invalid URL \"http://\": no host"},
      {"http://127.0.0.1:99999/", "HTTP request failed: invalid URL \"http://127.0.0.1:99999/\": bad port"},
      {"http://[::1/", "HTTP request failed: invalid URL \"http://[::1/\": bad host"},
      {"http://127.0.0.1/a b", "HTTP request failed: invalid URL \"http://127.0.0.1/a b\""},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "HTTP request failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(get(c.url), std::unexpected(error_text(c.text)));
  }
}

TEST_F(HttpGet, BodyCaps) {
  // The cap is inclusive: a body of exactly 1024 bytes passes and one of 1025 fails. The two
  // strings sit on either side of that edge and are sent in several framings below.
  const std::string full(kEchoBodyCap, 'a');
  const std::string over(kEchoBodyCap + 1, 'a');
  const std::string too_large = "Failed to read response: body larger than 1024 bytes";
  FixtureResponse chunked_full = FixtureResponse::text(full);
  // A chunked answer carries no total length, so going over the cap can be noticed only while the
  // body is being read.
  chunked_full.chunked = true;
  FixtureResponse chunked_over = FixtureResponse::text(over);
  chunked_over.chunked = true;
  // The announced length alone decides: the server sends no body and waits.
  server.on("/announced",
            FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n", true));
  server.on("/full", FixtureResponse::text(full));
  server.on("/chunked-full", chunked_full);
  server.on("/chunked-over", chunked_over);
  // With neither a length nor chunks, the end of the body is the closing of the connection. Here
  // too the cap has to be applied during the read.
  server.on("/until-close-over",
            FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over));
  server.on("/until-close-full",
            FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full));
  // The status is judged before the size. The announced 999999999 bytes are far over the cap, yet
  // the outcome is the 403, and it comes without waiting for a body.
  server.on("/refused-large",
            FixtureResponse::raw_bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 999999999\r\n\r\n", true));
  struct Case {
    std::string path;
    GetResult<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {"/announced", std::unexpected(error_text(too_large))},
      {"/full", full},
      {"/chunked-full", full},
      {"/chunked-over", std::unexpected(error_text(too_large))},
      {"/until-close-over", std::unexpected(error_text(too_large))},
      {"/until-close-full", full},
      {"/refused-large", std::unexpected(error_text("HTTP 403 Forbidden"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get(server.url(c.path), kEchoBodyCap), c.outcome);
  }
}

TEST_F(HttpGet, BytesFormKeepsTheBodyAndItsType) {
  // The length is given explicitly because the data has a zero byte in it; without the 11 the
  // string would end after the eighth byte.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  server.on("/thumb", FixtureResponse::text(png, "image/png"));
  server.on("/untyped", FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
  auto typed = block_on(http_get_bytes_with_timeout(clock, server.url("/thumb"), std::chrono::seconds(10)));
  ASSERT_TRUE(typed) << typed.error().text;
  // Compares raw bytes: this form must not replace invalid UTF-8 as the text form does, and the
  // 0xff and 0xfe at the end would reveal it.
  EXPECT_EQ(typed->bytes, to_bytes(png));
  EXPECT_EQ(typed->content_type, "image/png");
  auto untyped =
      block_on(http_get_bytes_with_timeout(clock, server.url("/untyped"), std::chrono::seconds(10)));
  ASSERT_TRUE(untyped) << untyped.error().text;
  // An answer without a Content-Type header gives an empty type rather than a failure.
  EXPECT_EQ(untyped->content_type, "");
  HttpGetOptions small;
  // Below the 11 bytes of the body, so the cap has to apply to the bytes form too. The failure
  // text names the cap that was passed in.
  small.cap = 4;
  auto capped =
      block_on(http_get_bytes_with_timeout(clock, server.url("/thumb"), std::chrono::seconds(10), small));
  EXPECT_EQ(capped, std::unexpected(error_text("Failed to read response: body larger than 4 bytes")));
}

TEST_F(HttpGet, RedirectsAreFollowedUpToTen) {
  // Chains /hop0 to /hop11, alternating 301 and 302 through i % 2. Registering a path again
  // replaces its answer, so /hop10 first ends the chain: /hop0 to /hop9 make exactly ten
  // redirects.
  for (int i = 0; i < 11; ++i)
    server.on("/hop" + std::to_string(i),
              FixtureResponse::redirect("/hop" + std::to_string(i + 1), 301 + i % 2));
  server.on("/hop10", FixtureResponse::text("after ten"));
  server.on("/hop11", FixtureResponse::text("after eleven"));
  EXPECT_EQ(get(server.url("/hop0")), "after ten");
  // Now /hop10 redirects as well, which makes an eleventh redirect and passes the limit.
  server.on("/hop10", FixtureResponse::redirect("/hop11"));
  EXPECT_EQ(get(server.url("/hop0")),
            std::unexpected(error_text("HTTP request failed: too many redirects (more than 10)")));
  // The client has to give up on reading the eleventh redirect, before it sends a request for the
  // target. The record covers both GETs above.
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/hop11");
}

TEST_F(HttpGet, RedirectLocationsAndSchemes) {
  server.on("/end", FixtureResponse::text("end"));
  server.on("/dir/end", FixtureResponse::text("dir end"));
  server.on("/end?x=1", FixtureResponse::text("end with query"));
  server.on("/dir/page?x=1", FixtureResponse::text("same page with query"));
  struct Case {
    std::string location;
    int status;
    GetResult<std::string> outcome;
  };
  // Locations are resolved against /dir/page: "end" becomes /dir/end, "../end" becomes /end, and
  // "?x=1" keeps the path and sets the query. One starting with "//" brings its own host and port
  // but keeps the scheme.
  const std::vector<Case> cases = {
      {"/end", 302, "end"},
      {"end", 303, "dir end"},
      {"../end", 307, "end"},
      {"./end#frag", 308, "dir end"},
      {"?x=1", 302, "same page with query"},
      {"//127.0.0.1:" + std::to_string(server.port()) + "/end?x=1", 302, "end with query"},
      {server.url("/dir/end"), 301, "dir end"},
      {"ftp://127.0.0.1/file", 302,
       std::unexpected(error_text("HTTP request failed: redirect to unsupported scheme \"ftp\""))},
      {"mailto:someone@example.org", 302,
       std::unexpected(error_text("HTTP request failed: redirect to unsupported scheme \"mailto\""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Replaces the previous case's answer, so one path serves the whole table.
    server.on("/dir/page", FixtureResponse::redirect(c.location, c.status));
    EXPECT_EQ(get(server.url("/dir/page")), c.outcome);
  }
  // A redirect status without a Location header leaves nowhere to go, so the 302 itself is
  // reported as the failure.
  FixtureResponse nowhere;
  nowhere.status = 302;
  server.on("/nowhere", nowhere);
  EXPECT_EQ(get(server.url("/nowhere")), std::unexpected(error_text("HTTP 302 Found")));
}

// 127.0.0.1 plays a public server and ::1 whatever a case needs.
template <AddressClass Target>
AddressClass pretend(const asio::ip::address& a) {
  // The class is a template argument, so each instantiation is a plain function that can sit in
  // the case table without captured state.
  return a.is_v4() ? AddressClass::global : Target;
}

TEST_F(HttpGet, RedirectsFromPublicServersStayPublic) {
  struct Case {
    const char* what;
    AddressClassifier classify;
    bool allow_loopback;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"to loopback", pretend<AddressClass::loopback>, false, false},
      {"to loopback when allowed", pretend<AddressClass::loopback>, true, true},
      {"to a private address", pretend<AddressClass::private_use>, true, false},
      {"to a link-local address", pretend<AddressClass::link_local>, true, false},
      {"to a public address", pretend<AddressClass::global>, false, true},
      // From a server that is not public itself, a redirect may go anywhere.
      {"from loopback to loopback", classify_address, false, true},
  };
  // The redirect target listens on the IPv6 loopback address, so pretend() can tell it from the
  // IPv4 server that sends the redirect.
  HttpFixtureServer target("::1");
  target.on("/inside", FixtureResponse::text("inside"));
  server.on("/out", FixtureResponse::redirect(target.url("/inside")));
  // Counts the redirects expected to arrive so far. Since target keeps its requests across cases,
  // a refused redirect must leave the number unchanged, which shows that it was refused before any
  // request was sent.
  std::size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpGetOptions options;
    options.classify = c.classify;
    options.allow_loopback = c.allow_loopback;
    const auto got = get(server.url("/out"), options);
    if (c.followed) {
      ++reached;
      EXPECT_EQ(got, "inside");
    } else {
      EXPECT_EQ(got, std::unexpected(error_text(
                         "HTTP request failed: redirect to ::1 refused: it leaves the public network")));
    }
    EXPECT_EQ(target.requests().size(), reached);
  }
}

TEST(HttpGetAddresses, Classification) {
  struct Case {
    const char* address;
    AddressClass cls;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.0.9", AddressClass::loopback},
      {"0.0.0.0", AddressClass::loopback},
      {"::1", AddressClass::loopback},
      {"::", AddressClass::loopback},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"169.254.10.1", AddressClass::link_local},
      {"fe80::1", AddressClass::link_local},
      {"10.0.0.1", AddressClass::private_use},
      {"172.16.0.1", AddressClass::private_use},
      {"172.31.255.255", AddressClass::private_use},
      {"192.168.1.1", AddressClass::private_use},
      {"100.64.0.1", AddressClass::private_use},
      {"fd00::1", AddressClass::private_use},
      {"fc00::1", AddressClass::private_use},
      {"::ffff:10.1.1.1", AddressClass::private_use},
      {"172.32.0.1", AddressClass::global},
      {"172.15.255.255", AddressClass::global},
      {"100.128.0.1", AddressClass::global},
      {"198.51.100.7", AddressClass::global},
      {"2001:db8::1", AddressClass::global},
      {"::ffff:198.51.100.7", AddressClass::global},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(classify_address(asio::ip::make_address(c.address)), c.cls);
  }
}

TEST(HttpGetAddresses, RedirectRule) {
  using C = AddressClass;
  struct Case {
    C from, to;
    bool allow_loopback, allowed;
  };
  // Only a global origin restricts the target. The switch then opens loopback alone: private and
  // link-local targets stay refused with it on. From the other origins listed, the redirect is
  // allowed even with the switch off.
  const Case cases[] = {
      {C::global, C::global, false, true},        {C::global, C::loopback, false, false},
      {C::global, C::loopback, true, true},       {C::global, C::private_use, true, false},
      {C::global, C::link_local, true, false},    {C::private_use, C::loopback, false, true},
      {C::loopback, C::private_use, false, true}, {C::link_local, C::global, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.from) << "->" << int(c.to) << " " << c.allow_loopback);
    EXPECT_EQ(redirect_allowed(c.from, c.to, c.allow_loopback), c.allowed);
  }
}

TEST(HttpGetAddresses, LoopbackSwitchReadsTheEnvironment) {
  const char* old = std::getenv("QUILLNODE_ALLOW_LOOPBACK");
  // Copied into a string because the pointer from getenv may stop being valid once the variable is
  // changed below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("QUILLNODE_ALLOW_LOOPBACK");
  EXPECT_FALSE(loopback_switch_on());
  // The option takes its default from the environment when the object is built, so each check
  // constructs a new one after the variable has changed.
  EXPECT_FALSE(HttpGetOptions{}.allow_loopback);
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
  EXPECT_TRUE(loopback_switch_on());
  EXPECT_TRUE(HttpGetOptions{}.allow_loopback);
  // The checks above are EXPECTs, which carry on after a failure, so this restore is still reached
  // and later tests see the environment they started with.
  if (saved) {
    ::setenv("QUILLNODE_ALLOW_LOOPBACK", saved->c_str(), 1);
  } else {
    ::unsetenv("QUILLNODE_ALLOW_LOOPBACK");
  }
}

TEST_F(HttpGet, LimitsPassOnTheGivenClock) {
  server.on("/silent", FixtureResponse::no_answer());
  struct Case {
    const char* what;
    Duration limit;
    Duration advance;
    GetFailure failure;
  };
  // Whichever limit is shorter ends the GET: 5 s from the caller comes before the request's own 15
  // s, and 15 s comes before 60 s. Only the caller's limit sets the elapsed flag.
  const std::vector<Case> cases = {
      {"the caller's limit", std::chrono::seconds(5), std::chrono::seconds(5), GetFailure{true, "elapsed"}},
      {"the request's own 15 s", std::chrono::seconds(60), kHttpRequestTimeout,
       error_text("HTTP request failed: timed out after 15 s")},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's counts run on across cases, so the second case waits for the second request and
    // the second closed connection.
    ++n;
    InFlight get(http_get_with_timeout(clock, server.url("/silent"), c.limit));
    // The clock may move only once the request has reached the server; otherwise the GET could
    // time out before it had asked for anything.
    ASSERT_TRUE(server.wait_for_requests(n));
    // Stops 1 ms short of the limit, at 4.999 s or 14.999 s, so the next step shows that the limit
    // passes at its exact value.
    clock.advance(c.advance - std::chrono::milliseconds(1));
    EXPECT_FALSE(get.finished());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(get.get(), std::unexpected(c.failure));
    // Abandoning the GET closes its connection.
    EXPECT_TRUE(server.wait_for_closed(n));
  }
}

// A TLS server with a self-signed certificate for 127.0.0.1, trusted through the
// standard OpenSSL variable only when a test says so.
struct HttpsGet : ::testing::Test {
  ManualClock clock;
  qb::testing::TempDir dir;
  // Servers receive a pointer to this identity, so it is a fixture member and outlives the servers
  // that a test body creates.
  TlsIdentity identity = TlsIdentity::self_signed("127.0.0.1");

  // The certificate is self-signed, so it serves as its own authority. The temporary stream closes
  // at the end of its statement, which puts the file on disk before the variable points to it.
  void trust_identity() {
    const auto file = dir / "ca.pem";
    std::ofstream(file) << identity.cert_pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  // The variable belongs to the process. Left set, it would give later tests this trust and name a
  // file in a temporary directory.
  ~HttpsGet() override { ::unsetenv("SSL_CERT_FILE"); }
  GetResult<std::string> get(const std::string& url) {
    return block_on(http_get_with_timeout(clock, url, std::chrono::seconds(10)));
  }
};

TEST_F(HttpsGet, VerifiesTheCertificateAndTheAddress) {
  HttpFixtureServer server("127.0.0.1", &identity);
  server.on("/health", FixtureResponse::text("secure"));
  // Has to run before trust_identity(): this GET shows that an unknown certificate is refused, and
  // the same URL succeeds once the variable is set.
  const auto untrusted = get(server.url("/health"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text.starts_with("HTTP request failed: ")) << untrusted.error().text;
  EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos)
      << untrusted.error().text;

  trust_identity();
  EXPECT_EQ(get(server.url("/health")), "secure");

  // The same trusted certificate served from an address it does not name.
  HttpFixtureServer elsewhere("::1", &identity);
  elsewhere.on("/health", FixtureResponse::text("secure"));
  const auto mismatch = get(elsewhere.url("/health"));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text.find("certificate verify failed"), std::string::npos)
      << mismatch.error().text;
}

TEST_F(HttpsGet, RedirectsMayCrossBetweenSchemes) {
  trust_identity();
  HttpFixtureServer secure("127.0.0.1", &identity);
  HttpFixtureServer plain;
  // The path goes from https to http and back to https, so a change of scheme in either direction
  // has to be followed within one GET.
  secure.on("/start", FixtureResponse::redirect(plain.url("/middle")));
  plain.on("/middle", FixtureResponse::redirect(secure.url("/end")));
  secure.on("/end", FixtureResponse::text("round trip"));
  EXPECT_EQ(get(secure.url("/start")), "round trip");
}

}  // namespace
}  // namespace qb::desktop::http_get_test
