// Threads for blocking work that start as the work arrives, up to a bound, and end after a
// while without work: an idle program holds none of them. Work runs in arrival order.
// Safe to use from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/src/runtime.h"

namespace qb {

class ElasticPool {
 public:
  // Threads are named `name` (at most 15 bytes are kept).
  ElasticPool(std::string name, unsigned max_threads, std::chrono::milliseconds idle_limit);
  ~ElasticPool();  // stop()
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `work`; a thread starts for it when every running one is busy and the bound
  // allows. After stop() the work is dropped without running.
  void post(std::move_only_function<void()> work);
  // Ends every thread once its current work is done and drops what is still queued.
  void stop();

  unsigned threads() const;
  bool stopped() const;

 private:
  using Threads = std::list<std::thread>;
  // A thread waiting for work: post hands work to it directly and wakes it alone.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;                    // under mu
    std::move_only_function<void()> work;  // under the pool's lock
    void wake();
    // False when `limit` passed first.
    bool wait(std::chrono::milliseconds limit);
  };
  void run_thread(Threads::iterator self);
  void join_ended(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const unsigned max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::deque<std::move_only_function<void()>> queue_;
  Threads running_;
  Threads ended_;  // threads that left their loop, joined by the next post or stop
  // Threads waiting for work, the last to finish on top: work goes to the thread whose
  // memory is still warm, and the ones below stay idle long enough to end.
  std::vector<Waiter*> idle_;
  bool stopping_ = false;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the
// result; none when `fn` throws.
template <class F>
auto run_on(ElasticPool& pool, F fn) -> Task<std::optional<std::invoke_result_t<F>>> {
  using R = std::optional<std::invoke_result_t<F>>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&pool, ex](auto handler, F fn) {
        pool.post([handler = std::move(handler), fn = std::move(fn), ex]() mutable {
          R out;
          try {
            out.emplace(fn());
          } catch (...) {
          }
          auto resume = asio::get_associated_executor(handler, ex);
          asio::post(resume, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace qb
