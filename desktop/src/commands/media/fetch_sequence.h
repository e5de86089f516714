// The request sequence behind the three commands that ask the network for a media blob
// the node lacks: opening an item (fetch_media_on_demand, which runs the sequence as a
// detached task: the priority steps, then the download scheduler's foreground download as
// its one road, with the disk watch and the retries of an item up to the threshold),
// prefetching (prefetch_media) and one HLS blob (fetch_hls_segment), both run inside the
// command with their direct requests. One helper runs every form; FetchVariant says where
// the forms differ. Every pause and time stamp comes from the network handle's clock. The
// functions are coroutines of the shared runtime; the cells they touch are the AppState
// ones named below, each locked for one operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

// An opened item of at most this many bytes is watched on disk and asked for again.
inline constexpr std::uint64_t kFetchSizeThreshold = 10'485'760;
// The waits of an opened small item's watch (66 s in all).
inline constexpr std::chrono::seconds kFetchRetrySchedule[] = {3s, 3s, 5s, 5s, 10s, 10s, 10s, 10s, 10s};
// How long the opened item keeps background work at its smaller limit.
inline constexpr std::uint64_t kForegroundHoldMs = 60'000;
// The pause that lets the scheduler see the re-prioritisation before the requests go out.
inline constexpr Duration kReprioritisePause = 100ms;
// The holders are dialled again at most once, and not before this much of the task.
inline constexpr std::chrono::seconds kForcedReconnectAfter = 6s;

enum class FetchKind : std::uint8_t { on_demand, prefetch, hls_segment };

// What one form of the sequence does.
struct FetchVariant {
  FetchKind kind;
  std::string_view tag;     // log tag
  bool reports_local;       // a local file is logged and announced with media-ready
  bool prioritises;         // re-prioritise flag, foreground deadline, pause, size lookup
  bool one_road;            // the foreground download alone; items up to the threshold watched
  bool asks_holders;        // the peers recorded as holding the item are asked
  bool asks_author_always;  // the author is asked even when a holder already was
};
const FetchVariant& fetch_variant(FetchKind kind);

// The first 16 characters of `text` for a log line (all of it when shorter), never cut
// inside a character.
std::string fetch_log_cid(std::string_view text);

// Where the media settings put the media root, and the CID's index hint; a failing read
// counts as no setting and no hint.
struct MediaPlace {
  std::filesystem::path root;
  std::optional<std::string> hint;
};
MediaPlace media_place(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                       std::string_view cid);
// The item is in one of the places media_file_exists searches.
bool media_is_local(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                    std::string_view cid);

// The peer named by a base58 peer-id text, unless it is absent, does not parse or is the
// node itself.
std::optional<PeerId> fetch_author_peer(const std::optional<std::string>& author, const PeerId& self);

// Everything one run of the sequence holds, copied out of the AppState so that a detached
// run outlives the command.
struct FetchInputs {
  std::string cid;
  std::optional<PeerId> author;
  PeerId self;
  std::filesystem::path data_dir;
  std::shared_ptr<core::SqliteStore> store;
  NetworkHandle network;
  std::shared_ptr<AppHandle> app;
  AtomicCell<bool> reprioritise_downloads;
  AtomicCell<std::uint64_t> foreground_until_ms;
  Cell<std::optional<std::string>> foreground_download;
  Cell<TextSet> active_downloads;
  AsyncCell<core::vessa::VessaRegistry> vessa_registry;
};
FetchInputs fetch_inputs(const AppState& state, std::shared_ptr<AppHandle> app, std::string cid,
                         std::optional<PeerId> author);

// The sequence after the local check, in the form `variant` gives.
Task<void> run_fetch_sequence(const FetchVariant& variant, FetchInputs in);

// The commands; each answers null whatever happens once its arguments are read.
Task<CommandAnswer> fetch_media_on_demand(const CommandContext& ctx, std::string cid, std::string group_id,
                                          std::optional<std::string> author);
Task<CommandAnswer> prefetch_media(const CommandContext& ctx, std::string cid,
                                   std::optional<std::string> author);
Task<CommandAnswer> fetch_hls_segment(const CommandContext& ctx, std::string cid,
                                      std::optional<std::string> author);

}  // namespace qb::desktop
