#include "desktop/src/nostr/nostr_client.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "desktop/src/discovery/http_connection.h"

namespace qb::desktop::nostr {

namespace {

namespace nc = core::nostr;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kClientLog = "quillbeam_desktop::nostr";

std::string random_subscription_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for a subscription id");
  return hex_encode(ByteSpan(bytes, sizeof bytes));
}

// A relay's text in a log line: short and on one line.
std::string loggable(std::string_view text) {
  std::string out(text.substr(0, 160));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

}  // namespace

struct NostrClient::PendingFetch {
  explicit PendingFetch(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  NostrFilter filter;
  std::unordered_set<Relay*> asked;
  std::unordered_set<Relay*> waiting;  // asked, and no end of stored events yet
  std::vector<NostrEvent> events;
  std::unordered_set<std::string> ids;
  std::size_t bytes = 0;  // footprint of `events`
  Bell done;
};

struct NostrClient::PendingPublish {
  explicit PendingPublish(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  std::unordered_set<Relay*> waiting;
  std::size_t accepted = 0;
  std::vector<std::string> refusals;
  Bell done;
};

std::shared_ptr<NostrClient> NostrClient::create(asio::any_io_executor ex, Clock& clock,
                                                 core::nostr::NostrKeys signer, ClientOptions options) {
  return std::shared_ptr<NostrClient>(new NostrClient(std::move(ex), clock, std::move(signer), options));
}

NostrClient::NostrClient(asio::any_io_executor ex, Clock& clock, core::nostr::NostrKeys signer,
                         ClientOptions options)
    : strand_(asio::make_strand(ex)),
      clock_(clock),
      signer_(std::move(signer)),
      options_(options),
      hub_(ex, options.notification_capacity, options.notification_bytes),
      loops_ended_(std::make_shared<Bell>(ex, 1)) {}

NostrClient::~NostrClient() = default;

// ---- Public members: each hops to the strand for its work.

Task<Result<void>> NostrClient::add_relay(std::string url) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->add_on_strand(std::move(url)), asio::use_awaitable);
}

void NostrClient::connect() {
  asio::post(strand_, [self = shared_from_this()] {
    self->connecting_ = true;
    for (const auto& [url, relay] : self->relays_) self->start(relay);
  });
}

Task<std::expected<std::shared_ptr<const Relay>, std::string>> NostrClient::relay(std::string url) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->relay_on_strand(std::move(url)), asio::use_awaitable);
}

Task<Result<std::vector<NostrEvent>>> NostrClient::fetch_events(NostrFilter filter, Duration timeout) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->fetch_on_strand(std::move(filter), timeout),
                                    asio::use_awaitable);
}

Task<Result<std::string>> NostrClient::subscribe(NostrFilter filter) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->subscribe_on_strand(std::move(filter)),
                                    asio::use_awaitable);
}

Task<Result<std::string>> NostrClient::publish(UnsignedEvent event) {
  NostrEvent signed_event = nc::sign_event(signer_, std::move(event), clock_.unix_seconds());
  co_return co_await send_event(std::move(signed_event));
}

Task<Result<std::string>> NostrClient::send_event(NostrEvent event) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->send_on_strand(std::move(event)), asio::use_awaitable);
}

NotificationReceiver NostrClient::notifications() { return hub_.subscribe(); }

Task<void> NostrClient::shutdown() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->shutdown_on_strand(), asio::use_awaitable);
}

// ---- On the strand.

Task<Result<void>> NostrClient::add_on_strand(std::string url) {
  if (shut_down_) co_return fail("the Nostr client is shut down");
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (relays_.contains(url)) co_return Result<void>{};
  auto relay = std::make_shared<Relay>(std::move(*parsed), strand_);
  relay->link.max_outbox = options_.max_outbox;
  relays_.emplace(std::move(url), relay);
  if (connecting_) start(relay);
  co_return Result<void>{};
}

Task<std::expected<std::shared_ptr<const Relay>, std::string>> NostrClient::relay_on_strand(std::string url) {
  const auto it = relays_.find(url);
  if (it == relays_.end()) co_return std::unexpected(fmt::format("relay {} is not in the pool", url));
  co_return std::shared_ptr<const Relay>(it->second);
}

void NostrClient::start(const std::shared_ptr<Relay>& relay) {
  if (relay->link.started || shut_down_) return;
  relay->link.started = true;
  relay->set_status(RelayStatus::pending);
  ++loops_running_;
  asio::co_spawn(
      strand_,
      RelayConnection::run(relay, shared_from_this(), clock_, options_, [this] { return tls_context(); }),
      [self = shared_from_this(), url = relay->url()](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            log::warn(kClientLog, "[NOSTR] Connection loop of {} ended: {}", url, x.what());
          }
        }
        --self->loops_running_;
        self->loops_ended_->try_send(boost::system::error_code{});
      });
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> NostrClient::tls_context() {
  if (!tls_) {
    auto made = discovery::http_connection::make_tls_client_context();
    if (!made) return std::unexpected(std::move(made.error()));
    tls_ = std::shared_ptr<asio::ssl::context>(std::move(*made));
  }
  return tls_;
}

void NostrClient::send(Relay& relay, std::string text) {
  if (relay.status() != RelayStatus::connected) return;
  if (relay.send(std::move(text))) return;
  log::warn(kClientLog, "[NOSTR] Relay {} does not take what it is sent; closing its connection",
            relay.url());
  if (relay.link.close) relay.link.close();
}

std::vector<Relay*> NostrClient::connected_relays() const {
  std::vector<Relay*> out;
  for (const auto& [url, relay] : relays_)
    if (relay->status() == RelayStatus::connected) out.push_back(relay.get());
  return out;
}

bool NostrClient::first_sighting(const std::string& id) {
  if (!seen_.insert(id).second) return false;
  seen_order_.push_back(id);
  while (seen_order_.size() > options_.remembered_ids) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

void NostrClient::relay_opened(Relay& relay) {
  for (const auto& [id, filter] : subscriptions_) send(relay, nc::client_req_message(id, {filter}));
}

void NostrClient::relay_closed(Relay& relay, std::string_view why) {
  for (const auto& [id, fetch] : fetches_) relay_done(*fetch, relay);
  for (const auto& [id, publish] : publishes_)
    if (publish->waiting.contains(&relay))
      publish_answer(*publish, relay, false, fmt::format("connection lost: {}", why));
}

void NostrClient::relay_text(Relay& relay, std::string_view text) {
  auto message = nc::parse_relay_message(text);
  if (!message) {
    log::debug(kClientLog, "[NOSTR] Ignored a message from {}: {}", relay.url(),
               loggable(message.error().message));
    return;
  }
  std::visit([&](auto& m) { on_message(relay, m); }, *message);
}

void NostrClient::on_message(Relay& relay, nc::RelayEvent& m) {
  if (const auto f = fetches_.find(m.subscription_id); f != fetches_.end()) {
    PendingFetch& fetch = *f->second;
    if (!fetch.asked.contains(&relay) || !fetch.filter.matches(m.event)) return;
    const std::size_t size = nc::event_footprint(m.event);
    if (fetch.events.size() >= options_.max_fetch_events || fetch.bytes + size > options_.max_fetch_bytes)
      return;
    if (!fetch.ids.insert(m.event.id).second) return;
    fetch.bytes += size;
    // A subscription that replays stored events later does not hand these out again.
    (void)first_sighting(m.event.id);
    fetch.events.push_back(std::move(m.event));
    return;
  }
  const auto s = subscriptions_.find(m.subscription_id);
  if (s == subscriptions_.end() || !s->second.matches(m.event)) return;
  if (!first_sighting(m.event.id)) return;
  hub_.push(EventNotification{relay.url(), m.subscription_id, std::move(m.event)});
}

void NostrClient::on_message(Relay& relay, nc::RelayEose& m) {
  if (const auto f = fetches_.find(m.subscription_id); f != fetches_.end()) {
    relay_done(*f->second, relay);
  } else if (subscriptions_.contains(m.subscription_id)) {
    hub_.push(RelayMessageNotification{relay.url(), std::move(m)});
  }
}

void NostrClient::on_message(Relay& relay, nc::RelayClosed& m) {
  if (const auto f = fetches_.find(m.subscription_id); f != fetches_.end()) {
    relay_done(*f->second, relay);
  } else if (subscriptions_.contains(m.subscription_id)) {
    log::info(kClientLog, "[NOSTR] Relay {} closed a subscription: {}", relay.url(), loggable(m.message));
    hub_.push(RelayMessageNotification{relay.url(), std::move(m)});
  }
}

void NostrClient::on_message(Relay& relay, nc::RelayOk& m) {
  const auto p = publishes_.find(m.event_id);
  if (p == publishes_.end() || !p->second->waiting.contains(&relay)) return;
  publish_answer(*p->second, relay, m.accepted, m.message);
}

void NostrClient::on_message(Relay& relay, nc::RelayNotice& m) {
  log::debug(kClientLog, "[NOSTR] Notice from {}: {}", relay.url(), loggable(m.message));
}

void NostrClient::relay_done(PendingFetch& fetch, Relay& relay) {
  if (fetch.waiting.erase(&relay) && fetch.waiting.empty()) fetch.done.try_send(boost::system::error_code{});
}

void NostrClient::publish_answer(PendingPublish& publish, Relay& relay, bool accepted,
                                 std::string_view message) {
  publish.waiting.erase(&relay);
  if (accepted) {
    ++publish.accepted;
  } else {
    publish.refusals.push_back(fmt::format("{}: {}", relay.url(), loggable(message)));
  }
  if (publish.accepted > 0 || publish.waiting.empty()) publish.done.try_send(boost::system::error_code{});
}

Task<Result<std::vector<NostrEvent>>> NostrClient::fetch_on_strand(NostrFilter filter, Duration timeout) {
  if (shut_down_) co_return fail("the Nostr client is shut down");
  const auto relays = connected_relays();
  if (relays.empty()) co_return fail("no relays connected");
  auto fetch = std::make_shared<PendingFetch>(strand_);
  fetch->filter = filter;
  const std::string id = random_subscription_id();
  fetches_.emplace(id, fetch);
  const std::string req = nc::client_req_message(id, {filter});
  for (Relay* relay : relays) {
    fetch->asked.insert(relay);
    fetch->waiting.insert(relay);
    send(*relay, req);
  }
  co_await (wait_for_bell(fetch->done) || clock_.sleep_for(timeout));
  fetches_.erase(id);
  // Relays keep a request open after its stored events; this one has had its answer.
  const std::string close = nc::client_close_message(id);
  for (Relay* relay : fetch->asked) send(*relay, close);
  co_return std::move(fetch->events);
}

Task<Result<std::string>> NostrClient::subscribe_on_strand(NostrFilter filter) {
  if (shut_down_) co_return fail("the Nostr client is shut down");
  if (relays_.empty()) co_return fail("no relays in the pool");
  std::string id = random_subscription_id();
  const std::string req = nc::client_req_message(id, {filter});
  subscriptions_.emplace(id, std::move(filter));
  for (Relay* relay : connected_relays()) send(*relay, req);
  co_return id;
}

Task<Result<std::string>> NostrClient::send_on_strand(NostrEvent event) {
  if (shut_down_) co_return fail("the Nostr client is shut down");
  const auto relays = connected_relays();
  if (relays.empty()) co_return fail("no relays connected");
  if (publishes_.contains(event.id)) co_return fail("the event is being published already");
  auto publish = std::make_shared<PendingPublish>(strand_);
  for (Relay* relay : relays) publish->waiting.insert(relay);
  publishes_.emplace(event.id, publish);
  const std::string message = nc::client_event_message(event);
  for (Relay* relay : relays) send(*relay, message);
  co_await (wait_for_bell(publish->done) || clock_.sleep_for(options_.publish_timeout));
  publishes_.erase(event.id);
  if (publish->accepted > 0) co_return std::move(event.id);
  if (publish->refusals.empty())
    co_return fail(
        fmt::format("no relay answered within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(options_.publish_timeout).count()));
  co_return fail(fmt::format("no relay accepted the event: {}", fmt::join(publish->refusals, "; ")));
}

Task<void> NostrClient::shutdown_on_strand() {
  if (!shut_down_) {
    shut_down_ = true;
    for (const auto& [url, relay] : relays_) {
      relay->link.stopping = true;
      if (relay->link.close) relay->link.close();
      relay->link.stop_bell.try_send(boost::system::error_code{});
      if (!relay->link.started) relay->set_status(RelayStatus::terminated);
    }
    for (const auto& [id, fetch] : fetches_) fetch->done.try_send(boost::system::error_code{});
    for (const auto& [id, publish] : publishes_) publish->done.try_send(boost::system::error_code{});
    hub_.close();
  }
  while (loops_running_ > 0) co_await wait_for_bell(*loops_ended_);
}

}  // namespace qb::desktop::nostr
