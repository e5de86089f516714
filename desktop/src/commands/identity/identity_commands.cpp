/*
 * Answers the page's identity requests: whether the phrase was acknowledged, the phrase itself, a
 * new display name, an export of the phrase. A request enters through the body that
 * register_identity_commands puts in its row, checks that the parts of the state it needs are
 * there, and answers JSON text or an error string. The phrase is read under its lock, which a
 * replacement of the identity also holds while it rewrites the files. A rename compares the peer
 * id on disk with the running one, because after a replacement the two differ until the next
 * start.
 */
#include "desktop/src/commands/identity/identity_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/src/atomic_file.h"
#include "base/src/json_writer.h"
#include "core/src/identity/profile.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/platform/known_folders.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/helpers.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

// The replacement commands write the same key through a constant of their own, so both spellings
// must change together.
constexpr std::string_view kSeedAcknowledgedKey = "identity:seed_acknowledged";
constexpr std::string_view kNoDownloadsFolder = "No se pudo encontrar la carpeta de Descargas";

std::unexpected<std::string> identity_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

JsonText json_text_string(std::string_view text) {
  JsonText out;
  JsonWriter(out.text).string(text);
  return out;
}

}  // namespace

std::string outermost_identity_error(std::string_view text) {
  static constexpr std::string_view kOuterTexts[] = {
      "Failed to save identity key", "Failed to save identity mnemonic", "Failed to encode identity key",
      "Failed to read identity key", "Failed to read identity mnemonic", "Failed to decode identity key",
  };
  // The separator must follow at once: "Failed to read identity key: denied" gives "Failed to read
  // identity key", while "Failed to read identity keys" matches no entry and comes back whole.
  for (std::string_view outer : kOuterTexts)
    if (text.starts_with(outer) && text.substr(outer.size()).starts_with(": ")) return std::string(outer);
  return std::string(text);
}

Task<CommandAnswer> get_identity_status(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  if (!state || !state->store) co_return identity_state_missing();
  IdentityStatus status;
  status.is_new = state->identity_is_new;
  // An unreadable setting reads as not acknowledged; only the exact word counts.
  auto stored = state->store->get_config(kSeedAcknowledgedKey);
  // The first test is for a failed read and the second for a key that was never written; both must
  // pass before the text can be compared.
  status.seed_acknowledged = stored && *stored && **stored == "true";
  co_return to_json(status);
}

Task<CommandAnswer> get_seed_phrase(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  if (!state || !state->seed_phrase) co_return identity_state_missing();
  std::string phrase;
  {
    // The phrase is copied inside the braces, so the lock is dropped before the answer is built.
    auto locked = co_await state->seed_phrase->lock();
    phrase = *locked;
  }
  co_return json_text_string(phrase);
}

Task<CommandAnswer> acknowledge_seed_phrase(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  if (!state || !state->store) co_return identity_state_missing();
  // A failed write becomes the command's error, so a "null" answer means the setting was stored.
  if (auto stored = state->store->set_config(kSeedAcknowledgedKey, "true"); !stored)
    co_return std::unexpected(stored.error().text());
  co_return JsonText{"null"};
}

Task<CommandAnswer> set_display_name(const CommandContext& ctx, std::string typed) {
  const AppState* state = ctx.state;
  if (!state || !state->profile) co_return identity_state_missing();
  // Others see the name beside every message: no blank one, none longer than the page's
  // name fields take.
  std::string name(discovery::trim_unicode_space(typed));
  if (name.empty()) co_return std::unexpected(std::string("El nombre no puede estar vacio"));
  // Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. "Ñu" is
  // the bytes C3 91 75; 91 is left out, so it counts as 2, not 3.
  const auto characters =
      std::ranges::count_if(name, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters > kMaxDisplayNameCharacters)
    co_return std::unexpected(
        fmt::format("El nombre no puede tener mas de {} caracteres", kMaxDisplayNameCharacters));
  const std::optional<PeerId> on_disk = state->identity_on_disk->get();
  auto profile = co_await state->profile->lock();
  Result<void> saved;
  // With no peer id recorded for the disk, or the same one as the running node's, the file belongs
  // to the running identity and the live profile is saved.
  if (!on_disk || *on_disk == state->local_peer_id) {
    saved = core::save_display_name(*profile, std::move(name), state->data_dir);
  } else {
    // The running node keeps its own profile; the file is the next identity's, whose peer
    // id it names. A signature by the old key would not hold for it.
    profile->display_name = name;
    // The copy is taken after the new name is set. Just the copy gets the other peer id and loses
    // its signature; the live profile keeps its own.
    core::UserIdentity next = *profile;
    next.peer_id = on_disk->to_bytes();
    next.signature.clear();
    saved = core::save_display_name(next, std::move(name), state->data_dir);
  }
  if (!saved) co_return std::unexpected(saved.error().text());
  co_return JsonText{"null"};
}

Task<CommandAnswer> export_identity_key(const CommandContext& ctx) {
  const AppState* state = ctx.state;
  if (!state || !state->seed_phrase) co_return identity_state_missing();
  // Held to the end, so that a replacement finishing meanwhile cannot mix two phrases.
  auto phrase = co_await state->seed_phrase->lock();
  const std::optional<fs::path> folder = platform::downloads_folder(platform::known_folders());
  if (!folder) co_return std::unexpected(std::string(kNoDownloadsFolder));
  std::error_code ec;
  // A folder that already exists is no error; ec is set when it cannot be made.
  fs::create_directories(*folder, ec);
  if (ec) co_return std::unexpected(ec.message());
  const fs::path path =
      *folder / ("quillbeam-seed-" + export_peer_suffix(state->local_peer_id.to_base58()) + ".txt");
  // Mode 0600 leaves the file readable to its owner alone, since the key can be rebuilt from the
  // phrase.
  if (auto written = replace_file_atomic(path, as_bytes(*phrase), TempName::part, 0600); !written)
    co_return std::unexpected(written.error().text());
  co_return json_text_string(path.string());
}

// Goes through the table once and fills in the rows it knows by name. The types given to
// typed_body must match the command's parameters after the context; a name with no row is passed
// over without an error.
void register_identity_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_identity_status")
      row.body = typed_body<>(get_identity_status);
    else if (row.name == "get_seed_phrase")
      row.body = typed_body<>(get_seed_phrase);
    else if (row.name == "acknowledge_seed_phrase")
      row.body = typed_body<>(acknowledge_seed_phrase);
    else if (row.name == "restore_from_seed_phrase")
      row.body = typed_body<std::string>(restore_from_seed_phrase);
    else if (row.name == "generate_fresh_identity")
      row.body = typed_body<>(generate_fresh_identity);
    else if (row.name == "set_display_name")
      row.body = typed_body<std::string>(set_display_name);
    else if (row.name == "export_identity_key")
      row.body = typed_body<>(export_identity_key);
  }
}

}  // namespace qb::desktop
