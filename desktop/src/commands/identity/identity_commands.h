// The identity commands: `get_identity_status`, `get_seed_phrase` and
// `acknowledge_seed_phrase` report the identity and record that the user wrote its phrase
// down; `restore_from_seed_phrase` and `generate_fresh_identity` replace the identity files
// (the running node keeps its key until the next start); `set_display_name` renames the
// user and `export_identity_key` writes the phrase into the Downloads folder.
// register_identity_commands gives their rows of the command table their bodies; rows of
// other areas are left alone.
//
// The commands keep no state of their own and run as tasks on the shared runtime. The
// phrase's lock serialises the identity files: a replacement and an export each hold it
// from their first file operation to their last, so no two of them interleave. A
// replacement takes the profile's lock inside it, never the other way round.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_identity_commands(std::vector<CommandRow>& table);

// The identity module's error as the page shows it: its outermost text, without the cause
// chained behind "Failed to save identity key" and its kin.
std::string outermost_identity_error(std::string_view text);

Task<CommandAnswer> get_identity_status(const CommandContext& ctx);
Task<CommandAnswer> get_seed_phrase(const CommandContext& ctx);
Task<CommandAnswer> acknowledge_seed_phrase(const CommandContext& ctx);

// Both keep the current files as the previous pair, write the new identity, drop the
// profile when the peer id changes, set `identity:seed_acknowledged` ("true" after a
// restore, "false" for a fresh identity) and swap the phrase in memory; the new peer id
// text on success.
Task<CommandAnswer> restore_from_seed_phrase(const CommandContext& ctx, std::string phrase);
Task<CommandAnswer> generate_fresh_identity(const CommandContext& ctx);

// The longest display name, in characters (as the page's name fields allow).
inline constexpr long kMaxDisplayNameCharacters = 24;

// Renames the user in memory and saves profile.bin (atomically, 0600): for the identity on
// disk, so after a replacement the file names the new peer id. The name is trimmed; an
// empty or an over-long one is refused.
Task<CommandAnswer> set_display_name(const CommandContext& ctx, std::string name);

// Writes the phrase, whole and alone, to "quillbeam-seed-<suffix>.txt" in the Downloads
// folder (atomically, 0600) and answers its path.
Task<CommandAnswer> export_identity_key(const CommandContext& ctx);

}  // namespace qb::desktop
