#include "base/src/elastic_pool.h"

#include <pthread.h>

#include <system_error>

namespace qb {

ElasticPool::ElasticPool(std::string name, unsigned max_threads, std::chrono::milliseconds idle_limit)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

ElasticPool::~ElasticPool() { stop(); }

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
  queue_.push_back(std::move(work));
  if (queue_.size() > idle_ && running_.size() < max_threads_) {
    try {
      running_.emplace_front();
      running_.front() = std::thread([this, self = running_.begin()] { run_thread(self); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one that runs.
      running_.pop_front();
    }
  }
  wake_.notify_one();
}

void ElasticPool::run_thread(Threads::iterator self) {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken || stopping_) break;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    if (stopping_) break;
  }
  // Once stopping, stop() holds every thread and joins it.
  if (!stopping_) ended_.splice(ended_.end(), running_, self);
}

void ElasticPool::stop() {
  Threads all;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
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
