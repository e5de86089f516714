// An unbounded queue of events produced and consumed on one strand: producers never wait
// (a swarm reaction must not block), the consumer awaits the next event.
#pragma once

#include <deque>
#include <optional>

#include "p2p/src/core/notify.h"

namespace qb::p2p {

template <class T>
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor ex) : ready_(ex) {}
  void push(T e) {
    items_.push_back(std::move(e));
    ready_.notify_all();
  }
  // Waits for the next event. A cancelled wait loses nothing: items leave only here.
  Task<T> next() {
    while (items_.empty()) co_await ready_.wait();
    T e = std::move(items_.front());
    items_.pop_front();
    co_return e;
  }
  std::optional<T> try_next() {
    if (items_.empty()) return std::nullopt;
    T e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<T> items_;
  Notify ready_;
};

}  // namespace qb::p2p
