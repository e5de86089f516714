/*
 * Measures throughput of one stream over a swarm connection. The client sends the wanted download
 * size, uploads, then half-closes; the server drains to that end before it answers, so the two
 * directions run one after the other.
 */
#include "bench/p2p_perf/perf_protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

using namespace qb;
using namespace qb::p2p;

namespace {

constexpr std::size_t kPerfChunk = 64 * 1024;

Task<void> serve(std::unique_ptr<io::ByteStream> s) {
  std::uint8_t head[8];
  if (!co_await io::read_exact(*s, head)) co_return;
  std::uint64_t down = 0;
  for (auto b : head) down = (down << 8) | b;
  Bytes buf(kPerfChunk);
  while (true) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
  }
  // The client counts bytes and ignores their content, so whatever the upload left in the buffer
  // will do.
  while (down > 0) {
    std::size_t n = std::min<std::uint64_t>(down, buf.size());
    if (!co_await io::write_all(*s, ByteSpan(buf).first(n))) co_return;
    down -= n;
  }
  co_await s->close_write();
}

}  // namespace

void PerfServer::on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                                   const std::string&) {
  asio::co_spawn(swarm_->executor(), serve(std::move(s)), asio::detached);
}

Task<double> perf_exchange(Swarm& client, ConnectionId id, std::uint64_t up, std::uint64_t down) {
  std::vector<std::string> protos{kPerfProtocol};
  auto opened = co_await client.open_stream(id, protos);
  if (!opened) co_return 0;
  auto s = std::move(opened->stream);
  // Opening the stream is left out of the time.
  auto start = std::chrono::steady_clock::now();
  std::uint8_t head[8];
  // Most significant byte first, as serve() folds it: 256 puts 1 in head[6] and 0 in head[7].
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(down >> (56 - 8 * i));
  if (!co_await io::write_all(*s, head)) co_return 0;
  Bytes buf(kPerfChunk, 0xab);
  for (std::uint64_t left = up; left > 0;) {
    std::size_t n = std::min<std::uint64_t>(left, buf.size());
    if (!co_await io::write_all(*s, ByteSpan(buf).first(n))) co_return 0;
    left -= n;
  }
  // serve() stays in its drain loop until the stream ends; without this both sides would wait on
  // each other.
  co_await s->close_write();
  std::uint64_t got = 0;
  while (true) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got != down) co_return 0;
  co_return static_cast<double>(up + got) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
