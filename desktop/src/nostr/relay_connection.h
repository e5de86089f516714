// The connection loop of one relay: resolve, connect (TLS for wss, with the system's trust
// store and a check of the host name), the WebSocket handshake, then messages in and out
// until the connection ends; then a pause that doubles up to its bound, and again, until
// the relay is stopped. A message above the size bound closes the connection. Every pause
// and time limit is taken on the given clock. Runs on the client's strand.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/nostr/relay.h"

namespace qb::desktop::nostr {

// What a relay's connection tells its pool, on the pool's strand.
class RelayListener {
 public:
  virtual ~RelayListener() = default;
  // The WebSocket is open; the relay's state is "Connected" already.
  virtual void relay_opened(Relay& relay) = 0;
  // One text message, at most the size bound.
  virtual void relay_text(Relay& relay, std::string_view text) = 0;
  // The connection ended (or never opened) for `why`.
  virtual void relay_closed(Relay& relay, std::string_view why) = 0;
};

// The TLS client context for wss connections, or why there is none.
using TlsContextSource = std::function<std::expected<std::shared_ptr<asio::ssl::context>, std::string>()>;

struct RelayConnection {
  // Connects, serves and reconnects until the relay is stopped, then leaves it
  // "Terminated".
  static Task<void> run(std::shared_ptr<Relay> relay, std::shared_ptr<RelayListener> listener, Clock& clock,
                        ClientOptions options, TlsContextSource tls);
};

}  // namespace qb::desktop::nostr
