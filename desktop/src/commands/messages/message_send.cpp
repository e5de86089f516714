#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/uuid.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/messages/message_commands.h"
#include "desktop/src/main/hubra_push.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/message_view.h"

namespace qb::desktop {

namespace {

// Start-up builds the state once and keeps it until the process ends, while commands see it
// only by pointer; a detached task may therefore hold it without owning it.
std::shared_ptr<AppState> state_for_message_push(AppState* state) {
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>(), state);
}

}  // namespace

Task<CommandAnswer> send_message(const CommandContext& ctx, std::string group_id, std::string text,
                                 std::optional<std::string> reply_to_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));

  std::string sender_name;
  {
    auto profile = co_await state->profile->lock();
    sender_name = profile->display_name;
  }

  Clock& clock = state->network.clock();
  const Bytes& own_id = state->local_peer_id.to_bytes();
  core::ChatMessage message;
  message.id = uuid_v4();
  message.group_id = std::move(group_id);
  message.sender_peer_id = own_id;
  message.sender_name = std::move(sender_name);
  message.timestamp = clock.unix_seconds();
  message.text = std::move(text);
  message.reply_to_id = reply_to_id.value_or(std::string());

  if (auto stored = state->store->upsert_message(message); !stored)
    co_return std::unexpected(stored.error().text());

  auto envelope = core::encode_gossip(core::EnvelopeType::ChatMessage, message, own_id, message.timestamp);
  if (!envelope) co_return std::unexpected(envelope.error().text());

  // The mapping of the pages, except that a message just sent is not yet offered as media.
  MessageView view = message_to_view(message, own_id, *state->store, state->data_dir, {});
  view.media_available = false;

  state->network.publish_to_network(core::group_topic(message.group_id), *envelope);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, hubra_push_task(state_for_message_push(state), clock, std::move(*envelope)),
                 asio::detached);

  JsonText out;
  JsonWriter(out.text).value(view);
  co_return out;
}

}  // namespace qb::desktop
