/*
 * Answers the page's questions about stored media as JSON, working from the store and the disk,
 * with the hubra nodes asked only about groups. Each command first checks that the state it needs
 * is present. A text that fails is_cid is never used to search the disk or to build a query: it
 * ends in the not-local error, a default entry or the local rows alone, depending on the command.
 * The group lookup runs in two halves that share one set of listed ids, so the local rows have to
 * be taken before the hubra answers for the local name to win.
 */
#include "desktop/src/commands/media/fetch_lookups.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/hubra/address.h"
#include "core/src/hubra/message_json.h"
#include "core/src/json/value.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/commands/media/fetch_sequence.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/media_fetch/http_get_text.h"
#include "desktop/src/state/media_records.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

namespace {

constexpr const char* kLookupLog = "quillbeam_desktop::commands::media";
constexpr const char* kNoAppState = "application state not available";

// One address to ask: the entry as it was listed (for the log) and its normalised base.
struct LookupAddress {
  std::string listed;
  std::string base;
};

// File lines go in before the known nodes, so when both name the same node the file's spelling is
// the one that reaches the log.
std::vector<LookupAddress> lookup_addresses(const std::filesystem::path& data_dir,
                                            const std::vector<HubraNodeView>& known) {
  std::vector<LookupAddress> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string listed) {
    std::string base = core::hubra::normalise_hubra_base(listed);
    // A base that is all scheme names no node.
    if (base == "http://" || base == "https://") return;
    // The set keeps its own copy of the base, which leaves `base` free to be moved into the result
    // below.
    if (!seen.insert(base).second) return;
    out.push_back(LookupAddress{std::move(listed), std::move(base)});
  };
  for (auto& line : discovery::read_lines_file(data_dir / "hubra_nodes.txt")) add(std::move(line));
  for (const auto& node : known) add(node.api_url);
  return out;
}

// The groups of one hubra answer, appended to `out` when new.
void take_hubra_groups(std::string_view body, const std::set<std::string>& joined,
                       std::unordered_set<std::string>& listed, std::vector<MediaGroupRef>& out) {
  // A body that does not parse, or has no "groups" array, adds nothing and is not logged; the
  // caller goes on to the next node as after an empty answer.
  auto doc = core::json::parse_json_value(body);
  if (!doc) return;
  const core::json::Value* groups = doc->find("groups");
  if (!groups || !groups->is_array()) return;
  for (const auto& g : groups->items()) {
    const core::json::Value* id = g.find("group_id");
    const core::json::Value* name = g.find("group_name");
    std::string group_id = id && id->is_string() ? id->as_string() : std::string();
    // `listed` spans the local rows and every node asked so far, so a group reported twice keeps
    // its first name. An entry without a text id is dropped, while one without a text name stays
    // with an empty name.
    if (group_id.empty() || listed.contains(group_id)) continue;
    listed.insert(group_id);
    // Looked up before the id is moved into the result, where it would no longer be readable.
    const bool is_joined = joined.contains(group_id);
    out.push_back(MediaGroupRef{std::move(group_id),
                                name && name->is_string() ? name->as_string() : std::string(), is_joined});
  }
}

}  // namespace

std::vector<std::string> media_lookup_bases(const std::filesystem::path& data_dir,
                                            const std::vector<HubraNodeView>& known) {
  std::vector<std::string> out;
  for (auto& a : lookup_addresses(data_dir, known)) out.push_back(std::move(a.base));
  return out;
}

Task<CommandAnswer> get_media(const CommandContext& ctx, std::string cid) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kNoAppState));
  const AppState& state = *ctx.state;
  // A malformed CID gets the same answer as an absent file, before any path is built from it.
  if (!is_cid(cid)) co_return std::unexpected(std::string(kMediaNotLocal));
  const MediaPlace place = media_place(*state.store, state.data_dir, cid);
  auto loaded = core::media::load_media_with_mime(state.data_dir, place.root, cid, place.hint);
  if (!loaded) co_return std::unexpected(std::string(kMediaNotLocal));
  MediaData data{std::move(loaded->bytes), std::move(loaded->mime)};
  co_return to_json(data);
}

Task<CommandAnswer> get_media_sources(const CommandContext& ctx, std::vector<std::string> cids) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kNoAppState));
  const AppState& state = *ctx.state;
  // The root is read once for the whole batch; only the index hint is read per CID.
  const std::filesystem::path root = core::media::media_root_or_default(*state.store, state.data_dir);
  std::map<std::string, MediaSourceInfo> out;
  for (auto& cid : cids) {
    MediaSourceInfo info;
    if (is_cid(cid)) {
      // The result has two layers: the read may fail, and a good read may hold no path. Both leave
      // `path` empty, and the search goes on without a hint.
      auto hint = state.store->get_media_path(cid);
      std::optional<std::string> path;
      if (hint) path = std::move(*hint);
      info.in_disk = core::media::find_media_file(state.data_dir, root, cid, path).has_value();
    }
    // The map folds repeated CIDs into one entry and orders the answer by CID, not by the order
    // asked. A malformed CID still gets an entry, with the default info.
    out[std::move(cid)] = info;
  }
  co_return to_json(out);
}

Task<CommandAnswer> get_media_server_port(const CommandContext& ctx) {
  if (!ctx.state) co_return std::unexpected(std::string(kNoAppState));
  co_return to_json(static_cast<std::uint64_t>(ctx.state->media_server_port));
}

Task<CommandAnswer> get_media_groups(const CommandContext& ctx, std::string cid) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kNoAppState));
  const AppState& state = *ctx.state;

  std::set<std::string> joined;
  // When the group list cannot be read the set stays empty, and every group below is reported as
  // not joined instead of the command failing.
  if (auto groups = state.store->list_groups())
    for (const auto& g : *groups) joined.insert(g.id);

  std::vector<MediaGroupRef> out;
  std::unordered_set<std::string> listed;
  // A failed read here is passed over too, so the hubra nodes can still supply groups.
  if (auto local = state.store->list_groups_of_media(cid)) {
    for (auto& row : *local) {
      if (!listed.insert(row.group_id).second) continue;
      const bool is_joined = joined.contains(row.group_id);
      out.push_back(MediaGroupRef{std::move(row.group_id), std::move(row.name), is_joined});
    }
  }

  // Only a content id goes into a hubra query.
  if (!is_cid(cid)) co_return to_json(out);
  std::vector<HubraNodeView> known;
  {
    // The list is copied inside this block so that the lock is released before the loop, which
    // waits on one network request per node.
    auto nodes = co_await state.hubra_nodes->lock();
    known = *nodes;
  }
  const std::vector<LookupAddress> addresses = lookup_addresses(state.data_dir, known);
  Clock& clock = state.network.clock();
  for (const LookupAddress& address : addresses) {
    std::string url = address.base + "/lookup-media?cid=" + core::hubra::percent_encode(cid);
    auto body = co_await media_fetch::http_get_text(clock, std::move(url));
    if (!body) {
      log::warn(kLookupLog, "[MEDIA-LOOKUP] Hubra {} failed: {}", address.listed, body.error());
      // One failing node does not end the lookup; the groups gathered so far stay and the next
      // address is asked.
      continue;
    }
    take_hubra_groups(*body, joined, listed, out);
  }
  co_return to_json(out);
}

Task<CommandAnswer> get_media_group_counts(const CommandContext& ctx) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kNoAppState));
  auto counts = ctx.state->store->count_gallery_media_by_group();
  // Unlike the group lookup, a failed read is returned as the error, since there would be no
  // counts to show.
  if (!counts) co_return std::unexpected(counts.error().text());
  const std::vector<MediaGroupCount> out = media_group_counts(*ctx.state->store, *counts);
  co_return to_json(out);
}

}  // namespace qb::desktop
