// Readers of hubra answers and the query encoding of hubra requests: the "messages" page of
// "/messages?group_id=" into chat records, the "name" of a group lookup, and the
// percent-encoding of query values. Pure functions over text; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/wire/records.h"

namespace qb::core::hubra {

// The elements of the body's "messages" array as chat records, in array order. A member
// that is missing or of another JSON type takes its field's default (an element that is
// not an object gives an all-default record); nothing is dropped here, that is the
// message checker's work. Errors: "JSON parse error: {reason}" for a body that is not one
// JSON value, "No messages array found" when the value is not an object whose "messages"
// is an array.
std::expected<std::vector<ChatMessage>, std::string> parse_messages_json(std::string_view body);

// The string member "name" of a JSON object body (the empty text included); none for any
// other body.
std::optional<std::string> json_name_field(std::string_view body);

// The text's UTF-8 bytes with every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~"
// written as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace qb::core::hubra
