// The letter-case folding of the directory search: query, tag and the searched fields are
// compared after the full Unicode lower-case mapping of the root locale, so "MONTAÑA" finds
// "montaña" and "İ" folds the same way on every machine. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qb::desktop {

// The full Unicode lower-case mapping of `text` (root locale; a mapping may lengthen the
// text). Bytes that are not UTF-8 read as U+FFFD. ASCII text takes a fast path with the
// same result.
std::string full_lower_case(std::string_view text);

}  // namespace qb::desktop
