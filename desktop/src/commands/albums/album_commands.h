// The shared files and albums: taking files into the shared collection, listing and removing them, albums and
// their files, and sharing, sending and importing albums.
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_album_commands(std::vector<CommandRow>& table);

}  // namespace qb::desktop
