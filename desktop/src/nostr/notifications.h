// The Nostr client's notifications and the bounded queue that delivers them: each receiver
// has a queue of its own holding at most `capacity` notifications, whose events take at most
// `max_bytes` together; when a receiver is too
// slow, the oldest are dropped and the receiver is told once how many it missed, then goes
// on with the rest. The shutdown notification is the last one; after it the stream reports
// closed. Pushing never waits. Safe from any thread; one receiver is used by one coroutine
// at a time.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/src/runtime.h"
#include "core/src/nostr/messages.h"

namespace qb::desktop::nostr {

// A new event for one of the client's subscriptions: well formed, verified, matching the
// subscription's filter and not seen before from any relay.
struct EventNotification {
  std::string relay_url;
  std::string subscription_id;
  core::nostr::NostrEvent event;
};
// A relay's word about a subscription of the client (EOSE or CLOSED).
struct RelayMessageNotification {
  std::string relay_url;
  core::nostr::RelayMessage message;
};
// The client shut down; nothing follows.
struct ShutdownNotification {};
using Notification = std::variant<EventNotification, RelayMessageNotification, ShutdownNotification>;

enum class StreamProblem : std::uint8_t {
  closed,       // nothing more will come
  fell_behind,  // `missed` notifications were dropped; the next ones follow
};
struct ReceiveError {
  StreamProblem problem = StreamProblem::closed;
  std::uint64_t missed = 0;
};

class NotificationHub;

class NotificationReceiver {
 public:
  // The next notification, fell_behind once after a loss, or closed once the stream ended
  // and everything before the end was received.
  Task<std::expected<Notification, ReceiveError>> receive();

  struct Queue;

 private:
  friend class NotificationHub;
  explicit NotificationReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<Queue> queue_;
};

class NotificationHub {
 public:
  NotificationHub(asio::any_io_executor ex, std::size_t capacity,
                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), capacity_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes) {}

  // A receiver of every notification pushed from now on (none once closed).
  NotificationReceiver subscribe();
  // Hands `n` to every receiver; a receiver whose queue is full loses its oldest one.
  void push(const Notification& n);
  // Pushes the shutdown notification and closes every stream.
  void close();

 private:
  asio::any_io_executor ex_;
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<NotificationReceiver::Queue>> queues_;
};

}  // namespace qb::desktop::nostr
