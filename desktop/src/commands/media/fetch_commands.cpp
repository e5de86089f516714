/*
 * Connects the media rows of the command table to the functions that serve them, naming for each
 * row the argument types its body takes from the request.
 */
#include "desktop/src/commands/media/fetch_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/commands/media/fetch_control.h"
#include "desktop/src/commands/media/fetch_lookups.h"
#include "desktop/src/commands/media/fetch_sequence.h"

namespace qb::desktop {

// Goes through the table once and compares names. A row with another name keeps the body it has,
// and a name without a row is passed over without an error. The types must follow the command's
// parameters after the context, in the same order: seek_media_download takes the CID as text and
// then a 64-bit offset.
void register_fetch_commands(std::vector<CommandRow>& table) {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  for (auto& row : table) {
    if (row.name == "get_media")
      row.body = typed_body<Text>(get_media);
    else if (row.name == "get_media_sources")
      row.body = typed_body<std::vector<std::string>>(get_media_sources);
    else if (row.name == "get_media_groups")
      row.body = typed_body<Text>(get_media_groups);
    else if (row.name == "get_media_group_counts")
      row.body = typed_body<>(get_media_group_counts);
    else if (row.name == "get_media_server_port")
      row.body = typed_body<>(get_media_server_port);
    else if (row.name == "fetch_media_on_demand")
      row.body = typed_body<Text, Text, OptText>(fetch_media_on_demand);
    else if (row.name == "prefetch_media")
      row.body = typed_body<Text, OptText>(prefetch_media);
    else if (row.name == "fetch_hls_segment")
      row.body = typed_body<Text, OptText>(fetch_hls_segment);
    else if (row.name == "download_by_cid")
      row.body = typed_body<Text>(download_by_cid);
    else if (row.name == "seek_media_download")
      row.body = typed_body<Text, std::uint64_t>(seek_media_download);
    else if (row.name == "cancel_media_download")
      row.body = typed_body<Text>(cancel_media_download);
    else if (row.name == "cancel_all_media_downloads")
      row.body = typed_body<>(cancel_all_media_downloads);
  }
}

}  // namespace qb::desktop
