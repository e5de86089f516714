#include "desktop/src/nostr/notifications.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::desktop::nostr {

namespace {

std::size_t footprint(const Notification& n) {
  if (const auto* e = std::get_if<EventNotification>(&n)) return core::nostr::event_footprint(e->event);
  return sizeof(Notification);
}

}  // namespace

struct NotificationReceiver::Queue {
  Queue(asio::any_io_executor ex, std::size_t cap, std::size_t bytes)
      : capacity(cap), max_bytes(bytes), bell(std::move(ex), 1) {}
  std::mutex mu;
  std::deque<std::pair<Notification, std::size_t>> items;  // with each one's footprint
  std::size_t capacity;
  std::size_t max_bytes;
  std::size_t bytes = 0;
  std::uint64_t missed = 0;
  bool closed = false;
  // Rung after every change; one buffered ring is enough to wake the receiver.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  // A full queue drops its oldest: a slow receiver loses the stale ones, not the news.
  void add(const Notification& n) {
    const std::size_t size = footprint(n);
    {
      std::lock_guard l(mu);
      if (closed) return;
      while (!items.empty() && (items.size() >= capacity || bytes + size > max_bytes)) {
        bytes -= items.front().second;
        items.pop_front();
        ++missed;
      }
      items.emplace_back(n, size);
      bytes += size;
    }
    bell.try_send(boost::system::error_code{});
  }
};

Task<std::expected<Notification, ReceiveError>> NotificationReceiver::receive() {
  for (;;) {
    {
      std::lock_guard l(queue_->mu);
      if (queue_->missed > 0) {
        const auto missed = std::exchange(queue_->missed, 0);
        co_return std::unexpected(ReceiveError{StreamProblem::fell_behind, missed});
      }
      if (!queue_->items.empty()) {
        Notification n = std::move(queue_->items.front().first);
        queue_->bytes -= queue_->items.front().second;
        queue_->items.pop_front();
        co_return n;
      }
      if (queue_->closed) co_return std::unexpected(ReceiveError{StreamProblem::closed, 0});
    }
    boost::system::error_code ec;
    co_await queue_->bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

NotificationReceiver NotificationHub::subscribe() {
  auto q = std::make_shared<NotificationReceiver::Queue>(ex_, capacity_, max_bytes_);
  std::lock_guard l(mu_);
  if (closed_) {
    q->closed = true;
  } else {
    std::erase_if(queues_, [](const auto& w) { return w.expired(); });
    queues_.push_back(q);
  }
  return NotificationReceiver(std::move(q));
}

void NotificationHub::push(const Notification& n) {
  std::vector<std::shared_ptr<NotificationReceiver::Queue>> live;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    for (const auto& w : queues_)
      if (auto q = w.lock()) live.push_back(std::move(q));
  }
  for (const auto& q : live) q->add(n);
}

void NotificationHub::close() {
  std::vector<std::shared_ptr<NotificationReceiver::Queue>> live;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& w : queues_)
      if (auto q = w.lock()) live.push_back(std::move(q));
    queues_.clear();
  }
  for (const auto& q : live) {
    q->add(ShutdownNotification{});
    {
      std::lock_guard l(q->mu);
      q->closed = true;
    }
    q->bell.try_send(boost::system::error_code{});
  }
}

}  // namespace qb::desktop::nostr
