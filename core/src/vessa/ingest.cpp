/*
 * Requests for a CID become checked files with rows in the store, one bounded task each.
 * vessa_ingest_worker draws a request from IngestIntake, passes it through admit_ingest_request
 * and waits for a slot token before it starts the task. IngestShared ties worker and tasks
 * together: admission puts the CID into in_flight and the worker takes the token, while
 * FragmentSlot returns both when the task ends. A failure has to be in recent_failures before its
 * CID leaves in_flight, because admission relies on that order.
 */
#include "core/src/vessa/ingest.h"

#include <algorithm>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/shard.h"
#include "core/src/vessa/storage.h"

namespace qb::core::vessa {

namespace {

namespace fs = std::filesystem;

// Changes A to Z only, whatever the locale. Requested CIDs and fetched hashes both pass through
// here, so they compare byte for byte.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// An error counts as no room: the 0 becomes the size cap in fetch_check_store, so a root that
// cannot be measured leaves no room for content.
std::uint64_t free_space_of(const fs::path& root) {
  std::error_code ec;
  const auto info = fs::space(root, ec);
  return ec ? 0 : info.available;
}

// Gives its fetch slot back and takes the CID out of the running set, however the task ends.
class FragmentSlot {
 public:
  // Build one only when the CID is in in_flight and a token has been taken, since the destructor
  // undoes both. It holds its own copies, so it does not depend on the fragment it was made from.
  FragmentSlot(std::shared_ptr<IngestShared> shared, std::string cid)
      : shared_(std::move(shared)), cid_(std::move(cid)) {}
  // A copy would return a second token and let more than kFetchSlots tasks run.
  FragmentSlot(const FragmentSlot&) = delete;
  FragmentSlot& operator=(const FragmentSlot&) = delete;
  ~FragmentSlot() {
    // The CID goes first, then the token. The send finds a place because the task's own token left
    // the channel before the task started.
    shared_->in_flight.with([&](auto& s) { s.erase(cid_); });
    (void)shared_->fetch_slots.try_send('x');
  }

 private:
  std::shared_ptr<IngestShared> shared_;
  std::string cid_;
};

}  // namespace

bool FailureBook::cooling(const std::string& cid, TimePoint now) {
  return entries_.with([&](auto& m) {
    bool cool = false;
    if (auto it = m.find(cid); it != m.end()) {
      // The bound is strict: a failure 599 s old still cools, while one exactly 600 s old is
      // erased and the CID may be tried again.
      if (now - it->second < kFailureCooldown) {
        cool = true;
      } else {
        m.erase(it);
      }
    }
    if (m.size() > bound_)
      std::erase_if(m, [&](const auto& e) { return now - e.second >= kFailureCooldown; });
    return cool;
  });
}

void FailureBook::record(const std::string& cid, TimePoint now) {
  entries_.with([&](auto& m) {
    // A repeated failure overwrites the time, so the cool-down starts afresh.
    m[cid] = now;
    if (m.size() <= bound_) return;
    // Past the bound the oldest failures give way, the one just recorded never.
    std::vector<std::pair<TimePoint, std::string>> by_age;
    by_age.reserve(m.size());
    for (const auto& [c, t] : m)
      if (c != cid) by_age.emplace_back(t, c);
    // The constructor keeps bound_ at 1 or more, so by_age, one shorter than the map, holds at
    // least `excess` entries. With a bound of 3 and 4 entries, excess is 1 and by_age has 3.
    const std::size_t excess = m.size() - bound_;
    // Only the `excess` oldest must come to the front, in no particular order, so a partial
    // selection does instead of a full sort. The early return above guarantees excess >= 1, which
    // keeps excess - 1 from wrapping.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess - 1), by_age.end());
    for (std::size_t i = 0; i < excess; ++i) m.erase(by_age[i].second);
  });
}

std::size_t FailureBook::size() const {
  return entries_.with([](const auto& m) { return m.size(); });
}

// recent_failures and fetch_slots are initialised from `in`, not from the moved-from parameter, so
// `in` must stay the first member declared.
IngestShared::IngestShared(IngestInputs inputs)
    : in(std::move(inputs)), recent_failures(in.max_recent_failures), fetch_slots(in.executor, kFetchSlots) {
  // The channel starts full: receiving a token takes a slot and sending one gives it back. Without
  // this fill the worker would wait for its first slot for ever.
  for (std::size_t i = 0; i < kFetchSlots; ++i) (void)fetch_slots.try_send('x');
  if (!in.free_space) in.free_space = free_space_of;
}

std::string_view short_cid(std::string_view cid) { return cid.substr(0, 16); }

Task<std::optional<AdmittedFragment>> admit_ingest_request(IngestShared& shared, IngestRequest request) {
  // 1. Only a CID goes further, and only in lower case: upper-case hex is the same content.
  if (request.cid.empty() || request.cid.size() > 128) co_return std::nullopt;
  request.cid = lower_ascii(std::move(request.cid));
  if (!is_cid(request.cid)) co_return std::nullopt;

  // 2. The role and the shards.
  VessaConfig config;
  {
    auto locked = co_await shared.in.config->lock();
    // Copying lets the lock go before the store lookup. Shard width and capacity then come from
    // one state of the configuration, even if it changes while the fetch runs.
    config = *locked;
  }
  if (!config.enabled) co_return std::nullopt;
  AdmittedFragment out;
  out.shard_bits = config.shard_bits;
  out.capacity_gb = config.capacity_gb;
  // With a width of 0 every CID is admitted and the recorded prefix stays empty.
  if (config.shard_bits != 0) {
    // One hex digit carries 4 bits, so a width of 8 needs 2 digits. A prefix shorter than that is
    // passed over, and the first match in configured order is the one recorded.
    const std::size_t n = config.shard_bits / 4;
    auto it = std::find_if(config.shard_prefixes.begin(), config.shard_prefixes.end(), [&](const auto& p) {
      return p.size() >= n && shard_prefix_matches(request.cid, p, config.shard_bits);
    });
    if (it == config.shard_prefixes.end()) co_return std::nullopt;
    out.shard_prefix = *it;
  }

  // 3. A recent failure cools down.
  if (shared.recent_failures.cooling(request.cid, shared.in.clock->now())) co_return std::nullopt;

  // 4. Held already.
  // Only raw pointers cross into the pool's lambdas: the frame keeps what they point to.
  const SqliteStore* store = shared.in.store.get();
  const std::string* cid = &request.cid;
  auto lookup = [store, cid] { return store->has_fragment(*cid); };
  // The frame is suspended here until the lookup ends, which keeps `request` and the store alive
  // behind the raw pointers.
  const bool held = co_await run_blocking(*shared.in.blocking, lookup);
  if (held) co_return std::nullopt;

  // 5. Running already.
  const bool fresh = shared.in_flight.with([&](auto& s) { return s.insert(request.cid).second; });
  // The insert tests and claims in one locked step, so two requests for the same CID cannot both
  // get past it. From here on, each way out must release the CID or hand it on.
  if (!fresh) co_return std::nullopt;
  // A fetch of this CID may have failed while the lookup ran: its failure is recorded before
  // its slot is let go, so the cool-down is certain to show now.
  if (shared.recent_failures.cooling(request.cid, shared.in.clock->now())) {
    // No FragmentSlot exists yet, so the claim is undone by hand. Otherwise the CID would count as
    // running for ever.
    shared.in_flight.with([&](auto& s) { s.erase(request.cid); });
    co_return std::nullopt;
  }

  // The node never asks itself, nor attests to itself.
  if (request.peer_hint && shared.in.local_peer && *request.peer_hint == *shared.in.local_peer)
    request.peer_hint.reset();
  out.request = std::move(request);
  co_return out;
}

namespace {

// The steps of one fragment; the error text of the first that fails.
Task<std::expected<std::uint64_t, std::string>> fetch_check_store(IngestShared& sh,
                                                                  const AdmittedFragment& f) {
  const auto& req = f.request;
  const fs::path root = media::vessa_storage_dir(sh.in.data_dir);
  const std::string* cid = &req.cid;
  const fs::path* rootp = &root;
  auto* space = &sh.in.free_space;
  // One trip to the blocking pool: the shard folder, then the room on its file system.
  auto prepare = [rootp, cid, space] {
    auto part = prepare_fragment(*rootp, *cid);
    const std::uint64_t room = part ? (*space)(*rootp) : 0;
    return std::pair(std::move(part), room);
  };
  auto [part, room] = co_await run_blocking(*sh.in.blocking, prepare);
  if (!part) co_return std::unexpected(part.error().text());

  // Sizes are never taken on trust: the capacity and the free space bound what we accept.
  std::uint64_t cap = kMaxFetchSize;
  // A capacity of 0 sets no limit of its own. With 20 GB configured and 5 GB free the cap goes
  // from 50 to 20 to 5 GB. It bounds this one fragment; what is already stored is not subtracted,
  // and bringing the total down is left to eviction.
  if (f.capacity_gb != 0) cap = std::min(cap, static_cast<std::uint64_t>(f.capacity_gb) * kBytesPerGb);
  cap = std::min(cap, room);

  FetchTarget target;
  target.file = *part;
  target.size_cap = cap;
  auto got = co_await sh.in.ops.fetch_fragment(req.cid, req.peer_hint, std::move(target));
  // No clean-up here: by the contract of FetchTarget a failed fetch has removed its file itself.
  if (!got) co_return std::unexpected(std::move(got.error()));

  const fs::path* partp = &*part;
  // The error code keeps a failed removal from throwing; the hash mismatch is still what gets
  // reported.
  auto drop_part = [partp] {
    std::error_code ec;
    fs::remove(*partp, ec);
  };
  // This is the check that ties content to its name. It must come before commit_fragment, which
  // puts the file where it counts as the CID's content.
  if (got->sha256.size() != req.cid.size() || lower_ascii(got->sha256) != req.cid) {
    co_await run_blocking(*sh.in.blocking, drop_part);
    co_return std::unexpected("hash mismatch: got " + got->sha256.substr(0, 16));
  }

  // The MIME type named in the request wins over the one the fetch reported.
  const std::string mime = req.mime ? *req.mime : got->mime;
  const std::string* mimep = &mime;
  const SqliteStore* store = sh.in.store.get();
  const std::uint64_t size = got->size;
  const AdmittedFragment* fp = &f;
  // The file into place, then its row, in one trip to the blocking pool; a failed row
  // leaves the file where it is.
  auto commit_and_record = [rootp, cid, mimep, store, fp, size]() -> std::expected<void, std::string> {
    // The file goes first, so that no row is written for content that is not in place.
    auto written = commit_fragment(*rootp, *cid, *mimep);
    if (!written) return std::unexpected(written.error().text());
    auto row = store->put_fragment(fp->request.cid, *mimep, static_cast<std::int64_t>(size), fp->shard_prefix,
                                   fp->shard_bits);
    if (!row) return std::unexpected(row.error().text());
    return {};
  };
  auto stored = co_await run_blocking(*sh.in.blocking, commit_and_record);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return size;
}

}  // namespace

Task<std::expected<void, std::string>> vessa_ingest_fragment(std::shared_ptr<IngestShared> shared,
                                                             AdmittedFragment fragment) {
  // Declared before any work so that each way out, an exception included, returns the CID and the
  // token.
  FragmentSlot slot(shared, fragment.request.cid);
  const auto& cid = fragment.request.cid;
  auto stored = co_await fetch_check_store(*shared, fragment);
  if (!stored) {
    log::debug(kIngestLogTarget, "[VESSA-INGEST] Skipped {}: {}", short_cid(cid), stored.error());
    // This must run before `slot` is destroyed at the co_return. Admission looks at the failures
    // again after claiming a CID, and would miss this one if the CID were released first.
    shared->recent_failures.record(cid, shared->in.clock->now());
    co_return std::unexpected(std::move(stored.error()));
  }
  log::info(kIngestLogTarget, "[VESSA-INGEST] Stored {} ({} bytes, shard={}/{})", short_cid(cid), *stored,
            fragment.shard_prefix, fragment.shard_bits);
  // The two notification hooks may be left empty, hence the tests before the calls. fetch_fragment
  // is called without such a test and must be set.
  if (shared->in.ops.on_fragment_stored) shared->in.ops.on_fragment_stored(cid, *stored);
  if (const auto& hint = fragment.request.peer_hint) {
    log::info(kIngestLogTarget, "[VESSA-INGEST-ATTEST] invoking emit for {} -> {}", short_cid(cid),
              hint->to_base58());
    if (shared->in.ops.emit_attestation) shared->in.ops.emit_attestation(cid, *hint);
  } else {
    log::warn(kIngestLogTarget, "[VESSA-INGEST-ATTEST] no peer_hint for {}, skipping emit", short_cid(cid));
  }
  co_return std::expected<void, std::string>{};
}

IngestIntake::IngestIntake(asio::any_io_executor ex, Channel<IngestRequest> first,
                           Channel<IngestRequest> second)
    : s_(std::make_shared<State>(ex, std::move(first), std::move(second))) {}

// Each round looks at both lanes under the mutex and, if they are empty, leaves a receive running
// on each and sleeps on the bell. A ring only means "look again", so a leftover one costs an extra
// round and nothing else.
Task<std::optional<IngestRequest>> IngestIntake::next() {
  for (;;) {
    std::optional<IngestRequest> out;
    bool closed = false;
    {
      // The mutex is released at the end of this block, before the wait on the bell. Held across
      // it, wait_on could not deliver its value.
      std::lock_guard lock(s_->mu);
      for (auto& lane : s_->lanes) {
        if (lane.got) {
          // The exchange empties the slot, so a value is handed out once. Lane 0 is looked at
          // first in every round, which gives the first queue its precedence.
          out = std::exchange(lane.got, std::nullopt);
          break;
        }
        // A lane with a receive outstanding has an empty buffer: its value goes to that receive.
        if (!lane.waiting) {
          out = lane.ch.try_receive();
          if (out) break;
          // Asked only after try_receive came back empty, so requests still buffered in a closed
          // queue are served first.
          if (!lane.ch.is_open()) lane.closed = true;
        }
      }
      if (!out) {
        for (std::size_t i = 0; i < 2; ++i) {
          closed = closed || s_->lanes[i].closed;
          // `waiting` limits each lane to one outstanding receive, which is why the single `got`
          // is enough to hold its result.
          if (!s_->lanes[i].waiting && !s_->lanes[i].closed) {
            s_->lanes[i].waiting = true;
            asio::co_spawn(s_->executor, wait_on(s_, i), asio::detached);
          }
        }
      }
    }
    if (out) co_return out;
    if (closed) co_return std::nullopt;
    (void)co_await s_->bell.receive();
  }
}

// Shares ownership of the state, since a pending receive can outlive the IngestIntake that started
// it. The bell has one place per lane; if it is full, a wake-up is already pending and the dropped
// ring is not missed.
Task<void> IngestIntake::wait_on(std::shared_ptr<State> s, std::size_t i) {
  Channel<IngestRequest> ch = s->lanes[i].ch;
  auto got = co_await ch.receive();
  {
    std::lock_guard lock(s->mu);
    // Flag and value change under one lock, so next() cannot see the lane idle while its value is
    // still on the way.
    s->lanes[i].waiting = false;
    if (got) {
      s->lanes[i].got = std::move(got);
    } else {
      s->lanes[i].closed = true;
    }
  }
  (void)s->bell.try_send('x');
}

namespace {

// The result can be dropped because vessa_ingest_fragment has already logged and recorded a
// failure.
Task<void> run_fragment_task(std::shared_ptr<IngestShared> shared, AdmittedFragment fragment) {
  (void)co_await vessa_ingest_fragment(std::move(shared), std::move(fragment));
}

}  // namespace

Task<void> vessa_ingest_worker(std::shared_ptr<IngestShared> shared, Channel<IngestRequest> peer_rx,
                               Channel<IngestRequest> local_rx) {
  IngestIntake intake(shared->in.executor, std::move(peer_rx), std::move(local_rx));
  for (;;) {
    auto next = co_await intake.next();
    if (!next) co_return;

    // The on-demand media fetch has the network for now: hold this request.
    if (auto fg = shared->in.foreground_until_ms)
      while (shared->in.clock->unix_millis() < fg->load())
        co_await shared->in.clock->sleep_for(kForegroundRecheck);

    auto admitted = co_await admit_ingest_request(*shared, std::move(*next));
    if (!admitted) continue;
    // With all slots taken the worker stops here, and new requests pile up in the bounded queues.
    // The admitted CID is already in in_flight during this wait.
    const auto slot = co_await shared->fetch_slots.receive();
    if (!slot) {
      // Without a token no task starts, so no FragmentSlot will release the CID.
      shared->in_flight.with([&](auto& s) { s.erase(admitted->request.cid); });
      continue;
    }
    // Token and CID now belong to the task. The lambda is a plain function, and the coroutine it
    // calls takes its arguments by value, so the task does not lean on the closure's captures.
    spawn_logged(shared->in.executor, "[VESSA-INGEST]",
                 [shared, fragment = std::move(*admitted)]() { return run_fragment_task(shared, fragment); });
  }
}

std::pair<Channel<IngestRequest>, Channel<IngestRequest>> spawn_vessa_ingest(IngestInputs inputs) {
  Channel<IngestRequest> peer(inputs.executor, kPeerIngestQueue);
  Channel<IngestRequest> local(inputs.executor, kLocalIngestQueue);
  // The queues are built first because this move empties `inputs`. The worker keeps `shared`
  // alive, and the returned channels are further handles to the queues it reads.
  auto shared = std::make_shared<IngestShared>(std::move(inputs));
  spawn_logged(shared->in.executor, "[VESSA-INGEST]",
               [shared, peer, local]() -> Task<void> { return vessa_ingest_worker(shared, peer, local); });
  return {peer, local};
}

}  // namespace qb::core::vessa
