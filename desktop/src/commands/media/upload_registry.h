// The registry of running uploads (AppState::uploads) as the upload commands use it: an
// upload registers its entry and removes it when it ends, each change followed by one
// "upload-progress" with the plain list of what is left, and cancel_upload raises an
// entry's flag. Coroutines on the shared runtime; the registry's lock is held only for the
// change and its emission.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

// A new entry for an upload: a fresh id, the sample started at `now` with 0 bytes.
std::shared_ptr<UploadEntry> new_upload_entry(std::string filename, std::string mime_type,
                                              std::uint64_t bytes_total, TimePoint now);

// Every entry with its id, names and total, and 0 for what a computed snapshot measures.
std::vector<UploadProgress> plain_upload_snapshot(
    const std::map<std::string, std::shared_ptr<UploadEntry>>& uploads);

// Inserts `entry` under its id, then emits the plain snapshot (without a page, nothing).
Task<void> register_upload(AppState& state, const std::shared_ptr<AppHandle>& app,
                           std::shared_ptr<UploadEntry> entry);

// Removes the entry of `upload_id`, then emits the plain snapshot of the rest.
Task<void> remove_upload(AppState& state, const std::shared_ptr<AppHandle>& app,
                         const std::string& upload_id);

// Raises the cancellation flag of `upload_id` and logs it; false for an id not registered
// (nothing changes, nothing is logged).
Task<bool> request_upload_cancel(AppState& state, const std::string& upload_id);

}  // namespace qb::desktop
