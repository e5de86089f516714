// The perceptual hash of an image: a 64-bit fingerprint of its coarse brightness pattern,
// written as 16 lower-case hexadecimal digits, compared by exact text with the blocklist's
// entries. Every step is fixed, so a listed image hashes to its listed text. A pure
// function; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/src/encoding.h"

namespace qb::desktop::content_filter {

// The hash of a PNG, JPEG, GIF (first frame) or WebP blob; none for anything else, for a
// blob that does not decode and for one whose pixels would need more than 512 MiB.
std::optional<std::string> compute_phash(ByteSpan data);

}  // namespace qb::desktop::content_filter
