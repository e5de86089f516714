// The Nostr client: a pool of relays over WebSocket (wss with the system's trust store and
// a check of the host name; ws for local relays), each connected and reconnected on its
// own, with the node's key as the signer. It fetches stored events (merged over the relays
// by id, within a time limit), keeps subscriptions open on every relay that connects,
// publishes signed events and hands new events to its notification receivers. Everything a
// relay sends is outside input: a message is read strictly, an event is taken only when
// well formed, its id recomputes, its signature verifies and it matches the filter it came
// for, and a repeated id is dropped; a message over the size bound closes that relay's
// connection.
//
// Created once and shared by reference; every member is safe from any thread and any
// executor. The pool's state lives on the client's strand; the awaited members hop there
// and back. The client runs until shutdown().
#pragma once

#include <boost/asio/strand.hpp>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/clock.h"
#include "base/src/result.h"
#include "base/src/runtime.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/filter.h"
#include "core/src/nostr/keys.h"
#include "core/src/nostr/messages.h"
#include "desktop/src/nostr/notifications.h"
#include "desktop/src/nostr/relay.h"
#include "desktop/src/nostr/relay_connection.h"

namespace qb::desktop::nostr {

using core::nostr::NostrEvent;
using core::nostr::NostrFilter;
using core::nostr::UnsignedEvent;

class NostrClient final : public RelayListener, public std::enable_shared_from_this<NostrClient> {
 public:
  static std::shared_ptr<NostrClient> create(asio::any_io_executor ex, Clock& clock,
                                             core::nostr::NostrKeys signer, ClientOptions options = {});
  ~NostrClient() override;

  const core::nostr::NostrKeys& signer() const { return signer_; }

  // Adds a relay by its ws:// or wss:// URL; an error says why the text is no relay URL.
  // A URL already in the pool is left as it is. After connect(), a new relay connects at once.
  Task<Result<void>> add_relay(std::string url);
  // Starts connecting every relay of the pool and returns at once.
  void connect();
  // The relay added with exactly this URL text, or an error when the pool has none.
  Task<std::expected<std::shared_ptr<const Relay>, std::string>> relay(std::string url);

  // The stored events that match `filter` from every relay connected now, each id once in
  // the order they arrived, once every relay has sent its end of stored events (or closed
  // the request or its connection) or `timeout` has passed, whichever comes first. An error
  // when no relay is connected. The ids count as seen for the subscriptions.
  Task<Result<std::vector<NostrEvent>>> fetch_events(NostrFilter filter, Duration timeout);

  // Opens a subscription on every connected relay and on each relay that connects later;
  // its new events arrive as notifications. The id: 64 random hex digits. An error when
  // the pool holds no relay.
  Task<Result<std::string>> subscribe(NostrFilter filter);

  // Signs the event with the signer at the clock's current time and publishes it: its id
  // once a relay accepted it, or an error naming why none did ("no relays connected", or
  // each relay's refusal) within the publication's time limit.
  Task<Result<std::string>> publish(UnsignedEvent event);
  // The same for an event signed already.
  Task<Result<std::string>> send_event(NostrEvent event);

  // A receiver of every notification from now on.
  NotificationReceiver notifications();

  // Stops every relay (each ends "Terminated"), ends waiting fetches and publications, and
  // sends the shutdown notification; returns once every connection loop has ended.
  Task<void> shutdown();

 private:
  struct PendingFetch;
  struct PendingPublish;

  NostrClient(asio::any_io_executor ex, Clock& clock, core::nostr::NostrKeys signer, ClientOptions options);

  // RelayListener, on the strand.
  void relay_opened(Relay& relay) override;
  void relay_text(Relay& relay, std::string_view text) override;
  void relay_closed(Relay& relay, std::string_view why) override;

  void on_message(Relay& relay, core::nostr::RelayEvent& m);
  void on_message(Relay& relay, core::nostr::RelayEose& m);
  void on_message(Relay& relay, core::nostr::RelayOk& m);
  void on_message(Relay& relay, core::nostr::RelayClosed& m);
  void on_message(Relay& relay, core::nostr::RelayNotice& m);

  // On the strand.
  void start(const std::shared_ptr<Relay>& relay);
  void send(Relay& relay, std::string text);
  std::vector<Relay*> connected_relays() const;
  // False for an id seen before; remembers it otherwise.
  bool first_sighting(const std::string& id);
  void relay_done(PendingFetch& fetch, Relay& relay);
  void publish_answer(PendingPublish& publish, Relay& relay, bool accepted, std::string_view message);

  Task<Result<void>> add_on_strand(std::string url);
  Task<std::expected<std::shared_ptr<const Relay>, std::string>> relay_on_strand(std::string url);
  Task<Result<std::vector<NostrEvent>>> fetch_on_strand(NostrFilter filter, Duration timeout);
  Task<Result<std::string>> subscribe_on_strand(NostrFilter filter);
  Task<Result<std::string>> send_on_strand(NostrEvent event);
  Task<void> shutdown_on_strand();
  std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context();

  asio::strand<asio::any_io_executor> strand_;
  Clock& clock_;
  const core::nostr::NostrKeys signer_;
  const ClientOptions options_;
  NotificationHub hub_;

  // ---- On the strand.
  bool connecting_ = false;
  bool shut_down_ = false;
  std::map<std::string, std::shared_ptr<Relay>> relays_;              // by URL text
  std::map<std::string, NostrFilter> subscriptions_;                  // by subscription id
  std::map<std::string, std::shared_ptr<PendingFetch>> fetches_;      // by subscription id
  std::map<std::string, std::shared_ptr<PendingPublish>> publishes_;  // by event id
  std::deque<std::string> seen_order_;
  std::unordered_set<std::string> seen_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::size_t loops_running_ = 0;
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> loops_ended_;
};

}  // namespace qb::desktop::nostr
