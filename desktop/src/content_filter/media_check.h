// The content filter's tests on media: whether a content identifier is listed, and the check
// of a whole blob by its SHA-256 and then its perceptual hash, which records each refusal;
// and the scan of the media folders for listed files after a blocklist update. Callers hold
// the filter state's outer lock shared for the whole call. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "core/src/moderation/content_filter.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {
struct AppState;
}

namespace qb::desktop::content_filter {

inline constexpr const char* kContentFilterLog = "quillbeam_desktop::content_filter";
inline constexpr std::string_view kBlockedContentText = "Contenido bloqueado por filtro de seguridad";
// The label the scan's refusals are recorded under.
inline constexpr std::string_view kScanContext = "scan_existing";

// True when the set holds exactly `text`.
bool string_set_contains(const core::moderation::HashSet& set, std::string_view text);

// Refuses, with kBlockedContentText, a blob whose SHA-256 (lower-case hex) or perceptual
// hash is listed, and records the refusal under `source_context`; anything else passes,
// a blob that is not an image after its SHA-256 test only. The perceptual hash is computed
// only for a blob whose SHA-256 is not listed. A refusal that cannot be recorded stands.
std::expected<void, std::string> check_media_blocked(ByteSpan data,
                                                     const core::moderation::ContentFilterState& state,
                                                     const core::SqliteStore& store,
                                                     std::string_view source_context);

// The check of a file too large to hold, by its SHA-256 alone (it is never judged as an
// image); records a refusal the same way.
std::expected<void, std::string> check_digest_blocked(std::string_view sha256_hex,
                                                      const core::moderation::ContentFilterState& state,
                                                      const core::SqliteStore& store,
                                                      std::string_view source_context);

// Both checks with the application's filter state, held shared for the call; everything
// passes while the filter has no state loaded.
std::expected<void, std::string> check_media_blocked(ByteSpan data, const AppState& app,
                                                     std::string_view source_context);
std::expected<void, std::string> check_digest_blocked(std::string_view sha256_hex, const AppState& app,
                                                      std::string_view source_context);

// Flags the listed files of the media folders by name only: the files of <data_dir>/media
// and of the configured media root, and those one folder below the root. A flagged file is
// recorded and logged and stays on disk; nothing is opened, moved or deleted, and the
// in-memory sets are not consulted. Returns how many files were flagged (0 when
// <data_dir>/media does not exist).
std::size_t scan_existing_media(const core::SqliteStore& store, const std::filesystem::path& data_dir);

}  // namespace qb::desktop::content_filter
