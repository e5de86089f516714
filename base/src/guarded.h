// Values behind a blocking lock, for state many threads share and touch only briefly:
// the lock is held for one look-up, insertion or copy and never across a wait. `with`
// runs a function under the lock; `get` copies the value out. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace qb {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(std::as_const(value_));
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // A copy when the lock is free at once; none when another thread holds it.
  std::optional<T> try_get() const {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Many readers at once, one writer.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace qb
