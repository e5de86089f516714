// Blocking work units: the store queries, file reads and writes, media packaging and
// firewall checks that asynchronous code must not run on its worker threads. Each unit is
// a plain function over its own copies of its inputs (texts and paths copied, buffers
// moved, the store shared), runs once on the blocking pool of its caller's runtime and
// gives back one value; it logs nothing, emits nothing and touches no shared state besides
// the store and the file system, so the caller alone decides what a failure means. Every
// unit is safe from any thread; run_unit starts one from a coroutine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "base/src/runtime.h"
#include "core/src/hls/segmenter.h"
#include "core/src/media/store_layout.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::blocking {

namespace fs = std::filesystem;

namespace unit_detail {

template <class Unit, class... Inputs>
struct UnitJob {
  Unit unit;
  std::tuple<Inputs...> inputs;
  // The inputs move into the unit's own parameters, so they go when the unit returns.
  auto run() {
    return std::apply([this](Inputs&... in) { return unit(std::move(in)...); }, inputs);
  }
};

// g++ 12 mishandles closures with owning members (and parameter packs) as they move
// through coroutine frames, so the pool's lambda carries only a pointer to the job that
// this frame keeps alive.
template <class Job>
auto run_job(asio::thread_pool& pool, std::shared_ptr<Job> job) -> Task<decltype(job->run())> {
  Job* raw = job.get();
  co_return co_await run_blocking(pool, [raw] { return raw->run(); });
}

}  // namespace unit_detail

// Runs `unit(inputs...)` once on `pool` and resumes the caller with its value. The task
// owns `unit` and the inputs, so nothing of the caller's frame is borrowed while the pool
// works; the inputs are released when the unit ends, whether it returns or throws. An
// exception escaping the unit reaches the caller as the failed join.
template <class Unit, class... Inputs>
auto run_unit(asio::thread_pool& pool, Unit unit, Inputs... inputs)
    -> Task<std::invoke_result_t<Unit, Inputs...>> {
  using Job = unit_detail::UnitJob<Unit, Inputs...>;
  return unit_detail::run_job(
      pool, std::make_shared<Job>(Job{std::move(unit), std::tuple<Inputs...>(std::move(inputs)...)}));
}

// ---- The network task's media exchanges.

// The whole file and its MIME type for a peer's whole-media request; none when the file
// is not in any media location or cannot be read.
std::optional<core::media::MediaWithMime> load_media_for_peer(fs::path data_dir, fs::path media_root,
                                                              std::string cid,
                                                              std::optional<std::string> hint);

// Stores an arriving whole-media answer as a content-addressed blob. A failed write is
// dropped: the file is simply fetched again when it is next wanted.
void store_inbound_media(fs::path data_dir, Bytes bytes, std::string mime);

struct MediaFileMeta {
  std::uint64_t size = 0;
  std::string mime;
  bool operator==(const MediaFileMeta&) const = default;
};
// Size and MIME type of a located file for a chunked-media META request; none when the
// file is not found or its size cannot be read, and then no side file is read.
std::optional<MediaFileMeta> probe_media_meta(fs::path data_dir, fs::path media_root, std::string cid,
                                              std::optional<std::string> hint);

// At most `max_length` bytes from `offset` for a CHUNK request: empty at or past the end,
// "media not found" when the file cannot be located, otherwise the read's own error.
Result<Bytes> read_media_chunk(fs::path data_dir, fs::path media_root, std::string cid,
                               std::optional<std::string> hint, std::uint64_t offset,
                               std::uint32_t max_length);

// The HLS package of the stored video that `cid` (its init or one of its segments)
// belongs to, made afresh from the video on disk; none when it cannot be made.
std::optional<core::hls::HlsPackage> run_hls_regeneration(std::shared_ptr<core::SqliteStore> store,
                                                          fs::path data_dir, fs::path media_root,
                                                          std::string cid);

// ---- The prioritised on-demand fetch.

// The size recorded for `cid` by the first message that carries it; 0 when no message
// does, when the store fails or when the recorded size is negative.
std::uint64_t lookup_media_size(std::shared_ptr<core::SqliteStore> store, std::string cid);

// ---- The firewall rule. Linux has no per-program inbound rule to ask for, so the rule
// always counts as present and there is nothing to install; the prompting logic around
// them is tested with its own fake.

// True when inbound connections to `executable` are allowed; none when the check cannot run.
std::optional<bool> probe_firewall_rule(fs::path executable);
// Asks for the inbound rule of `executable`; its outcome is judged by probing again.
void install_firewall_rule(fs::path executable);

}  // namespace qb::desktop::blocking
