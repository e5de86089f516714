// Bounded multi-producer channels and one-shot replies on Asio's concurrent_channel.
// Every operation is safe from any thread. A closed channel delivers what it still holds
// and then reports closure as std::nullopt / false.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "base/src/clock.h"
#include "base/src/result.h"
#include "base/src/runtime.h"

namespace qb {

template <class T>
class Channel {
  using Impl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  // Asio's close() discards buffered values; ours lets receivers drain them first, so the
  // underlying channel is closed only once closure is requested and the buffer is empty.
  struct State {
    State(asio::any_io_executor ex, std::size_t capacity) : impl(ex, capacity) {}
    Impl impl;
    std::atomic<bool> closing{false};
    void finish_if_drained() {
      if (closing.load() && !impl.ready()) impl.close();
    }
  };

 public:
  Channel(asio::any_io_executor ex, std::size_t capacity) : s_(std::make_shared<State>(ex, capacity)) {}

  // Waits for room; false when the channel is closed.
  Task<bool> send(T value) {
    if (s_->closing.load()) co_return false;
    boost::system::error_code ec;
    co_await s_->impl.async_send(boost::system::error_code{}, std::move(value),
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Never waits; false when full or closed.
  bool try_send(T value) {
    if (s_->closing.load()) return false;
    return s_->impl.try_send(boost::system::error_code{}, std::move(value));
  }

  // Waits at most `limit` for room (measured by `clock`); false on timeout or closure.
  Task<bool> timed_send(T value, Clock& clock, Duration limit) {
    auto sent = co_await with_timeout(clock, limit, send(std::move(value)));
    co_return sent.value_or(false);
  }

  // The next value, or none once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    boost::system::error_code ec;
    T v = co_await s_->impl.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    s_->finish_if_drained();
    co_return std::optional<T>(std::move(v));
  }

  // A value if one is ready now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    s_->impl.try_receive([&](boost::system::error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    s_->finish_if_drained();
    return out;
  }

  // No further sends; receivers get what is buffered, then none.
  void close() {
    s_->closing.store(true);
    s_->finish_if_drained();
  }
  bool is_open() const { return !s_->closing.load(); }

 private:
  std::shared_ptr<State> s_;
};

// The reply half of a request: the sender writes at most one value; when it is destroyed
// without writing, the receiver learns that the other side dropped the request.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
struct OneShotPair;

template <class T>
OneShotPair<T> make_oneshot(asio::any_io_executor ex);

template <class T>
class OneShotSender {
  using Impl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    drop();
    impl_ = std::move(o.impl_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone.
  bool send(T value) {
    if (!impl_) return false;
    bool ok = impl_->try_send(boost::system::error_code{}, std::move(value));
    impl_.reset();
    return ok;
  }

 private:
  friend OneShotPair<T> make_oneshot<T>(asio::any_io_executor);
  explicit OneShotSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void drop() {
    if (impl_) impl_->close();
    impl_.reset();
  }
  std::shared_ptr<Impl> impl_;
};

template <class T>
class OneShotReceiver {
  using Impl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  // A receiver of no request, which receives none at once (a reply may carry receivers).
  OneShotReceiver() = default;

  // The value, or none when the sender was dropped without replying.
  Task<std::optional<T>> receive() {
    if (!impl_) co_return std::nullopt;
    boost::system::error_code ec;
    T v = co_await impl_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  ~OneShotReceiver() {
    if (impl_) impl_->close();
  }
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (impl_) impl_->close();
    impl_ = std::move(o.impl_);
    return *this;
  }

 private:
  friend OneShotPair<T> make_oneshot<T>(asio::any_io_executor);
  explicit OneShotReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

template <class T>
struct OneShotPair {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShotPair<T> make_oneshot(asio::any_io_executor ex) {
  using Impl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  auto impl = std::make_shared<Impl>(ex, 1);
  return OneShotPair<T>{OneShotSender<T>(impl), OneShotReceiver<T>(impl)};
}

}  // namespace qb
