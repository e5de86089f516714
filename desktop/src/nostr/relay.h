// One relay of the Nostr client's pool and its connection states, as callers see it: the
// URL it was added with and its current state, readable from any thread without waiting.
// Everything else of a relay (its queue of outgoing messages, its connection) belongs to
// the client and is touched only on the client's strand.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "desktop/src/nostr/relay_url.h"

namespace qb::desktop::nostr {

enum class RelayStatus : std::uint8_t {
  initialized,   // added; the client was not told to connect yet
  pending,       // about to connect
  connecting,    // connecting, or in the TLS or WebSocket handshake
  connected,     // open; messages flow
  disconnected,  // the last connection ended or failed; waiting to try again
  terminated,    // the client shut down
};
// "Initialized", "Pending", "Connecting", "Connected", "Disconnected", "Terminated".
std::string_view relay_status_name(RelayStatus status);

// The client's bounds and pauses; every pause is taken on the client's clock.
struct ClientOptions {
  // A message from a relay above this closes that relay's connection.
  std::size_t max_message_bytes = 256 * 1024;
  // Notifications a receiver may have waiting, and the bytes their events may take, before
  // the oldest are dropped.
  std::size_t notification_capacity = 4096;
  std::size_t notification_bytes = 16 * 1024 * 1024;
  // Resolving, connecting and both handshakes together.
  Duration connect_timeout = std::chrono::seconds(20);
  // The pause after a failed or ended connection doubles from the first to the last.
  Duration first_backoff = std::chrono::seconds(2);
  Duration last_backoff = std::chrono::minutes(5);
  // A connection that stayed open this long starts the pauses over.
  Duration stable_after = std::chrono::minutes(1);
  // A ping goes out this long after the last one; a relay that sent nothing in between
  // is taken for gone.
  Duration ping_interval = std::chrono::seconds(55);
  // How long a publication waits for the relays' answers.
  Duration publish_timeout = std::chrono::seconds(10);
  // Event ids remembered to drop repeats from other relays or later replays.
  std::size_t remembered_ids = 16384;
  // Stored events one fetch keeps at most, and the bytes they may take.
  std::size_t max_fetch_events = 10000;
  std::size_t max_fetch_bytes = 32 * 1024 * 1024;
  // Outgoing messages a relay may have waiting; beyond, its connection is closed.
  std::size_t max_outbox = 1024;
};

class Relay {
 public:
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Relay(RelayUrl url, asio::any_io_executor ex) : link(ex), url_(std::move(url)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The URL text exactly as it was added.
  const std::string& url() const { return url_.text; }
  const RelayUrl& parsed_url() const { return url_; }
  RelayStatus status() const { return status_.load(); }
  std::string_view status_name() const { return relay_status_name(status()); }
  void set_status(RelayStatus s) { status_.store(s); }

  // Queues one text for the open connection and wakes its writer; false when the queue is
  // full (the caller then closes the connection).
  bool send(std::string text);

  // The client's side of the relay, touched only on the client's strand.
  struct Link {
    explicit Link(asio::any_io_executor ex) : bell(ex, 1), stop_bell(ex, 1) {}
    bool started = false;
    bool stopping = false;
    std::deque<std::string> outbox;
    std::size_t max_outbox = 1024;
    Bell bell;       // rung when the outbox gains a message
    Bell stop_bell;  // rung once at shutdown
    // Closes the open connection's socket; empty while none is open.
    std::function<void()> close;
    TimePoint last_read{};
  };
  Link link;

 private:
  RelayUrl url_;
  std::atomic<RelayStatus> status_{RelayStatus::initialized};
};

// Waits until `bell` is rung (or closed).
Task<void> wait_for_bell(Relay::Bell& bell);

}  // namespace qb::desktop::nostr
