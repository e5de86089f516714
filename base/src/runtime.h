// The asynchronous runtime: one io_context run by a pool of threads, and a separate pool
// for work that blocks (SQLite, file I/O, image work), reached from coroutines through
// run_blocking. Both are safe to use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qb {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // `threads` workers run the io_context; `blocking_threads` serve run_blocking.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the io_context and joins every thread; idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the
// result. An exception thrown by `fn` is rethrown in the coroutine.
// The work is not cancelled with its caller: a cancelled caller waits for it to finish (a
// cancellation crossing into the pool would race the work's own end).
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Starts a detached background task that never dies of an exception: a thrown error is
// logged under `area` (a bracketed tag such as "[NET]") and the task ends quietly.
void spawn_logged(asio::any_io_executor ex, std::string area, std::function<Task<void>()> body);

// Runs a coroutine to completion on a private io_context (tests and tools).
template <class T>
T block_on(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
void block_on(Task<void> task);

}  // namespace qb
