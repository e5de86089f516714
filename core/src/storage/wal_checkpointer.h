#pragma once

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
class WalCheckpointer {
 public:
  static constexpr int kDefaultThreshold = 1000;  // SQLite's own automatic checkpoint size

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
  // Completed checkpoints so far (tests).
  std::uint64_t checkpoints() const;

 private:
  WalCheckpointer(Connection own, Connection& writer, int threshold);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run();

  Connection own_;
  Connection* writer_;
  const int threshold_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  std::uint64_t done_ = 0;
  std::thread thread_;
};

}  // namespace qb::core
