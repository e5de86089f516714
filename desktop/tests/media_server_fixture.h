// A real media server on 127.0.0.1 over a temporary data directory, a fake store and
// short waits, plus a plain blocking HTTP client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/testing/test_support.h"
#include "desktop/src/media_server/server.h"

namespace qb::desktop::media_server::testing {

// head runs through the CRLF that ends the last header line, body is whatever follows the blank
// line, and raw keeps every byte received. status stays 0 when no full header block arrived.
struct HttpResponse {
  int status = 0;
  std::string head;
  std::string body;
  std::string raw;
  // The search text is CRLF, the name and ": ", so the status line cannot match and the name must
  // have the exact case the server sends. For "Connection" the value starts 2 + 12 characters
  // after the match and runs to the next CRLF.
  std::optional<std::string> header(std::string_view name) const {
    std::string want = std::string(name) + ": ";
    auto at = head.find("\r\n" + want);
    if (at == std::string::npos) return std::nullopt;
    at += 2 + want.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// The caller owns the returned descriptor. Passing it to read_response hands that ownership over,
// because that function closes it.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test program.
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes and does not look at Content-Length, so a body shorter than
// announced is returned as it came. A server that kept the connection open would block the test
// here.
inline HttpResponse read_response(int fd) {
  HttpResponse r;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = r.raw.substr(0, end + 2);
  r.body = r.raw.substr(end + 4);
  // In "HTTP/1.1 404 Not Found" the three digits start at offset 9. The length test keeps substr
  // and stoi away from a cut-off status line.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  // The server closes after every response and must say so.
  if (r.status != 0) {
    EXPECT_EQ(r.header("Connection").value_or(""), "close") << r.head;
  }
  return r;
}

struct MediaServerTest : ::testing::Test {
  static constexpr const char* kOrigin = "quillbeam://app";
  // The test bridge's page, admitted beside the window's.
  static constexpr const char* kBridgeOrigin = "http://127.0.0.1:9";
  qb::testing::TempDir dir;
  // The store and request callbacks hold this while they touch the maps and the two recorded
  // lists.
  std::mutex mu;
  std::map<std::string, std::string> config, media_paths, manifests;
  std::vector<SeekRequest> seeks;
  std::vector<std::string> hls_requests;
  // Both hooks run after mu is released, so a hook may take the lock itself; std::mutex cannot be
  // locked twice by one thread.
  std::function<void(const std::string&)> on_hls_request;
  std::function<void(const SeekRequest&)> on_seek;
  std::shared_ptr<core::hls::SharedHlsCache> cache = std::make_shared<core::hls::SharedHlsCache>(64 << 20);
  std::unique_ptr<MediaServer> server;
  std::uint16_t port = 0;

  std::filesystem::path data() const { return dir.path(); }

  MediaServerContext make_context() {
    MediaServerContext ctx;
    // The returned function refers to the map itself, so entries a test adds after SetUp are
    // visible to a running server. The maps must therefore outlive it.
    auto lookup = [this](std::map<std::string, std::string>& m) {
      return [this, &m](const std::string& k) -> std::optional<std::string> {
        std::lock_guard l(mu);
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
      };
    };
    ctx.store.get_config = lookup(config);
    ctx.store.get_media_path = lookup(media_paths);
    ctx.store.get_hls_manifest = lookup(manifests);
    ctx.data_dir = data();
    ctx.seek_tx = [this](SeekRequest s) {
      {
        std::lock_guard l(mu);
        seeks.push_back(s);
      }
      if (on_seek) on_seek(s);
    };
    ctx.hls_request_tx = [this](std::string cid) {
      {
        std::lock_guard l(mu);
        hls_requests.push_back(cid);
      }
      if (on_hls_request) on_hls_request(cid);
    };
    ctx.hls_cache = cache;
    ctx.disk_permits = std::make_shared<DiskPermits>(4);
    ctx.allowed_origins = {kOrigin, kBridgeOrigin};
    ctx.waits.partial_checks = 3;
    ctx.waits.partial_growth_checks = 2;
    ctx.waits.partial_interval = std::chrono::milliseconds(5);
    // At one interval per attempt, 40 attempts of 5 ms end after about 200 ms, so a test that
    // waits them out stays quick.
    ctx.waits.hls_peer_attempts = 40;
    ctx.waits.hls_peer_interval = std::chrono::milliseconds(5);
    return ctx;
  }

  void SetUp() override {
    auto listener = bind_media_listener();
    ASSERT_TRUE(listener);
    // The port is read before the listener is moved into the server.
    port = listener->port();
    auto s = MediaServer::start(std::move(*listener), make_context(), ServerThreads{2, 4});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  void TearDown() override { server.reset(); }

  HttpResponse raw(std::string_view request) {
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send_text(fd, request);
    return read_response(fd);
  }
  // The format adds only the blank line's CRLF, so each extra header must bring its own line
  // ending.
  HttpResponse get(std::string_view path, std::string_view extra_headers = "") {
    return raw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port, extra_headers));
  }

  void put(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the next request.
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

}  // namespace qb::desktop::media_server::testing
