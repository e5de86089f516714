// Random record ids: version-4 UUIDs from libsodium's generator, in the 36-character
// lower-case hyphenated form. Safe from any thread.
#pragma once

#include <string>

namespace qb {

std::string uuid_v4();

}  // namespace qb
