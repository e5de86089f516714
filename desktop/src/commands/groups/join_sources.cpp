/*
 * Asks the sources outside this node for a group: the DHT for a whole record, and the hubra nodes
 * listed in the data directory for a name over HTTP. The DHT path races one answer against a time
 * limit and sorts the result into four outcomes, so callers can log why nothing came. The HTTP
 * path reads the list, builds a URL for each base and stops at the first usable name. Nothing is
 * stored here; what to keep is left to the callers.
 */
#include "desktop/src/commands/groups/join_sources.h"

#include <fmt/format.h>

#include <utility>

#include "core/src/hubra/address.h"
#include "core/src/hubra/message_json.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/main/group_tasks.h"
#include "desktop/src/media_fetch/http_get_text.h"

namespace qb::desktop {

namespace join_sources {
namespace {

// Puts the answer into the caller's variable so that the race itself only has to say whether the
// receive finished in time. Both references must stay valid until the race is over, which holds
// because the caller keeps them in its own frame while it waits.
Task<void> receive_into(OneShotReceiver<std::optional<core::Group>>& pending,
                        std::optional<std::optional<core::Group>>& out) {
  out = co_await pending.receive();
}

}  // namespace
}  // namespace join_sources

Task<std::expected<DhtAnswer, std::string>> find_dht_group_record(NetworkHandle network,
                                                                  std::string group_id) {
  const std::string key_text = group_record_key(group_id);
  Bytes key(key_text.begin(), key_text.end());
  auto request = network.get_group_record(std::move(key));
  std::expected<OneShotReceiver<std::optional<core::Group>>, std::string> pending =
      co_await std::move(request);
  if (!pending) co_return std::unexpected(std::move(pending.error()));

  // The wait starts only now: the time the request spent in the channel is not the DHT's.
  // The race's own answer says who won: a receive cut short by the limit still completes
  // (as a closed channel), and must not pass for the network task's answer.
  const Duration limit = kDhtRecordWait;
  // Two layers with different meanings: an empty outer value is a channel closed without an
  // answer, while a filled outer value with an empty inner one is an answer that says there is no
  // record.
  std::optional<std::optional<core::Group>> received;
  auto receive = join_sources::receive_into(*pending, received);
  auto waiting = with_timeout(network.clock(), limit, std::move(receive));
  const bool answered = co_await std::move(waiting);

  DhtAnswer answer;
  // The limit has to be tested first, since a receive that was cut short also leaves the outer
  // value empty and would otherwise be reported as closed.
  if (!answered) {
    answer.outcome = DhtOutcome::timed_out;
  } else if (!received) {
    answer.outcome = DhtOutcome::closed;
  } else if (!*received || (*received)->id != group_id) {
    // A record published under this key for another group tells nothing about this one.
    answer.outcome = DhtOutcome::no_record;
  } else {
    answer.outcome = DhtOutcome::found;
    answer.record = std::move(**received);
  }
  co_return answer;
}

std::vector<std::string> listed_hubra_bases(const std::filesystem::path& data_dir) {
  // Read from disk on each call, so a changed list takes effect at the next look-up. The order of
  // the file is kept and decides who is asked first.
  std::vector<std::string> bases = discovery::read_lines_file(data_dir / kHubraListFile);
  for (auto& line : bases) line = core::hubra::normalise_hubra_base(line);
  return bases;
}

std::string hubra_group_url(std::string_view base, std::string_view group_id) {
  // The id may be any text, so it is encoded: "a&b" becomes "a%26b" and cannot begin a second
  // query parameter.
  return fmt::format("{}/group?id={}", base, core::hubra::percent_encode(group_id));
}

std::string hubra_history_url(std::string_view base, std::string_view group_id) {
  return fmt::format("{}/messages?group_id={}&after=0&limit={}", base, core::hubra::percent_encode(group_id),
                     core::hubra::kHubraHistoryLimit);
}

Task<std::optional<std::string>> hubra_group_name(Clock& clock, std::string base, std::string group_id) {
  auto get = media_fetch::http_get_text(clock, hubra_group_url(base, group_id));
  std::expected<std::string, std::string> body = co_await std::move(get);
  // A failed request, a body without a name and an empty name all end as no name, so the caller
  // simply moves on to the next node.
  if (!body) co_return std::nullopt;
  std::optional<std::string> name = core::hubra::json_name_field(*body);
  if (!name || name->empty()) co_return std::nullopt;
  co_return name;
}

Task<std::optional<std::string>> first_hubra_group_name(Clock& clock, std::filesystem::path data_dir,
                                                        std::string group_id) {
  const std::vector<std::string> bases = listed_hubra_bases(data_dir);
  // Asked one after another, not at once: the first name found wins and the remaining nodes are
  // not contacted, but slow nodes early in the list add up their waiting time. An empty list gives
  // no name without any request.
  for (const auto& base : bases) {
    auto ask = hubra_group_name(clock, base, group_id);
    std::optional<std::string> name = co_await std::move(ask);
    if (name) co_return name;
  }
  co_return std::nullopt;
}

}  // namespace qb::desktop
