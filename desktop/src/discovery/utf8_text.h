// Text repairs shared by the readers of the discovery area: decoding bytes from files and
// servers as UTF-8 without refusing them, and trimming Unicode white space. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/src/encoding.h"

namespace qb::desktop::discovery {

// The bytes as UTF-8 text, each ill-formed sequence (its longest ill-formed prefix, at
// least one byte) replaced by one U+FFFD.
std::string lossy_utf8(ByteSpan bytes);

// The text without Unicode white space (the White_Space property: tabs, line ends, spaces,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qb::desktop::discovery
