// The hubra fallback for one piece of media (in practice a thumbnail no peer delivered):
// every node of hubra_nodes.txt is asked for "/media/<cid>" in up to three passes, and only
// bytes whose SHA-256 is the CID and that the content filter lets through are stored and
// announced with "media-ready". Each call is a task of its own on the caller's executor,
// keeps no state between calls and may run beside other calls for the same CID (the blob
// writes skip a file that is already there). Its waits and limits run on the given Clock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/host/app_handle.h"

namespace qb::core::moderation {
struct ContentFilterState;
}

namespace qb::desktop::media_fetch {

inline constexpr const char* kMediaFetchLog = "quillbeam_desktop::media_fetch";
inline constexpr const char* kHubraNodesFile = "hubra_nodes.txt";
// The whole of one request to one node, from connecting to the body's last byte.
inline constexpr Duration kHubraMediaTimeout = std::chrono::seconds(60);
// Media from a node is held in memory whole, so its size is bounded like any other GET.
inline constexpr std::size_t kHubraMediaBodyCap = discovery::kDefaultBodyCap;
inline constexpr std::string_view kHubraFetchContext = "hubra_fetch";

// The filter state as the application shares it: the slot is empty until a filter is loaded.
using SharedContentFilter = SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>;

// The media URL for one line of the hubra list. A line that names its scheme as "http://" or
// "https://" takes the shared form of a hubra base (trailing "/" removed); any other line,
// "HTTP://..." included, gets "http://" in front as it stands. Then "/media/" and the CID.
std::string hubra_media_url(std::string_view line, std::string_view cid);

// Fetches `cid` from the listed hubra nodes unless it is already on disk. Asks nothing for a
// text that is not a content id or when the list is empty or missing. With a group id and a
// store the file goes to the group's folder under the media root and is indexed there;
// otherwise to <data_dir>/media, unindexed. Without a store or a filter nothing is checked
// against the blocklist; a refused item ends the call. A failed GET, a wrong digest or a
// failed blob write only moves on to the next node. Never throws for bad input or a bad
// answer; the outcome is seen in the store, the event and the log.
Task<void> fetch_media_from_hubra(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                                  std::string cid, std::optional<std::string> group_id,
                                  std::shared_ptr<core::SqliteStore> store,
                                  std::shared_ptr<SharedContentFilter> content_filter, Clock& clock);

}  // namespace qb::desktop::media_fetch
