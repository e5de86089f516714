#include "desktop/src/state/vessa_callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "base/src/buffer_pool.h"
#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "base/src/runtime.h"
#include "core/src/vessa/attestation_sign.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kCallbacksLog = "quillbeam_desktop::vessa";

// The file a fetch writes; removed unless the fetch completes.
class FetchFile {
 public:
  explicit FetchFile(std::filesystem::path path) : path_(std::move(path)) {}
  FetchFile(const FetchFile&) = delete;
  FetchFile& operator=(const FetchFile&) = delete;
  ~FetchFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  // Appends `data`, creating the file with the first piece; the last piece also flushes the
  // file to the disk and closes it. A fragment of one chunk thus costs one trip to the
  // blocking pool, not three.
  std::expected<void, std::string> append(const Bytes& data, bool last) {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) return std::unexpected("cannot create " + path_.string());
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("cannot write " + path_.string());
      done += static_cast<std::size_t>(n);
    }
    if (!last) return {};
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!synced || !closed) return std::unexpected("cannot write " + path_.string());
    kept_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Hashes and appends `data` on the pool (the last piece also flushes and closes the file);
// the caller keeps all three alive until it is done.
Task<std::expected<void, std::string>> hash_and_append(asio::thread_pool& pool, FetchFile* file,
                                                       Sha256Hasher* hasher, const Bytes* data, bool last) {
  auto job = [file, hasher, data, last] {
    hasher->update(*data);
    return file->append(*data, last);
  };
  co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace

Task<FetchOutcome> fetch_cid_from_peer(const NetworkHandle& handle, asio::thread_pool& blocking, PeerId peer,
                                       std::string cid, FetchTarget target) {
  auto meta = co_await handle.request_media_meta(peer, cid);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  const std::uint64_t cap = std::min(target.size_cap, kMaxFetchSize);
  if (meta->size < 1 || meta->size > cap)
    co_return std::unexpected("unexpected size " + std::to_string(meta->size));

  // The file lives in this frame; the blocking pool only borrows it while we wait.
  FetchFile file_in_frame(target.file);
  FetchFile* file = &file_in_frame;
  // Each chunk is hashed and written on the blocking pool while the next one is asked for;
  // still one request at a time, and the bytes reach the file and the hash in order.
  Sha256Hasher hasher_in_frame;
  Sha256Hasher* hasher = &hasher_in_frame;
  std::optional<Bytes> held;  // received, not yet written
  std::uint64_t offset = 0;
  while (offset < meta->size) {
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kFetchChunkLength, meta->size - offset));
    std::expected<Bytes, std::string> chunk;
    if (held) {
      auto both = co_await (hash_and_append(blocking, file, hasher, &*held, false) &&
                            handle.request_media_chunk(peer, cid, offset, length));
      if (auto& written = std::get<0>(both); !written) co_return std::unexpected(std::move(written.error()));
      chunk = std::move(std::get<1>(both));
    } else {
      chunk = co_await handle.request_media_chunk(peer, cid, offset, length);
    }
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->size() != length)
      co_return std::unexpected("chunk len mismatch " + std::to_string(chunk->size()) + " vs " +
                                std::to_string(length));
    // The chunk just written goes back for the next read to land in.
    if (held) chunk_buffers().give(std::move(*held));
    held = std::move(*chunk);
    offset += length;
  }
  // The size is at least one byte, so the last chunk is held here.
  if (auto r = co_await hash_and_append(blocking, file, hasher, &*held, true); !r)
    co_return std::unexpected(std::move(r.error()));
  chunk_buffers().give(std::move(*held));
  co_return FetchedContent{std::move(meta->mime), meta->size, hasher->finish_hex()};
}

Task<FetchOutcome> fetch_cid_from_peers(const NetworkHandle& handle, asio::thread_pool& blocking,
                                        std::string cid, std::optional<PeerId> hint, FetchTarget target,
                                        std::optional<PeerId> self) {
  // The hint is asked before the network task is: most fetches end with it.
  std::vector<PeerId> asked;
  std::string last_error;
  if (hint && hint != self) {
    auto got = co_await fetch_cid_from_peer(handle, blocking, *hint, cid, target);
    if (got) co_return got;
    last_error = std::move(got.error());
    asked.push_back(*hint);
  }
  auto connected = co_await handle.connected_peers_with_roles();
  for (auto& peer : connected) {
    if (peer == self || std::find(asked.begin(), asked.end(), peer) != asked.end()) continue;
    auto got = co_await fetch_cid_from_peer(handle, blocking, peer, cid, target);
    if (got) co_return got;
    last_error = std::move(got.error());
    asked.push_back(std::move(peer));
  }
  if (asked.empty()) co_return std::unexpected(std::string("no peers to ask"));
  co_return std::unexpected(std::move(last_error));
}

namespace {

Task<FetchOutcome> fetch_with_own_handle(NetworkHandle mine, asio::thread_pool* pool, std::string cid,
                                         std::optional<PeerId> hint, FetchTarget target,
                                         std::optional<PeerId> self) {
  co_return co_await fetch_cid_from_peers(mine, *pool, std::move(cid), std::move(hint), std::move(target),
                                          std::move(self));
}

}  // namespace

VessaContentFetcher make_vessa_content_fetcher(NetworkHandle handle, asio::thread_pool& blocking,
                                               std::optional<PeerId> self) {
  // Each call owns its own clone of the handle, so it outlives the callable if need be.
  auto fn = [handle = std::move(handle), pool = &blocking, self = std::move(self)](
                std::string cid, std::optional<PeerId> hint, FetchTarget target) {
    return fetch_with_own_handle(handle, pool, std::move(cid), std::move(hint), std::move(target), self);
  };
  return std::make_shared<
      const std::function<Task<FetchOutcome>(std::string, std::optional<PeerId>, FetchTarget)>>(
      std::move(fn));
}

VessaShardLister make_vessa_shard_lister(NetworkHandle handle) {
  auto fn = [handle = std::move(handle)](PeerId peer, std::string prefix,
                                         std::uint8_t bits) -> Task<ShardListing> {
    NetworkHandle mine = handle;
    co_return co_await mine.list_vessa_shard_all(std::move(peer), std::move(prefix), bits, 0,
                                                 NetworkHandle::kListShardPageLimit);
  };
  return std::make_shared<const std::function<Task<ShardListing>(PeerId, std::string, std::uint8_t)>>(
      std::move(fn));
}

std::function<void(const std::string&, std::uint64_t)> make_fragment_stored_emitter(
    std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](const std::string& cid, std::uint64_t size) {
    std::string payload;
    JsonWriter w(payload);
    w.begin_object();
    w.key("cid").string(cid);
    w.key("size").u64(size);
    w.end_object();
    emit(*app, events::kVessaFragmentStored, JsonText{std::move(payload)});
  };
}

std::function<void(const std::string&, const PeerId&)> make_attestation_emitter(
    std::shared_ptr<const p2p::Keypair> key, NetworkHandle handle) {
  return
      [key = std::move(key), handle = std::move(handle)](const std::string& cid, const PeerId& peer) mutable {
        log::info(kCallbacksLog, "[ATTEST-EMIT] firing for cid={} to peer={}",
                  std::string_view(cid).substr(0, 16), peer.to_base58());
        NetworkCommand cmd = net_cmd::PushAttestation{core::vessa::sign_attestation(*key, cid), peer};
        (void)handle.commands().try_send(std::move(cmd));
      };
}

std::optional<PeerId> parse_peer_id(std::string_view text) {
  auto id = PeerId::parse(text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Task<HasCidsOutcome> probe_peer_has_cids(NetworkHandle handle, PeerId peer, std::vector<std::string> batch) {
  auto held = co_await handle.query_vessa_has_cids(peer, batch);
  co_return HasCidsOutcome{std::move(batch), std::move(peer), std::move(held)};
}

Task<PushOutcome> notify_peer_of_piece(NetworkHandle handle,
                                       std::shared_ptr<std::atomic<std::uint64_t>> pause_until_ms,
                                       std::shared_ptr<LastPushMap> last_push, PushItem item) {
  const std::uint64_t now_ms = handle.clock().unix_millis();
  if (now_ms < pause_until_ms->load())
    co_return PushOutcome{std::move(item.cid), std::move(item.peer), PushResult::paused};
  const TimePoint now = handle.clock().now();
  last_push->with([&](auto& m) { m[item.cid] = now; });
  const bool ok = co_await handle.notify_vessa(item.peer, item.cid, item.mime, item.size);
  co_return PushOutcome{std::move(item.cid), std::move(item.peer),
                        ok ? PushResult::accepted : PushResult::refused};
}

Task<ProvidersOutcome> lookup_cid_providers(NetworkHandle handle, std::string cid) {
  auto providers = co_await handle.find_media_providers(cid);
  co_return ProvidersOutcome{std::move(cid), std::move(providers)};
}

}  // namespace qb::desktop
