/*
 * Gives the shared-file and album rows of an existing command table their bodies. One pass over
 * the table compares each row's name and wraps the matching coroutine from album_internal.h in
 * typed_body. Rows with other names are left as they are, and no row is added, so the rows must be
 * in the table before this runs.
 */
#include "desktop/src/commands/albums/album_commands.h"

#include "desktop/src/commands/albums/album_internal.h"

namespace qb::desktop {

void register_album_commands(std::vector<CommandRow>& table) {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  using OptU32 = std::optional<std::uint32_t>;
  using List = std::vector<std::string>;
  for (auto& row : table) {
    // The template arguments follow the body's parameters after the context, in the same order:
    // create_album_from_cids takes a name and a list, hence Text, List. A change to a body's
    // parameters has to be made here too. A name without a row simply leaves its body unused, with
    // no error raised.
    if (row.name == "share_files")
      row.body = typed_body<List>(albums::share_files);
    else if (row.name == "share_file_data")
      row.body = typed_body<Text, Text, Text>(albums::share_file_data);
    else if (row.name == "get_shared_files")
      row.body = typed_body<OptU32, OptU32, OptText>(albums::get_shared_files);
    else if (row.name == "get_shared_files_count")
      row.body = typed_body<OptText>(albums::get_shared_files_count);
    else if (row.name == "delete_shared_file")
      row.body = typed_body<Text>(albums::delete_shared_file);
    else if (row.name == "set_file_album")
      row.body = typed_body<Text, Text>(albums::set_file_album);
    else if (row.name == "create_shared_album")
      row.body = typed_body<Text>(albums::create_shared_album);
    else if (row.name == "rename_shared_album")
      row.body = typed_body<Text, Text>(albums::rename_shared_album);
    else if (row.name == "delete_shared_album")
      row.body = typed_body<Text>(albums::delete_shared_album);
    else if (row.name == "get_shared_albums")
      row.body = typed_body<>(albums::get_shared_albums);
    else if (row.name == "share_album")
      row.body = typed_body<Text>(albums::share_album);
    else if (row.name == "import_album")
      row.body = typed_body<Text>(albums::import_album);
    else if (row.name == "create_album_from_group")
      row.body = typed_body<Text, Text>(albums::create_album_from_group);
    else if (row.name == "create_album_from_cids")
      row.body = typed_body<Text, List>(albums::create_album_from_cids);
    else if (row.name == "send_album_to_group")
      row.body = typed_body<Text, Text>(albums::send_album_to_group);
  }
}

}  // namespace qb::desktop
