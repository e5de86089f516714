// The broadcast of directory groups seen for the first time: the hubra auto-sync and the
// network task send each new group id, and every receiver (the directory follower) gets
// every id sent after it subscribed. The feed keeps the newest `capacity` ids; a receiver
// that falls further behind learns how many it missed and goes on with the oldest id kept.
// A send never waits and is dropped when no receiver exists. Copies of a feed share one
// channel. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/src/channel.h"
#include "base/src/runtime.h"

namespace qb::desktop {

inline constexpr std::size_t kDirectoryFeedCapacity = 1024;

// The kept ids and the receivers to wake; defined with the feed.
struct DirectoryFeedState;

class DirectoryGroupFeed {
 public:
  // The receiver fell behind: this many ids were dropped before it read them.
  struct Lagged {
    std::uint64_t skipped = 0;
  };
  // Every sender closed the feed and the receiver has read all that was kept.
  struct Closed {};
  using Received = std::variant<std::string, Lagged, Closed>;

  class Receiver {
   public:
    // The next id, the count of ids it missed, or the end of the feed.
    Task<Received> receive();

   private:
    friend class DirectoryGroupFeed;
    Receiver(std::shared_ptr<DirectoryFeedState> state, std::shared_ptr<Channel<bool>> waker,
             std::uint64_t next);
    std::shared_ptr<DirectoryFeedState> state_;
    // Holds one permit when something was sent since the receiver last looked.
    std::shared_ptr<Channel<bool>> waker_;
    std::uint64_t next_ = 0;
  };

  DirectoryGroupFeed(asio::any_io_executor ex, std::size_t capacity = kDirectoryFeedCapacity);

  // Never waits. Dropped when the feed has no receiver or is closed.
  void send(std::string group_id) const;
  // A receiver of every id sent from now on.
  Receiver subscribe() const;
  // No further sends; receivers read what is kept, then Closed.
  void close() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<DirectoryFeedState> state_;
};

}  // namespace qb::desktop
