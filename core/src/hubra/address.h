// The one form of a hubra node's base address, shared by the health probe, the set of
// known hubra nodes, the directory, message, push and media requests and every later
// caller, so that "host:8080/", "http://host:8080" and "HTTP://host:8080//" name one node
// and every request path starts with a single "/". Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::core::hubra {

// The page size every pull of new messages asks for; a page's elements beyond the size
// asked are never read.
inline constexpr std::size_t kHubraPageLimit = 500;
// The one history page a join asks for.
inline constexpr std::size_t kHubraHistoryLimit = 1000;

// The base address of a hubra list entry or set member: white space around it removed,
// "http://" put in front unless it starts with "http://" or "https://" (in any letter
// case; the scheme is then written in lower case), and every trailing "/" removed.
std::string normalise_hubra_base(std::string_view entry);

// The message page request: the base, "/messages?group_id=", the percent-encoded group id,
// "&after=", the bound in decimal and "&limit=" with kHubraPageLimit.
std::string hubra_messages_url(std::string_view base, std::string_view group_id, std::int64_t after);

}  // namespace qb::core::hubra
