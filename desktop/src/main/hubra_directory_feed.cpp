/*
 * Broadcasts group ids by keeping one shared window of recent ids, numbered in sequence, while
 * each receiver holds just the number it wants next. Sending appends to the window, drops the
 * oldest id when it is full and wakes the receivers; receiving compares the receiver's number with
 * the window to choose an id, a lag count or the end. One mutex guards the window, the closed flag
 * and the waker list.
 */
#include "desktop/src/main/hubra_directory_feed.h"

#include <deque>
#include <mutex>
#include <vector>

namespace qb::desktop {

struct DirectoryFeedState {
  DirectoryFeedState(asio::any_io_executor e, std::size_t c) : ex(std::move(e)), capacity(c) {}
  asio::any_io_executor ex;
  std::size_t capacity;
  std::mutex mu;
  std::deque<std::string> kept;  // the newest ids, oldest first
  std::uint64_t first_seq = 0;   // sequence number of kept.front()
  bool closed = false;
  // Weak, so that a receiver's end is noticed by its channel expiring; no unsubscribe call is
  // needed.
  std::vector<std::weak_ptr<Channel<bool>>> wakers;

  std::uint64_t end_seq() const { return first_seq + kept.size(); }

  // Under `mu`: drops receivers that are gone and wakes the others.
  void wake_all() {
    std::erase_if(wakers, [](const std::weak_ptr<Channel<bool>>& w) { return w.expired(); });
    for (const auto& w : wakers)
      if (auto ch = w.lock()) (void)ch->try_send(true);
  }
};

// A capacity of zero becomes one, since otherwise each id would be dropped as soon as it was
// added.
DirectoryGroupFeed::DirectoryGroupFeed(asio::any_io_executor ex, std::size_t capacity)
    : state_(std::make_shared<DirectoryFeedState>(std::move(ex), capacity == 0 ? 1 : capacity)) {}

void DirectoryGroupFeed::send(std::string group_id) const {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->wakers, [](const std::weak_ptr<Channel<bool>>& w) { return w.expired(); });
  if (state_->closed || state_->wakers.empty()) return;
  state_->kept.push_back(std::move(group_id));
  if (state_->kept.size() > state_->capacity) {
    state_->kept.pop_front();
    ++state_->first_seq;
  }
  state_->wake_all();
}

DirectoryGroupFeed::Receiver DirectoryGroupFeed::subscribe() const {
  // Room for one permit is enough: it means "look again", not "one id". Further sends may find it
  // full, and the receiver still reads each kept id by number.
  auto waker = std::make_shared<Channel<bool>>(state_->ex, 1);
  std::lock_guard lock(state_->mu);
  state_->wakers.push_back(waker);
  // Registration and starting number are taken under one lock, so no send can fall between them
  // and be missed.
  return Receiver(state_, std::move(waker), state_->end_seq());
}

void DirectoryGroupFeed::close() const {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake_all();
}

std::size_t DirectoryGroupFeed::receiver_count() const {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->wakers, [](const std::weak_ptr<Channel<bool>>& w) { return w.expired(); });
  return state_->wakers.size();
}

DirectoryGroupFeed::Receiver::Receiver(std::shared_ptr<DirectoryFeedState> state,
                                       std::shared_ptr<Channel<bool>> waker, std::uint64_t next)
    : state_(std::move(state)), waker_(std::move(waker)), next_(next) {}

Task<DirectoryGroupFeed::Received> DirectoryGroupFeed::Receiver::receive() {
  for (;;) {
    std::optional<Received> ready;
    {
      std::lock_guard lock(state_->mu);
      // With capacity 3 and ids 0 to 4 sent, the window starts at 2; a receiver wanting 0 gets
      // Lagged{2} and then reads id 2.
      if (next_ < state_->first_seq) {
        ready.emplace(Lagged{state_->first_seq - next_});
        next_ = state_->first_seq;
      } else if (next_ < state_->end_seq()) {
        ready.emplace(state_->kept[static_cast<std::size_t>(next_ - state_->first_seq)]);
        ++next_;
      } else if (state_->closed) {
        ready.emplace(Closed{});
      }
    }
    if (ready) co_return std::move(*ready);
    // A send after the look above leaves a permit, so this wait cannot miss it.
    auto woken = co_await waker_->receive();
    (void)woken;
  }
}

}  // namespace qb::desktop
