#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/src/storage/sqlite.h"

namespace qb::core {

// Copies the write-ahead log back into the database on a thread of its own, once a commit
// leaves the log at `threshold` pages or more. SQLite's own automatic checkpoint runs in
// the commit that crosses that size, so the write that happens to cross it (a chat message
// arriving on the network task, a send) would wait for the copy and for the file syncs that
// synchronous=NORMAL makes at each checkpoint: hundreds of milliseconds on a busy disk.
//
// The log starts over only at a commit that finds all of it copied back, and a steady
// stream of commits (a history import, a burst of chat) always adds frames while the thread
// copies. So once the log reaches four times the threshold, the writer copies the rest
// itself, a pass's worth of frames: without that the log would grow by every page written,
// and every page read would search all of it.
class WalCheckpointer {
 public:
  static constexpr int kDefaultThreshold = 1000;  // SQLite's own automatic checkpoint size
  static constexpr int kWriterCatchUpFactor = 4;

  // Takes a connection of its own on `file` and watches the commits of `writer`, which
  // must stay open until this is destroyed or detach() is called.
  static StoreResult<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& file,
                                                             Connection& writer,
                                                             int threshold = kDefaultThreshold);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Stops watching the writer; the caller holds the writer's lock.
  void detach();
  // Checkpoints of this thread that copied pages back, so far (tests).
  std::uint64_t checkpoints() const;
  // Checkpoints the writer ran itself because the thread fell behind (tests).
  std::uint64_t writer_checkpoints() const;

 private:
  WalCheckpointer(Connection own, Connection& writer, int threshold);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run();

  Connection own_;
  Connection* writer_;
  const int threshold_;
  const int writer_cap_;  // the log length from which the writer copies the rest itself
  // Written by the writer's commits only.
  int next_writer_attempt_;
  std::atomic<int> log_pages_{0};
  std::atomic<std::uint64_t> writer_done_{0};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  std::uint64_t done_ = 0;
  std::thread thread_;
};

}  // namespace qb::core
