/*
 * Keeps a second copy of the identity's key and phrase files and picks the pair that start-up
 * loads. keep_previous_identity writes the copies, and load_start_identity looks for them at the
 * next start. If either copy exists, it may restore them over the main files, then loads, drops a
 * profile of another peer id and deletes the copies. The files on disk are the only state between
 * the two, so the order of copying, loading and deleting is what makes an interruption
 * recoverable.
 */
#include "desktop/src/main/startup_identity.h"

#include <sodium.h>

#include <system_error>

#include "base/src/atomic_file.h"
#include "base/src/log.h"
#include "core/src/identity/profile.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentityStartLog = "quillbeam_desktop::main";

bool file_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Copies one identity file whole to `to`, owner-only; the buffer is wiped after use.
Result<void> copy_secret_file(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  // The result is held until the buffer is wiped, so a failed write also leaves no key bytes
  // behind in it.
  auto written = replace_file_atomic(to, ByteSpan(*bytes), TempName::part, 0600);
  sodium_memzero(bytes->data(), bytes->size());
  return written;
}

Result<void> remove_if_present(const fs::path& p) {
  std::error_code ec;
  // A missing file sets no error here, so absence counts as success and callers need not check
  // first.
  fs::remove(p, ec);
  if (ec) return fail(p.string() + ": " + ec.message());
  return {};
}

// Puts the kept pair back over the main pair. The phrase goes first: once it is back, the
// identity is decided whatever happens to the key after it. A main phrase that the kept pair
// has no counterpart for is set aside, never deleted, since it could not be loaded.
Result<void> put_previous_back(const fs::path& data_dir) {
  const fs::path phrase = data_dir / core::kIdentityMnemonicFile;
  const fs::path kept_phrase = previous_identity_path(data_dir, core::kIdentityMnemonicFile);
  const fs::path key = data_dir / core::kIdentityKeyFile;
  const fs::path kept_key = previous_identity_path(data_dir, core::kIdentityKeyFile);
  if (file_present(kept_phrase)) {
    // Copied rather than moved: the kept files stay until an identity has loaded, so an
    // interrupted restore can be run again from the start.
    if (auto r = copy_secret_file(kept_phrase, phrase); !r) return r;
  } else if (file_present(phrase)) {
    std::error_code ec;
    fs::rename(phrase, data_dir / "identity.mnemonic.unloadable", ec);
    if (ec) return fail(phrase.string() + ": " + ec.message());
  }
  if (file_present(kept_key)) return copy_secret_file(kept_key, key);
  return {};
}

// The profile of another peer id belongs to the identity a replacement replaced.
void drop_replaced_profile(const fs::path& data_dir, const p2p::PeerId& peer) {
  const fs::path path = data_dir / core::kProfileFile;
  if (!file_present(path)) return;
  auto bytes = read_file(path);
  if (!bytes) return;
  auto profile = core::decode_profile(*bytes);
  // Only a decoded profile naming a different peer is removed; one that is undecodable or has an
  // empty peer id stays.
  if (!profile || profile->peer_id.empty() || profile->peer_id == peer.to_bytes()) return;
  std::error_code ec;
  fs::remove(path, ec);
  log::info(kIdentityStartLog, "[IDENTITY] Removed the profile of the replaced identity");
}

}  // namespace

fs::path previous_identity_path(const fs::path& data_dir, const char* file) {
  return data_dir / (std::string(file) + kPreviousIdentitySuffix);
}

Result<void> keep_previous_identity(const fs::path& data_dir) {
  // Both old copies go before a new one is written. If the directory now holds only a key, a
  // phrase copy left from an earlier identity would otherwise be paired with it.
  for (const char* file : {core::kIdentityKeyFile, core::kIdentityMnemonicFile})
    if (auto r = remove_if_present(previous_identity_path(data_dir, file)); !r) return r;
  for (const char* file : {core::kIdentityKeyFile, core::kIdentityMnemonicFile}) {
    const fs::path main = data_dir / file;
    if (!file_present(main)) continue;
    if (auto r = copy_secret_file(main, previous_identity_path(data_dir, file)); !r) return r;
  }
  return {};
}

Result<core::NodeIdentity> load_start_identity(const fs::path& data_dir) {
  const bool kept = file_present(previous_identity_path(data_dir, core::kIdentityKeyFile)) ||
                    file_present(previous_identity_path(data_dir, core::kIdentityMnemonicFile));
  if (!kept) return core::load_or_create_identity(data_dir);

  if (!file_present(data_dir / core::kIdentityMnemonicFile)) {
    log::warn(kIdentityStartLog,
              "[IDENTITY] An identity replacement was cut short; restoring the previous one");
    if (auto back = put_previous_back(data_dir); !back) return std::unexpected(back.error());
  }
  auto identity = core::load_or_create_identity(data_dir);
  if (!identity) {
    log::warn(kIdentityStartLog,
              "[IDENTITY] The identity files do not load ({}); restoring the previous ones",
              identity.error().text());
    if (auto back = put_previous_back(data_dir); !back) return std::unexpected(back.error());
    identity = core::load_or_create_identity(data_dir);
    // Returning here skips the deletion below, so the kept pair is still on disk for another
    // start.
    if (!identity) return identity;
  }
  drop_replaced_profile(data_dir, core::peer_id_of_keypair(*identity));
  // A failed deletion is ignored because the next start finds the leftover copy, comes through
  // here and tries again.
  for (const char* file : {core::kIdentityKeyFile, core::kIdentityMnemonicFile})
    (void)remove_if_present(previous_identity_path(data_dir, file));
  return identity;
}

}  // namespace qb::desktop
