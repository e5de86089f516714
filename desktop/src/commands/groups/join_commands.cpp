/*
 * Resolves a group id into something the page can show, either by joining the group or by only
 * looking it up. Both paths try cheap local rows first, then the DHT, then the names listed hubra
 * nodes give, and treat a source that fails to answer as one that does not know. A join must
 * subscribe first and store the group before it becomes current and its background tasks start,
 * because each early return then leaves the later steps undone. The small command bodies check the
 * context, await the matching resolver and turn its result into JSON.
 */
#include "desktop/src/commands/groups/join_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/groups/group_id.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/commands/groups/directory_commands.h"
#include "desktop/src/commands/groups/join_sources.h"
#include "desktop/src/commands/groups/join_tasks.h"
#include "desktop/src/state/adopted_groups.h"

namespace qb::desktop {

namespace join_commands {
namespace {

constexpr const char* kJoinLog = "quillbeam_desktop::groups";

// A record the join makes itself, for a hubra's name or for the placeholder.
core::Group new_group_record(const std::string& group_id, std::string name, std::int64_t now) {
  core::Group g;
  g.id = group_id;
  g.name = std::move(name);
  g.created_at = now;
  // The topic is derived from the id alone, so a record made here names the same topic the join
  // has subscribed to.
  g.topic_ids = {core::group_topic(group_id)};
  return g;
}

// Serves directory rows as well as joined rows. Statistics are looked up by the row's id, and when
// they cannot be read the counts keep their defaults.
GroupListItem item_from_row(const AppState& state, const core::Group& row, const std::string& asked_id) {
  GroupListItem item;
  item.id = row.id;
  item.name = row.name;
  item.description = row.description;
  auto stats = state.store->get_group_stats(row.id);
  if (stats) {
    item.message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->message_count, 0));
    item.total_size = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->total_size, 0));
  }
  // Compared with the id the caller asked for, since a join puts exactly that text into the
  // current-group cell.
  item.is_current = state.current_group->with(
      [&](const std::optional<std::string>& current) { return current && *current == asked_id; });
  item.is_creator = row.creator_peer_id == state.local_peer_id.to_bytes();
  return item;
}

// The command bodies dereference the context's state, so each one tests the pointer first and
// answers this text when it is null.
std::unexpected<std::string> no_state(std::string_view command) {
  return std::unexpected(fmt::format("state not managed for field `state` on command `{}`", command));
}

template <class T>
JsonText json_of(const T& value) {
  return to_json(value);
}

Task<CommandAnswer> join_group(const CommandContext& ctx, std::string group_id) {
  if (!ctx.state) co_return no_state("join_group");
  auto join = resolve_group_for_join(*ctx.state, ctx.app, std::move(group_id));
  std::expected<GroupListItem, std::string> joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return json_of(*joined);
}

Task<CommandAnswer> lookup_group(const CommandContext& ctx, std::string group_id) {
  if (!ctx.state) co_return no_state("lookup_group");
  auto lookup = lookup_group_item(*ctx.state, std::move(group_id));
  std::expected<std::optional<GroupListItem>, std::string> found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An id that no source knows is an answer, not an error: the page receives null, while a DHT
  // request that could not be handed over takes the error path above.
  if (!*found) co_return JsonText{"null"};
  co_return json_of(**found);
}

}  // namespace
}  // namespace join_commands

Task<std::expected<GroupListItem, std::string>> resolve_group_for_join(AppState& state,
                                                                       std::shared_ptr<AppHandle> app,
                                                                       std::string group_id) {
  const NetworkHandle network = state.network;
  Clock& clock = network.clock();
  const std::string short_id(core::groups::short_group_id(group_id));

  std::string topic = core::group_topic(group_id);
  // Subscribing comes before any look-up or write, so a failure here leaves no joined row and the
  // current group unchanged.
  auto subscribe = network.subscribe_group_and_wait(std::move(topic));
  TextOutcome subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));

  std::optional<core::Group> record;
  // An unreadable directory is treated like a missing entry, and the search moves on to the DHT.
  auto listed = state.store->get_directory_entry(group_id);
  if (listed && *listed) {
    record = std::move(**listed);
    log::info(join_commands::kJoinLog, "[JOIN] Found group '{}' in local directory cache", record->name);
  } else {
    auto ask_dht = find_dht_group_record(network, group_id);
    std::expected<DhtAnswer, std::string> dht = co_await std::move(ask_dht);
    // Only a request that could not be handed over ends the join. The three unsuccessful outcomes
    // below are just logged; they leave the record empty, which lets the next source be tried.
    if (!dht) co_return std::unexpected(fmt::format("DHT lookup failed: {}", dht.error()));
    switch (dht->outcome) {
      case DhtOutcome::found:
        log::info(join_commands::kJoinLog, "[JOIN] DHT resolved group '{}' ({})", dht->record.name, short_id);
        record = std::move(dht->record);
        break;
      case DhtOutcome::no_record:
        log::info(join_commands::kJoinLog, "[JOIN] DHT lookup found no record for group {}", short_id);
        break;
      case DhtOutcome::closed:
        log::warn(join_commands::kJoinLog, "[JOIN] DHT lookup channel closed for group {}", short_id);
        break;
      case DhtOutcome::timed_out:
        log::info(join_commands::kJoinLog, "[JOIN] DHT lookup timed out for group {}", short_id);
        break;
    }
  }
  // A record from the directory or the DHT may arrive without topics. It is completed before being
  // stored, so that the joined row names the topic subscribed to above.
  if (record && record->topic_ids.empty()) record->topic_ids = {core::group_topic(group_id)};

  if (!record) {
    // Hubra nodes supply only a name, so the rest of the record is made here, with the present
    // time as its creation time.
    auto ask_hubras = first_hubra_group_name(clock, state.data_dir, group_id);
    std::optional<std::string> name = co_await std::move(ask_hubras);
    if (name) {
      log::info(join_commands::kJoinLog, "[JOIN] Hubra resolved group name: '{}'", *name);
      record = join_commands::new_group_record(group_id, std::move(*name), clock.unix_seconds());
    }
  }
  if (!record) {
    // Joined before and known to no source now: what we hold beats a placeholder.
    auto held = state.store->get_group(group_id);
    // A failed read counts as not held, so from here on there is always a record to store.
    if (held && *held) {
      record = std::move(**held);
    } else {
      record = join_commands::new_group_record(group_id, core::groups::placeholder_group_name(group_id),
                                               clock.unix_seconds());
    }
  }

  auto stored = state.store->upsert_group(*record);
  if (!stored) co_return std::unexpected(stored.error().text());
  // Joined by the user: no role switch takes it back any more.
  release_adopted_group(*state.store, group_id);
  // Look-ups read the directory before the DHT, so an entry under such a name would end later
  // searches early. A failed write is ignored because the joined row is already stored.
  if (!record->name.starts_with("grupo_")) (void)state.store->upsert_directory_entry(*record);
  co_await network.provide_group_membership(group_id);

  // The background tasks go on after this function returns, so each captures its own copy of these
  // parts and never the state reference.
  const JoinTaskParts parts = join_task_parts(state, std::move(app));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A name invented locally is not handed to the announce task; only a record with a real name is.
  if (!core::groups::is_placeholder_name(record->name)) {
    spawn_logged(ex, "[JOIN]",
                 [parts, announced = *record]() { return group_announce_task(parts, announced); });
  }
  // Set only after the row is stored: a join that failed earlier leaves the user in the group they
  // were in.
  state.current_group->set(group_id);

  auto needs_history = state.store->needs_full_history_sync(group_id);
  // A sync state that cannot be read is treated as missing history. The fallback depends on this
  // test, whereas the hubra sync below starts on each successful join.
  if (!needs_history || *needs_history) {
    spawn_logged(ex, "[SYNC]", [parts, group_id]() { return hubra_fallback_sync(parts, group_id); });
  }
  spawn_logged(ex, "[SYNC]", [parts, group_id]() { return sync_group_history_from_hubra(parts, group_id); });

  co_return GroupListItem{
      .id = record->id,
      .name = record->name,
      .description = record->description,
      .message_count = 0,
      .total_size = 0,
      .is_current = true,
      .is_creator = false,
  };
}

Task<std::expected<std::optional<GroupListItem>, std::string>> lookup_group_item(AppState& state,
                                                                                 std::string group_id) {
  // The directory row wins over the joined row when both exist. A read error in either is treated
  // as a miss, so the look-up goes on to the network.
  auto listed = state.store->get_directory_entry(group_id);
  if (listed && *listed) co_return join_commands::item_from_row(state, **listed, group_id);
  auto joined = state.store->get_group(group_id);
  if (joined && *joined) co_return join_commands::item_from_row(state, **joined, group_id);

  auto ask_dht = find_dht_group_record(state.network, group_id);
  std::expected<DhtAnswer, std::string> dht = co_await std::move(ask_dht);
  if (!dht) co_return std::unexpected(fmt::format("DHT lookup failed: {}", dht.error()));
  if (dht->outcome == DhtOutcome::found) {
    (void)state.store->upsert_directory_entry(dht->record);
    // The statistics and the current-group cell are not consulted for a DHT record, so those
    // fields keep their defaults; only the creator is compared with this node.
    GroupListItem item{
        .id = dht->record.id, .name = dht->record.name, .description = dht->record.description};
    item.is_creator = dht->record.creator_peer_id == state.local_peer_id.to_bytes();
    co_return item;
  }

  // Reached when the DHT had no record, closed its channel or ran out of time: all three lead to
  // the same question.
  auto ask_hubras = first_hubra_group_name(state.network.clock(), state.data_dir, group_id);
  std::optional<std::string> name = co_await std::move(ask_hubras);
  if (name) {
    // Only the name comes from a hubra node; nothing about it is stored.
    GroupListItem item;
    item.id = group_id;
    item.name = std::move(*name);
    co_return item;
  }
  co_return std::nullopt;
}

void register_join_commands(std::vector<CommandRow>& table) {
  // Rows are matched by name and filled in place, so the table must already hold them; a name that
  // is absent is simply not registered.
  for (auto& row : table) {
    if (row.name == "join_group")
      row.body = typed_body<std::string>(join_commands::join_group);
    else if (row.name == "lookup_group")
      row.body = typed_body<std::string>(join_commands::lookup_group);
  }
  register_directory_commands(table);
}

}  // namespace qb::desktop
