// The Nostr client against relays that lie: a raw WebSocket server in the test sends what a
// hostile relay could (malformed JSON, bad ids and signatures, tag floods, events for other
// filters or subscriptions, repeats, messages over the size bound, silence). Nothing of it
// may reach a receiver, and the good events around it still must. Also the notification
// queue's own bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "desktop/src/nostr/nostr_client.h"
#include "desktop/tests/nostr_fixture.h"

namespace qb::desktop::nostr_hostile_relay_test {
namespace {

using namespace nostr;
using namespace testing::nostr_fixture;
namespace nc = core::nostr;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket server on 127.0.0.1 that answers each message a client sends with the
// frames a script gives. Runs on a thread of its own.
class RawRelay {
 public:
  using Script = std::function<std::vector<std::string>(const json& message)>;
  // A frame the script may give: a ping instead of a text. The client answers it only
  // after it has handled everything sent before it, so its pong marks that point.
  static inline const std::string kPing = std::string("\0ping", 5);

  // Port 0 lets the system choose a free port, so several relays can run side by side. The real
  // number is read back from the acceptor in url().
  explicit RawRelay(Script script)
      : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept loop is queued before the thread starts. With no work waiting, run() would return
    // at once and nothing would be served.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go, since it uses the script, the counters and
  // the message list. Stopping first makes run() return even while connections are open, so the
  // join does not wait for clients to leave.
  ~RawRelay() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  // The counters are atomic because the server's thread raises them while the test's thread polls
  // them. A connection counts once its WebSocket handshake has succeeded, not when the TCP
  // connection is accepted.
  int connections() const { return connections_.load(); }
  int closed() const { return closed_.load(); }
  int pongs() const { return pongs_.load(); }
  // Returns a copy made under the lock, so a caller can walk through it while the server goes on
  // receiving.
  std::vector<json> received() const {
    std::lock_guard l(mu_);
    return received_;
  }
  // The first message named `name` the server received.
  std::optional<json> first(const std::string& name) const {
    for (const auto& m : received())
      if (m.is_array() && !m.empty() && m[0] == name) return m;
    return std::nullopt;
  }

 private:
  // Each connection gets a coroutine of its own, so a client that reconnects is served even if its
  // earlier connection has not finished yet.
  Task<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  Task<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    // Errors come back in ec instead of as exceptions, here and below. A client that leaves is an
    // expected event in these tests and simply ends the coroutine.
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++connections_;
    // Beast calls this while a read is under way, so a pong is counted when the loop below is back
    // at its read, after all the script's frames have been written.
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    boost::beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // With exceptions off, text that is not JSON becomes a discarded value. It is stored like
      // the rest, and the is_array checks in first() and in the scripts pass over it.
      json message = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      // A read appends to the buffer, so without this the next message would be parsed together
      // with the one before it.
      buffer.consume(buffer.size());
      {
        // The inner block frees the lock before the script runs and before any co_await, so the
        // mutex is not held while the coroutine is suspended. Recording comes before answering: a
        // test that has seen an answer will find its request in received().
        std::lock_guard l(mu_);
        received_.push_back(message);
      }
      for (const auto& frame : script_(message)) {
        if (frame == kPing) {
          co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          ws.text(true);
          co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        }
        // This leaves the loop over the frames. The outer loop then ends at its next read, which
        // fails on the broken connection.
        if (ec) break;
      }
    }
    ++closed_;
  }

  Script script_;
  // Declared before the acceptor, which is built from it, and after the script, which the
  // coroutines call.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> pongs_{0};
  mutable std::mutex mu_;
  std::vector<json> received_;
};

// A fixed secret makes event ids repeatable. It differs from the client's own key in connect_to,
// so these are events by someone else.
nc::NostrKeys author() { return nc::NostrKeys::from_secret(Bytes(32, 0x21)).value(); }

// Two tags come first and the extras follow, so the event has two more tags than `extra`. With the
// time and key fixed, the id depends on the peer and the extras: different peers give different
// events.
nc::NostrEvent announcement(std::string peer, nc::Tags extra = {}) {
  nc::Tags tags = {{"d", "qlbm3"}, {"peer_id", std::move(peer)}};
  for (auto& t : extra) tags.push_back(std::move(t));
  return nc::sign_event(author(), {10100, std::move(tags), ""}, 1'700'000'000);
}

NostrFilter announcements() {
  NostrFilter f;
  f.kind(10100).tag('d', {"qlbm3"});
  return f;
}

// Inserts the event's serialized text as it is, while the overload below takes loose JSON, which
// lets a script send events that could not be held in a NostrEvent.
std::string event_frame(const std::string& sub, const nc::NostrEvent& ev) {
  return "[\"EVENT\"," + json(sub).dump() + "," + nc::event_json(ev) + "]";
}
std::string event_frame(const std::string& sub, const json& ev) {
  return json::array({"EVENT", sub, ev}).dump();
}

struct HostileRelays : ::testing::Test {
  // The relays are locals of the test body and are already gone when this runs, so the shutdown
  // must also complete for a client whose connections have dropped.
  void TearDown() override {
    if (client) await(rt, client->shutdown());
  }
  // May be called again within a test: the previous client is shut down first, and the new one
  // starts without what the old one had seen.
  void connect_to(const std::vector<std::string>& urls, ClientOptions options = {}) {
    if (client) await(rt, client->shutdown());
    client = NostrClient::create(rt.executor(), clock, nc::NostrKeys::from_secret(Bytes(32, 0x55)).value(),
                                 options);
    for (const auto& u : urls) ASSERT_TRUE(await(rt, client->add_relay(u)));
    client->connect();
    // Returns when every relay is connected, so what a test sends next reaches all of them.
    ASSERT_TRUE(eventually([&] {
      for (const auto& u : urls)
        if (!connected(relay_of(rt, *client, u))) return false;
      return true;
    }));
  }
  // The next event notification, skipping relay messages; none when the stream ends.
  std::optional<EventNotification> next_event(NotificationReceiver& stream) {
    // Any receive error ends the search with none, falling behind included, so a test that loses
    // events fails at its next assertion.
    for (;;) {
      auto n = await(rt, stream.receive());
      if (!n) return std::nullopt;
      if (auto* e = std::get_if<EventNotification>(&*n)) return *e;
    }
  }

  Runtime rt{2, 1};
  // Time stands still until a test advances it. Pauses and time limits can then be checked
  // exactly, without waiting for them.
  ManualClock clock;
  std::shared_ptr<NostrClient> client;
};

TEST_F(HostileRelays, OnlyWellFormedVerifiedMatchingNewEventsArrive) {
  const nc::NostrEvent good = announcement("good");
  // announcement() adds two tags of its own, so this event has exactly kMaxEventTags and must
  // pass. The next one has one more and must be dropped, although its signature is valid.
  const nc::NostrEvent full = announcement("full", nc::Tags(nc::kMaxEventTags - 2, nc::Tag{"t", "x"}));
  const nc::NostrEvent flood = announcement("flood", nc::Tags(nc::kMaxEventTags - 1, nc::Tag{"t", "x"}));
  const nc::NostrEvent last = announcement("last");
  // Changes the JSON of a correctly signed event without signing it again. Unless the change
  // touches the id, the result still carries the good event's id.
  auto bent = [](const nc::NostrEvent& ev, const std::function<void(json&)>& change) {
    json j = json::parse(nc::event_json(ev));
    change(j);
    return j;
  };
  auto hostile = [&](const json& m) -> std::vector<std::string> {
    if (!m.is_array() || m.empty() || m[0] != "REQ") return {};
    const std::string sub = m[1];
    // The spoiled copies come before the good event on purpose. Several share its id, so a client
    // that remembered an id before verifying the event would drop the good one as a repeat. The
    // event after EOSE shows that delivery goes on once the stored events are through.
    return {
        "not json at all",
        "[\"EVENT\",\"" + sub + "\"",
        std::string(100000, '[') + std::string(100000, ']'),
        event_frame(sub, bent(good, [](json& j) { j["sig"] = std::string(128, 'a'); })),
        event_frame(sub, bent(good, [](json& j) { j["content"] = "changed"; })),
        event_frame(sub, bent(good,
                              [](json& j) {
                                // Upper-case hex stands for the same bytes, so this copy has to be
                                // refused for its spelling, not for its value.
                                std::string id = j["id"];
                                for (char& c : id) c = static_cast<char>(std::toupper(c));
                                j["id"] = id;
                              })),
        event_frame(sub, bent(good, [](json& j) { j["created_at"] = "1700000000"; })),
        event_frame(sub, bent(good,
                              [](json& j) {
                                // Index 1 is the peer_id tag. Its value becomes a number where a
                                // text is required.
                                j["tags"][1] = json::array({"peer_id", 5});
                              })),
        event_frame(sub, flood),
        event_frame(sub, nc::sign_event(author(), {1, {{"d", "qlbm3"}}, "another kind"}, 1'700'000'000)),
        event_frame(sub, nc::sign_event(author(), {10100, {{"d", "elsewhere"}}, ""}, 1'700'000'000)),
        event_frame("not-ours", announcement("elsewhere")),
        R"(["NOTICE","hello"])",
        R"(["AUTH","challenge"])",
        R"(["OK","abc",true,""])",
        event_frame(sub, good),
        event_frame(sub, good),
        event_frame(sub, full),
        "[\"EOSE\"," + json(sub).dump() + "]",
        event_frame(sub, last),
    };
  };
  // A second relay repeats the good event: it arrives once.
  auto echo = [&](const json& m) -> std::vector<std::string> {
    if (!m.is_array() || m.empty() || m[0] != "REQ") return {};
    return {event_frame(m[1], good)};
  };
  // The scripts refer to the events above by reference and run on the relays' threads, so the
  // relays must be declared after those events and be destroyed first.
  RawRelay liar(hostile), repeater(echo);
  connect_to({liar.url(), repeater.url()});
  // The receiver is opened before the subscription, so that no event can arrive unheard between
  // the two.
  auto stream = client->notifications();
  const auto sub = await(rt, client->subscribe(announcements()));
  ASSERT_TRUE(sub);

  std::vector<std::string> peers;
  // Three events are all that may arrive. A wrongly accepted one, or the repeated good event,
  // would take a place ahead of "last" and break the comparison. The order holds whichever relay
  // is faster, since both give "good" before anything else acceptable.
  for (int i = 0; i < 3; ++i) {
    const auto e = next_event(stream);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->subscription_id, *sub);
    peers.emplace_back(e->event.first_tag_value("peer_id").value_or(""));
  }
  EXPECT_EQ(peers, (std::vector<std::string>{"good", "full", "last"}));
  // None of it was worth closing the connection for.
  EXPECT_TRUE(connected(relay_of(rt, *client, liar.url())));
  // Still one connection: the client has not quietly dropped the relay and come back.
  EXPECT_EQ(liar.connections(), 1);
  EXPECT_EQ(liar.closed(), 0);
}

TEST_F(HostileRelays, AMessageOverTheBoundClosesThatConnectionUntilTheNextTry) {
  const std::size_t bound = ClientOptions{}.max_message_bytes;
  const nc::NostrEvent before = announcement("before");
  const nc::NostrEvent after = announcement("after");
  auto script = [&](const json& m) -> std::vector<std::string> {
    if (!m.is_array() || m.empty() || m[0] != "REQ") return {};
    const std::string sub = m[1];
    // The head is 11 bytes and the closing quote and bracket are 2. Bound minus 13 letters
    // therefore gives a message of exactly the bound, and bound minus 12 gives one byte more.
    const std::string notice_head = "[\"NOTICE\",\"";
    return {
        // Just within the bound: read like any other message.
        notice_head + std::string(bound - notice_head.size() - 2, 'n') + "\"]",
        event_frame(sub, before),
        // One byte over.
        notice_head + std::string(bound - notice_head.size() - 1, 'n') + "\"]",
        event_frame(sub, after),
    };
  };
  RawRelay big(script);
  connect_to({big.url()});
  auto stream = client->notifications();
  ASSERT_TRUE(await(rt, client->subscribe(announcements())));
  const auto first = next_event(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.id, before.id);

  const auto r = relay_of(rt, *client, big.url());
  ASSERT_TRUE(eventually([&] { return r->status() == RelayStatus::disconnected; }));
  ASSERT_TRUE(eventually([&] { return big.closed() == 1; }));
  // The relay is tried again after the pause, and the same happens again.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // The clock may move only after the client has gone to sleep, hence the wait above. An advance
  // made earlier would not count towards the pause, and the test would wait for a reconnection
  // that does not come.
  clock.advance(ClientOptions{}.first_backoff);
  ASSERT_TRUE(eventually([&] { return big.connections() == 2; }));
  // The script sends the oversized message only in answer to a REQ, so a second closing also shows
  // that the client subscribed again by itself after reconnecting.
  ASSERT_TRUE(eventually([&] { return big.closed() == 2; }));
  // A connection that ended at once doubles the pause.
  ASSERT_TRUE(eventually([&] { return r->status() == RelayStatus::disconnected && clock.sleepers() == 1; }));
  // The pause is now twice first_backoff. After the first half the relay must still be
  // disconnected, and the second half brings the third connection.
  clock.advance(ClientOptions{}.first_backoff);
  EXPECT_EQ(r->status(), RelayStatus::disconnected);
  clock.advance(ClientOptions{}.first_backoff);
  ASSERT_TRUE(eventually([&] { return big.connections() == 3; }));
  // What came after the oversized message never arrived; the stream holds nothing else.
  await(rt, client->shutdown());
  // The shutdown above ends the stream, which is what lets this loop finish. Everything still
  // queued is read on the way.
  for (;;) {
    auto n = await(rt, stream.receive());
    if (!n) break;
    if (auto* e = std::get_if<EventNotification>(&*n)) {
      EXPECT_NE(e->event.id, after.id);
    }
  }
}

TEST_F(HostileRelays, SilentRelaysMeetTheTimeLimits) {
  const nc::NostrEvent stored = announcement("stored");
  // Sends one stored event and never its end; never answers a publication.
  auto script = [&](const json& m) -> std::vector<std::string> {
    // The ping follows the stored event, so its pong proves that the client has handled that event
    // before the test moves the clock.
    if (m.is_array() && !m.empty() && m[0] == "REQ") return {event_frame(m[1], stored), RawRelay::kPing};
    return {};
  };
  RawRelay silent(script);
  connect_to({silent.url()});

  // The fetch runs on the runtime while this thread goes on, because it cannot finish until the
  // test advances the clock by its 30 seconds.
  auto fetch = asio::co_spawn(rt.executor(), client->fetch_events(announcements(), 30s), asio::use_future);
  // The stored event is in, and the fetch waits on: the keep-alive and the fetch's limit.
  ASSERT_TRUE(eventually([&] { return silent.pongs() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(30s);
  const auto fetched = fetch.get();
  // Running into the limit is not an error for a fetch: it returns what had arrived by then, here
  // one event.
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ(fetched->front().id, stored.id);
  // The request is closed once its answer is in.
  ASSERT_TRUE(eventually([&] { return silent.first("CLOSE").has_value(); }));
  // Element 1 of both messages is the subscription id, so the CLOSE must name the request that the
  // fetch had opened.
  EXPECT_EQ((*silent.first("CLOSE"))[1], (*silent.first("REQ"))[1]);

  auto publish =
      asio::co_spawn(rt.executor(), client->publish({10100, {{"d", "qlbm3"}}, ""}), asio::use_future);
  // The event has to be on the wire and its time limit asleep before the clock moves. Otherwise
  // the advance could pass before the limit started.
  ASSERT_TRUE(eventually([&] { return silent.first("EVENT").has_value(); }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(ClientOptions{}.publish_timeout);
  const auto published = publish.get();
  ASSERT_FALSE(published);
  // Unlike a fetch, a publication nobody answers is an error. The text contains the default
  // publish_timeout, so a change to that default changes this line too.
  EXPECT_EQ(published.error().message, "no relay answered within 10 s");
}

TEST_F(HostileRelays, AFetchKeepsWhatItsBoundsAllow) {
  std::vector<nc::NostrEvent> stored;
  for (const char* p : {"1", "2", "3", "4", "5"}) stored.push_back(announcement(p));
  // The five events are followed by EOSE, so these fetches end by themselves and the clock is left
  // alone.
  auto script = [&](const json& m) -> std::vector<std::string> {
    if (!m.is_array() || m.empty() || m[0] != "REQ") return {};
    std::vector<std::string> frames;
    for (const auto& ev : stored) frames.push_back(event_frame(m[1], ev));
    frames.push_back("[\"EOSE\"," + m[1].dump() + "]");
    return frames;
  };
  RawRelay many(script);
  // Each call connects a new client with its own options, so the events fetched in one round are
  // not repeats in the next.
  auto fetch_with = [&](ClientOptions options) {
    connect_to({many.url()}, options);
    return await(rt, client->fetch_events(announcements(), 30s)).value().size();
  };
  EXPECT_EQ(fetch_with({}), 5u);
  ClientOptions by_count;
  by_count.max_fetch_events = 3;
  EXPECT_EQ(fetch_with(by_count), 3u);
  ClientOptions by_size;
  // The five events differ in one character of the peer and have equal footprints. Two footprints
  // plus 10 bytes hold two events, and a third would go over.
  by_size.max_fetch_bytes = 2 * nc::event_footprint(stored[0]) + 10;
  EXPECT_EQ(fetch_with(by_size), 2u);
}

TEST(NostrNotifications, ASlowReceiverLosesTheOldestAndIsTold) {
  asio::io_context io;
  // The hub keeps at most two waiting events for a receiver.
  NotificationHub hub(io.get_executor(), 2);
  auto slow = hub.subscribe();
  auto event = [](std::string peer) {
    return Notification{EventNotification{"ws://r", "s", announcement(std::move(peer))}};
  };
  // All five are pushed before anything is read. With room for two, 1, 2 and 3 are pushed out and
  // 4 and 5 remain.
  for (const char* p : {"1", "2", "3", "4", "5"}) hub.push(event(p));
  auto peer_of = [](const std::expected<Notification, ReceiveError>& n) {
    return std::string(std::get<EventNotification>(*n).event.first_tag_value("peer_id").value_or(""));
  };
  // The loss is reported first, once and with its count of 3. After that the surviving events
  // follow in order.
  auto late = block_on(slow.receive());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().problem, StreamProblem::fell_behind);
  EXPECT_EQ(late.error().missed, 3u);
  EXPECT_EQ(peer_of(block_on(slow.receive())), "4");
  EXPECT_EQ(peer_of(block_on(slow.receive())), "5");
  // "6" was queued before the close and is still delivered, while "7" comes after it and is
  // dropped. The receiver then gets one shutdown notification, and after that the closed error.
  hub.push(event("6"));
  hub.close();
  hub.push(event("7"));
  EXPECT_EQ(peer_of(block_on(slow.receive())), "6");
  const auto end = block_on(slow.receive());
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<ShutdownNotification>(*end));
  const auto closed = block_on(slow.receive());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().problem, StreamProblem::closed);
  // A receiver that comes after the end hears only that.
  auto after = hub.subscribe();
  EXPECT_EQ(block_on(after.receive()).error().problem, StreamProblem::closed);

  // The bytes the waiting events take are bounded too.
  const std::size_t one = nc::event_footprint(announcement("1"));
  // The count of 100 is out of reach here, so the byte bound decides: two and a half footprints
  // hold two events. As above, 1, 2 and 3 are lost.
  NotificationHub by_size(io.get_executor(), 100, 2 * one + one / 2);
  auto small = by_size.subscribe();
  for (const char* p : {"1", "2", "3", "4", "5"}) by_size.push(event(p));
  const auto lost = block_on(small.receive());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().missed, 3u);
  EXPECT_EQ(peer_of(block_on(small.receive())), "4");
  EXPECT_EQ(peer_of(block_on(small.receive())), "5");
}

}  // namespace
}  // namespace qb::desktop::nostr_hostile_relay_test
