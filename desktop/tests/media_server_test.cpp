/*
 * Exercises the media server in layers: first the parsers for ranges, content types, playlists,
 * hosts and the disk cap on their own, then a running server over loopback sockets. The server
 * tests write files under the data directory, send a raw request and compare status, headers and
 * body. For downloads in progress they write a full-size data file next to a record of the chunks
 * received, and expect only received bytes back. Files and records are changed between requests,
 * and each next answer must follow what is on disk at that moment.
 */
#include <fmt/format.h>

#include "base/src/encoding.h"
#include "core/src/media/partial.h"
#include "desktop/src/media_server/disk_concurrency.h"
#include "desktop/src/media_server/request.h"
#include "desktop/tests/media_server_fixture.h"

namespace qb::desktop::media_server::media_server_test {
namespace {

using testing::MediaServerTest;

// Header names match in any case, the space after the colon is optional and a plus sign before a
// number is accepted. Suffix ranges, lists, a differently cased unit and numbers beyond 64 bits
// give no range at all. In the last case a line with another unit does not hide the usable Range
// line after it.
TEST(MediaRequest, RangeHeader) {
  struct Case {
    const char* head;
    std::optional<ByteRange> want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nRange: bytes=0-\r\n", ByteRange{0, std::nullopt}},
      {"GET / HTTP/1.1\r\nRANGE:bytes=100-199\r\n", ByteRange{100, 199}},
      {"GET / HTTP/1.1\r\nrange: bytes=+5-+9\r\n", ByteRange{5, 9}},
      {"GET / HTTP/1.1\r\nRange: bytes=-500\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: bytes=0-9,20-29\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: bytes=0-99,200\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: bytes=abc-\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: Bytes=0-1\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: bytes=99999999999999999999-\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nRange: items=1-2\r\nRange: bytes=3-4\r\n", ByteRange{3, 4}},
  };
  for (const auto& c : cases) {
    auto r = parse_range_header(c.head);
    // This has to stop the test on a mismatch, because the lines below read c.want whenever r
    // holds a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.head;
    if (r) {
      EXPECT_EQ(r->start, c.want->start) << c.head;
      EXPECT_EQ(r->end, c.want->end) << c.head;
    }
  }
}

TEST(MediaRequest, ContentTypeAndPlaylistChecks) {
  // Only a plain type/subtype passes through unchanged. A line break, a space, a missing half or
  // no text at all falls back to application/octet-stream, so a stored type cannot add header
  // lines of its own.
  EXPECT_EQ(safe_content_type("image/png"), "image/png");
  EXPECT_EQ(safe_content_type("video/vnd.apple+mp4"), "video/vnd.apple+mp4");
  for (const char* bad :
       {"image/png\n", "text/html\r\nSet-Cookie: x", "image", "/png", "image/", "a b/c", ""}) {
    EXPECT_EQ(safe_content_type(bad), "application/octet-stream") << bad;
  }
  // Segment and init names carry 64 hex digits; letters a and b are valid digits, which makes the
  // good playlist acceptable.
  const std::string c(64, 'a'), d(64, 'b');
  const std::string good = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init_" + c +
                           ".mp4\"\n#EXTINF:4.0,\nseg_" + d + ".m4s\n#EXT-X-ENDLIST\n";
  EXPECT_TRUE(playlist_is_safe(good));
  // Each refused playlist breaks one rule: a full URL, a path inside a segment name, a key line
  // with an address, an init name without a proper id, and a missing #EXTM3U first line.
  EXPECT_FALSE(playlist_is_safe("#EXTM3U\nhttp://evil.example/x.m4s\n"));
  EXPECT_FALSE(playlist_is_safe("#EXTM3U\nseg_../../etc.m4s\n"));
  EXPECT_FALSE(playlist_is_safe("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://x\"\n"));
  EXPECT_FALSE(playlist_is_safe("#EXTM3U\n#EXT-X-MAP:URI=\"init_zz.mp4\"\n"));
  EXPECT_FALSE(playlist_is_safe("seg_" + d + ".m4s\n"));
  // The name is compared without regard to case, but the port must be the server's own.
  EXPECT_TRUE(host_allowed("127.0.0.1:80", 80));
  EXPECT_TRUE(host_allowed("LOCALHOST:80", 80));
  EXPECT_FALSE(host_allowed("127.0.0.1:81", 80));
  EXPECT_FALSE(host_allowed("evil.example:80", 80));
}

TEST(DiskCap, SettingAndKinds) {
  // The accepted range is 1 to 128 with at most one plus sign. Surrounding spaces are refused, not
  // trimmed.
  for (const char* ok : {"8", "+8", "128", "1"}) EXPECT_TRUE(parse_concurrency_cap(ok)) << ok;
  for (const char* bad : {"0", "129", "-1", " 8", "8 ", "eight", "", "++8"})
    EXPECT_FALSE(parse_concurrency_cap(bad));
  // Answers the same value for whatever key is asked.
  auto with = [](std::string v) {
    return [v](const std::string&) -> std::optional<std::string> { return v; };
  };
  auto manual = detect_disk_concurrency_cap("/", with("+8"));
  EXPECT_EQ(manual.cap, 8u);
  EXPECT_TRUE(manual.manual);
  // The value 0 is refused, so the cap comes from detection, and a relative root gives Unknown
  // with a cap of 8. Both results have cap 8 here, which is why the manual flag is compared as
  // well.
  auto relative = detect_disk_concurrency_cap("relative/root", with("0"));
  EXPECT_EQ(relative.kind, DiskKind::Unknown);
  EXPECT_EQ(relative.cap, 8u);
  EXPECT_FALSE(relative.manual);
  EXPECT_EQ(disk_kind_name(DiskKind::Removable), "Removable");
}

TEST(MediaServerSetup, CapFromTheSettingAndPortFromTheListener) {
  qb::testing::TempDir dir;
  auto listener = bind_media_listener();
  ASSERT_TRUE(listener);
  // Must be read before the listener is moved away below.
  const auto port = listener->port();
  EXPECT_NE(port, 0);
  MediaServerContext ctx;
  ctx.data_dir = dir.path();
  ctx.store.get_config = [](const std::string& k) -> std::optional<std::string> {
    if (k == "media:concurrency_cap") return "3";
    return std::nullopt;
  };
  ctx.allowed_origins = {"quillbeam://app"};
  auto server = setup_media_server(std::move(*listener), std::move(ctx), ServerThreads{1, 1});
  ASSERT_TRUE(server);
  // The server reports the port the listener was bound to, so a caller can build addresses from
  // the server alone.
  EXPECT_EQ((*server)->port(), port);
  int fd = testing::connect_to(port);
  ASSERT_GE(fd, 0);
  testing::send_text(fd, fmt::format("GET /nothing HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port));
  EXPECT_EQ(testing::read_response(fd).status, 404);
  // A client that leaves without sending anything does not disturb the server.
  ::close(testing::connect_to(port));
  // Sent after the silent client has gone, so this second 404 shows that the server still takes
  // connections and answers them.
  fd = testing::connect_to(port);
  testing::send_text(fd, fmt::format("GET /nothing HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port));
  EXPECT_EQ(testing::read_response(fd).status, 404);
}

TEST(MediaServerSetup, SilentClientIsDroppedAfterTheHeaderTimeout) {
  qb::testing::TempDir dir;
  auto listener = bind_media_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  MediaServerContext ctx;
  ctx.data_dir = dir.path();
  // read_response waits for the server to close, so this timeout is what ends the test.
  ctx.waits.header_timeout = std::chrono::milliseconds(20);
  auto server = MediaServer::start(std::move(*listener), std::move(ctx), ServerThreads{1, 1});
  ASSERT_TRUE(server);
  int fd = testing::connect_to(port);
  testing::send_text(fd, "GET /media/ab HTTP/1.1\r\n");  // never finishes its header block
  auto r = testing::read_response(fd);
  EXPECT_TRUE(r.raw.empty());  // closed without an answer
}

// Sends requests byte for byte, so that malformed ones reach the server unchanged.
TEST_F(MediaServerTest, RequestRules) {
  struct Case {
    std::string request;
    int status;
    bool cors;
  };
  // Built at run time, because a Host line is accepted only with the port this server is bound to.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  // In this table the 404 answers carry the page's origin, while 400, 403, 405 and 431 do not. A
  // method in the wrong case or a request line without a path counts as a bad method. An id that
  // is not hex, or has a further path part, is 400, while a hex id of the wrong length is 404. The
  // last request has 9000 bytes in one header and is refused for its size.
  const std::vector<Case> cases = {
      {"POST /media/ab HTTP/1.1\r\n" + host + "\r\n", 405, false},
      {"get /media/ab HTTP/1.1\r\n" + host + "\r\n", 405, false},
      {"GET\r\n" + host + "\r\n", 405, false},
      {"GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", 404, true},
      {"GET / HTTP/1.1\r\n" + host + "\r\n", 404, true},
      {"GET /thumbs/ab HTTP/1.1\r\n" + host + "\r\n", 404, true},
      {"GET /media/ HTTP/1.1\r\n" + host + "\r\n", 400, false},
      {"GET /media/xyz HTTP/1.1\r\n" + host + "\r\n", 400, false},
      {"GET /media/ab/cd HTTP/1.1\r\n" + host + "\r\n", 400, false},
      {"GET /media/AB12 HTTP/1.1\r\n" + host + "\r\n", 404, true},  // hex, but no content id
      {"GET /hls/zz/playlist.m3u8 HTTP/1.1\r\n" + host + "\r\n", 404, true},
      {"GET /media/ab HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, false},
      {"GET /media/ab HTTP/1.1\r\n\r\n", 403, false},
      {"GET /media/ab HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n", 403, false},
      {"GET /x HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431, false},
  };
  for (const auto& c : cases) {
    auto r = raw(c.request);
    // The text is cut to 40 characters so that a failing oversized request does not fill the
    // output.
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.cors) << c.request.substr(0, 40);
    if (c.cors) {
      // None of these requests sends an Origin, so the server names the first admitted origin by
      // itself.
      EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kOrigin);
    }
  }
  // Each admitted page is named back as the origin it asked from.
  for (const std::string origin : {kOrigin, kBridgeOrigin}) {
    auto r = raw("GET /nothing HTTP/1.1\r\n" + host + "Origin: " + origin + "\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), origin);
  }
  // The 404 response is exactly the fixed text with the page's origin.
  EXPECT_EQ(get("/nothing").raw,
            std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n"
                        "Access-Control-Allow-Origin: ") +
                kOrigin + "\r\n\r\n");
}

// The Range header arrives in the second packet. A server that acted on the first packet alone
// would send the whole file with 200.
TEST_F(MediaServerTest, HeaderSplitOverSeveralPacketsIsReadWhole) {
  const std::string cid = sha256_hex(as_bytes("0123456789"));
  put(data() / "media" / cid, "0123456789");
  int fd = testing::connect_to(port);
  // The query after the id has to be ignored when the file is looked up.
  testing::send_text(fd, fmt::format("GET /media/{}?v=3 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", cid, port));
  // Gives the first part time to arrive alone; otherwise both parts could be read together and the
  // split would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testing::send_text(fd, "Range: bytes=2-4\r\n\r\n");
  auto r = testing::read_response(fd);
  EXPECT_EQ(r.status, 206);
  // Both ends of a range are included, so 2-4 is the three bytes "234".
  EXPECT_EQ(r.body, "234");
}

// Tries the same port on the IPv6 loopback address, where nothing may answer.
TEST_F(MediaServerTest, ListenerIsLoopbackOnly) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(MediaServerTest, CompleteFileWholeAndRanges) {
  std::string bytes(1000, '\0');
  // The content depends on the position, so an answer cut at a wrong offset is noticed: byte 100
  // is 'w', because 100 % 26 is 22.
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const std::string cid = sha256_hex(as_bytes(bytes));
  put(data() / "media" / cid, bytes);
  put(data() / "media" / (cid + ".mime"), "video/mp4");
  auto whole = get("/media/" + cid);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "1000");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.body, bytes);
  // The end is first limited to the last byte and the start is then limited to that end. For 1000
  // bytes, 900-5000 becomes 900-999, 5000- becomes 999-999 and 200-100 becomes 100-100, each a
  // 206. The suffix form -100 is not parsed as a range, so the whole file is sent with 200.
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::size_t first, length;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=5000-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=200-100", 206, "bytes 100-100/1000", 100, 1},
      {"bytes=-100", 200, nullptr, 0, 1000},
  };
  for (const auto& c : cases) {
    auto r = get("/media/" + cid, fmt::format("Range: {}\r\n", c.range));
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.content_range) {
      EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(r.body, bytes.substr(c.first, c.length)) << c.range;
  }
  // A side file that is not a plain type/subtype never reaches the header.
  put(data() / "media" / (cid + ".mime"), "text/html\r\nSet-Cookie: a=b");
  EXPECT_EQ(get("/media/" + cid).header("Content-Type"), "application/octet-stream");
  // An empty file is not served; an unknown id is not found.
  const std::string empty = sha256_hex(ByteSpan{});
  // The name is the real hash of no bytes, so the refusal is about the length and not about a name
  // that does not fit the content.
  put(data() / "media" / empty, "");
  EXPECT_EQ(get("/media/" + empty).status, 404);
  EXPECT_EQ(get("/media/" + std::string(64, 'c')).status, 404);
}

TEST_F(MediaServerTest, MediaTypesAreNeverGuessedAndDocumentsAreDownloads) {
  struct Case {
    std::string bytes, mime;
    std::optional<std::string> disposition;
  };
  // Image, video and audio types are sent for display without a disposition. Other types keep
  // their name in Content-Type but must come as attachments, so a browser saves them and does not
  // open them as a page.
  const std::vector<Case> cases = {
      {"jpeg bytes", "image/jpeg", std::nullopt},
      {"mp4 bytes", "video/mp4", std::nullopt},
      {"ogg bytes", "audio/ogg", std::nullopt},
      {"%PDF-1.7", "application/pdf", "attachment"},
      {"<svg onload=alert(1)>", "text/html", "attachment"},
      // A side file that is not a plain type is sent as octet-stream, and so downloaded.
      {"odd bytes", "image/png; x=1", "attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const std::string cid = sha256_hex(as_bytes(c.bytes));
    put(data() / "media" / cid, c.bytes);
    put(data() / "media" / (cid + ".mime"), c.mime);
    auto whole = get("/media/" + cid);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
    // Compares optionals, so for the first three cases the header has to be absent and not merely
    // different.
    EXPECT_EQ(whole.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(whole.body, c.bytes);
    // The partial answer must carry the same protective headers as the whole one, or a range
    // request would get around them. Range 1-3 covers three bytes, which is substr(1, 3).
    auto part = get("/media/" + cid, "Range: bytes=1-3\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(part.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(part.body, c.bytes.substr(1, 3));
  }
}

// Builds the on-disk state of a download in progress: a data file of the final size and a record
// whose bitmap marks the 2 MiB chunks received.
struct PartialDownload : MediaServerTest {
  static constexpr std::uint64_t MiB = 1024 * 1024;
  // Member of the fixture and not a constant, since write() derives both file names from it and a
  // test may switch it first.
  std::string cid = std::string(64, 'e');
  std::string part;  // the pre-sized data file's content
  // Received chunk i is filled with the letter 'A' + i and the rest stays zero, so a zero byte in
  // an answer gives away data that never arrived. The last chunk is cut at total: with 3 MiB,
  // chunk 1 covers only 1 MiB.
  void write(const std::vector<bool>& chunks, std::uint64_t total) {
    part.assign(total, '\0');
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i])
        for (std::uint64_t b = i * 2 * MiB; b < std::min<std::uint64_t>(total, (i + 1) * 2 * MiB); ++b)
          part[b] = static_cast<char>('A' + i);
    put(core::media::part_file_path(data(), cid), part);
    core::media::PartialMeta m{total, "video/mp4", 0, core::media::encode_chunk_bitmap(chunks), 2 * MiB};
    ASSERT_TRUE(core::media::write_partial_meta(data(), cid, m));
  }
};

TEST_F(PartialDownload, ServesOnlyBytesThatArrived) {
  // Only the first of five chunks is present, so an open range from 0 ends at byte 2 * 1048576 - 1
  // = 2097151, while the total stays 10485760.
  write({true, false, false, false, false}, 10 * MiB);
  auto r = get("/media/" + cid, "Range: bytes=0-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-2097151/10485760");
  // A partial answer must not be cached, because the same address will later give more bytes.
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.body.size(), 2 * MiB);
  EXPECT_EQ(r.body.find('\0'), std::string::npos);
  // A range in bytes not yet received: the scheduler is asked to seek there, then 416.
  auto missing = get("/media/" + cid, "Range: bytes=5000000-5000100\r\n");
  // Byte 5000000 lies in the third chunk, which covers 4194304 to 6291455 and has not arrived.
  EXPECT_EQ(missing.status, 416);
  EXPECT_EQ(missing.header("Content-Range"), "bytes */10485760");
  // The following lines read seeks.back(), which needs at least one entry.
  ASSERT_FALSE(seeks.empty());
  EXPECT_EQ(seeks.back().cid, cid);
  EXPECT_EQ(seeks.back().byte_offset, 5000000u);
  // Without a range: 200 announcing the whole size, the body cut where the bytes end.
  auto whole = get("/media/" + cid);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "10485760");
  EXPECT_EQ(whole.body.size(), 2 * MiB);
  EXPECT_EQ(whole.body.find('\0'), std::string::npos);
}

TEST_F(PartialDownload, RecordsWithoutData) {
  EXPECT_EQ(get("/media/" + cid).status, 404);  // neither stored nor downloading
  // A record exists, but its bitmap marks no chunk as received, so there is nothing to serve.
  write({false, false}, 3 * MiB);
  EXPECT_EQ(get("/media/" + cid).status, 404);
  // A null bitmap without a received count also means no bytes.
  put(core::media::partmeta_path(data(), cid), R"({"total_size":100,"mime_type":"a/b","bitmap_hex":null})");
  EXPECT_EQ(get("/media/" + cid).status, 404);
  // A record with no bitmap but a received count is read as an unbroken start of the file: 10
  // bytes received out of 100 gives 0-9.
  put(core::media::partmeta_path(data(), cid), R"({"total_size":100,"mime_type":"a/b","bytes_received":10})");
  auto old = get("/media/" + cid, "Range: bytes=0-\r\n");
  EXPECT_EQ(old.status, 206);
  EXPECT_EQ(old.header("Content-Range"), "bytes 0-9/100");
  // JSON that breaks off in the middle is treated as no record, and the request still gets a
  // normal answer.
  put(core::media::partmeta_path(data(), cid), "{\"total_size\":");
  EXPECT_EQ(get("/media/" + cid).status, 404);
  // With the data file gone, even the record that worked above must lead to 404.
  std::filesystem::remove(core::media::part_file_path(data(), cid));
  put(core::media::partmeta_path(data(), cid), R"({"total_size":100,"mime_type":"a/b","bytes_received":10})");
  EXPECT_EQ(get("/media/" + cid).status, 404);
}

TEST_F(PartialDownload, FinishedWhileWaitingIsServedWhole) {
  write({true, false}, 3 * MiB);
  std::string full(3 * MiB, 'Z');
  const std::string done_cid = sha256_hex(as_bytes(full));
  // Switched before the second write(), so that the partial files belong to the id the finished
  // file will have.
  cid = done_cid;
  write({true, false}, 3 * MiB);
  // The download finishes as soon as the scheduler is asked to seek.
  on_seek = [&](const SeekRequest&) { put(data() / "media" / done_cid, full); };
  // Byte 2097152 is the first byte of the missing second chunk, so the request has to ask for a
  // seek. The hook stores the finished file during that call, and the waiting request must notice
  // it and answer from there.
  auto r = get("/media/" + done_cid, "Range: bytes=2097152-\r\n");
  EXPECT_EQ(r.status, 206);
  // The long-lived caching header shows that the answer came from the finished file, since partial
  // answers say no-cache.
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.body, full.substr(2 * MiB));
}

}  // namespace
}  // namespace qb::desktop::media_server::media_server_test

namespace qb::desktop::media_server::media_server_test {
namespace {

TEST_F(MediaServerTest, ClientLeavingMidBodyDoesNotStopTheServer) {
  // At 8 MiB, a client that leaves after at most 100 bytes has read only a sliver of the answer.
  const std::string big(8 << 20, 'x');
  const std::string cid = sha256_hex(as_bytes(big));
  put(data() / "media" / cid, big);
  for (int i = 0; i < 3; ++i) {
    int fd = testing::connect_to(port);
    testing::send_text(fd, fmt::format("GET /media/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", cid, port));
    char buf[100];
    // Waits until the answer has begun, so that the close falls into the body and not before the
    // response.
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  // After three broken transfers the same file must still be served correctly.
  EXPECT_EQ(get("/media/" + cid, "Range: bytes=0-9\r\n").body, "xxxxxxxxxx");
}

TEST_F(MediaServerTest, KeptAliveClientIsToldTheConnectionCloses) {
  const std::string cid = sha256_hex(as_bytes("0123456789"));
  put(data() / "media" / cid, "0123456789");
  // Covers a whole file, a range inside it and a range starting past its 10 bytes, which is moved
  // back to the last byte.
  for (const std::string extra : {"", "Range: bytes=2-4\r\n", "Range: bytes=50-\r\n"}) {
    auto r = get("/media/" + cid, "Connection: keep-alive\r\n" + extra);
    // read_response looks at the Connection header only when a status was parsed, so an empty
    // answer has to be caught here.
    EXPECT_NE(r.status, 0) << extra;
    EXPECT_EQ(r.header("Connection").value_or(""), "close") << extra;
  }
  // The other routes answer the same way.
  for (const std::string& path :
       {"/thumb/" + cid, "/hls/" + cid + "/playlist.m3u8", std::string("/nothing")}) {
    // Only the header matters on these routes, so the status is left open.
    auto r = get(path, "Connection: keep-alive\r\n");
    EXPECT_EQ(r.header("Connection").value_or(""), "close") << path;
  }
}

}  // namespace
}  // namespace qb::desktop::media_server::media_server_test
