/*
 * Builds a multiplexed session from a raw stream by wrapping it one layer at a time, each step
 * taking over the stream the last one returned. The first failure ends the coroutine with an
 * error, before a session exists.
 */
#include "p2p/src/transport/upgrade.h"

#include "p2p/src/transport/multistream.h"
#include "p2p/src/transport/noise.h"

namespace qb::p2p {

namespace {
Task<Result<void>> negotiate(io::ByteStream& s, std::string_view proto, bool dialer) {
  std::string want(proto);
  std::vector<std::string> offer{want};
  // Captures `want` by reference, which holds because both live in this coroutine's frame until
  // the negotiation ends.
  std::function<bool(std::string_view)> accept = [&](std::string_view p) { return p == want; };
  // Two statements: g++ 12 mishandles co_await inside a conditional expression.
  Negotiated<std::string> r;
  if (dialer)
    r = co_await select_outbound(s, offer);
  else
    r = co_await select_inbound(s, accept);
  if (!r) co_return qb::fail("multistream-select failed for " + want + ": " + r.error().message);
  co_return Result<void>{};
}
}  // namespace

Task<Result<UpgradedConnection>> upgrade_connection(asio::any_io_executor strand,
                                                    std::unique_ptr<io::ByteStream> raw,
                                                    const Keypair& identity, const UpgradeConfig& config,
                                                    bool dialer) {
  if (config.psk) {
    auto p = co_await pnet_handshake(std::move(raw), *config.psk);
    if (!p) co_return qb::fail("private network handshake failed: " + p.error().message);
    // Refills the moved-from `raw`, so the steps below are the same with or without a key.
    raw = std::move(*p);
  }
  if (auto n = co_await negotiate(*raw, kNoiseProtocol, dialer); !n) co_return std::unexpected(n.error());
  auto secured = co_await noise_handshake(std::move(raw), identity, dialer);
  if (!secured) co_return std::unexpected(secured.error());
  if (auto n = co_await negotiate(*secured->stream, kYamuxProtocol, dialer); !n)
    co_return std::unexpected(n.error());
  // Starting the session spawns its read and write loops, so negotiation on this stream must be
  // over by now. The dialer opens streams 1, 3, 5; the other side 2, 4, 6.
  auto session =
      YamuxSession::start(strand, std::move(secured->stream), dialer, secured->remote, config.yamux);
  co_return UpgradedConnection{secured->remote, std::move(session)};
}

}  // namespace qb::p2p
