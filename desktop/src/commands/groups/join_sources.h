// Where the commands that find a group look for its record beyond the local store: the DHT
// under "grp:" followed by the group id, with a bounded wait, and the hubra nodes listed in
// hubra_nodes.txt, asked one after the other. Shared by join_group, lookup_group and the
// join's history task. Each call runs on the caller's task, keeps nothing between calls and
// is safe from any task; every wait runs on the network handle's clock or the given one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/wire/records.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

// How long a DHT record lookup may take once the network task has taken it.
inline constexpr Duration kDhtRecordWait = std::chrono::seconds(5);
// The hubra list in the data directory, one base address a line.
inline constexpr const char* kHubraListFile = "hubra_nodes.txt";

enum class DhtOutcome { found, no_record, closed, timed_out };

struct DhtAnswer {
  DhtOutcome outcome = DhtOutcome::no_record;
  core::Group record;  // set when found
};

// Asks the network task for the record of `group_id` and waits for it at most
// kDhtRecordWait, counted from the moment the network task handed back its pending answer;
// an answer after that is dropped unread. A record that carries another id counts as no
// record. The error is the handle's text when the request cannot be handed over.
Task<std::expected<DhtAnswer, std::string>> find_dht_group_record(NetworkHandle network,
                                                                  std::string group_id);

// The lines of the hubra list in `data_dir` as normalised base addresses, in file order and
// with repeats kept; empty when the file is missing or unreadable.
std::vector<std::string> listed_hubra_bases(const std::filesystem::path& data_dir);

// "{base}/group?id=" and the percent-encoded group id.
std::string hubra_group_url(std::string_view base, std::string_view group_id);
// "{base}/messages?group_id=", the percent-encoded group id and "&after=0&limit=1000": the
// one history page a join asks for.
std::string hubra_history_url(std::string_view base, std::string_view group_id);

// The group's name as one hubra node answers it: the text member "name" of a JSON object
// body. None for a failed request, a body that is not such an object, or an empty name.
Task<std::optional<std::string>> hubra_group_name(Clock& clock, std::string base, std::string group_id);

// The first name that a listed hubra node answers, asking the lines one after the other
// and stopping at the first; none when no line answers (or there is no list).
Task<std::optional<std::string>> first_hubra_group_name(Clock& clock, std::filesystem::path data_dir,
                                                        std::string group_id);

}  // namespace qb::desktop
