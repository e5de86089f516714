// The bodies of the shared-file and album commands, which album_commands.cpp gives to their
// rows, and the few small rules they share. Every body runs as one task of the command
// runtime and calls the store and the file system directly, as its siblings do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"

namespace qb::desktop::albums {

inline constexpr const char* kAlbumLog = "quillbeam_desktop::commands::albums";

// The first `n` characters of `text` (whole UTF-8 sequences), all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t n);

// Writes `data` to `folder`/`cid` only when no entry holds that name yet: the bytes go to a
// private temporary name first and are put in place without replacing anything, so a file
// already there (or one that appears meanwhile) is kept. False when nothing was written.
// `cid` must be well formed.
bool write_thumbnail_if_absent(const std::filesystem::path& folder, std::string_view cid, ByteSpan data);

// Shared-file intake.
Task<CommandAnswer> share_files(const CommandContext& ctx, std::vector<std::string> paths);
Task<CommandAnswer> share_file_data(const CommandContext& ctx, std::string file_data, std::string file_name,
                                    std::string mime_type);
// The MIME type share_files records for a file name (by its extension, any case).
std::string mime_for_extension(std::string_view file_name);
// The reason a text is not strict standard Base64; none when it is.
std::optional<std::string> base64_fault(std::string_view text);

// Listing and removal.
Task<CommandAnswer> get_shared_files(const CommandContext& ctx, std::optional<std::uint32_t> limit,
                                     std::optional<std::uint32_t> offset,
                                     std::optional<std::string> group_id);
Task<CommandAnswer> get_shared_files_count(const CommandContext& ctx, std::optional<std::string> group_id);
Task<CommandAnswer> delete_shared_file(const CommandContext& ctx, std::string cid);

// Albums.
Task<CommandAnswer> create_shared_album(const CommandContext& ctx, std::string name);
Task<CommandAnswer> rename_shared_album(const CommandContext& ctx, std::string album_id, std::string name);
Task<CommandAnswer> delete_shared_album(const CommandContext& ctx, std::string album_id);
Task<CommandAnswer> get_shared_albums(const CommandContext& ctx);
Task<CommandAnswer> set_file_album(const CommandContext& ctx, std::string cid, std::string album_id);
Task<CommandAnswer> create_album_from_group(const CommandContext& ctx, std::string group_id,
                                            std::string album_name);
Task<CommandAnswer> create_album_from_cids(const CommandContext& ctx, std::string album_name,
                                           std::vector<std::string> cids);

// Sharing, sending and importing.
Task<CommandAnswer> share_album(const CommandContext& ctx, std::string album_id);
Task<CommandAnswer> import_album(const CommandContext& ctx, std::string album_json);
Task<CommandAnswer> send_album_to_group(const CommandContext& ctx, std::string album_id,
                                        std::string group_id);

}  // namespace qb::desktop::albums
