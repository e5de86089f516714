#include <system_error>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/identity/identity.h"
#include "core/src/identity/mnemonic.h"
#include "core/src/identity/profile.h"
#include "desktop/src/commands/identity/identity_commands.h"
#include "desktop/src/main/startup_identity.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReplacementLog = "quillbeam::identity";
constexpr std::string_view kReplacementAcknowledgedKey = "identity:seed_acknowledged";
// Where earlier versions staged a fresh identity; never loaded now, only removed.
constexpr const char* kStaleFreshIdentityDir = "_new_tmp";

// Replaces the identity files with the identity of `typed` and follows the change through
// the profile, the setting and the phrase in memory. The caller holds the phrase's lock
// (`phrase_cell`) for the whole replacement, so replacements and exports never interleave.
CommandAnswer replace_identity(AppState& state, std::string& phrase_cell, std::string_view typed,
                               std::string_view acknowledged) {
  // Nothing is touched for a phrase that cannot become an identity.
  auto normalised = core::normalize_seed_phrase(typed);
  if (!normalised) return std::unexpected(outermost_identity_error(normalised.error().text()));
  if (auto pair = core::keypair_from_mnemonic(*normalised); !pair)
    return std::unexpected(outermost_identity_error(pair.error().text()));
  if (auto kept = keep_previous_identity(state.data_dir); !kept) {
    log::warn(kReplacementLog, "[IDENTITY] Could not keep the previous identity: {}", kept.error().text());
    return std::unexpected(std::string("Failed to keep the previous identity"));
  }
  auto restored = core::restore_identity_from_phrase(state.data_dir, *normalised);
  if (!restored) return std::unexpected(outermost_identity_error(restored.error().text()));
  const PeerId next = restored->keypair.peer_id();
  const PeerId before = state.identity_on_disk->get().value_or(state.local_peer_id);
  if (next != before) {
    std::error_code ec;
    fs::remove(state.data_dir / core::kProfileFile, ec);
  }
  state.identity_on_disk->set(next);
  (void)state.store->set_config(kReplacementAcknowledgedKey, acknowledged);
  phrase_cell = std::move(restored->mnemonic);
  JsonText out;
  JsonWriter(out.text).string(next.to_base58());
  return out;
}

// The profile's lock around the profile step, so that a rename saving at the same moment
// writes its file before the replacement removes it or after it has named the new peer id.
Task<CommandAnswer> replace_with_profile_locked(AppState& state, std::string_view typed,
                                                std::string_view acknowledged) {
  auto phrase = co_await state.seed_phrase->lock();
  auto profile = co_await state.profile->lock();
  co_return replace_identity(state, *phrase, typed, acknowledged);
}

}  // namespace

Task<CommandAnswer> restore_from_seed_phrase(const CommandContext& ctx, std::string phrase) {
  if (!ctx.state || !ctx.state->store)
    co_return std::unexpected(std::string("application state not available"));
  Task<CommandAnswer> replaced = replace_with_profile_locked(*ctx.state, phrase, "true");
  co_return co_await std::move(replaced);
}

Task<CommandAnswer> generate_fresh_identity(const CommandContext& ctx) {
  if (!ctx.state || !ctx.state->store)
    co_return std::unexpected(std::string("application state not available"));
  AppState& state = *ctx.state;
  {
    std::error_code ec;
    fs::remove_all(state.data_dir / kStaleFreshIdentityDir, ec);
  }
  // The new phrase exists only in memory until the identity files are written from it.
  auto phrase = core::bip39::generate_mnemonic(12);
  if (!phrase) co_return std::unexpected("Failed to generate mnemonic: " + phrase.error().text());
  log::info(kReplacementLog, "Generated new Ed25519 identity from BIP39 mnemonic");
  Task<CommandAnswer> replaced = replace_with_profile_locked(state, *phrase, "false");
  co_return co_await std::move(replaced);
}

}  // namespace qb::desktop
