// The identity pair across a replacement. Before the identity commands rewrite
// identity.key and identity.mnemonic they keep the pair on disk as identity.key.previous and
// identity.mnemonic.previous; start-up falls back on that kept pair when the main pair
// cannot be loaded or was cut short, and the first start that loads the main pair deletes
// it. So a replacement stopped at any point leaves the old or the new identity, whole.
// Blocking file I/O; callers serialise the changes of one data directory (start-up, then
// the identity commands under the phrase's lock).
#pragma once

#include <filesystem>

#include "base/src/result.h"
#include "core/src/identity/identity.h"

namespace qb::desktop {

inline constexpr const char* kPreviousIdentitySuffix = ".previous";

// `file` of the data directory with ".previous" after its name.
std::filesystem::path previous_identity_path(const std::filesystem::path& data_dir, const char* file);

// Replaces the kept pair with the identity files the data directory holds now (each one
// that exists, mode 0600). An error when a file that exists cannot be read or copied; the
// main files are never touched.
Result<void> keep_previous_identity(const std::filesystem::path& data_dir);

// Start-up's load of the identity. Without a kept pair: load_or_create_identity. With one:
// the kept pair is put back over the main pair first when the main pair has no phrase file
// (every replacement writes one, so its absence is a replacement cut short), and again when
// the main pair fails to load; once an identity loaded, a profile.bin of another peer id is
// removed (the replacement that was cut short would have removed it) and the kept pair is
// deleted.
Result<core::NodeIdentity> load_start_identity(const std::filesystem::path& data_dir);

}  // namespace qb::desktop
