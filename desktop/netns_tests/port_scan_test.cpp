// The raw probes and the two port scans against scripted listeners on loopback, inside the
// test's own network namespace (so the usual ports and the hubra range are ours to bind):
// the exact request bytes, the read buffers and time limits, the scan orders, the batches of
// 500 and the target policy.
#include "desktop/src/discovery/port_scan.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "base/src/encoding.h"
#include "core/tests/store_fixture.h"
#include "desktop/netns_tests/tcp_script_server.h"
#include "desktop/src/discovery/raw_probes.h"

namespace qb::desktop::port_scan_test {
namespace {

using namespace std::chrono_literals;
using namespace discovery;
using testing::TcpScript;
using testing::TcpScriptServer;

constexpr const char* kPeer = "12D3KooWRBhwfeP2Y4TCx1SM6s9rUoHhR5nuADHSrpQrfwNXF1vY";
const std::string kOk = std::string("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n") + kPeer;

template <class T>
T await(Task<T> task) {
  return block_on(std::move(task));
}

// Runs `task` on a thread of its own, so the test can move a ManualClock meanwhile.
template <class T>
std::future<T> start(Task<T> task) {
  return std::async(std::launch::async, [t = std::move(task)]() mutable { return block_on(std::move(t)); });
}

bool wait_sleepers(const ManualClock& clock, std::size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (clock.sleepers() == n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

ScanOptions loopback_options(Clock& clock, bool allow_loopback = true) {
  ScanOptions o = ScanOptions::application(clock);
  o.allow_loopback = allow_loopback;
  return o;
}

TEST(RawProbes, SendTheirExactRequestsAndJudgeTheFirstRead) {
  TcpScriptServer server;
  struct Case {
    const char* name;
    std::string reply;
    std::function<Task<bool>(std::uint16_t)> probe;
    std::string request;
    bool expected;
  };
  Clock& clock = Clock::real();
  const std::string upgrade_ok = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  const std::string bad_utf8 = "\xff\xfe HTTP/1.1 200 OK \xc3 " + std::string(kPeer) + " \xe2\x82";
  std::vector<Case> cases = {
      {"http_ok", kOk, [&](std::uint16_t p) { return probe_http_ok(clock, "127.0.0.1", p, kPeer); },
       health_request("127.0.0.1:{}"), true},
      {"http_ok without the peer id", "HTTP/1.1 200 OK\r\n\r\nsomeone else",
       [&](std::uint16_t p) { return probe_http_ok(clock, "127.0.0.1", p, kPeer); },
       health_request("127.0.0.1:{}"), false},
      {"http_ok with the peer id but 404", std::string("HTTP/1.1 404 Not Found\r\n\r\n") + kPeer,
       [&](std::uint16_t p) { return probe_http_ok(clock, "127.0.0.1", p, kPeer); },
       health_request("127.0.0.1:{}"), false},
      {"http_ok with an empty expected text", "HTTP/1.1 200 OK\r\n\r\n",
       [&](std::uint16_t p) { return probe_http_ok(clock, "127.0.0.1", p, ""); },
       health_request("127.0.0.1:{}"), true},
      {"http_ok through bytes that are not UTF-8", bad_utf8,
       [&](std::uint16_t p) { return probe_http_ok(clock, "127.0.0.1", p, kPeer); },
       health_request("127.0.0.1:{}"), true},
      {"http_reply", std::string("HTTP/1.0 503 x ") + kPeer,
       [&](std::uint16_t p) { return probe_http_reply(clock, "127.0.0.1", p, kPeer); },
       health_request("127.0.0.1:{}"), true},
      {"http_banner", "HTTP/1.1 404 Not Found\r\n\r\n",
       [&](std::uint16_t p) { return probe_http_banner(clock, "127.0.0.1", p); },
       health_request("127.0.0.1:{}"), true},
      {"http_banner is case-sensitive", "http/1.1 200 OK\r\n\r\n",
       [&](std::uint16_t p) { return probe_http_banner(clock, "127.0.0.1", p); },
       health_request("127.0.0.1:{}"), false},
      {"multistream", "\x13/multistream/1.0.0\n",
       [&](std::uint16_t p) { return probe_multistream(clock, "127.0.0.1", p); }, multistream_header(), true},
      {"websocket upgrade", upgrade_ok,
       [&](std::uint16_t p) { return probe_websocket_upgrade(clock, "127.0.0.1", p); },
       upgrade_request("127.0.0.1:{}", "<key>"), true},
      {"101 in a header of another status", "HTTP/1.1 400 Bad\r\nX-Id: 7101\r\n\r\n",
       [&](std::uint16_t p) { return probe_websocket_upgrade(clock, "127.0.0.1", p); },
       upgrade_request("127.0.0.1:{}", "<key>"), true},
      {"a peer that closes at once", "",
       [&](std::uint16_t p) { return probe_http_banner(clock, "127.0.0.1", p); },
       health_request("127.0.0.1:{}"), false},
  };
  std::uint16_t port = 20000;
  std::vector<std::string> keys;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.listen(++port, TcpScript{c.reply}));
    const std::size_t before = server.requests().size();
    EXPECT_EQ(await(c.probe(port)), c.expected);
    ASSERT_TRUE(server.wait_requests(before + 1));
    std::string want = c.request;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, std::to_string(port));
    const std::string sent = server.requests().back().bytes;
    if (auto at = want.find("<key>"); at != std::string::npos) {
      // Each handshake sends a key of its own: 16 random bytes in base64.
      const std::string key = sent.substr(at, 24);
      EXPECT_EQ(base64_decode(key).value_or(Bytes()).size(), 16u) << key;
      EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << "the key " << key << " came again";
      keys.push_back(key);
      want.replace(at, 5, key);
    }
    EXPECT_EQ(sent, want);
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(health_request("h:1"), "GET /health HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(upgrade_request("h:1", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET / HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(multistream_header(), std::string("\x13/multistream/1.0.0\n", 20));
  EXPECT_EQ(probe_host_port("::1", 80), "[::1]:80");
  // A closed port and a name that does not resolve answer false at once.
  EXPECT_FALSE(await(probe_http_banner(clock, "127.0.0.1", 1)));
  EXPECT_FALSE(await(probe_multistream(clock, "no-such-host.invalid", 80)));
}

TEST(RawProbes, SeeOnlyTheFirstBytesOfTheFirstRead) {
  TcpScriptServer server;
  Clock& clock = Clock::real();
  // "multistream" past the 64-byte buffer, "HTTP/" past 512, the peer id past 2048.
  ASSERT_TRUE(server.listen(21001, TcpScript{std::string(60, 'x') + "multistream"}));
  ASSERT_TRUE(server.listen(21002, TcpScript{std::string(510, 'x') + "HTTP/"}));
  ASSERT_TRUE(server.listen(21003, TcpScript{"HTTP/1.1 200 OK\r\n" + std::string(2030, 'x') + kPeer}));
  ASSERT_TRUE(server.listen(21004, TcpScript{"HTTP/1.1 200 OK\r\n" + std::string(1900, 'x') + kPeer}));
  EXPECT_FALSE(await(probe_multistream(clock, "127.0.0.1", 21001)));
  EXPECT_FALSE(await(probe_http_banner(clock, "127.0.0.1", 21002)));
  EXPECT_FALSE(await(probe_http_ok(clock, "127.0.0.1", 21003, kPeer)));
  EXPECT_TRUE(await(probe_http_ok(clock, "127.0.0.1", 21004, kPeer)));
  // The status line first, the rest a moment later: only the first read counts.
  ASSERT_TRUE(server.listen(21005, TcpScript{"HTTP/1.1 200 OK\r\n", false, std::string("\r\n") + kPeer}));
  EXPECT_FALSE(await(probe_http_ok(clock, "127.0.0.1", 21005, kPeer)));
  server.release();
}

TEST(RawProbes, SilentListenersEndAtTheReadLimitOrTheWholeLimit) {
  TcpScriptServer server;
  ASSERT_TRUE(server.listen(22000, TcpScript{"", true}));
  struct Case {
    const char* name;
    std::function<Task<bool>(Clock&)> probe;
    std::size_t sleepers;  // the whole 3 s, and the 2 s of the read where it has one
    Duration until_false;
  };
  std::vector<Case> cases = {
      {"http_banner", [](Clock& c) { return probe_http_banner(c, "127.0.0.1", 22000); }, 2, 2s},
      {"http_reply", [](Clock& c) { return probe_http_reply(c, "127.0.0.1", 22000, kPeer); }, 2, 2s},
      {"multistream", [](Clock& c) { return probe_multistream(c, "127.0.0.1", 22000); }, 2, 2s},
      {"http_ok", [](Clock& c) { return probe_http_ok(c, "127.0.0.1", 22000, kPeer); }, 1, 3s},
      {"websocket", [](Clock& c) { return probe_websocket_upgrade(c, "127.0.0.1", 22000); }, 1, 3s},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ManualClock clock;
    auto result = start(cases[i].probe(clock));
    ASSERT_TRUE(server.wait_requests(i + 1));
    ASSERT_TRUE(wait_sleepers(clock, cases[i].sleepers));
    clock.advance(cases[i].until_false - 1ms);
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_FALSE(result.get());
  }
}

TEST(PortScan, ParsesAnnouncedRanges) {
  EXPECT_EQ(parse_port_range("30000-30010"), (std::pair<std::uint32_t, std::uint32_t>{30000, 30010}));
  EXPECT_EQ(parse_port_range("+30000-+30010"), (std::pair<std::uint32_t, std::uint32_t>{30000, 30010}));
  EXPECT_EQ(parse_port_range("30010-30000"), (std::pair<std::uint32_t, std::uint32_t>{30010, 30000}));
  for (const char* bad : {"30000", "30000-30010-1", "-5-10", "30000-", "a-b", "30000-70000", " 1-2", "1-2 "})
    EXPECT_FALSE(parse_port_range(bad)) << bad;
}

TEST(PortScan, FindsADirectApiPortAndItsWebSocketInOrder) {
  TcpScriptServer server;
  const std::string no = "HTTP/1.1 404 Not Found\r\n\r\n";
  ASSERT_TRUE(server.listen(8080, TcpScript{kOk}));
  ASSERT_TRUE(server.listen(4002, TcpScript{no}));
  ASSERT_TRUE(server.listen(443, TcpScript{no}));
  ASSERT_TRUE(server.listen(80, TcpScript{"HTTP/1.1 101 Switching Protocols\r\n\r\n"}));
  auto found = await(
      scan_port_range("127.0.0.1", kPeer, ScanTarget::live_connection, loopback_options(Clock::real())));
  EXPECT_EQ(found, (HubraPorts{8080, 80}));
  // The API probe on 8080, then the WebSocket probes on 4002, 443 and 80 (8080 skipped).
  EXPECT_EQ(server.ports_in_order(), (std::vector<std::uint16_t>{8080, 4002, 443, 80}));
}

TEST(PortScan, SearchesTheHubraRangeWhenNoDirectPortAnswers) {
  TcpScriptServer server;
  ASSERT_TRUE(server.listen(30001, TcpScript{"HTTP/1.1 101 Switching Protocols\r\n\r\n"}));
  ASSERT_TRUE(server.listen(30002, TcpScript{kOk}));
  ASSERT_TRUE(server.listen(32767, TcpScript{"HTTP/1.1 200 OK\r\n\r\nsomeone else"}));
  auto found = await(
      scan_port_range("127.0.0.1", kPeer, ScanTarget::live_connection, loopback_options(Clock::real())));
  EXPECT_EQ(found, (HubraPorts{30002, 30001}));
  // Only the probes send requests: the API probes try 30001 first, then the WebSocket
  // search starts from the lowest open port again.
  std::vector<std::uint16_t> probed;
  for (const auto& r : server.requests())
    if (!r.bytes.empty()) probed.push_back(r.port);
  EXPECT_EQ(probed, (std::vector<std::uint16_t>{30001, 30002, 30001}));

  // None of the open ports names the peer: nothing.
  TcpScriptServer other;
  ASSERT_TRUE(other.listen(31000, TcpScript{"HTTP/1.1 200 OK\r\n\r\nsomeone else"}, "127.0.0.2"));
  EXPECT_FALSE(await(
      scan_port_range("127.0.0.2", kPeer, ScanTarget::live_connection, loopback_options(Clock::real()))));
}

TEST(PortScan, KeepsAtMost500AttemptsInFlight) {
  // Connection attempts into the range hang: their SYNs are dropped (in this test's own
  // namespace, which ends with it).
  ASSERT_EQ(std::system("iptables -A INPUT -i lo -p tcp --syn --dport 30000:31000 -j DROP"), 0);
  ManualClock clock;
  auto open = start(scan_open_ports(clock, "127.0.0.1", 30000, 31000));
  for (const std::size_t batch : {500u, 500u, 1u}) {
    ASSERT_TRUE(wait_sleepers(clock, batch)) << clock.sleepers();
    EXPECT_EQ(open.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(clock.sleepers(), batch);
    clock.advance(kScanConnectLimit);
  }
  EXPECT_TRUE(open.get().empty());
  ASSERT_EQ(std::system("iptables -D INPUT -i lo -p tcp --syn --dport 30000:31000 -j DROP"), 0);
}

TEST(PortScan, APeerClaimIsScannedOnOnePublicAddressAndNeverOverItsRange) {
  TcpScriptServer server;
  ASSERT_TRUE(server.listen(30002, TcpScript{kOk}));
  ASSERT_TRUE(server.listen(8080, TcpScript{kOk}));
  Clock& clock = Clock::real();
  // Loopback is refused unless loopback is admitted; a private address always.
  EXPECT_FALSE(
      await(scan_port_range("127.0.0.1", kPeer, ScanTarget::peer_claim, loopback_options(clock, false))));
  EXPECT_FALSE(
      await(scan_port_range("10.1.2.3", kPeer, ScanTarget::peer_claim, loopback_options(clock, true))));
  EXPECT_TRUE(server.requests().empty());
  // A name is resolved once, and every probe goes to the address it gave; the log names the
  // ports it scans.
  const ScanOptions options = loopback_options(clock, true);
  std::size_t mark = core::fixture::log_text().size();
  auto found = await(scan_port_range("localhost", kPeer, ScanTarget::peer_claim, options));
  EXPECT_EQ(found, (HubraPorts{8080, std::nullopt}));
  if (core::fixture::log_file()) {
    EXPECT_EQ(core::fixture::log_count_since(mark, fmt::format("[SCAN] Scanning ports [{}] on 127.0.0.1...",
                                                               fmt::join(options.direct_api_ports, ", "))),
              1);
    EXPECT_EQ(core::fixture::log_count_since(mark, fmt::format("Scanning ports {}-", options.range_first)),
              0);
  }
  for (const auto& r : server.requests())
    EXPECT_NE(r.bytes.find("Host: 127.0.0.1:"), std::string::npos) << r.bytes;
  // Without a direct port the range is not scanned for a peer's word.
  TcpScriptServer range_only;
  ASSERT_TRUE(range_only.listen(30002, TcpScript{kOk}, "127.0.0.3"));
  EXPECT_FALSE(
      await(scan_port_range("127.0.0.3", kPeer, ScanTarget::peer_claim, loopback_options(clock, true))));
  EXPECT_TRUE(range_only.requests().empty());
  // Announced ranges over 1024 ports are refused; 1024 are scanned.
  std::size_t before = server.requests().size();
  EXPECT_TRUE(await(probe_bootstrap_candidates("127.0.0.1", "29500-30524", kPeer, ScanTarget::peer_claim,
                                               loopback_options(clock, true)))
                  .empty());
  EXPECT_EQ(server.requests().size(), before);
  (void)await(probe_bootstrap_candidates("127.0.0.1", "29500-30523", kPeer, ScanTarget::peer_claim,
                                         loopback_options(clock, true)));
  EXPECT_GT(server.requests().size(), before);
}

TEST(PortScan, BootstrapCandidatesComeByDistanceFromTheHealthPort) {
  Clock& clock = Clock::real();
  const std::string health = std::string("HTTP/1.1 200 OK\r\n\r\n{\"peer_id\":\"") + kPeer + "\"}";
  const std::string multistream = "\x13/multistream/1.0.0\n";
  {
    TcpScriptServer server;
    ASSERT_TRUE(server.listen(4000, TcpScript{""}));  // closes without a word
    ASSERT_TRUE(server.listen(4001, TcpScript{health}));
    ASSERT_TRUE(server.listen(4002, TcpScript{multistream}));
    ASSERT_TRUE(server.listen(4005, TcpScript{multistream}));
    auto found = await(probe_bootstrap_candidates("127.0.0.1", "4000-4010", kPeer,
                                                  ScanTarget::live_connection, loopback_options(clock)));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].to_string(), std::string("/ip4/127.0.0.1/tcp/4002/p2p/") + kPeer);
    EXPECT_EQ(found[1].to_string(), std::string("/ip4/127.0.0.1/tcp/4005/p2p/") + kPeer);
    // Multistream probes in distance order: 4000, 4002, 4005.
    std::vector<std::uint16_t> ms;
    for (const auto& r : server.requests())
      if (r.bytes == multistream) ms.push_back(r.port);
    EXPECT_EQ(ms, (std::vector<std::uint16_t>{4000, 4002, 4005}));
  }
  {
    // No multistream: the ports that do not speak HTTP, by distance (4000 and 4002 tie).
    TcpScriptServer server;
    ASSERT_TRUE(server.listen(4002, TcpScript{"garbage"}));
    ASSERT_TRUE(server.listen(4000, TcpScript{""}));
    ASSERT_TRUE(server.listen(4001, TcpScript{health}));
    ASSERT_TRUE(server.listen(4005, TcpScript{"HTTP/1.1 404 Not Found\r\n\r\n"}));
    auto found = await(probe_bootstrap_candidates("127.0.0.1", "3990-4010", kPeer,
                                                  ScanTarget::live_connection, loopback_options(clock)));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].to_string(), std::string("/ip4/127.0.0.1/tcp/4000/p2p/") + kPeer);
    EXPECT_EQ(found[1].to_string(), std::string("/ip4/127.0.0.1/tcp/4002/p2p/") + kPeer);
    // A peer id that is no peer id: nothing parses, the fallback ends empty too.
    EXPECT_TRUE(await(probe_bootstrap_candidates("127.0.0.1", "3990-4010", "not-a-peer",
                                                 ScanTarget::live_connection, loopback_options(clock)))
                    .empty());
    // Without a health port, no fallback runs.
    EXPECT_TRUE(await(probe_bootstrap_candidates("127.0.0.1", "4002-4005", kPeer, ScanTarget::live_connection,
                                                 loopback_options(clock)))
                    .empty());
  }
  // A range that runs backwards scans nothing; a bad range text and an IPv6-only host give
  // nothing either.
  for (const char* range : {"30010-30000", "30000", "a-b"})
    EXPECT_TRUE(await(probe_bootstrap_candidates("127.0.0.1", range, kPeer, ScanTarget::live_connection,
                                                 loopback_options(clock)))
                    .empty());
  EXPECT_TRUE(await(probe_bootstrap_candidates("::1", "4000-4001", kPeer, ScanTarget::live_connection,
                                               loopback_options(clock)))
                  .empty());
}

}  // namespace
}  // namespace qb::desktop::port_scan_test
