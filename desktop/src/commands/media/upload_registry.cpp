/*
 * Keeps the map of running uploads and tells the page about each insertion and removal. The map
 * shares its entries by pointer, so an upload can keep working on its entry while others look it
 * up. Cancelling only sets a flag in the entry; the entry stays listed until remove_upload is
 * called for it. The three coroutines take the same lock before they touch the map.
 */
#include "desktop/src/commands/media/upload_registry.h"

#include "base/src/log.h"
#include "base/src/uuid.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kUploadRegistryLog = "quillbeam_desktop::commands::media";

// Walks the map without locking, so the caller must hold the registry's lock.
void emit_registered_uploads(const std::shared_ptr<AppHandle>& app,
                             const std::map<std::string, std::shared_ptr<UploadEntry>>& uploads) {
  if (!app || !app->emit) return;
  app->emit(events::kUploadProgress.name, to_json(plain_upload_snapshot(uploads)).text);
}

}  // namespace

std::shared_ptr<UploadEntry> new_upload_entry(std::string filename, std::string mime_type,
                                              std::uint64_t bytes_total, TimePoint now) {
  auto entry = std::make_shared<UploadEntry>();
  entry->upload_id = uuid_v4();
  entry->filename = std::move(filename);
  entry->mime_type = std::move(mime_type);
  entry->bytes_total = bytes_total;
  entry->last_sample.set(UploadEntry::Sample{now, 0});
  return entry;
}

std::vector<UploadProgress> plain_upload_snapshot(
    const std::map<std::string, std::shared_ptr<UploadEntry>>& uploads) {
  std::vector<UploadProgress> list;
  list.reserve(uploads.size());
  // Map order: the list is sorted by upload id, not by the time an upload began.
  for (const auto& item : uploads) {
    const UploadEntry& e = *item.second;
    list.push_back(UploadProgress{
        .upload_id = e.upload_id,
        .filename = e.filename,
        .mime_type = e.mime_type,
        .bytes_sent = 0,
        .bytes_total = e.bytes_total,
        .speed_bps = 0,
        .eta_secs = 0,
        .pct = 0,
    });
  }
  return list;
}

Task<void> register_upload(AppState& state, const std::shared_ptr<AppHandle>& app,
                           std::shared_ptr<UploadEntry> entry) {
  auto uploads = co_await state.uploads->lock();
  // Copied first, since the next statement moves from `entry`; an entry already under this id
  // would be replaced.
  const std::string id = entry->upload_id;
  (*uploads)[id] = std::move(entry);
  // Emitted under the lock, so that the page sees the lists in the order of the changes.
  emit_registered_uploads(app, *uploads);
}

Task<void> remove_upload(AppState& state, const std::shared_ptr<AppHandle>& app,
                         const std::string& upload_id) {
  auto uploads = co_await state.uploads->lock();
  // An unknown id erases nothing, and the snapshot is emitted all the same.
  uploads->erase(upload_id);
  emit_registered_uploads(app, *uploads);
}

Task<bool> request_upload_cancel(AppState& state, const std::string& upload_id) {
  auto uploads = co_await state.uploads->lock();
  const auto it = uploads->find(upload_id);
  if (it == uploads->end()) co_return false;
  // Raised under the lock, so remove_upload cannot take the entry away between the lookup and this
  // store.
  it->second->cancelled.store(true);
  log::info(kUploadRegistryLog, "[UPLOAD] Cancel requested for {} ({})", it->second->filename, upload_id);
  co_return true;
}

}  // namespace qb::desktop
