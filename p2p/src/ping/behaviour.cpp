#include "p2p/src/ping/behaviour.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/src/core/sodium.h"
#include "p2p/src/transport/muxer.h"

namespace qb::p2p::ping {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::size_t kPingSize = 32;

void ignore_for_keep_alive(io::ByteStream& s) {
  if (auto* m = dynamic_cast<MuxedStream*>(&s)) m->set_ignore_for_keep_alive();
}
}  // namespace

void Behaviour::on_connection_established(const ConnectionInfo& c) {
  live_.insert(c.id);
  asio::co_spawn(swarm_->executor(), ping_loop(c), asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionInfo& c, std::uint32_t) {
  live_.erase(c.id);
  connection_closed_.notify_all();
}

void Behaviour::on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                                  const std::string&) {
  ignore_for_keep_alive(*s);
  asio::co_spawn(swarm_->executor(), echo(std::move(s)), asio::detached);
}

Task<void> Behaviour::echo(std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  std::uint8_t buf[kPingSize];
  while (true) {
    auto r = co_await io::read_exact(*s, buf);
    if (!r) co_return;
    auto w = co_await io::write_all(*s, ByteSpan(buf, kPingSize));
    if (!w) co_return;
  }
}

Task<void> Behaviour::until_closed(ConnectionId id) {
  while (live_.contains(id)) co_await connection_closed_.wait();
}

Task<void> Behaviour::ping_loop(ConnectionInfo c) {
  auto self = shared_from_this();
  ensure_sodium();
  std::unique_ptr<io::ByteStream> stream;
  auto& clock = swarm_->clock();
  while (live_.contains(c.id)) {
    auto once = [&]() -> Task<std::expected<Duration, std::string>> {
      if (!stream) {
        std::vector<std::string> protos{config_.protocol};
        auto opened = co_await swarm_->open_stream(c.id, protos);
        if (!opened) co_return std::unexpected(opened.error().message);
        stream = std::move(opened->stream);
        ignore_for_keep_alive(*stream);
      }
      std::uint8_t out[kPingSize], in[kPingSize];
      randombytes_buf(out, kPingSize);
      TimePoint start = clock.now();
      auto w = co_await io::write_all(*stream, ByteSpan(out, kPingSize));
      if (!w) co_return std::unexpected(w.error().message);
      auto r = co_await io::read_exact(*stream, in);
      if (!r) co_return std::unexpected(r.error().message);
      if (std::memcmp(in, out, kPingSize) != 0)
        co_return std::unexpected(std::string("Ping payload mismatch"));
      co_return clock.now() - start;
    };
    auto r = co_await (once() || clock.sleep_for(config_.timeout) || until_closed(c.id));
    if (!live_.contains(c.id)) break;
    Event e{c.peer, c.id, std::unexpected(std::string("Ping timeout"))};
    if (r.index() == 0) e.result = std::move(std::get<0>(r));
    if (r.index() == 2) break;
    if (!e.result) stream.reset();  // a fresh stream next time
    events_.push(std::move(e));
    co_await (clock.sleep_for(config_.interval) || until_closed(c.id));
  }
}

}  // namespace qb::p2p::ping
