/*
 * Keeps one relay connected by running session after session, each over a fresh stream, until the
 * relay is stopping. In a session, opening races a time limit; then a reader and a writer run side
 * by side, and the first to finish ends the session with its reason. They share the relay's link:
 * the reader updates last_read, by which the writer judges whether the relay still answers, while
 * the writer drains the outbox. Nothing here locks, so all of it depends on running on one strand.
 */
#include "desktop/src/nostr/relay_connection.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "base/src/log.h"
#include "desktop/src/discovery/http_connection.h"

namespace qb::desktop::nostr {

namespace {

namespace websocket = boost::beast::websocket;
namespace http_connection = discovery::http_connection;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kRelayLog = "quillbeam_desktop::nostr";

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

template <class Ws>
tcp::socket& socket_of(Ws& ws) {
  return boost::beast::get_lowest_layer(ws);
}

// Errors are dropped because several paths may close the same socket, and a repeated close must do
// no harm. No WebSocket close frame is sent; pending reads and writes simply fail.
void close_socket(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Rounds toward zero, for messages only: 2.9 s is shown as 2.
long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Resolve, connect, TLS and the WebSocket handshake; the reason when a step fails. Never
// throws, so that the time limit beside it is not left waiting.
template <class Ws>
Task<std::optional<std::string>> open(Ws& ws, const RelayUrl& url, std::size_t max_message) {
  try {
    const auto& parts = url.parts;
    auto endpoints = co_await http_connection::resolve_http_host(parts.host, parts.port);
    if (!endpoints) co_return endpoints.error();
    error_code ec;
    co_await asio::async_connect(socket_of(ws), *endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fmt::format("cannot connect: {}", ec.message());
    // Decided at compile time, since the plain stream has no TLS layer to call.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      http_connection::prepare_tls_client(ws.next_layer(), parts.host);
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fmt::format("TLS handshake failed: {}", ec.message());
    }
    // Set before any message can arrive; a larger one makes async_read fail with message_too_big,
    // which read_loop reports separately.
    ws.read_message_max(max_message);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::user_agent, "QuillBeam"); }));
    co_await ws.async_handshake(http_connection::request_host_header(parts), parts.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fmt::format("WebSocket handshake failed: {}", ec.message());
    // An empty optional means success; text means failure.
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

// Closes the socket once `limit` has passed, which ends whatever step is under way.
Task<void> close_when_late(Clock& clock, Duration limit, tcp::socket& socket) {
  co_await clock.sleep_for(limit);
  close_socket(socket);
}

// Messages in, until the connection ends; the reason.
template <class Ws>
Task<std::string> read_loop(Ws& ws, Relay& relay, RelayListener& listener, Clock& clock,
                            std::size_t max_message) {
  // Holds one message at a time. The listener gets a view into it, valid only during the call,
  // because the buffer is emptied before the next read.
  boost::beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::message_too_big) {
      log::warn(kRelayLog, "[NOSTR] Relay {} sent a message over {} bytes; closing its connection",
                relay.url(), max_message);
      close_socket(socket_of(ws));
      co_return fmt::format("a message over {} bytes", max_message);
    }
    if (ec) {
      close_socket(socket_of(ws));
      co_return ec == websocket::error::closed ? std::string("closed by the relay") : ec.message();
    }
    // A binary message also counts as a sign of life, though only text reaches the listener.
    relay.link.last_read = clock.now();
    if (ws.got_text()) {
      const auto data = buffer.cdata();
      // A message the listener fails on is logged and skipped, so it costs neither the connection
      // nor the messages after it.
      try {
        listener.relay_text(relay, std::string_view(static_cast<const char*>(data.data()), data.size()));
      } catch (const std::exception& e) {
        log::warn(kRelayLog, "[NOSTR] Message from {} not handled: {}", relay.url(), e.what());
      }
    }
    buffer.consume(buffer.size());
  }
}

// Messages out and the keep-alive pings, until a write fails or the relay stops answering.
template <class Ws>
Task<std::string> write_loop(Ws& ws, Relay& relay, Clock& clock, Duration ping_interval) {
  TimePoint last_ping = clock.now();
  for (;;) {
    while (!relay.link.outbox.empty()) {
      // Moved out before the write, because the outbox can change while the coroutine is suspended
      // and the buffer must stay valid until the write completes.
      std::string text = std::move(relay.link.outbox.front());
      relay.link.outbox.pop_front();
      error_code ec;
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        close_socket(socket_of(ws));
        co_return fmt::format("cannot send: {}", ec.message());
      }
    }
    // The deadline counts from the last ping, not from the last wake, so outgoing traffic does not
    // push it back: with a ping at 0 s and an interval of 55 s, a message sent at 30 s leaves the
    // next check at 55 s.
    const auto woke = co_await (wait_for_bell(relay.link.bell) || clock.sleep_until(last_ping + ping_interval));
    if (woke.index() == 0) continue;
    // Nothing at all since the previous ping, not even its pong: the relay is gone.
    if (relay.link.last_read < last_ping) {
      close_socket(socket_of(ws));
      co_return std::string("no answer to a ping");
    }
    error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close_socket(socket_of(ws));
      co_return fmt::format("cannot send: {}", ec.message());
    }
    last_ping = clock.now();
  }
}

// How a session ended; opened_at means something only when opened is true, and run uses both to
// choose the next pause.
struct SessionEnd {
  bool opened = false;
  TimePoint opened_at{};
  std::string why;
};

// One connection from its first step to its end.
template <class Ws>
Task<SessionEnd> session(Ws& ws, Relay& relay, RelayListener& listener, Clock& clock,
                         const ClientOptions& opt) {
  SessionEnd end;
  // Refers to the caller's stream, so it may be called only while this session runs.
  relay.link.close = [&ws] { close_socket(socket_of(ws)); };
  // The race ends at the first side that returns without throwing. On a timeout the second side
  // closes the socket and wins, giving index 1; a failed step returns its text and wins with index
  // 0.
  auto opened = co_await (open(ws, relay.parsed_url(), opt.max_message_bytes) ||
                          close_when_late(clock, opt.connect_timeout, socket_of(ws)));
  if (opened.index() == 1) {
    end.why = fmt::format("no connection within {} s", whole_seconds(opt.connect_timeout));
  } else if (auto& failure = std::get<0>(opened)) {
    // Opening finished in time but returned a failure text.
    end.why = std::move(*failure);
  } else if (!relay.link.stopping) {
    end.opened = true;
    end.opened_at = clock.now();
    // Drops texts queued before this connection opened. It has to come before relay_opened, or
    // what the listener queues there would be lost.
    relay.link.outbox.clear();
    relay.link.last_read = clock.now();
    // Pings and pongs are handled inside async_read without completing it, so this callback is
    // what lets a quiet relay that only answers pings count as alive.
    ws.control_callback([&relay, &clock](websocket::frame_type, boost::beast::string_view) {
      relay.link.last_read = clock.now();
    });
    relay.set_status(RelayStatus::connected);
    log::info(kRelayLog, "[NOSTR] Connected to relay {}", relay.url());
    listener.relay_opened(relay);
    auto ended = co_await (read_loop(ws, relay, listener, clock, opt.max_message_bytes) ||
                           write_loop(ws, relay, clock, opt.ping_interval));
    end.why = ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
    ws.control_callback();
  }
  // Emptied before returning, as the caller destroys the stream right afterwards.
  relay.link.close = {};
  relay.link.outbox.clear();
  close_socket(socket_of(ws));
  co_return end;
}

}  // namespace

Task<void> RelayConnection::run(std::shared_ptr<Relay> relay, std::shared_ptr<RelayListener> listener,
                                Clock& clock, ClientOptions opt, TlsContextSource tls) {
  auto ex = co_await asio::this_coro::executor;
  Duration pause = opt.first_backoff;
  while (!relay->link.stopping) {
    relay->set_status(RelayStatus::connecting);
    SessionEnd end;
    try {
      if (relay->parsed_url().parts.tls) {
        // Asked for on each attempt, so a missing context is treated like a failed connection and
        // tried again after the pause.
        auto ctx = tls ? tls() : std::unexpected(std::string("no TLS context"));
        if (!ctx) {
          end.why = ctx.error();
        } else {
          // Declared after ctx, so the stream is destroyed before this reference to its TLS
          // context is released.
          TlsWs ws(ex, **ctx);
          end = co_await session(ws, *relay, *listener, clock, opt);
        }
      } else {
        PlainWs ws(ex);
        end = co_await session(ws, *relay, *listener, clock, opt);
      }
    } catch (const std::exception& e) {
      end.why = e.what();
    }
    // On a stop the loop leaves without calling relay_closed, and the state goes straight to
    // terminated.
    if (relay->link.stopping) break;
    relay->set_status(RelayStatus::disconnected);
    listener->relay_closed(*relay, end.why);
    // With the default options, repeated failures pause 2, 4, 8 s and so on up to 256 s, then 300
    // s. A connection that lasted 60 s or more returns to 2 s; one that lasted 59 s keeps the
    // grown pause.
    if (end.opened && clock.now() - end.opened_at >= opt.stable_after) pause = opt.first_backoff;
    if (end.opened) {
      log::info(kRelayLog, "[NOSTR] Relay {} disconnected ({}); reconnecting in {} s", relay->url(), end.why,
                whole_seconds(pause));
    } else {
      log::debug(kRelayLog, "[NOSTR] Relay {} unreachable ({}); next attempt in {} s", relay->url(), end.why,
                 whole_seconds(pause));
    }
    // The stop bell keeps one ring, so a stop that comes just before this wait still cuts it
    // short, and the loop condition then ends the loop.
    co_await (clock.sleep_for(pause) || wait_for_bell(relay->link.stop_bell));
    pause = std::min(pause * 2, opt.last_backoff);
  }
  relay->set_status(RelayStatus::terminated);
}

}  // namespace qb::desktop::nostr
