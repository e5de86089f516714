/*
 * Runs the chunked media downloads from one coroutine: each pass takes in jobs, due retries,
 * controls and seeks, starts transfers up to the active limit, then requests chunks and applies
 * the answers. Requests, starts and disk looks run as coroutines of their own and report back
 * through an inbox or a shared flag, so the queue and the per-CID tables are changed by the
 * scheduler's coroutine alone. A tick only marks transfers, and end_of_tick takes them out,
 * because raw pointers to them are in use until then. While the foreground CID is running, the
 * other transfers pause.
 */
#include "desktop/src/download_scheduler/scheduler_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/download_scheduler/chunk_results.h"
#include "desktop/src/download_scheduler/completion.h"
#include "desktop/src/download_scheduler/source_search.h"
#include "desktop/src/download_scheduler/transfer_start.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::download_scheduler {

namespace loop_detail {

// A download waiting out its back-off. The hint becomes the peer of the job that due_retries
// queues; the attempt number is kept for the log and the event, while the count itself lives in
// attempts_.
struct RetryEntry {
  TimePoint next_retry{};
  PeerId peer_hint;
  std::uint32_t attempt = 0;
};

// One finished chunk request; `transfer` is only looked at by the inbox's own window.
struct ChunkAnswer {
  // Not an owner. An answer that comes after its window was given up lands in an inbox nobody
  // reads any more, so the pointer is not followed even when the transfer is gone.
  SwarmTransfer* transfer = nullptr;
  std::uint64_t chunk = 0;
  PeerId peer;
  ChunkOutcome outcome;
};
using AnswerInbox = Inbox<ChunkAnswer>;

struct StartResult {
  // Position in the batch, needed because the starts may finish in any order.
  std::size_t index = 0;
  std::expected<SwarmTransfer, std::string> result;
  std::unordered_set<PeerId> refused;  // every peer known to lack the file after the start
};
using StartInbox = Inbox<StartResult>;

// What a tick marked; applied at its end.
struct Marks {
  std::vector<SwarmTransfer*> removed;
  std::vector<SwarmTransfer*> completed;
  std::vector<SwarmTransfer*> filed;  // another road filed the file
  void complete(SwarmTransfer* t) {
    if (std::find(completed.begin(), completed.end(), t) == completed.end()) completed.push_back(t);
  }
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Eight chunks per peer, with the peer count held between 1 and 4: no peer or one gives 8, three
// give 24, four or more give 32.
std::size_t window_size(std::size_t peers) { return 8 * std::min<std::size_t>(std::max<std::size_t>(peers, 1), 4); }

std::string json_text(std::string_view text) {
  std::string out;
  JsonWriter(out).string(text);
  return out;
}

// Recounted from the bitmap rather than added up per answer, so a chunk stored twice counts once.
std::uint64_t present_bytes(const SwarmTransfer& t) {
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < t.bitmap.size(); ++i)
    if (t.bitmap[i]) bytes += t.chunk_length(i);
  return bytes;
}

// Cuts off the fraction: 4.9 s becomes 4.
long whole_seconds(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// The unnamed first parameter lives in the coroutine frame and holds its shared owner for as long
// as the request runs. Timeout, error and std::exception all become an answer, because the windows
// count their outstanding requests down by these pushes and would wait on for a missing one.
Task<void> run_chunk_request(std::shared_ptr<DownloadNetwork> /*keep*/, DownloadNetwork* net, Clock* clock,
                             std::shared_ptr<AnswerInbox> inbox, SwarmTransfer* transfer, std::string cid,
                             PeerId peer, std::uint64_t chunk, std::uint64_t offset, std::uint32_t length) {
  ChunkAnswer answer{transfer, chunk, peer, {}};
  try {
    Task<std::expected<Bytes, std::string>> request = net->request_media_chunk(peer, cid, offset, length);
    std::optional<std::expected<Bytes, std::string>> r =
        co_await with_timeout(*clock, kChunkLimit, std::move(request));
    // Two layers: an empty optional is the timeout, while the expected inside holds either the
    // bytes or the peer's error.
    if (!r) {
      answer.outcome.kind = ChunkOutcome::Kind::kTimeout;
    } else if (*r) {
      answer.outcome.kind = ChunkOutcome::Kind::kData;
      answer.outcome.data = std::move(**r);
    } else {
      answer.outcome.kind = ChunkOutcome::Kind::kError;
      answer.outcome.error = std::move(r->error());
    }
  } catch (const std::exception& e) {
    answer.outcome.kind = ChunkOutcome::Kind::kError;
    answer.outcome.error = e.what();
  }
  inbox->push(std::move(answer));
}

// The context is a copy: a look may end after the scheduler did.
Task<void> look_at_disk(SchedulerContext ctx, std::string cid, std::shared_ptr<FiledLook> look) {
  try {
    Task<bool> check = filed_in_store(ctx, cid);
    look->found = co_await std::move(check);
  } catch (const std::exception&) {
    // Not seen this time; the next look asks again.
  }
  // Cleared after a failed look too: as long as it is set, filed_meanwhile starts no other look
  // for this transfer.
  look->pending = false;
}

// The context is borrowed from the scheduler, which holds because start_batch waits for every
// start of its batch before it returns.
Task<void> run_start(const SchedulerContext* ctx, std::shared_ptr<StartInbox> inbox, std::size_t index,
                     std::string cid, PeerId hint, std::optional<std::unordered_set<PeerId>> suspects,
                     std::unordered_set<PeerId> refused) {
  StartResult out{index, std::unexpected(std::string("start failed")), {}};
  try {
    // Points into this frame's own copy of the suspects; null when the CID has none.
    const std::unordered_set<PeerId>* avoid = suspects ? &*suspects : nullptr;
    Task<std::expected<SwarmTransfer, std::string>> start =
        fetch_media_from_swarm(*ctx, cid, hint, avoid, &refused);
    out.result = co_await std::move(start);
  } catch (const std::exception& e) {
    out.result = std::unexpected(fmt::format("start failed: {}", e.what()));
  }
  // Handed back after a failure as well, so the next attempt knows the peers found to lack the
  // file.
  out.refused = std::move(refused);
  inbox->push(std::move(out));
}

// Moves jobs from the channel to the inbox. That lets idle_wait wait with a deadline on the inbox,
// and no receive has to be cancelled when the deadline comes first.
Task<void> pump_jobs(UnboundedQueue<DownloadJob> jobs, std::shared_ptr<Inbox<std::optional<DownloadJob>>> inbox) {
  // The only receive on the job channel; it is never cancelled.
  for (;;) {
    std::optional<DownloadJob> job = co_await jobs.receive();
    const bool closed = !job;
    // The empty optional goes in as well: intake reads it as the close of the channel.
    inbox->push(std::move(job));
    if (closed) co_return;
    // What is queued already is handed over at once, so that one intake sees all of it.
    for (;;) {
      std::optional<DownloadJob> more = jobs.try_receive();
      if (!more) break;
      inbox->push(std::move(more));
    }
  }
}

// `media-searching` in its three shapes: "retry", "init_failed" (with a reason) and "stuck"
// (with the byte counts).
struct Searching {
  std::uint32_t attempt = 0;
  std::optional<long> next_retry_secs;
  std::string_view phase;
  std::optional<std::string_view> reason;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
};

// Fields without a value are left out of the object, not written as null.
std::string searching_payload(std::string_view cid, const Searching& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("cid").string(cid);
  w.key("attempt").u64(s.attempt);
  if (s.next_retry_secs) w.key("next_retry_secs").i64(*s.next_retry_secs);
  w.key("phase").string(s.phase);
  if (s.reason) w.key("reason").string(*s.reason);
  if (s.bytes) {
    w.key("bytes_received").u64(s.bytes->first);
    w.key("total_size").u64(s.bytes->second);
  }
  w.end_object();
  return out;
}

class Scheduler {
 public:
  Scheduler(SchedulerContext ctx, UnboundedQueue<DownloadJob> jobs, UnboundedQueue<SeekRequest> seeks,
            asio::any_io_executor ex)
      : ctx_(std::move(ctx)),
        jobs_(std::move(jobs)),
        seeks_(std::move(seeks)),
        ex_(ex),
        inbox_(std::make_shared<Inbox<std::optional<DownloadJob>>>(ex)) {}

  Task<void> run() {
    asio::co_spawn(ex_, pump_jobs(jobs_, inbox_), [](std::exception_ptr) {});
    for (;;) {
      // The order matters: controls come after intake and retries, so a cancel-all also drops jobs
      // queued in this same pass, and seeks come before take-up, so they reach only transfers that
      // already run.
      intake();
      due_retries();
      apply_controls();
      drain_seeks();
      co_await take_up();
      if (active_.empty()) {
        // take_up stops early when a control flag is raised. Going round again applies the flag at
        // once, where an idle wait could last until the next job or retry.
        if (interrupted() || !queue_.empty()) continue;
        const bool go_on = co_await idle_wait();
        if (!go_on) break;
        continue;
      }
      Marks marks;
      co_await tick(marks);
      co_await end_of_tick(marks);
      co_await ctx_.clock->sleep_for(kTickPause);
    }
    log::info(kLog, "[MEDIA-SWARM] Job channel closed; scheduler stops ({} retries dropped)", retries_.size());
  }

 private:
  Clock& clock() { return *ctx_.clock; }
  AppState& state() { return *ctx_.state; }

  // Only looks at the flags. apply_controls clears them with exchange, so every loop that sees one
  // can break off and the next pass still acts on it.
  bool interrupted() const {
    return ctx_.state->cancel_all_downloads->load() || ctx_.state->reprioritise_downloads->load();
  }

  void running_erase(const std::string& cid) {
    ctx_.state->active_downloads->with([&](TextSet& s) { s.erase(cid); });
  }

  bool running(const std::string& cid) const {
    return std::any_of(active_.begin(), active_.end(), [&](const auto& t) { return t->cid == cid; });
  }

  SwarmTransfer* find_running(const std::string& cid) {
    for (auto& t : active_)
      if (t->cid == cid) return t.get();
    return nullptr;
  }

  // ---- Intake, retries, controls, seeks.

  void intake() {
    for (;;) {
      std::optional<std::optional<DownloadJob>> item = inbox_->try_pop();
      if (!item) return;
      if (!*item) {
        // Only noted here: work already queued or running goes on, and idle_wait ends the loop
        // once nothing is left.
        jobs_closed_ = true;
        continue;
      }
      DownloadJob job = std::move(**item);
      // A fresh request cancels the back-off wait and is taken up as the retry would be.
      if (retries_.erase(job.cid) > 0) seen_.erase(job.cid);
      // The back-off starts again from its first step.
      attempts_.erase(job.cid);
      // A request for a CID not under way begins a new download, which asks every source.
      if (!running(job.cid)) refusers_.erase(job.cid);
      // The latest request goes first: A then B arriving leaves B, A ahead of what was queued
      // before. Retries join at the back instead.
      queue_.push_front(std::move(job));
    }
  }

  void due_retries() {
    const TimePoint now = clock().now();
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->second.next_retry > now) {
        ++it;
        continue;
      }
      const std::string cid = it->first;
      // Copied, as is the CID, because the erase below destroys the entry.
      const RetryEntry entry = it->second;
      it = retries_.erase(it);
      // Without this, take_up would treat the retry as a repeat and drop it. attempts_ is left
      // alone, so another failure waits for the next step of the back-off.
      seen_.erase(cid);
      log::info(kLog, "[MEDIA-SWARM] Retrying {} (attempt {} after backoff)", cid_prefix(cid), entry.attempt);
      ctx_.emit("media-searching", searching_payload(cid, {entry.attempt, std::nullopt, "retry", {}, {}}));
      queue_.push_back(DownloadJob{entry.peer_hint, cid});
    }
  }

  // Cancel-all drops every job, retry and transfer (partial files stay); an open of media
  // only lets every CID be taken up again and abandons what is under way.
  void apply_controls() {
    if (state().cancel_all_downloads->exchange(false)) {
      const std::size_t queued = queue_.size(), waiting = retries_.size(), running_now = active_.size();
      queue_.clear();
      retries_.clear();
      for (auto& t : active_) running_erase(t->cid);
      active_.clear();
      seen_.clear();
      refusers_.clear();
      // A single cancel still waiting here would otherwise strike a later download of the same
      // CID.
      state().cancelled_downloads->with([](TextSet& s) { s.clear(); });
      log::info(kLog, "[MEDIA-SWARM] Cancel-all: dropped {} queued, {} waiting and {} running downloads", queued,
                waiting, running_now);
    }
    if (state().reprioritise_downloads->exchange(false)) seen_.clear();
  }

  // A seek past the end lands on the last chunk: with 10 chunks, an offset inside chunk 12 gives
  // cursor 9. A transfer without chunks gets 0.
  void move_cursor(SwarmTransfer& t, const SeekRequest& seek) {
    const std::uint64_t n = t.chunk_count();
    const std::uint64_t chunk = seek.byte_offset / kChunkSize;
    const std::uint64_t next = n == 0 ? 0 : std::min(chunk, n - 1);
    log::info(kLog, "[MEDIA-SEEK] {} cursor {} → {} (byte_offset={})", cid_prefix(t.cid), t.cursor, next,
              seek.byte_offset);
    t.cursor = next;
  }

  // Seeks are applied in the order they came, so the last one for a CID decides. One for a CID
  // that is not running is dropped.
  void drain_seeks() {
    for (;;) {
      std::optional<SeekRequest> seek = seeks_.try_receive();
      if (!seek) return;
      if (SwarmTransfer* t = find_running(seek->cid)) move_cursor(*t, *seek);
    }
  }

  // Seeks read during a foreground window: only those for `t` count. True when one did.
  bool drain_seeks_for(SwarmTransfer& t) {
    bool hit = false;
    for (;;) {
      std::optional<SeekRequest> seek = seeks_.try_receive();
      if (!seek) return hit;
      if (seek->cid != t.cid) continue;
      move_cursor(t, *seek);
      hit = true;
    }
  }

  // ---- Take-up and starts.

  bool cid_blocked(const std::string& cid) const {
    // Without a loaded filter nothing is held back here; complete_transfer still has the finished
    // bytes judged.
    const auto& filter = ctx_.state->content_filter_state;
    if (!filter) return false;
    return filter->read([&](const std::shared_ptr<core::moderation::ContentFilterState>& f) {
      return f && content_filter::string_set_contains(f->sha256_set, cid);
    });
  }

  Task<void> take_up() {
    while (active_.size() < kMaxActiveDownloads && !interrupted()) {
      // Two starts at a time, but one when a single slot is left, so a batch cannot exceed the
      // limit.
      const std::size_t quota = active_.size() == kMaxActiveDownloads - 1 ? 1 : 2;
      std::vector<DownloadJob> batch;
      while (batch.size() < quota && !queue_.empty()) {
        DownloadJob job = std::move(queue_.front());
        queue_.pop_front();
        if (!is_cid(job.cid)) continue;
        // The open marks its CID as downloading before it queues the job; a job dropped here
        // leaves no such mark behind.
        if (!seen_.insert(job.cid).second) {
          // A repeat of a running download must leave the mark alone, since it belongs to that
          // transfer.
          if (!running(job.cid)) running_erase(job.cid);
          continue;
        }
        if (cid_blocked(job.cid)) {
          log::warn(kLog, "[CONTENT-FILTER] Skipping blocked CID {} in download queue", cid_prefix(job.cid));
          if (!running(job.cid)) running_erase(job.cid);
          continue;
        }
        const bool present = co_await filed_in_store(ctx_, job.cid);
        if (present) {
          if (!running(job.cid)) running_erase(job.cid);
          continue;
        }
        const std::string& cid = job.cid;
        // A reprioritise clears seen_ while transfers go on, so a CID that is still running can
        // come this far. It must not be started a second time.
        if (running(cid) ||
            std::any_of(batch.begin(), batch.end(), [&](const DownloadJob& j) { return j.cid == cid; }))
          continue;
        batch.push_back(std::move(job));
      }
      if (batch.empty()) co_return;
      // Waits for the whole batch, so the loop condition then sees the new number of active
      // transfers.
      co_await start_batch(std::move(batch));
    }
  }

  // The first failure gives 1, since a new entry begins at 0. The count stops at its maximum, as
  // wrapping to 0 would bring back the shortest delay.
  std::uint32_t next_attempt(const std::string& cid) {
    std::uint32_t& a = attempts_[cid];
    if (a < std::numeric_limits<std::uint32_t>::max()) ++a;
    return a;
  }

  // Starts the batch side by side, gathers the results by index, then applies them in batch order.
  // Each start gets its own copies of the suspects and refusers, so it never reads the tables
  // while the scheduler is suspended.
  Task<void> start_batch(std::vector<DownloadJob> batch) {
    const TimePoint began = clock().now();
    auto inbox = std::make_shared<StartInbox>(ex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::optional<std::unordered_set<PeerId>> avoid;
      auto it = suspects_.find(batch[i].cid);
      if (it != suspects_.end()) avoid = it->second;
      std::unordered_set<PeerId> refused;
      if (auto r = refusers_.find(batch[i].cid); r != refusers_.end()) refused = r->second;
      asio::co_spawn(
          ex_, run_start(&ctx_, inbox, i, batch[i].cid, batch[i].peer, std::move(avoid), std::move(refused)),
          [](std::exception_ptr) {});
    }
    std::vector<std::optional<std::expected<SwarmTransfer, std::string>>> results(batch.size());
    std::size_t got = 0;
    while (got < batch.size()) {
      co_await inbox->wait(clock(), std::nullopt);
      for (;;) {
        std::optional<StartResult> r = inbox->try_pop();
        if (!r) break;
        // This set grew from the copy given to the start, so it replaces the old entry instead of
        // being merged with it.
        if (!r->refused.empty()) refusers_[batch[r->index].cid] = std::move(r->refused);
        results[r->index] = std::move(r->result);
        ++got;
      }
    }
    // Measured until the last start of the batch has ended and used for each of them: starts of 1
    // s and 9 s both count as 9 s.
    const Duration took = clock().now() - began;
    for (std::size_t i = 0; i < batch.size(); ++i) on_started(batch[i], std::move(*results[i]), took);
  }

  // A failure is sorted by its text. An already filed file ends the download, an unsupported
  // protocol passes the CID to request_media_from_all_now without a retry, and anything else gets
  // both that request and a retry after a delay.
  void on_started(const DownloadJob& job, std::expected<SwarmTransfer, std::string> result, Duration took) {
    const std::string& cid = job.cid;
    if (result) {
      auto t = std::make_unique<SwarmTransfer>(std::move(*result));
      const std::size_t peers = t->peers.size();
      active_.push_back(std::move(t));
      // From here the mark stands for a transfer in active_, so each way out of active_ has to
      // clear it.
      state().active_downloads->with([&](TextSet& s) { s.insert(cid); });
      log::info(kLog, "[MEDIA-SWARM] Activated download for {} ({} queued, {} active, {} peers)", cid_prefix(cid),
                queue_.size(), active_.size(), peers);
      return;
    }
    const std::string& error = result.error();
    if (error == kAlreadyFiled) {
      // Another road filed it while its size was asked: nothing is left to fetch.
      log::info(kLog, "[MEDIA-SWARM] {} was filed by another road: nothing to fetch", cid_prefix(cid));
      running_erase(cid);
      refusers_.erase(cid);
      state().foreground_download->with([&](std::optional<std::string>& slot) {
        if (slot && *slot == cid) slot.reset();
      });
      ctx_.emit("media-ready", json_text(cid));
      return;
    }
    if (contains(error, "UnsupportedProtocol") || contains(error, "unsupported")) {
      log::info(kLog, "[MEDIA-SWARM] v2 not suitable for {}, falling back to v1: {}", cid_prefix(cid), error);
      ctx_.net->request_media_from_all_now(cid);
      running_erase(cid);
      return;
    }
    const std::uint32_t attempt = next_attempt(cid);
    // Only a quick failure that names no timeout earns the short delays. Both times are compared
    // in whole seconds, so a start just under the limit still counts by its truncated value.
    const bool fast = whole_seconds(took) < whole_seconds(kFastFailLimit) && !contains(error, "timed out") &&
                      !contains(error, "timeout");
    const Duration delay = retry_delay(attempt, fast);
    const double secs = std::chrono::duration<double>(took).count();
    log::warn(kLog, "[MEDIA-SWARM] Init failed for {} ({}) in {:.1f}s: retry in {}s (attempt {}, fast_fail={})",
              cid_prefix(cid), error, secs, whole_seconds(delay), attempt, fast);
    // The CID stays in seen_ until the retry is due, a new request comes or the scheduler idles.
    retries_[cid] = RetryEntry{clock().now() + delay, job.peer, attempt};
    ctx_.emit("media-searching",
              searching_payload(cid, {attempt, whole_seconds(delay), "init_failed", error, {}}));
    ctx_.net->request_media_from_all_now(cid);
    running_erase(cid);
  }

  // ---- Idle.

  // False when the scheduler is to end: idle and the job channel closed.
  Task<bool> idle_wait() {
    // Nothing is running or queued at this point, so every CID may be asked for again.
    seen_.clear();
    // A closed channel ends the scheduler even when retries are still waiting; they are dropped
    // with it.
    if (jobs_closed_ && inbox_->empty()) co_return false;
    std::optional<TimePoint> deadline;
    // The earliest retry bounds the wait. With none there is no deadline, and a push to the inbox
    // has to end it.
    for (const auto& entry : retries_)
      if (!deadline || entry.second.next_retry < *deadline) deadline = entry.second.next_retry;
    co_await inbox_->wait(clock(), deadline);
    co_return true;
  }

  // ---- The tick.

  void send_request(SwarmTransfer& t, std::uint64_t chunk, const PeerId& peer,
                    const std::shared_ptr<AnswerInbox>& inbox) {
    const std::uint64_t offset = chunk * kChunkSize;
    // Taken from chunk_length because handle_chunk_result stores only a reply of exactly that many
    // bytes.
    const auto length = static_cast<std::uint32_t>(t.chunk_length(chunk));
    asio::co_spawn(ex_,
                   run_chunk_request(ctx_.net_keep, ctx_.net, ctx_.clock, inbox, &t, t.cid, peer, chunk, offset,
                                     length),
                   [](std::exception_ptr) {});
  }

  // Whether a look at the disk found `t`'s file filed by another road. Starts the next look
  // once a second, beside the transfer; its answer is read on a later call.
  bool filed_meanwhile(SwarmTransfer& t) {
    if (t.filed_look->found) return true;
    const TimePoint now = clock().now();
    // One look at a time: a slow disk delays the next look instead of piling looks up. The shared
    // FiledLook outlives the transfer if the look ends after it.
    if (!t.filed_look->pending && now - t.last_filed_check >= kFiledCheckEvery) {
      t.last_filed_check = now;
      t.filed_look->pending = true;
      asio::co_spawn(ex_, look_at_disk(ctx_, t.cid, t.filed_look), [](std::exception_ptr) {});
    }
    return false;
  }

  void log_request(const SwarmTransfer& t, std::uint64_t chunk, const PeerId& peer) {
    log::info(kLog, "[MEDIA-SWARM] Requesting chunk {} (offset={}, len={}) from {}", chunk, chunk * kChunkSize,
              t.chunk_length(chunk), peer.to_base58());
  }

  void schedule_stall_retry(SwarmTransfer& t) {
    const std::uint32_t attempt = next_attempt(t.cid);
    // A stall is never a fast failure, so even its first retry waits the regular back-off.
    const Duration delay = retry_delay(attempt, false);
    // With every peer gone the local peer fills the place of the hint.
    const PeerId hint = t.peers.empty() ? ctx_.local_peer : t.peers.front();
    retries_[t.cid] = RetryEntry{clock().now() + delay, hint, attempt};
    log::warn(kLog, "[MEDIA-SWARM] {} stuck (no progress in 90s, bytes={}/{}): scheduling retry in {}s (attempt {})",
              cid_prefix(t.cid), t.bytes_received, t.total_size, whole_seconds(delay), attempt);
    ctx_.emit("media-searching", searching_payload(t.cid, {attempt, whole_seconds(delay), "stuck", {},
                                                           std::pair(t.bytes_received, t.total_size)}));
  }

  // After answers stored something: the cursor moves to the first missing chunk at or after
  // it, and progress is counted.
  void account_progress(SwarmTransfer& t) {
    // With chunks 0 and 3 of 4 stored, cursor 0 moves to 1. From cursor 3 nothing is missing up to
    // the end, so it goes back to 0.
    std::uint64_t next = 0;
    for (std::uint64_t i = t.cursor; i < t.chunk_count(); ++i) {
      if (!t.bitmap[i]) {
        next = i;
        break;
      }
    }
    t.cursor = next;
    const std::uint64_t bytes = present_bytes(t);
    // The stall clock restarts only when the byte total grows; storing a chunk again does not
    // postpone the limit.
    if (bytes > t.bytes_received) t.last_progress = clock().now();
    t.bytes_received = bytes;
  }

  // Leaves the cancel in the set: the window breaks off, and the next tick consumes the entry and
  // removes the transfer.
  bool cancel_pending(const std::string& cid) const {
    return ctx_.state->cancelled_downloads->with([&](const TextSet& s) { return s.contains(cid); });
  }

  // Works in two passes: the first checks each transfer and sends requests out of one shared
  // budget, the second applies the answers. With a foreground transfer, that one runs a whole
  // window inside the first pass and the second has nothing to wait for.
  Task<void> tick(Marks& marks) {
    log::debug(kLog, "[MEDIA-SWARM] Tick: {} active downloads", active_.size());
    const std::optional<std::string> fg = state().foreground_download->get();
    SwarmTransfer* fg_transfer = fg ? find_running(*fg) : nullptr;
    const bool fg_mode = fg_transfer != nullptr;
    std::size_t budget = kNormalModeBudget;
    auto answers = std::make_shared<AnswerInbox>(ex_);
    std::size_t outstanding = 0;

    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (interrupted()) break;
      SwarmTransfer* t = active_[i].get();
      const TimePoint now = clock().now();
      // Erasing and testing in one step uses each cancel once, so it cannot strike a later
      // download of the CID.
      const bool cancelled =
          state().cancelled_downloads->with([&](TextSet& s) { return s.erase(t->cid) > 0; });
      if (cancelled) {
        log::info(kLog, "[MEDIA-SWARM] Cancelled download for {}", cid_prefix(t->cid));
        marks.removed.push_back(t);
        continue;
      }
      const bool paused_now = fg_mode && t != fg_transfer;
      if (paused_now) {
        t->paused = true;
      } else if (t->paused) {
        // Time spent paused must not count as a stall, so the clock starts afresh on resuming.
        t->last_progress = now;
        t->paused = false;
      }
      if (!paused_now && now - t->last_progress > kStallLimit) {
        schedule_stall_retry(*t);
        marks.removed.push_back(t);
        continue;
      }
      if (filed_meanwhile(*t)) {
        marks.filed.push_back(t);
        continue;
      }
      if (t->complete()) {
        marks.complete(t);
        continue;
      }
      co_await refresh_providers(ctx_, *t);
      if (fg_mode) {
        if (paused_now) {
          t->last_progress = clock().now();
          continue;
        }
        co_await foreground_window(*t, marks);
        continue;
      }
      if (t->peers.empty()) {
        co_await recover_peers(ctx_, *t, false);
        if (t->peers.empty()) continue;
      }
      const std::vector<std::uint64_t> pending = next_missing_chunks(t->bitmap, t->cursor, t->chunk_count());
      if (pending.empty()) {
        marks.complete(t);
        continue;
      }
      // Goes on rather than stopping, so that transfers without budget still get their cancel,
      // stall and filed checks this tick.
      if (budget == 0) continue;
      ++t->window_counter;
      // If 20 requests remain in the budget, three peers allow 24 and 50 chunks are missing, 20 go
      // out and later transfers wait for another tick.
      const std::size_t k = std::min({budget, window_size(t->peers.size()), pending.size()});
      for (std::size_t j = 0; j < k; ++j) {
        // The counter shifts the first peer from window to window: with three peers and counter 1,
        // chunks go to peers 1, 2, 0 and so on.
        const PeerId& peer = t->peers[(j + t->window_counter) % t->peers.size()];
        send_request(*t, pending[j], peer, answers);
        ++outstanding;
      }
      budget -= k;
    }

    std::vector<SwarmTransfer*> stored;
    // A raised control flag ends the wait with requests still out; their answers go to this tick's
    // inbox, which nobody reads afterwards.
    while (outstanding > 0 && !interrupted()) {
      co_await answers->wait(clock(), std::nullopt);
      for (;;) {
        if (interrupted()) break;
        std::optional<ChunkAnswer> a = answers->try_pop();
        if (!a) break;
        --outstanding;
        SwarmTransfer* t = a->transfer;
        Task<bool> apply = handle_chunk_result(ctx_, *t, a->chunk, a->peer, std::move(a->outcome));
        const bool ok = co_await std::move(apply);
        if (ok && std::find(stored.begin(), stored.end(), t) == stored.end()) stored.push_back(t);
      }
    }
    // Progress is counted once per transfer after all answers, and also after an interrupted wait,
    // so chunks already stored are not forgotten.
    for (auto& owned : active_) {
      SwarmTransfer* t = owned.get();
      if (std::find(stored.begin(), stored.end(), t) == stored.end()) continue;
      account_progress(*t);
      if (t->complete()) marks.complete(t);
    }
  }

  // Keeps up to k requests in flight: every applied answer may release the next held chunk, so a
  // single window can run through the whole pending list. It ends early on a control flag, a
  // cancel, a seek or a file filed elsewhere.
  Task<void> foreground_window(SwarmTransfer& t, Marks& marks) {
    const std::vector<std::uint64_t> pending = next_missing_chunks(t.bitmap, t.cursor, t.chunk_count());
    if (pending.empty()) {
      marks.complete(&t);
      co_return;
    }
    if (t.peers.empty()) {
      co_await recover_peers(ctx_, t, true);
      co_return;
    }
    const std::size_t w = window_size(t.peers.size());
    ++t.window_counter;
    const std::size_t k = std::min(w, pending.size());
    log::info(kLog, "[MEDIA-SWARM] Starting window: {} pending chunks, window_size={}, peers={}, cursor={}",
              pending.size(), w, t.peers.size(), t.cursor);
    auto answers = std::make_shared<AnswerInbox>(ex_);
    std::size_t outstanding = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const PeerId peer = t.peers[(j + t.window_counter) % t.peers.size()];
      log_request(t, pending[j], peer);
      send_request(t, pending[j], peer, answers);
      ++outstanding;
    }
    std::size_t next_held = k;
    std::uint64_t d = w;
    bool productive = false;
    bool abandoned = false;
    while (outstanding > 0 && !abandoned) {
      co_await answers->wait(clock(), std::nullopt);
      for (;;) {
        std::optional<ChunkAnswer> a = answers->try_pop();
        if (!a) break;
        --outstanding;
        if (interrupted() || cancel_pending(t.cid)) {
          // The answer just taken is dropped unapplied, so it marks no chunk in the bitmap.
          abandoned = true;
          break;
        }
        // One window may run to the file's end: the disk is looked at in it as well.
        if (filed_meanwhile(t)) {
          marks.filed.push_back(&t);
          co_return;
        }
        const PeerId answered = a->peer;
        // Read before the outcome is moved into handle_chunk_result below.
        const bool carried = a->outcome.kind == ChunkOutcome::Kind::kData && !a->outcome.data.empty();
        Task<bool> apply = handle_chunk_result(ctx_, t, a->chunk, a->peer, std::move(a->outcome));
        const bool ok = co_await std::move(apply);
        if (ok) {
          productive = true;
          if (drain_seeks_for(t)) {
            // The pending list was built from the old cursor. Giving the window up lets the next
            // one start at the place sought.
            abandoned = true;
            break;
          }
        }
        if (next_held < pending.size() && !t.peers.empty()) {
          PeerId to;
          // A peer that delivered bytes gets the next chunk, so quick peers carry more. After a
          // failure, or when the peer was removed, the rotation goes on from d: with w 16, counter
          // 3 and two peers the next picks are 19 % 2 = 1 and 20 % 2 = 0.
          if (carried && std::find(t.peers.begin(), t.peers.end(), answered) != t.peers.end()) {
            to = answered;
          } else {
            to = t.peers[(d + t.window_counter) % t.peers.size()];
            ++d;
          }
          const std::uint64_t chunk = pending[next_held++];
          log_request(t, chunk, to);
          send_request(t, chunk, to, answers);
          ++outstanding;
        }
      }
    }
    if (t.peers.empty()) co_await recover_peers(ctx_, t, true);
    if (productive) {
      account_progress(t);
      co_await write_transfer_record(ctx_, t);
      const std::uint64_t pct = t.total_size ? t.bytes_received * 100 / t.total_size : 0;
      log::info(kLog, "[MEDIA-PROGRESS] {} {}/{} ({}%)", cid_prefix(t.cid), t.bytes_received, t.total_size, pct);
      emit_progress(ctx_, t);
      if (t.complete()) marks.complete(&t);
    } else if (!t.peers.empty()) {
      // Keeps peers that fail at once from being asked again in a tight loop.
      co_await clock().sleep_for(kNoProgressPause);
    }
  }

  Task<void> end_of_tick(Marks& marks) {
    for (SwarmTransfer* r : marks.removed) {
      running_erase(r->cid);
      // A stalled download's retry is the same download: who lacks the file stays known.
      if (!r->refused.empty()) refusers_[r->cid].insert(r->refused.begin(), r->refused.end());
      // Destroys the transfer, so everything needed from it is saved above.
      std::erase_if(active_, [r](const std::unique_ptr<SwarmTransfer>& t) { return t.get() == r; });
    }
    for (SwarmTransfer* f : marks.filed) {
      auto owned = std::find_if(active_.begin(), active_.end(),
                                [f](const std::unique_ptr<SwarmTransfer>& t) { return t.get() == f; });
      if (owned == active_.end()) continue;
      // Taken out of active_ before the wait below, so the list no longer holds a transfer that is
      // being dropped.
      std::unique_ptr<SwarmTransfer> transfer = std::move(*owned);
      active_.erase(owned);
      refusers_.erase(transfer->cid);
      Task<void> drop = drop_filed_download(ctx_, std::move(*transfer));
      co_await std::move(drop);
    }
    // The most recently started first.
    std::vector<std::unique_ptr<SwarmTransfer>> done;
    // Going backwards keeps the indexes still to be visited valid after each erase.
    for (std::size_t i = active_.size(); i-- > 0;) {
      SwarmTransfer* t = active_[i].get();
      if (std::find(marks.completed.begin(), marks.completed.end(), t) == marks.completed.end()) continue;
      done.push_back(std::move(active_[i]));
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (auto& owned : done) {
      const std::string cid = owned->cid;
      refusers_.erase(cid);
      // Copied before the transfer is moved into complete_transfer.
      std::unordered_set<PeerId> contributors = owned->contributors;
      Task<CompletionResult> completion = complete_transfer(ctx_, std::move(*owned));
      const CompletionResult result = co_await std::move(completion);
      if (result == CompletionResult::kMismatch) {
        // The bytes did not match the CID and no single sender is known to be at fault, so all
        // contributors are passed to the next start as peers to avoid.
        suspects_[cid].insert(contributors.begin(), contributors.end());
      } else if (result == CompletionResult::kCompleted) {
        suspects_.erase(cid);
      }
    }
  }

  SchedulerContext ctx_;
  UnboundedQueue<DownloadJob> jobs_;
  UnboundedQueue<SeekRequest> seeks_;
  asio::any_io_executor ex_;
  std::shared_ptr<Inbox<std::optional<DownloadJob>>> inbox_;
  bool jobs_closed_ = false;

  std::deque<DownloadJob> queue_;
  // CIDs already taken up; a further job for one is dropped until a retry, a new request after a
  // back-off, a control or an idle pass clears it.
  std::set<std::string> seen_;
  std::map<std::string, RetryEntry> retries_;
  std::map<std::string, std::uint32_t> attempts_;  // failures since the CID's last intake
  // Held by pointer so that a transfer keeps its address when the vector grows or shrinks; marks
  // and answers refer to it by that address.
  std::vector<std::unique_ptr<SwarmTransfer>> active_;
  // Outlasts retries, new requests and cancel-all; only a completed download clears its CID.
  SuspectSources suspects_;
  // Peers that said they lack a CID's file, kept over the retries of its download.
  std::map<std::string, std::unordered_set<PeerId>> refusers_;
};

}  // namespace loop_detail

using loop_detail::Scheduler;

// Attempt 0 counts as 1. Fast failures wait 0 s, then 3 s, and from the third on use the regular
// table: attempt 3 takes kBackoff[2], and attempt 5 or later stays at kBackoff[4].
Duration retry_delay(std::uint32_t attempt, bool fast) {
  const std::uint32_t a = std::max<std::uint32_t>(attempt, 1);
  if (fast && a == 1) return Duration::zero();
  if (fast && a == 2) return 3s;
  return kBackoff[std::min<std::uint32_t>(a, 5) - 1];
}

Task<void> run_download_scheduler(SchedulerContext ctx, UnboundedQueue<DownloadJob> jobs,
                                  UnboundedQueue<SeekRequest> seeks) {
  // The scheduler's helper coroutines are spawned on the executor this coroutine runs on.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto scheduler = std::make_unique<Scheduler>(std::move(ctx), std::move(jobs), std::move(seeks), ex);
  co_await scheduler->run();
}

}  // namespace qb::desktop::download_scheduler
