#include "core/src/storage/wal_checkpointer.h"

#include <sqlite3.h>

#include <pthread.h>

namespace qb::core {

StoreResult<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& file,
                                                                     Connection& writer, int threshold) {
  auto own = Connection::open(file);
  if (!own) return std::unexpected(own.error());
  if (auto r = own->exec("PRAGMA busy_timeout=5000;"); !r) return std::unexpected(r.error());
  // A connection finds the log only once it has read the database; until then a checkpoint
  // on it reports success and copies nothing.
  if (auto r = own->exec("SELECT count(*) FROM sqlite_schema;"); !r) return std::unexpected(r.error());
  std::unique_ptr<WalCheckpointer> c(new WalCheckpointer(std::move(*own), writer, threshold));
  // Replaces the engine's automatic checkpoint on the writer, which is itself a commit hook.
  sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, c.get());
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

WalCheckpointer::WalCheckpointer(Connection own, Connection& writer, int threshold)
    : own_(std::move(own)),
      writer_(&writer),
      threshold_(threshold),
      writer_cap_(threshold * kWriterCatchUpFactor),
      next_writer_attempt_(writer_cap_) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::detach() {
  if (writer_) sqlite3_wal_hook(writer_->raw(), nullptr, nullptr);
  writer_ = nullptr;
}

std::uint64_t WalCheckpointer::checkpoints() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::uint64_t WalCheckpointer::writer_checkpoints() const { return writer_done_.load(); }

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  c->log_pages_.store(pages, std::memory_order_relaxed);
  if (pages < c->writer_cap_) c->next_writer_attempt_ = c->writer_cap_;
  if (pages >= c->next_writer_attempt_) {
    // Passive as well, so a reader on an old snapshot only stops the copy where it reads;
    // a log that cannot start over (such a reader) is tried again a threshold later, not at
    // every commit.
    c->next_writer_attempt_ = pages + c->threshold_;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
      c->writer_done_.fetch_add(1);
    return SQLITE_OK;
  }
  if (pages < c->threshold_) return SQLITE_OK;
  {
    std::lock_guard lock(c->mu_);
    if (c->pending_) return SQLITE_OK;
    c->pending_ = true;
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  ::pthread_setname_np(::pthread_self(), "store-ckpt");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stop_; });
    if (stop_) return;
    pending_ = false;
    // A log this long is the writer's to finish; a pass here would only hold the
    // checkpoint lock the writer needs.
    if (log_pages_.load(std::memory_order_relaxed) >= writer_cap_) continue;
    lock.unlock();
    // Passive: copies what no reader still needs and never waits on the writer or readers;
    // the log starts over from its beginning at a later commit once all of it is copied.
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(own_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
    lock.lock();
    if (rc == SQLITE_OK && copied > 0) ++done_;
  }
}

}  // namespace qb::core
