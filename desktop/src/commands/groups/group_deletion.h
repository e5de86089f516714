// `delete_group`: the creator of a small group withdraws it from the network and from this
// node. A signed deletion signal goes out on the group's topic and on the directory topic;
// then every row of the group goes in one transaction, followed by the media nothing else
// names, the subscription and the current group, and the page hears "groups-changed". Runs
// as one task of the shared runtime; store and file work are called directly.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

// A group with more members than this stays: its other members would lose it unasked.
inline constexpr std::uint64_t kDeleteGroupMemberLimit = 3;

// Answers null. Refusals, with nothing sent or changed: the store error's text when the
// creator cannot be read, "Solo el creador puede eliminar el grupo" when this node is not
// the recorded creator (or the group is not joined), "No se puede eliminar: no se pudo contar
// los miembros del grupo" when the member query goes unanswered, "No se puede eliminar: el
// grupo tiene {n} miembros (maximo 3)" above the limit, "Keypair error: {}" and the
// encoder's text. A purge that fails answers the store error's text after the signal went
// out, with every row, file, subscription and the current group left as they were.
Task<CommandAnswer> delete_group(const CommandContext& ctx, std::string group_id);

}  // namespace qb::desktop
