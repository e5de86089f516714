// The upload commands: send_media_file posts a file the user chose into a group as a media
// message, and cancel_upload stops a running upload at its next checkpoint. An upload owns
// its entry of AppState::uploads from registration to removal. Coroutines on the shared
// runtime; the file work blocks the command's thread while it lasts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

// `file_token` is a token of the open dialog or a drop; `batch_ts` the timestamp shared by
// the files of one batch. Answers the MessageView of the new message, or the error text
// ("UPLOAD_CANCELLED" when cancelled at a checkpoint).
Task<CommandAnswer> send_media_file(const CommandContext& ctx, std::string group_id, std::string file_token,
                                    std::string mime_type, std::optional<std::int64_t> batch_ts);

// Raises the flag of a running upload; null in every case.
Task<CommandAnswer> cancel_upload(const CommandContext& ctx, std::string upload_id);

void register_upload_commands(std::vector<CommandRow>& table);

}  // namespace qb::desktop
