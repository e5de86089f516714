/*
 * Turns a named call from the page into one run of a command body and one reply. The dispatcher
 * looks up the row and starts a detached coroutine, which binds the JSON arguments to the row's
 * specs, awaits the body and resolves or rejects the call. Failures in binding, a missing body and
 * standard exceptions all end as a rejection with text. restart_app is the exception: it runs
 * directly on the calling thread. Running calls keep a pointer to their row, so the table has to
 * stay alive and unchanged.
 */
#include "desktop/src/commands/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "base/src/log.h"
#include "core/src/json/value.h"

namespace qb::desktop {

namespace {

// Shorthands for the table below. The last field says whether the key may be absent or null; the
// opt_ forms set it.
constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::text, false}; }
constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::text, true}; }
constexpr ArgSpec list(std::string_view key) { return {key, ArgKind::text_list, false}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::boolean, false}; }
constexpr ArgSpec u64(std::string_view key) { return {key, ArgKind::u64, false}; }
constexpr ArgSpec opt_u64(std::string_view key) { return {key, ArgKind::u64, true}; }
constexpr ArgSpec u32(std::string_view key) { return {key, ArgKind::u32, false}; }
constexpr ArgSpec opt_u32(std::string_view key) { return {key, ArgKind::u32, true}; }
constexpr ArgSpec i64(std::string_view key) { return {key, ArgKind::i64, false}; }
constexpr ArgSpec opt_i64(std::string_view key) { return {key, ArgKind::i64, true}; }

// The order of the specs in a row is a contract: bind_arguments returns the values in that order,
// and a body gets them as a plain vector without keys. Moving a spec means changing the body that
// reads it. The keys must match the page's JSON exactly.
std::vector<CommandRow> build_table() {
  // Every command of the page, by area; a row's body comes with its area.
  return {
      // groups
      {"create_new_group", "groups", {text("name"), text("description"), list("tags")}, {}},
      {"join_group", "groups", {text("groupId")}, {}},
      {"leave_group", "groups", {text("groupId")}, {}},
      {"list_groups", "groups", {}, {}},
      {"switch_group", "groups", {text("groupId")}, {}},
      {"delete_group", "groups", {text("groupId")}, {}},
      {"lookup_group", "groups", {text("groupId")}, {}},
      {"discover_groups", "groups", {}, {}},
      {"search_groups", "groups", {text("query"), text("tag")}, {}},
      {"search_groups_remote",
       "groups",
       {text("query"), text("tag"), text("sort"), u64("offset"), u64("limit")},
       {}},
      {"get_trending_groups", "groups", {u64("limit")}, {}},
      {"get_directory_stats", "groups", {}, {}},
      {"get_group_members_count", "groups", {text("groupId")}, {}},
      {"get_group_media", "groups", {text("groupId")}, {}},
      {"get_group_reputation", "groups", {text("groupId")}, {}},
      {"get_group_replication", "groups", {text("groupId")}, {}},
      // messages
      {"send_message", "messages", {text("groupId"), text("text"), opt_text("replyToId")}, {}},
      {"get_messages", "messages", {text("groupId"), opt_u64("limit")}, {}},
      {"get_messages_before",
       "messages",
       {text("groupId"), i64("beforeTimestamp"), opt_text("beforeId"), opt_u64("limit")},
       {}},
      {"get_messages_moderation", "messages", {list("messageIds"), text("groupId")}, {}},
      {"like_message", "messages", {text("messageId"), text("groupId")}, {}},
      {"report_message", "messages", {text("messageId"), text("groupId"), text("reason")}, {}},
      // reputation
      {"get_global_score", "reputation", {text("peerId")}, {}},
      {"get_peer_reputation", "reputation", {text("peerId"), text("groupId")}, {}},
      {"lookup_peer", "reputation", {text("peerId")}, {}},
      {"get_content_filter_status", "reputation", {}, {}},
      {"get_filter_enabled", "reputation", {}, {}},
      {"set_filter_enabled", "reputation", {boolean("enabled")}, {}},
      // media
      {"get_media", "media", {text("cid")}, {}},
      {"get_media_sources", "media", {list("cids")}, {}},
      {"get_media_groups", "media", {text("cid")}, {}},
      {"get_media_group_counts", "media", {}, {}},
      {"get_media_server_port", "media", {}, {}},
      {"get_media_storage_breakdown", "media", {}, {}},
      {"get_health_data", "media", {}, {}},
      {"fetch_media_on_demand", "media", {text("cid"), text("groupId"), opt_text("author")}, {}},
      {"prefetch_media", "media", {text("cid"), opt_text("author")}, {}},
      {"fetch_hls_segment", "media", {text("cid"), opt_text("author")}, {}},
      {"download_by_cid", "media", {text("cid")}, {}},
      {"seek_media_download", "media", {text("cid"), u64("byteOffset")}, {}},
      {"cancel_media_download", "media", {text("cid")}, {}},
      {"cancel_all_media_downloads", "media", {}, {}},
      {"cancel_upload", "media", {text("uploadId")}, {}},
      {"save_media_to_disk", "media", {text("cid"), text("filename")}, {}},
      {"delete_media", "media", {text("messageId"), text("groupId")}, {}},
      {"delete_group_media", "media", {text("groupId")}, {}},
      {"delete_all_media", "media", {}, {}},
      {"send_media_file",
       "media",
       {text("groupId"), text("filePath"), text("mimeType"), opt_i64("batchTs")},
       {}},
      {"share_media_to_groups", "media", {text("mediaCid"), list("targetGroupIds")}, {}},
      // albums
      {"share_files", "albums", {list("paths")}, {}},
      {"share_file_data", "albums", {text("fileData"), text("fileName"), text("mimeType")}, {}},
      {"get_shared_files", "albums", {opt_u32("limit"), opt_u32("offset"), opt_text("groupId")}, {}},
      {"get_shared_files_count", "albums", {opt_text("groupId")}, {}},
      {"delete_shared_file", "albums", {text("cid")}, {}},
      {"set_file_album", "albums", {text("cid"), text("albumId")}, {}},
      {"create_shared_album", "albums", {text("name")}, {}},
      {"rename_shared_album", "albums", {text("albumId"), text("name")}, {}},
      {"delete_shared_album", "albums", {text("albumId")}, {}},
      {"get_shared_albums", "albums", {}, {}},
      {"share_album", "albums", {text("albumId")}, {}},
      {"import_album", "albums", {text("albumJson")}, {}},
      {"create_album_from_group", "albums", {text("groupId"), text("albumName")}, {}},
      {"create_album_from_cids", "albums", {text("albumName"), list("cids")}, {}},
      {"send_album_to_group", "albums", {text("albumId"), text("groupId")}, {}},
      // network
      {"get_network_status", "network", {}, {}},
      {"get_network_stats", "network", {}, {}},
      {"get_node_info", "network", {}, {}},
      {"get_peers", "network", {}, {}},
      {"get_nostr_status", "network", {}, {}},
      {"connect_to_node", "network", {text("address")}, {}},
      {"get_bootstrap_nodes", "network", {}, {}},
      {"remove_bootstrap_node", "network", {text("address")}, {}},
      {"get_hubra_nodes", "network", {}, {}},
      {"add_hubra_node", "network", {text("address")}, {}},
      {"remove_hubra_node", "network", {text("address")}, {}},
      {"toggle_bootstrap_volunteer", "network", {boolean("enabled")}, {}},
      // identity
      {"get_identity_status", "identity", {}, {}},
      {"get_seed_phrase", "identity", {}, {}},
      {"acknowledge_seed_phrase", "identity", {}, {}},
      {"restore_from_seed_phrase", "identity", {text("phrase")}, {}},
      {"generate_fresh_identity", "identity", {}, {}},
      {"export_identity_key", "identity", {}, {}},
      {"set_display_name", "identity", {text("name")}, {}},
      // storage
      {"get_media_path_cmd", "storage", {}, {}},
      {"set_media_path", "storage", {text("path")}, {}},
      {"reset_media_path", "storage", {}, {}},
      {"migrate_media", "storage", {}, {}},
      {"migrate_media_to_default", "storage", {}, {}},
      {"reorganize_storage", "storage", {}, {}},
      {"consolidate_fragments", "storage", {}, {}},
      {"resolve_storage_volumes", "storage", {}, {}},
      // system
      {"check_latest_version", "system", {}, {}},
      {"export_logs", "system", {}, {}},
      {"get_config_value", "system", {text("key")}, {}},
      {"reveal_in_explorer", "system", {text("path")}, {}},
      {"get_app_version", "system", {}, {}},
      {"restart_app", "system", {}, {}},
      // vessa
      {"toggle_vessa", "vessa", {boolean("enabled")}, {}},
      {"get_vessa_config_cmd", "vessa", {}, {}},
      {"get_vessa_path_cmd", "vessa", {}, {}},
      {"set_vessa_path", "vessa", {text("path")}, {}},
      {"reset_vessa_path", "vessa", {}, {}},
      {"set_vessa_capacity_gb", "vessa", {u32("capacityGb")}, {}},
      {"get_vessa_stats", "vessa", {}, {}},
      {"get_vessa_peers", "vessa", {}, {}},
      {"check_vessa_availability", "vessa", {list("cids")}, {}},
      {"get_attestations_for", "vessa", {text("cid")}, {}},
      {"get_backup_queue", "vessa", {}, {}},
      {"migrate_vessa", "vessa", {}, {}},
      // hubra
      {"toggle_hubra", "hubra", {boolean("enabled")}, {}},
      {"get_hubra_network", "hubra", {}, {}},
      {"sync_from_hubra", "hubra", {}, {}},
      {"get_hubra_stats", "hubra", {}, {}},
      {"get_hubra_max_storage", "hubra", {}, {}},
      {"set_hubra_max_storage", "hubra", {u64("maxMb")}, {}},
  };
}

// For key "cid" and command "get_media" the text begins "invalid args `cid` for command
// `get_media`: " and ends with the reason.
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// The reader's reason for a value that does not fit `kind`.
std::expected<BoundArg, std::string> read_value(const core::json::Value& v, ArgKind kind) {
  namespace json = core::json;
  // Only the slot that belongs to `kind` is filled; the others keep their defaults, so a body has
  // to read the slot its spec names.
  BoundArg out;
  // Works for every reader's result type: it either passes the reader's reason on or moves the
  // value into the given slot.
  auto take = [](auto r, auto& slot) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(std::move(r.error()));
    slot = std::move(*r);
    return {};
  };
  // Starts out as success, which is why the u32 case, having returned its own error already, can
  // break without setting it.
  std::expected<void, std::string> r;
  switch (kind) {
    case ArgKind::text:
      r = take(json::to_string(v), out.text);
      break;
    case ArgKind::text_list:
      r = take(json::to_string_list(v), out.list);
      break;
    case ArgKind::boolean:
      r = take(json::to_bool(v), out.boolean);
      break;
    case ArgKind::u64:
      r = take(json::to_u64(v), out.u64);
      break;
    case ArgKind::u32: {
      auto n = json::to_u32(v);
      if (!n) return std::unexpected(std::move(n.error()));
      // There is no separate 32-bit slot: the number is read as a u32 and then widened, so bodies
      // find both u32 and u64 arguments in `u64`.
      out.u64 = *n;
      break;
    }
    case ArgKind::i64:
      r = take(json::to_i64(v), out.i64);
      break;
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Either callback may be unset, and the answer is then dropped. A success with no resolve callback
// does not fall through to reject.
void answer(ReplySink& reply, CommandAnswer a) {
  if (a) {
    if (reply.resolve) reply.resolve(std::move(a->text));
  } else if (reply.reject) {
    reply.reject(std::move(a.error()));
  }
}

// The call and context are taken by value because the coroutine goes on after invoke_handler has
// returned; they live in its frame. `row` is only a pointer, so the table behind it must outlast
// the run.
Task<void> serve(Call call, const CommandRow* row, CommandContext ctx) {
  CommandAnswer result;
  try {
    // Arguments are bound before the body is looked at, so a row without a body still reports bad
    // arguments first.
    auto args = bind_arguments(*row, call.arguments);
    if (!args) {
      result = std::unexpected(std::move(args.error()));
    } else if (!row->body) {
      // A known name with no body gets the common "not found" text, so the page sees an ordinary
      // rejection.
      result = std::unexpected(command_not_found(row->name));
    } else {
      result = co_await row->body(ctx, std::move(*args));
    }
  } catch (const std::exception& e) {
    // A body must answer once whatever happens to it.
    log::error("quillbeam_desktop", "[COMMAND] {} failed: {}", row->name, e.what());
    result = std::unexpected(std::string("Error interno: ") + e.what());
  }
  // The reply is sent after the try block, at a single point that every path reaches. An exception
  // thrown by the reply callback itself is thus not caught above and turned into a second answer.
  answer(call.reply, std::move(result));
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  // Built on the first call and kept until the program ends, so references to it stay valid. C++
  // guarantees that concurrent first calls build it only once.
  static const std::vector<CommandRow> table = build_table();
  return table;
}

// The bounds come from the table: "get_media" has 9 bytes and "get_media_storage_breakdown" has
// 27. A new command with a shorter or longer name needs them changed too, or it would never be
// found. The result points into `table` and is valid only as long as that vector is.
const CommandRow* find_command(std::string_view name, const std::vector<CommandRow>& table) {
  // Names are 9 to 27 bytes; anything else cannot match.
  if (name.size() < 9 || name.size() > 27) return nullptr;
  // A plain scan in table order, so if two rows shared a name the first would win.
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

// On success there is exactly one entry per spec, in spec order. The first spec that fails ends
// the binding, so the page hears of one fault at a time. Keys in the document that no spec names
// are ignored.
std::expected<std::vector<BoundArg>, std::string> bind_arguments(
    const CommandRow& row, const std::variant<std::string, Bytes>& arguments) {
  std::vector<BoundArg> bound;
  // A command without arguments never looks at its payload, so bytes or malformed JSON sent along
  // with it cause no error.
  if (row.args.empty()) return bound;
  bound.reserve(row.args.size());
  // Arguments are looked up by key, which a raw bytes payload does not have. The error names the
  // first spec's key, since that is the first value that would have been missed.
  if (std::holds_alternative<Bytes>(arguments)) {
    const auto& key = row.args.front().key;
    std::string reason = "command ";
    reason.append(row.name)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return std::unexpected(argument_error(key, row.name, reason));
  }
  const auto& text = std::get<std::string>(arguments);
  core::json::Value doc;
  // Empty text is not a parse error: `doc` stays default constructed and the lookups below run
  // against it.
  if (!text.empty()) {
    auto parsed = core::json::parse_json_value(text);
    if (!parsed)
      return std::unexpected(argument_error(row.args.front().key, row.name, parsed.error().text()));
    doc = std::move(*parsed);
  }
  for (const auto& spec : row.args) {
    const core::json::Value* v = doc.find(spec.key);
    // Null counts as absent only for an optional spec. For a required one it goes on to
    // read_value, so it is judged as a value of the wrong kind and not as a missing key.
    if (!v || (spec.optional && v->is_null())) {
      if (spec.optional) {
        // The blank entry holds the place of the skipped argument. If get_shared_files is sent
        // only a groupId, limit and offset become blanks at 0 and 1 and the group stays at 2;
        // without them it would slide to the front.
        bound.emplace_back();
        continue;
      }
      std::string reason = "command ";
      reason.append(row.name).append(" missing required key ").append(spec.key);
      return std::unexpected(argument_error(spec.key, row.name, reason));
    }
    auto value = read_value(*v, spec.kind);
    if (!value) return std::unexpected(argument_error(spec.key, row.name, value.error()));
    bound.push_back(std::move(*value));
  }
  return bound;
}

// False means the name is unknown; the call has then not been moved from, so the caller can still
// answer it. True means only that the call was taken on, since the body may still be running or
// may yet fail.
bool Dispatcher::invoke_handler(Call& call) {
  const CommandRow* row = find_command(call.name, *table_);
  if (!row) return false;
  if (row->name == "restart_app") {
    // Runs here, on the host's thread; a successful restart never returns.
    if (call.app && call.app->restart) {
      call.app->restart();
    } else if (call.reply.reject) {
      // Without an app handle there is nothing to restart, so the call is rejected here directly;
      // no coroutine is started for this command.
      call.reply.reject("state not managed for field `app` on command `restart_app`");
    }
    return true;
  }
  // The context must be built before the next line, which moves `call` away and its `app` with it.
  CommandContext ctx{state_, call.app};
  // Detached, so nobody waits for the coroutine or sees its result; the outcome reaches the page
  // only through the reply carried inside the call.
  asio::co_spawn(ex_, serve(std::move(call), row, std::move(ctx)), asio::detached);
  return true;
}

}  // namespace qb::desktop
