// What the Nostr client's tests share: a runtime whose threads run the clients, the local
// relay of tests/nostr (relay.mjs, a real relay over an in-memory repository on 127.0.0.1)
// as a child process, and waits for conditions with a bound, so that a lost event fails a
// test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/nostr/event.h"
#include "desktop/src/nostr/nostr_client.h"
#include "p2p/tests/js_peer.h"

namespace qb::desktop::testing::nostr_fixture {

// The port of the one relay that test builds of the program announce to and read from.
inline constexpr std::uint16_t kProgramRelayPort = 47402;

using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs `task` on the runtime and waits for its result.
template <class T>
T await(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Polls `condition` until it holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bool relay_harness_installed() {
  return std::filesystem::exists(p2p::testing::interop_dir("nostr") / "node_modules" / "@nostr-relay" /
                                 "core");
}

// The local relay as a child process, driven through its stdin and its JSON lines.
class LocalRelay {
 public:
  LocalRelay(Runtime& rt, std::vector<std::string> args = {})
      : rt_(rt),
        js_(rt.executor(), p2p::testing::JsPeerOptions::of("nostr")
                               .with_script("relay.mjs")
                               .with_args(std::move(args))
                               .stopping_on_close()) {
    const auto listening = wait("listening");
    if (listening) port_ = listening->value("port", 0);
  }

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", scheme, host, port_);
  }

  // The first line of `event` from line `from` on that `match` accepts, read as far as
  // needed; none when the relay ended or fell silent.
  std::optional<json> wait(const std::string& event, const std::function<bool(const json&)>& match = {},
                           std::size_t from = 0) {
    return await(rt_, find(event, match, from));
  }
  // Lines read so far.
  std::size_t lines() { return await(rt_, count()); }
  // One command and the line that answers it (`answer` names its event).
  std::optional<json> ask(const std::string& command, const std::string& answer) {
    const std::size_t from = lines();
    await(rt_, send(command));
    return wait(answer, {}, from);
  }
  // Waits for the relay's WebSocket connection number `n` (counted from its start).
  bool saw_connections(int n) {
    return wait("connected", [n](const json& j) { return j.value("total", 0) >= n; }).has_value();
  }
  // The lines of `event` the relay wrote before it answered a command sent now.
  std::size_t count(const std::string& event) {
    if (!ask("events", "events")) return 0;
    return await(rt_, count_of(event));
  }
  void seed(const core::nostr::NostrEvent& event) {
    ASSERT_TRUE(ask("seed " + core::nostr::event_json(event), "seeded"));
  }
  // Sends `event` to the subscribers whose filters match it, unchecked and unstored.
  void broadcast(const core::nostr::NostrEvent& event) {
    ASSERT_TRUE(ask("broadcast " + core::nostr::event_json(event), "broadcast"));
  }

 private:
  Task<std::optional<json>> find(std::string event, std::function<bool(const json&)> match,
                                 std::size_t from) {
    for (std::size_t i = from;; ++i) {
      while (i >= js_.seen().size()) {
        const json next = co_await js_.next();
        if (next.value("event", "") == "eof") co_return std::nullopt;
      }
      const json& line = js_.seen()[i];
      if (line.value("event", "") == event && (!match || match(line))) co_return line;
    }
  }
  Task<std::size_t> count() { co_return js_.seen().size(); }
  Task<std::size_t> count_of(std::string event) {
    std::size_t n = 0;
    for (const auto& line : js_.seen()) n += line.value("event", "") == event ? 1 : 0;
    co_return n;
  }
  Task<void> send(std::string command) {
    js_.command(command);
    co_return;
  }

  Runtime& rt_;
  p2p::testing::JsPeer js_;
  std::uint16_t port_ = 0;
};

// The relay of `client` added with `url`; it must be there.
inline std::shared_ptr<const nostr::Relay> relay_of(Runtime& rt, nostr::NostrClient& client,
                                                    const std::string& url) {
  auto relay = await(rt, client.relay(url));
  return relay ? *relay : nullptr;
}

inline bool connected(const std::shared_ptr<const nostr::Relay>& relay) {
  return relay && relay->status() == nostr::RelayStatus::connected;
}

}  // namespace qb::desktop::testing::nostr_fixture
