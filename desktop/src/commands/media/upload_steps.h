// The upload's work on the file itself, from reading it to its HLS packaging: the content
// filter, the fast-start rewrite of a video, the store write under the group folder, the
// thumbnails and the segments in the HLS cache, with the three cancellation checkpoints.
// A file up to streamed_media_bound() is held whole; a larger one is copied in blocks into
// a private temporary file while it is hashed, judged by its digest alone, never decoded
// as an image, and packaged from the stored file. The file work blocks the calling
// coroutine's thread while it lasts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/commands/media/chosen_file.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr const char* kUploadLog = "quillbeam_desktop::commands::media";
inline constexpr std::string_view kUploadCancelled = "UPLOAD_CANCELLED";

// What the upload's media type makes of it: a case-sensitive prefix test.
enum class UploadKind { image, video, file };
UploadKind upload_kind(std::string_view mime_type);

// The file once stored, with everything the message names of it.
struct StoredUpload {
  std::filesystem::path media_root;
  std::string cid;
  std::string stored_name;  // inside the group folder
  std::uint64_t size = 0;   // bytes stored (a video's fast-start form)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumb_cid;  // empty when none
  Bytes inline_thumb;     // empty when none
  std::string hls_manifest;
  std::string hls_init_cid;
  std::vector<std::string> hls_segment_cids;
};

// Runs the upload's file steps on `file` (none: `open_error` is the read failure) for
// `group_id`, advancing entry.bytes_sent as the file is read and honouring entry.cancelled
// at the three checkpoints ("UPLOAD_CANCELLED"). Errors are the user's texts.
Task<std::expected<StoredUpload, std::string>> store_upload_file(const CommandContext& ctx,
                                                                 std::expected<ChosenFile, std::string>& file,
                                                                 const std::string& group_id,
                                                                 const std::string& mime_type,
                                                                 UploadEntry& entry);

// Tests only: awaited at each checkpoint (1, 2 and 3) just before the flag is read, and
// with 4 once the HLS step's checkpoint has passed. An empty hook removes it.
using UploadCheckpointHook = std::function<Task<void>(int checkpoint, UploadEntry& entry)>;
void set_upload_checkpoint_hook_for_tests(UploadCheckpointHook hook);
Task<void> upload_checkpoint_hook(int checkpoint, UploadEntry& entry);

// The first `n` characters of `text` (whole when shorter), never cut inside a UTF-8
// sequence.
std::string_view upload_text_prefix(std::string_view text, std::size_t n);

}  // namespace qb::desktop
