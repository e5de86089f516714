#include "base/src/elastic_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qb {

ElasticPool::ElasticPool(std::string name, unsigned max_threads, std::chrono::milliseconds idle_limit)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

ElasticPool::~ElasticPool() { stop(); }

// The waking side holds the waiter's own lock while it signals, so the waiter cannot go
// before the signal is done; the pool's lock is not held for it.
void ElasticPool::Waiter::wake() {
  std::lock_guard lock(mu);
  woken = true;
  cv.notify_one();
}

bool ElasticPool::Waiter::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  const bool got = limit.count() < 0 ? (cv.wait(lock, [this] { return woken; }), true)
                                     : cv.wait_for(lock, limit, [this] { return woken; });
  woken = false;
  return got;
}

void ElasticPool::join_ended(std::unique_lock<std::mutex>& lock) {
  Threads ended;
  ended.swap(ended_);
  lock.unlock();
  for (auto& t : ended) t.join();
  lock.lock();
}

void ElasticPool::post(std::move_only_function<void()> work) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (!ended_.empty()) join_ended(lock);
  if (!idle_.empty()) {
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->work = std::move(work);
    lock.unlock();
    w->wake();
    return;
  }
  queue_.push_back(std::move(work));
  if (running_.size() < max_threads_) {
    try {
      running_.emplace_front();
      running_.front() = std::thread([this, self = running_.begin()] { run_thread(self); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one that runs.
      running_.pop_front();
    }
  }
}

void ElasticPool::run_thread(Threads::iterator self) {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  Waiter me;
  std::move_only_function<void()> work;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.pop_front();
    } else {
      idle_.push_back(&me);
      lock.unlock();
      const bool woken = me.wait(idle_limit_);
      lock.lock();
      if (!woken) {
        const auto at = std::find(idle_.begin(), idle_.end(), &me);
        if (at != idle_.end()) {
          idle_.erase(at);
          break;
        }
        // Chosen just as the wait ran out: the wake-up is on its way and must be taken
        // before `me` may go.
        lock.unlock();
        me.wait(std::chrono::milliseconds(-1));
        lock.lock();
      }
      if (stopping_) break;
      work = std::move(me.work);
    }
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    if (stopping_) break;
  }
  // Once stopping, stop() holds every thread and joins it.
  if (!stopping_) ended_.splice(ended_.end(), running_, self);
  lock.unlock();
  me.work = nullptr;  // work handed over as the pool stopped is dropped, outside the lock
}

void ElasticPool::stop() {
  Threads all;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Waiter* w : idle_) w->wake();
    idle_.clear();
    all.swap(running_);
    all.splice(all.end(), ended_);
    dropped.swap(queue_);
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

bool ElasticPool::stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

unsigned ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(running_.size());
}

}  // namespace qb
