/*
 * Turns a cid into a transfer that is ready to download. fetch_media_from_swarm drives the steps
 * in order: it gathers candidates, checks what the partial files on disk allow, then either
 * resumes from the record or asks the candidates for the size and writes a fresh record, and
 * finally opens the data file and fills in the peer list. Disk work goes through file_work, and
 * failures come back as text. The record must be on disk before the data file grows, because its
 * bitmap, not the file's length, says which chunks are present. Starts share one pool of permits
 * for provider lookups.
 */
#include "desktop/src/download_scheduler/transfer_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/src/channel.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/media/partial.h"
#include "core/src/vessa/attestation_book.h"
#include "core/src/vessa/registry.h"
#include "desktop/src/download_scheduler/completion.h"
#include "desktop/src/media_server/request.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::download_scheduler {

namespace start_detail {

namespace fs = std::filesystem;
namespace media = core::media;
using core::vessa::VessaRegistry;

// A record this large is no record of ours; it is refused without being read.
constexpr std::uintmax_t kLargestPartmeta = 1u << 20;

// Counting permits for coroutines, handed out in arrival order. A waiter is woken through
// a one-slot channel of its own executor; the queue holds waiters weakly, so a waiter whose
// coroutine was destroyed with its executor is skipped rather than woken.
class LookupPermits {
 public:
  explicit LookupPermits(std::size_t permits) : free_(permits) {}

  class Permit {
   public:
    // The moved-from permit is left with a null owner, so only one of the two gives the permit
    // back when destroyed.
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    friend class LookupPermits;
    explicit Permit(LookupPermits* owner) : owner_(owner) {}
    LookupPermits* owner_;
  };

  // Takes a free permit at once, or queues a waiter in the same critical section, so no release
  // can slip in between the check and the queuing. The coroutine's own shared_ptr keeps the waiter
  // alive; once the frame is destroyed, the weak entry in the queue expires.
  Task<Permit> acquire() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard l(mu_);
      if (free_ > 0) {
        --free_;
        co_return Permit(this);
      }
      w = std::make_shared<Waiter>(ex);
      waiters_.push_back(w);
    }
    boost::system::error_code ec;
    co_await w->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      bool pass_on = false;
      {
        std::lock_guard l(mu_);
        pass_on = w->granted;  // handed over while the wait was being cancelled
      }
      // release() locks mu_ itself and the mutex is not recursive, so the guard above has to be
      // closed before this call.
      if (pass_on) release();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Permit(this);
  }

 private:
  struct Waiter {
    // The single slot holds a wake-up sent between queuing and the start of the receive, so an
    // early grant is not lost.
    explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // guarded by mu_
  };

  // When a waiter takes over, free_ is not raised: the permit is never counted as free, so a
  // newcomer in acquire() cannot overtake the queue. The count goes up only when no live waiter is
  // left.
  void release() {
    std::lock_guard l(mu_);
    while (!waiters_.empty()) {
      std::shared_ptr<Waiter> w = waiters_.front().lock();
      waiters_.pop_front();
      if (!w) continue;
      // The permit passes straight to the first live waiter.
      w->granted = true;
      w->wake.try_send(boost::system::error_code{});
      return;
    }
    ++free_;
  }

  std::mutex mu_;
  std::size_t free_;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

// Provider lookups of every start in the process share these.
LookupPermits& provider_permits() {
  // Permits keep a raw pointer to this object, so it needs static storage. The language makes its
  // first construction thread-safe.
  static LookupPermits permits(kProviderLookupPermits);
  return permits;
}

// The end of one size question: the answer or the peer's error, none when it timed out.
struct MetaOutcome {
  PeerId peer;
  std::optional<std::expected<MediaMeta, std::string>> answer;
};

// One size question, run as a coroutine of its own; its outcome goes into `out`, which may
// have no reader any more. Takes only values and pointers that outlive it.
Task<void> ask_meta(DownloadNetwork* net, Clock* clock, PeerId peer, std::string cid,
                    Channel<MetaOutcome> out) {
  // Stays empty when the time limit passes, which lets the reader tell a timeout from an error the
  // peer reported.
  std::optional<std::expected<MediaMeta, std::string>> answer;
  try {
    Task<std::expected<MediaMeta, std::string>> request = net->request_media_meta(peer, cid);
    Task<std::optional<std::expected<MediaMeta, std::string>>> bounded =
        with_timeout(*clock, kMetaLimit, std::move(request));
    answer = co_await std::move(bounded);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error answer. The reader counts outcomes, and one that
    // never arrived would keep it waiting until its own limit.
    answer.emplace(std::unexpected(std::string(e.what())));
  }
  out.try_send(MetaOutcome{std::move(peer), std::move(answer)});
}

std::expected<std::string, std::string> read_record_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  // The limit is 1,048,576 bytes, and a record of exactly that size is still read.
  if (size > kLargestPartmeta) return std::unexpected(fmt::format("record of {} bytes", size));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return text;
}

// What the partial files on disk allow.
struct PartialState {
  bool discarded = false;  // an incompatible record and its data file were deleted
  bool orphaned = false;   // a record whose data file lacks its chunks was deleted with the file
  bool resume = false;
  media::PartialMeta meta;  // when resume
  std::string error;        // the start fails with this when not empty
};

// How far into the data file the chunks a record marks present reach.
std::uint64_t recorded_reach(const media::PartialMeta& meta) {
  // A record without a bitmap counts received bytes as one run from the start of the file, so the
  // count itself is the reach.
  if (!meta.bitmap_hex) return std::min(meta.bytes_received, meta.total_size);
  const std::uint64_t n = media::chunk_count(meta.total_size, kChunkSize);
  const std::vector<bool> flags = media::decode_chunk_bitmap(*meta.bitmap_hex, n);
  // Only the highest chunk present matters, since the file must be at least that long. Here i is
  // one past the chunk's index, so i * kChunkSize is the chunk's end. With chunks of 4 bytes and a
  // total of 10, chunks 0 and 2 give i = 3 and min(12, 10) = 10, while chunk 0 alone gives 4.
  for (std::uint64_t i = n; i > 0; --i)
    if (flags[i - 1]) return std::min(i * kChunkSize, meta.total_size);
  return 0;
}

// Works in two passes: the first deletes an unusable record together with its data file, the
// second looks again and loads what is there. Finding no record in the second pass is not an
// error; it returns with resume false, and the caller starts afresh.
PartialState inspect_partial(fs::path data_dir, std::string cid, std::optional<std::uint64_t> recorded) {
  PartialState out;
  const fs::path meta_path = media::partmeta_path(data_dir, cid);
  const fs::path part_path = media::part_file_path(data_dir, cid);
  std::error_code ec;
  if (fs::exists(meta_path, ec)) {
    // A record that cannot be read or parsed leaves this false, so it is discarded in the same way
    // as one with another chunk size.
    bool compatible = false;
    bool held = true;
    if (auto text = read_record_text(meta_path)) {
      if (auto meta = media::PartialMeta::deserialize(*text)) {
        compatible = meta->chunk_size == kChunkSize && total_is_believable(meta->total_size, recorded);
        // A crash after the data file was moved into place, or its loss, leaves the record
        // alone: trusting it would mark zeros of a new file as received.
        std::error_code size_error;
        const std::uintmax_t length = fs::file_size(part_path, size_error);
        // An incompatible record skips the length check, so discarded and orphaned are never both
        // set, and recorded_reach never sizes a bitmap from an unbelievable total. A missing data
        // file counts as length 0, which still suits a record with no chunk marked: its reach is 0
        // as well.
        held = !compatible || recorded_reach(*meta) <= (size_error ? 0 : length);
      }
    }
    if (!compatible || !held) {
      out.discarded = !compatible;
      out.orphaned = !held;
      fs::remove(meta_path, ec);
      fs::remove(part_path, ec);
    }
  }
  ec.clear();
  if (!fs::exists(meta_path, ec)) return out;
  auto text = read_record_text(meta_path);
  if (!text) {
    out.error = "read partmeta: " + text.error();
    return out;
  }
  auto meta = media::PartialMeta::deserialize(*text);
  if (!meta) {
    out.error = "parse partmeta: " + meta.error().text();
    return out;
  }
  out.resume = true;
  out.meta = std::move(*meta);
  return out;
}

// The fresh record, written before the data file is opened.
std::string write_fresh_record(fs::path data_dir, std::string cid, media::PartialMeta meta) {
  std::error_code ec;
  fs::create_directories(media::base_media_dir(data_dir), ec);
  auto w = media::write_partial_meta(data_dir, cid, meta);
  if (!w) return "write partmeta: " + w.error().text();
  // Empty text stands for success, as in the error fields of PartialState and OpenedPart.
  return {};
}

// The file is set only when error is empty; extended and old_length are there for the caller's log
// line.
struct OpenedPart {
  std::shared_ptr<PartFile> file;
  std::string error;
  bool extended = false;
  std::uint64_t old_length = 0;
};

OpenedPart open_part(fs::path path, std::uint64_t total) {
  OpenedPart out;
  auto f = PartFile::open(path);
  if (!f) {
    out.error = "open part file: " + f.error();
    return out;
  }
  // A length that cannot be read counts as 0, so the file is then set to the full total. A file
  // found to be longer than the total is left as it is.
  out.old_length = (*f)->length().value_or(0);
  if (out.old_length < total) {
    if (auto s = (*f)->set_length(total); !s) {
      out.error = "set_len pre-alloc: " + s.error();
      return out;  // the file closes here
    }
    out.extended = true;
  }
  out.file = std::move(*f);
  return out;
}

// Without a store no size counts as recorded, and total_is_believable falls back on its general
// cap. The shared_ptr is taken by value so that the store lives as long as the query.
std::optional<std::uint64_t> lookup_recorded_size(std::shared_ptr<core::SqliteStore> store, std::string cid) {
  if (!store) return std::nullopt;
  return store->recorded_media_size(cid);
}

const char* source_name(bool from_vessa) { return from_vessa ? "vessa" : "media"; }

std::string media_source_payload(std::string_view cid, const PeerId& peer, bool from_vessa) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("cid").string(cid);
  w.key("peer").string(peer.to_base58());
  w.key("source").string(source_name(from_vessa));
  w.end_object();
  return out;
}

// The DHT's answer under the process-wide limit; empty when it does not come in time.
Task<PeerSet> providers_within_limit(const SchedulerContext& ctx, std::string cid) {
  Task<LookupPermits::Permit> take = provider_permits().acquire();
  // The permit lives until the coroutine ends, so it is held during the whole lookup and given
  // back even if that throws. Waiting for it is not part of kStartProviderLimit, which starts only
  // once the permit is held.
  LookupPermits::Permit permit = co_await std::move(take);
  Task<std::optional<PeerSet>> lookup =
      with_timeout(*ctx.clock, kStartProviderLimit, ctx.net->find_media_providers(std::move(cid)));
  std::optional<PeerSet> found = co_await std::move(lookup);
  co_return found ? std::move(*found) : PeerSet{};
}

struct Candidates {
  std::vector<PeerId> list;
  std::vector<PeerId> registry;  // the registry's peers, counted when only confirmed ones join
};

// Candidates come in a fixed order, and the first mention of a peer decides its place: attesters,
// registry peers, known sources, then connected peers with roles. The hint goes to the front
// unless an earlier source has already named it. Providers are looked up only when all of these
// gave nobody. The order matters to a resume, which takes its first peer from the front of the
// list.
Task<Candidates> gather_candidates(const SchedulerContext& ctx, std::string cid, PeerId peer_hint,
                                   const std::unordered_set<PeerId>* refused) {
  Candidates out;
  std::unordered_set<PeerId> listed;
  // A peer that said it lacks the file is no candidate, however it is named.
  if (refused) listed.insert(refused->begin(), refused->end());
  auto add = [&](const PeerId& p) {
    if (p == ctx.local_peer) return;
    if (listed.insert(p).second) out.list.push_back(p);
  };

  if (ctx.state && ctx.state->attestation_book) {
    const std::vector<core::vessa::AttesterStamp> stamps = ctx.state->attestation_book->with(
        [&](const core::vessa::AttestationBook& book) { return book.attesters(cid); });
    for (const auto& s : stamps) add(s.attester);
  }

  if (ctx.state && ctx.state->vessa_registry) {
    std::vector<core::vessa::VessaPeer> found;
    {
      // The guard lives only in this block, so the registry is unlocked before the network waits
      // further down.
      Task<AsyncLocked<VessaRegistry>::Guard> lock = ctx.state->vessa_registry->lock();
      AsyncLocked<VessaRegistry>::Guard registry = co_await std::move(lock);
      const VessaRegistry::ContactTimes no_contacts;
      const std::int64_t unix_now = ctx.clock->unix_seconds();
      found =
          VessaRegistry::candidates_for_cid(cid, registry->peers(), no_contacts, ctx.clock->now(),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now, 0)));
    }
    for (const auto& p : found) {
      if (p.peer_id == ctx.local_peer) continue;
      add(p.peer_id);
      // Recorded even when add() turned the peer away as a duplicate or as refused, because this
      // list is only counted for a log line.
      out.registry.push_back(p.peer_id);
    }
  }

  const std::vector<PeerId> known = ctx.net->known_media_sources(cid);
  for (const auto& p : known) add(p);

  if (peer_hint != ctx.local_peer && !listed.contains(peer_hint)) {
    // Without this entry the roles query below could list the hint a second time. A refused hint
    // is in the set already and so never gets here.
    listed.insert(peer_hint);
    out.list.insert(out.list.begin(), peer_hint);
  }

  {
    const Duration limit = out.list.empty() ? kRolesQueryEmptyLimit : kRolesQueryLimit;
    Task<std::optional<std::vector<PeerId>>> ask =
        with_timeout(*ctx.clock, limit, ctx.net->connected_peers_with_roles());
    std::optional<std::vector<PeerId>> users = co_await std::move(ask);
    if (users) {
      for (const auto& p : *users) add(p);
    }
  }

  if (out.list.empty()) {
    Task<PeerSet> ask = providers_within_limit(ctx, cid);
    PeerSet providers = co_await std::move(ask);
    for (const auto& p : providers) add(p);
  } else {
    log::info(kLog, "[MEDIA-SWARM] DHT skipped for {} ({} local candidates)", cid_prefix(cid),
              out.list.size());
  }
  co_return out;
}

// The first usable answer of the size question and who agrees with it.
struct MetaChoice {
  std::string error;  // the start fails with this when not empty
  PeerId first;
  MediaMeta meta;
  std::vector<PeerId> confirmed;        // usable answers naming the chosen total, in arrival order
  std::unordered_set<PeerId> kept_out;  // never join the transfer
  std::unordered_set<PeerId> refused;   // answered that they lack the file
};

struct UsableAnswer {
  PeerId peer;
  MediaMeta meta;
};

// Starts one ask_meta per candidate and collects outcomes until all are in, a wait runs out, or
// kMetaCollection has passed since the first usable answer. Then one total is chosen, and peers
// that named another are kept out, since their chunks would belong to a different file. If A and B
// name 100, C names 90, A answers first and there are no suspects or recorded size, then 100 is
// chosen, A and B are confirmed and C is kept out.
Task<MetaChoice> ask_every_candidate(const SchedulerContext& ctx, const std::string& cid,
                                     const std::vector<PeerId>& candidates,
                                     std::optional<std::uint64_t> recorded,
                                     const std::unordered_set<PeerId>* suspects) {
  MetaChoice out;
  std::string last_error = "no candidates";
  log::info(kLog, "[MEDIA-SWARM] Trying V2 meta for {} against {} peers IN PARALLEL: {}", cid_prefix(cid),
            candidates.size(), peer_list_text(candidates));

  auto ex = co_await asio::this_coro::executor;
  // One slot per candidate leaves room for every outcome, as each ask_meta sends just one, even
  // when the reader has stopped reading.
  Channel<MetaOutcome> outcomes(ex, std::max<std::size_t>(candidates.size(), 1));
  for (const auto& p : candidates) {
    asio::co_spawn(ex, ask_meta(ctx.net, ctx.clock, p, cid, outcomes), asio::detached);
  }

  std::vector<UsableAnswer> usable;
  std::vector<std::pair<PeerId, std::uint64_t>> named_totals;  // every total above 0 a peer named
  std::optional<TimePoint> first_usable_at;
  std::size_t finished = 0;
  while (finished < candidates.size()) {
    // Until a usable answer arrives, each wait gets the full limit anew. After that only the rest
    // of the collection window is left, so a run of late answers cannot stretch it.
    Duration wait = kMetaLimit;
    if (first_usable_at) {
      const Duration left = *first_usable_at + kMetaCollection - ctx.clock->now();
      if (left <= Duration::zero()) break;
      wait = left;
    }
    Task<std::optional<std::optional<MetaOutcome>>> next = with_timeout(*ctx.clock, wait, outcomes.receive());
    std::optional<std::optional<MetaOutcome>> got = co_await std::move(next);
    // The outer optional is empty on a timeout, the inner one when the channel gives no outcome.
    // Either way the choice is made from what has arrived.
    if (!got || !*got) break;
    ++finished;
    MetaOutcome& o = **got;
    const std::string peer_text = o.peer.to_base58();
    if (!o.answer) {
      log::debug(kLog, "[MEDIA-SWARM] V2 meta timeout from {} for {}", peer_text, cid_prefix(cid));
      last_error = "meta request timed out";
    } else if (!o.answer->has_value()) {
      log::debug(kLog, "[MEDIA-SWARM] V2 meta error from {} for {}: {}", peer_text, cid_prefix(cid),
                 o.answer->error());
      last_error = o.answer->error();
      // Only this kind of error bars the peer. After a timeout or another error it can still join
      // when the caller builds its list from all candidates.
      if (lacks_file(last_error)) out.refused.insert(o.peer);
    } else {
      const MediaMeta& m = **o.answer;
      if (m.size == 0) {
        log::debug(kLog, "[MEDIA-SWARM] V2 meta empty from {} for {}", peer_text, cid_prefix(cid));
        last_error = "file is empty";
      } else if (!total_is_believable(m.size, recorded)) {
        // A size that cannot be the file's is no better than no answer.
        log::debug(kLog, "[MEDIA-SWARM] V2 meta from {} for {} names {}B: total size does not match",
                   peer_text, cid_prefix(cid), m.size);
        last_error = "total size does not match";
        // Noted although the answer is unusable: this total cannot equal the chosen one, which
        // passed the same check, so the peer ends up in kept_out.
        named_totals.emplace_back(o.peer, m.size);
      } else {
        log::info(kLog, "[MEDIA-SWARM] V2 meta OK from {} for {} ({}B, {}, from={})", peer_text,
                  cid_prefix(cid), m.size, media_server::safe_content_type(m.mime),
                  source_name(m.from_vessa));
        // Sent for every usable answer before the choice is made, so it may name a peer that is
        // later kept out.
        ctx.emit("media-source", media_source_payload(cid, o.peer, m.from_vessa));
        named_totals.emplace_back(o.peer, m.size);
        usable.push_back(UsableAnswer{o.peer, m});
        if (!first_usable_at) first_usable_at = ctx.clock->now();
      }
    }
    if (first_usable_at && ctx.clock->now() - *first_usable_at >= kMetaCollection) break;
  }
  // Requests still running are left to end on their own; nobody reads their outcomes.

  if (usable.empty()) {
    out.error = fmt::format("no peer has file (tried {}): {}", candidates.size(), last_error);
    co_return out;
  }

  // Peers that sent chunks of a failed verification give the size only when nobody else does.
  const UsableAnswer* chosen = nullptr;
  // Becomes true only when a peer outside the suspects gave a usable answer, and then all suspects
  // are kept out. If only suspects answered, the first of them is chosen and none is barred for
  // being a suspect, so the download can still go on.
  bool skip_suspects = false;
  if (suspects && !suspects->empty()) {
    for (const auto& u : usable) {
      if (!suspects->contains(u.peer)) {
        chosen = &u;
        skip_suspects = true;
        break;
      }
    }
  }
  if (!chosen) chosen = &usable.front();
  out.first = chosen->peer;
  out.meta = chosen->meta;

  for (const auto& named : named_totals) {
    if (named.second != chosen->meta.size) out.kept_out.insert(named.first);
  }
  if (skip_suspects) {
    for (const auto& s : *suspects) out.kept_out.insert(s);
  }
  // The chosen peer is always among these: it matches its own total, and suspects are barred only
  // when the choice is not one of them.
  for (const auto& u : usable) {
    if (!out.kept_out.contains(u.peer)) out.confirmed.push_back(u.peer);
  }
  co_return out;
}

}  // namespace start_detail

// A recorded size above 0 demands an exact match: with 500 recorded, 500 passes and 499 does not.
// A recorded size of 0 counts as none, and the total must then lie between 1 and
// kLargestBelievedTotal.
bool total_is_believable(std::uint64_t total, std::optional<std::uint64_t> recorded_size) {
  // A message may record any size; past the absolute cap even a recorded one is a lie (its
  // bitmap and pre-sized file alone would exhaust the machine).
  if (total > kLargestRecordedTotal) return false;
  if (recorded_size && *recorded_size > 0) return total == *recorded_size;
  return total > 0 && total <= kLargestBelievedTotal;
}

// The refused set is read and written: its peers are no candidates, and peers that answer that
// they lack the file are added to it. The suspects are only read. Both pointers may be null;
// otherwise they must, like ctx, stay valid until the coroutine ends. A failure after the record
// is written leaves the files on disk, where the next start's inspect_partial finds them.
Task<std::expected<SwarmTransfer, std::string>> fetch_media_from_swarm(
    const SchedulerContext& ctx, std::string cid, PeerId peer_hint,
    const std::unordered_set<PeerId>* suspects, std::unordered_set<PeerId>* refused) {
  namespace sd = start_detail;
  namespace media = core::media;
  using Failed = std::unexpected<std::string>;

  Task<sd::Candidates> gather = sd::gather_candidates(ctx, cid, peer_hint, refused);
  sd::Candidates candidates = co_await std::move(gather);
  if (candidates.list.empty()) co_return Failed("no user peers connected");

  std::shared_ptr<core::SqliteStore> store = ctx.state ? ctx.state->store : nullptr;
  Task<std::optional<std::uint64_t>> size_lookup =
      file_work(ctx, [store, cid] { return sd::lookup_recorded_size(store, cid); });
  const std::optional<std::uint64_t> recorded = co_await std::move(size_lookup);

  const std::filesystem::path data_dir = ctx.data_dir;
  Task<sd::PartialState> inspect =
      file_work(ctx, [data_dir, cid, recorded] { return sd::inspect_partial(data_dir, cid, recorded); });
  sd::PartialState partial = co_await std::move(inspect);
  if (partial.discarded) {
    log::info(kLog, "[MEDIA-SWARM] Discarding incompatible partial for {} (chunk_size mismatch)",
              cid_prefix(cid));
  }
  if (partial.orphaned) {
    log::info(kLog, "[MEDIA-SWARM] Discarding partial for {}: its data file lacks the recorded chunks",
              cid_prefix(cid));
  }
  if (!partial.error.empty()) co_return Failed(partial.error);

  SwarmTransfer t;
  t.cid = cid;
  if (refused) t.refused = *refused;
  t.partmeta_path = media::partmeta_path(data_dir, cid);
  t.part_path = media::part_file_path(data_dir, cid);
  // Only the size question can set this, so a resumed transfer takes the wider peer list below. On
  // a resume choice stays empty too, and its kept_out bars nobody.
  bool from_vessa = false;
  PeerId first;
  sd::MetaChoice choice;

  if (partial.resume) {
    const media::PartialMeta& meta = partial.meta;
    t.total_size = meta.total_size;
    t.mime = media_server::safe_content_type(meta.mime_type);
    const std::uint64_t n = media::chunk_count(meta.total_size, kChunkSize);
    t.bitmap.assign(n, 0);
    if (meta.bitmap_hex) {
      log::info(kLog, "[MEDIA-SWARM] Resuming {} from bitmap ({} chunks)", cid_prefix(cid), n);
      const std::vector<bool> flags = media::decode_chunk_bitmap(*meta.bitmap_hex, n);
      for (std::uint64_t i = 0; i < n; ++i) t.bitmap[i] = flags[i] ? 1 : 0;
    } else {
      log::info(kLog, "[MEDIA-SWARM] Resuming {} from legacy bytes_received={}/{}", cid_prefix(cid),
                meta.bytes_received, meta.total_size);
      // Only whole chunks are marked, and a partly received one is fetched again. With chunks of 4
      // bytes, a total of 10 and 9 bytes received, 9 / 4 marks chunks 0 and 1. The min keeps the
      // index inside the bitmap if the record claims more bytes than the file has.
      const std::uint64_t whole = std::min(n, meta.bytes_received / kChunkSize);
      for (std::uint64_t i = 0; i < whole; ++i) t.bitmap[i] = 1;
    }
    // No size question on a resume: peers that spoiled an earlier attempt go last.
    if (suspects && !suspects->empty()) {
      // The stable form keeps the gathered order within both groups, so a hint at the front stays
      // there unless it is a suspect.
      std::stable_partition(candidates.list.begin(), candidates.list.end(),
                            [&](const PeerId& p) { return !suspects->contains(p); });
    }
    first = candidates.list.front();
  } else {
    Task<sd::MetaChoice> ask = sd::ask_every_candidate(ctx, cid, candidates.list, recorded, suspects);
    choice = co_await std::move(ask);
    t.refused.insert(choice.refused.begin(), choice.refused.end());
    // Done before the error check, so that a failed start also tells the caller which peers lack
    // the file.
    if (refused) refused->insert(choice.refused.begin(), choice.refused.end());
    if (!choice.error.empty()) co_return Failed(choice.error);
    // The size question takes a while: the file may have been filed meanwhile.
    if (co_await filed_in_store(ctx, cid)) co_return Failed(std::string(kAlreadyFiled));
    t.total_size = choice.meta.size;
    t.mime = media_server::safe_content_type(choice.meta.mime);
    from_vessa = choice.meta.from_vessa;
    first = choice.first;
    t.bitmap.assign(media::chunk_count(t.total_size, kChunkSize), 0);

    media::PartialMeta record;
    record.total_size = t.total_size;
    record.mime_type = t.mime;
    record.bytes_received = 0;
    record.bitmap_hex = media::encode_chunk_bitmap(std::vector<bool>(t.bitmap.size(), false));
    record.chunk_size = kChunkSize;
    // If the start stops after this write, the next one finds a record with no chunk marked. Its
    // reach of 0 fits a data file of any length, or none, so the resume begins with every chunk
    // missing.
    Task<std::string> write =
        file_work(ctx, [data_dir, cid, record] { return sd::write_fresh_record(data_dir, cid, record); });
    const std::string write_error = co_await std::move(write);
    if (!write_error.empty()) co_return Failed(write_error);
  }

  const std::filesystem::path part_path = t.part_path;
  const std::uint64_t total = t.total_size;
  Task<sd::OpenedPart> open = file_work(ctx, [part_path, total] { return sd::open_part(part_path, total); });
  sd::OpenedPart opened = co_await std::move(open);
  if (!opened.error.empty()) co_return Failed(opened.error);
  if (opened.extended) {
    log::info(kLog, "[MEDIA-SWARM] Pre-allocated {} to {} bytes (was {})", cid_prefix(cid), total,
              opened.old_length);
  }
  t.file = std::move(opened.file);

  if (!from_vessa) {
    // Candidates that gave no answer join too; only the refused peers and those kept out by the
    // size question are left aside.
    t.peers.push_back(first);
    for (const auto& p : candidates.list) {
      if (p == first || p == ctx.local_peer || choice.kept_out.contains(p) || t.refused.contains(p)) continue;
      t.peers.push_back(p);
    }
    log::info(kLog, "[MEDIA-SWARM] {} peers for {}: {}", t.peers.size(), cid_prefix(cid),
              peer_list_text(t.peers));
  } else {
    // A size that came from a vessa source narrows the list to peers that named the same total
    // themselves; silent candidates stay out.
    t.peers = choice.confirmed;
    if (t.peers.empty()) t.peers.push_back(first);
    const std::size_t registry = candidates.registry.size();
    // Confirmed peers can outnumber the registry's, since other sources also supply candidates.
    // With 2 in the registry and 3 confirmed, the unsigned difference would wrap around, so 0 is
    // used.
    const std::size_t skipped = registry > t.peers.size() ? registry - t.peers.size() : 0;
    log::info(kLog,
              "[MEDIA-SWARM] from=vessa: {} confirmed Vessa peer(s) for {} (skipping {} unconfirmed registry "
              "peers)",
              t.peers.size(), cid_prefix(cid), skipped);
  }

  const auto missing = std::find(t.bitmap.begin(), t.bitmap.end(), std::uint8_t{0});
  // The cursor starts at the first missing chunk: a bitmap of 1, 1, 0, 1 gives 2. A complete
  // bitmap gives 0 rather than an index past the end.
  t.cursor = missing == t.bitmap.end() ? 0 : static_cast<std::uint64_t>(missing - t.bitmap.begin());
  std::vector<bool> flags(t.bitmap.size());
  for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = t.bitmap[i] != 0;
  // Worked out from the bitmap instead of copied from the record, so an old count that ended
  // inside a chunk does not include bytes that will be fetched again.
  t.bytes_received = media::bytes_in_present_chunks(flags, t.total_size, kChunkSize);

  const TimePoint now = ctx.clock->now();
  // Counts the start as a search, so refresh_providers waits a full period before its first
  // lookup.
  t.last_provider_search = now;
  t.last_progress = now;
  t.paused = false;
  t.window_counter = 0;
  // Reports the bytes a resume already holds before any new chunk arrives.
  ctx.emit("media-progress", progress_payload(cid, t.bytes_received, t.total_size));
  t.last_progress_event = now;
  co_return std::move(t);
}

}  // namespace qb::desktop::download_scheduler
