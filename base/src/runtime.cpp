/*
 * Owns the start and the shutdown of the worker threads, and launches coroutines either detached
 * with their failures logged or to completion on a context of their own.
 */
#include "base/src/runtime.h"

#include <boost/asio/detached.hpp>

#include "base/src/log.h"

namespace qb {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  // The work guard keeps run() from returning while the context has nothing to do, so idle workers
  // stay alive.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // With the vector empty, a second stop(), such as the destructor's, finds no thread to join.
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

void spawn_logged(asio::any_io_executor ex, std::string area, std::function<Task<void>()> body) {
  asio::co_spawn(
      ex,
      [area, body = std::move(body)]() -> Task<void> {
        try {
          co_await body();
        } catch (const std::exception& e) {
          log::error("quillbeam", "{} task failed: {}", area, e.what());
        }
      },
      asio::detached);
}

void block_on(Task<void> task) {
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace qb
