/*
 * Words the refusals the record templates share, kept out of the templates so one copy serves
 * every record type; each passes back the false that `refuse` gives.
 */
#include "core/src/json/record_reader.h"

#include <fmt/format.h>

namespace qb::core::json::detail {

bool refuse_duplicate(Reader& in, std::string_view key, Position where) {
  return in.refuse(fmt::format("duplicate field `{}`", key), where);
}

// The place is just past the closing brace, since a key's absence is known only once the object
// ends.
bool refuse_missing(Reader& in, std::string_view key) {
  return in.refuse(fmt::format("missing field `{}`", key), in.here());
}

bool refuse_length(Reader& in, std::size_t found, std::string_view name, std::size_t fields) {
  return in.refuse(fmt::format("invalid length {}, expected struct {} with {} elements", found, name, fields),
                   in.here());
}

bool refuse_not_record(Reader& in, std::string_view name, std::size_t depth) {
  return in.refuse_type(fmt::format("struct {}", name), depth);
}

}  // namespace qb::core::json::detail
