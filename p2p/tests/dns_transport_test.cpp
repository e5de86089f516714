/*
 * Tests name resolution for multiaddrs at three levels: the resolver's handling of UDP replies,
 * the expansion of /dns and /dnsaddr addresses, and the transport that dials the results.
 * Expansion runs against a real dnsmasq process started for each fixture test, while timeouts run
 * against a fake server and a manual clock so that no test waits for real time. The transport
 * tests wrap a recording inner transport, whose log shows which addresses were tried and in what
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "p2p/src/core/peer_id.h"
#include "p2p/src/dns/transport.h"
#include "p2p/tests/dns_fixture.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::dns::dns_transport_test {
namespace {

using testing::Dnsmasq;

// Records what it is asked to dial; connects only to the addresses it is told to.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(asio::any_io_executor ex) : ex_(ex) {}
  std::expected<void, TransportError> listen(ListenerId, const Multiaddr&, ListenerSink) override {
    return std::unexpected(TransportError{TransportError::Kind::not_supported, "listen"});
  }
  bool remove_listener(ListenerId) override { return false; }
  Task<DialResult> dial(const Multiaddr& addr, PortUse) override {
    // Logged before the check, so refused attempts show up in `dialed` as well.
    dialed.push_back(addr.to_string());
    if (!reachable.contains(addr.to_string()))
      co_return std::unexpected(TransportError{TransportError::Kind::io, "refused " + addr.to_string()});
    // A memory pipe stands for the connection; the tests look only at whether the dial succeeded,
    // so the far end is let go.
    auto [a, b] = io::memory_pipe(ex_);
    co_return std::move(a);
  }
  std::vector<std::string> dialed;
  // Matched against the full text of the address, including any /p2p suffix.
  std::set<std::string> reachable;

 private:
  asio::any_io_executor ex_;
};

std::string peer() { return PeerId::from_public_key(Keypair::generate().public_key()).to_base58(); }

Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::parse(text);
  // `EXPECT_TRUE` rather than `ASSERT_TRUE`, which needs a function returning void; on failure the
  // caller gets an empty address and the test goes on, marked as failed.
  EXPECT_TRUE(m) << text;
  return m.value_or(Multiaddr{});
}

class DnsResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ids must exist before the server starts, because its TXT records are built from them
    // and cannot change later.
    a_ = peer();
    b_ = peer();
    server_ = std::make_unique<Dnsmasq>(std::vector<std::string>{
        "--host-record=one.test,127.0.0.1",
        "--host-record=two.test,127.0.0.2,::1",
        "--host-record=six.test,::1",
        "--txt-record=_dnsaddr.boot.test,dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + a_,
        "--txt-record=_dnsaddr.boot.test,dnsaddr=/dns4/one.test/tcp/4002/p2p/" + b_,
        "--txt-record=_dnsaddr.outer.test,dnsaddr=/dnsaddr/boot.test/p2p/" + a_,
        "--txt-record=_dnsaddr.loop.test,dnsaddr=/dnsaddr/loop.test",
        "--txt-record=_dnsaddr.odd.test,dnsaddr=/nonsense/1,other=/ip4/1.1.1.1/tcp/1,"
        "dnsaddr=/ip4/127.0.0.9/tcp/9",
    });
    // A fatal failure in `SetUp` keeps the test body from running, so a missing dnsmasq gives one
    // clear message.
    ASSERT_TRUE(server_->ready()) << "dnsmasq did not start";
    // The port is picked when the server starts, so the address can only be read from it now.
    config_.resolver.server = server_->endpoint();
  }

  // Runs one resolution to its end on its own event loop. A failure and an empty result both
  // return an empty list; pass `error` to tell them apart.
  std::vector<std::string> resolve(std::string_view text, std::string* error = nullptr) {
    std::vector<std::string> out;
    auto addr = ma(text);
    testing::run([&](asio::any_io_executor ex) -> Task<void> {
      Resolver r(ex, config_.resolver);
      auto got = co_await resolve_multiaddr(r, addr, config_);
      if (!got) {
        if (error) *error = got.error().text();
        co_return;
      }
      for (const auto& m : *got) out.push_back(m.to_string());
    });
    return out;
  }

  std::unique_ptr<Dnsmasq> server_;
  DnsTransportConfig config_;
  std::string a_, b_;
};

TEST_F(DnsResolution, ResolvesEachNameKindToItsFamilies) {
  // A name that exists only in the other family, or not at all, gives an empty list. /dns asks for
  // both families and lists IPv4 first, and an address without a name passes through unchanged.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"/dns4/one.test/tcp/1", {"/ip4/127.0.0.1/tcp/1"}},
      {"/dns4/ONE.test./tcp/1", {"/ip4/127.0.0.1/tcp/1"}},
      {"/dns6/six.test/tcp/1", {"/ip6/::1/tcp/1"}},
      {"/dns4/six.test/tcp/1", {}},
      {"/dns/two.test/tcp/2", {"/ip4/127.0.0.2/tcp/2", "/ip6/::1/tcp/2"}},
      {"/dns4/missing.test/tcp/1", {}},
      {"/ip4/10.0.0.1/tcp/1", {"/ip4/10.0.0.1/tcp/1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.in), c.out) << c.in;
}

TEST_F(DnsResolution, DnsaddrFollowsTxtRecordsAndKeepsMatchingPeers) {
  // DNS servers may order records as they like.
  auto all = resolve("/dnsaddr/boot.test");
  // The ports differ before the random peer ids do, so sorting puts 4001 ahead of 4002 on every
  // run.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001/p2p/" + a_,
                                           "/ip4/127.0.0.1/tcp/4002/p2p/" + b_}));
  EXPECT_EQ(resolve("/dnsaddr/boot.test/p2p/" + b_),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4002/p2p/" + b_}));
  // One level of indirection more, narrowed to one peer.
  EXPECT_EQ(resolve("/dnsaddr/outer.test/p2p/" + a_),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001/p2p/" + a_}));
  // The outer record leads only to `a_`, so asking for `b_` leaves nothing, even though boot.test
  // lists it.
  EXPECT_EQ(resolve("/dnsaddr/outer.test/p2p/" + b_), std::vector<std::string>{});
}

TEST_F(DnsResolution, DnsaddrSkipsMalformedEntries) {
  // The record has three strings: one whose address does not parse, one without the dnsaddr=
  // prefix, and a good one. The first two are skipped without failing the lookup.
  EXPECT_EQ(resolve("/dnsaddr/odd.test"), (std::vector<std::string>{"/ip4/127.0.0.9/tcp/9"}));
}

TEST_F(DnsResolution, DnsaddrRecursionIsBounded) {
  std::string error;
  // The record names itself, so only the depth limit ends the lookup, and it does so with an error
  // rather than an empty list.
  EXPECT_TRUE(resolve("/dnsaddr/loop.test", &error).empty());
  EXPECT_NE(error.find("nests deeper"), std::string::npos) << error;
}

TEST_F(DnsResolution, TransportDialsResolvedAddressesInOrder) {
  testing::run([&](asio::any_io_executor ex) -> Task<void> {
    auto inner = std::make_shared<RecordingTransport>(ex);
    // Only the second of the two boot.test entries can be reached, which forces a fallback if the
    // server lists the other one first.
    inner->reachable.insert("/ip4/127.0.0.1/tcp/4002/p2p/" + b_);
    DnsTransport t(ex, inner, config_);
    auto addr = ma("/dnsaddr/boot.test");
    auto stream = co_await t.dial(addr, PortUse::fresh);
    EXPECT_TRUE(stream);
    // Unreachable entries are passed over until the reachable one.
    CO_ASSERT_TRUE(!inner->dialed.empty());
    EXPECT_EQ(inner->dialed.back(), "/ip4/127.0.0.1/tcp/4002/p2p/" + b_);
    // One dial if the reachable entry came first, two if it came second; nothing is dialed after a
    // success.
    EXPECT_LE(inner->dialed.size(), 2u);

    // Cleared so that the check for an empty log below covers only the next dial.
    inner->dialed.clear();
    auto nowhere = ma("/dns4/missing.test/tcp/1");
    auto failed = co_await t.dial(nowhere, PortUse::fresh);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().text(), "/dns4/missing.test/tcp/1 resolved to no address");
    EXPECT_TRUE(inner->dialed.empty());

    auto refused = ma("/dns4/one.test/tcp/7");
    auto last = co_await t.dial(refused, PortUse::fresh);
    CO_ASSERT_TRUE(!last);
    // When the dials fail, the inner transport's error is passed on as it is.
    EXPECT_EQ(last.error().text(), "refused /ip4/127.0.0.1/tcp/7");
  });
}

TEST(DnsResolver, IgnoresStrayAnswersAndTimesOut) {
  testing::run([&](asio::any_io_executor ex) -> Task<void> {
    using boost::asio::ip::udp;
    udp::socket fake(ex, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // Time moves only through `advance`, so the timeouts need no real waiting.
    ManualClock clock;
    ResolverConfig c;
    c.server = fake.local_endpoint();
    c.clock = &clock;
    // Must match the number of rounds in the loop below, which waits for one query per attempt.
    c.attempts = 2;
    Resolver r(ex, c);
    std::optional<Result<std::vector<std::string>>> got;
    // The lookup runs on its own because this coroutine plays the server. It writes to `got` by
    // reference, so the test must not leave before `got` is set.
    asio::co_spawn(
        ex, [&]() -> Task<void> { got = co_await r.lookup_txt("x.test"); }, asio::detached);
    // Answer each query with garbage and with a reply of another id; neither is taken.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::array<std::uint8_t, 512> buf;
      udp::endpoint from;
      auto n = co_await fake.async_receive_from(boost::asio::buffer(buf), from, asio::use_awaitable);
      auto query = decode(ByteSpan(buf.data(), n));
      CO_ASSERT_TRUE(query && query->questions.size() == 1);
      EXPECT_EQ(query->questions[0].name, "x.test");
      const Bytes garbage{1, 2, 3};
      co_await fake.async_send_to(boost::asio::buffer(garbage), from, asio::use_awaitable);
      Message other = *query;
      // Flipping one bit gives a different id whatever the query's was; the rest looks like a
      // proper response to the same question, so the id alone gives it away.
      other.id ^= 1;
      other.flags = kFlagResponse;
      auto wire = encode(other);
      co_await fake.async_send_to(boost::asio::buffer(*wire), from, asio::use_awaitable);
      while (clock.sleepers() == 0) co_await asio::post(ex, asio::use_awaitable);
      // Gives the resolver some turns of the event loop to read both stray replies before the
      // deadline passes; otherwise the timeout could come first and the test would prove nothing
      // about them.
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      // Moves past the timeout of this attempt: the first time the resolver sends again, the
      // second time it gives up.
      clock.advance(5s);
    }
    while (!got) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT_TRUE(!*got);
    EXPECT_NE(got->error().text().find("did not answer in time"), std::string::npos);
  });
}

TEST(DnsResolver, ReadsTheSystemConfiguration) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qb-resolv-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* text) {
    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // parser reads the complete new text.
    std::ofstream(dir / "resolv.conf") << text;
    return system_resolver_config(dir / "resolv.conf");
  };
  auto ok = write("# comment\nsearch lan\nnameserver bogus\nnameserver 127.0.0.53\nnameserver 10.0.0.1\n");
  ASSERT_TRUE(ok) << ok.error().text();
  // The entry that is not an address is skipped, and the first usable one wins over those after
  // it.
  EXPECT_EQ(ok->server.address().to_string(), "127.0.0.53");
  EXPECT_EQ(ok->server.port(), 53);
  // A file without a nameserver is an error, as is a file that does not exist; no default server
  // is made up.
  EXPECT_FALSE(write("search lan\n"));
  EXPECT_FALSE(system_resolver_config(dir / "absent"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::p2p::dns::dns_transport_test
