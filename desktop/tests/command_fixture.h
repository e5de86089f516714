// Commands through the real dispatcher and the application's command table, against a real
// store, on one io_context the test thread runs by hand and a manual clock. A recorder
// stands in for the network task on the command channel: it keeps what each command sent
// and lets the test answer, hold or drop each reply.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "core/src/identity/identity.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/commands/command_registry.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"
#include "desktop/tests/host_double.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::testing {

// The content id of a text, for test files named by what they hold.
inline std::string cid_of(std::string_view content) { return sha256_hex(as_bytes(content)); }

// A fixed peer id for each fill byte, so that tests can name other peers.
inline PeerId peer_of(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value().peer_id();
}

// One network command as the recorder took it.
struct Recorded {
  long at_ms = 0;    // the manual clock's reading, in ms since its start
  std::string kind;  // "publish", "subscribe", "unsubscribe", "put-record", "get-record",
                     // "provide-membership", "count-members", "sync-from-peers", "group-sync",
                     // "full-sync", "replication", "connected-peers", "connected-with-roles",
                     // "provide", "request-media" (key: the peer; data: the CIDs joined),
                     // "request-from-all", "media-meta", "notify-vessa", "dial-identify",
                     // "find-providers", "other"
  std::string key;   // topic, record key, group id, or empty
  Bytes data;        // published payload or record value
};

inline Recorded describe(const NetworkCommand& cmd) {
  Recorded r;
  std::visit(
      [&r](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, net_cmd::Publish>) {
          r.kind = "publish", r.key = c.topic, r.data = c.data;
        } else if constexpr (std::is_same_v<C, net_cmd::Subscribe>) {
          r.kind = "subscribe", r.key = c.topic;
        } else if constexpr (std::is_same_v<C, net_cmd::Unsubscribe>) {
          r.kind = "unsubscribe", r.key = c.topic;
        } else if constexpr (std::is_same_v<C, net_cmd::PutGroupRecord>) {
          r.kind = "put-record", r.key = c.key, r.data = c.value;
        } else if constexpr (std::is_same_v<C, net_cmd::GetGroupRecord>) {
          r.kind = "get-record", r.key = std::string(c.key.begin(), c.key.end());
        } else if constexpr (std::is_same_v<C, net_cmd::ProvideGroupMembership>) {
          r.kind = "provide-membership", r.key = c.group_id;
        } else if constexpr (std::is_same_v<C, net_cmd::CountGroupMembers>) {
          r.kind = "count-members", r.key = c.group_id;
        } else if constexpr (std::is_same_v<C, net_cmd::RequestGroupSyncFromPeers>) {
          r.kind = "sync-from-peers", r.key = c.group_id;
        } else if constexpr (std::is_same_v<C, net_cmd::RequestGroupSync>) {
          r.kind = "group-sync", r.key = c.group_id;
        } else if constexpr (std::is_same_v<C, net_cmd::RequestFullSync>) {
          r.kind = "full-sync";
        } else if constexpr (std::is_same_v<C, net_cmd::QueryGroupReplication>) {
          r.kind = "replication", r.key = c.group_id;
        } else if constexpr (std::is_same_v<C, net_cmd::ConnectedPeers>) {
          r.kind = "connected-peers";
        } else if constexpr (std::is_same_v<C, net_cmd::ConnectedPeersWithRoles>) {
          r.kind = "connected-with-roles";
        } else if constexpr (std::is_same_v<C, net_cmd::StartProviding>) {
          r.kind = "provide", r.key = c.cid;
        } else if constexpr (std::is_same_v<C, net_cmd::RequestMedia>) {
          r.kind = "request-media", r.key = c.peer.to_base58();
          for (const auto& cid : c.cids) r.data.insert(r.data.end(), cid.begin(), cid.end());
        } else if constexpr (std::is_same_v<C, net_cmd::RequestMediaFromAll>) {
          r.kind = "request-from-all", r.key = c.cid;
        } else if constexpr (std::is_same_v<C, net_cmd::RequestMediaMeta>) {
          r.kind = "media-meta", r.key = c.cid;
        } else if constexpr (std::is_same_v<C, net_cmd::NotifyVessa>) {
          r.kind = "notify-vessa", r.key = c.cid;
        } else if constexpr (std::is_same_v<C, net_cmd::DialAndPushIdentify>) {
          r.kind = "dial-identify", r.key = c.peer.to_base58();
        } else if constexpr (std::is_same_v<C, net_cmd::FindMediaProviders>) {
          r.kind = "find-providers", r.key = c.cid;
        } else {
          r.kind = "other";
        }
      },
      cmd);
  return r;
}

struct CommandTest : core::fixture::StoreTest {
  HostDouble host;
  asio::io_context io;
  NetworkChannels ch = make_network_channels(io.get_executor());
  const p2p::Keypair keypair = p2p::Keypair::generate();
  const PeerId self = keypair.peer_id();
  std::filesystem::path data_dir = tmp / "data";
  std::shared_ptr<AppState> state;
  std::vector<CommandRow> table = application_command_table();
  std::unique_ptr<Dispatcher> dispatcher;

  // Every command the recorder took, in order.
  std::vector<Recorded> sent;
  // Sees each command before it is recorded and may answer it, or move its reply out to
  // answer later. A reply left in the command is dropped (its receiver sees a closed reply).
  // The default answers a subscription with success and drops everything else.
  std::function<void(NetworkCommand&)> respond = [](NetworkCommand& cmd) {
    if (auto* s = std::get_if<net_cmd::Subscribe>(&cmd); s && s->reply) s->reply->send(TextOutcome{});
  };

  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(data_dir);
    state = build_app_state(AppStateParts{
        .data_dir = data_dir,
        .local_peer_id = self,
        .identity_key_bytes = core::encode_identity_key(keypair),
        .store = store,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock),
    });
    dispatcher = std::make_unique<Dispatcher>(io.get_executor(), state.get(), table);
    asio::co_spawn(io, record(this), asio::detached);
    poll();
  }

  static Task<void> record(CommandTest* t) {
    for (;;) {
      auto cmd = co_await t->ch.commands.receive();
      if (!cmd) break;
      if (t->respond) t->respond(*cmd);
      Recorded r = describe(*cmd);
      r.at_ms = t->now_ms();
      t->sent.push_back(std::move(r));
    }
  }

  // The network task is gone: nothing takes commands any more.
  void drop_network() {
    ch.commands.close();
    while (ch.commands.try_receive()) {
    }
    poll();
  }

  long now_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  }

  // Runs whatever is ready, without moving the clock.
  void poll() {
    io.restart();
    io.poll();
  }
  // Moves the clock on by `d` in 100 ms steps, running what each step wakes.
  void advance(Duration d) {
    const auto until = clock.now() + d;
    while (clock.now() < until) {
      clock.advance(std::min<Duration>(100ms, until - clock.now()));
      poll();
    }
  }

  // Starts a command with JSON arguments; the slot's answer comes once the io and the clock
  // let it (see answer_of).
  std::size_t start(std::string name, std::string args = "{}") {
    auto slot = host.call(*dispatcher, std::move(name), std::move(args));
    poll();
    return slot;
  }
  // The slot's answer, moving the clock on in 100 ms steps up to `limit` until it comes.
  std::optional<Answer> answer_of(std::size_t slot, Duration limit = 60s) {
    const auto until = clock.now() + limit;
    for (;;) {
      poll();
      if (host.answer_count(slot) > 0) return host.answer(slot, std::chrono::seconds(0));
      if (clock.now() >= until) return std::nullopt;
      clock.advance(100ms);
    }
  }
  // Runs a command to its answer; a command that never answers fails the test.
  Answer call(std::string name, std::string args = "{}", Duration limit = 60s) {
    auto a = answer_of(start(std::move(name), std::move(args)), limit);
    EXPECT_TRUE(a) << "no answer";
    return a.value_or(Answer{false, "no answer"});
  }

  std::vector<Recorded> sent_of(std::string_view kind) const {
    std::vector<Recorded> out;
    for (const auto& s : sent)
      if (s.kind == kind) out.push_back(s);
    return out;
  }
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : host.events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  // JSON text of a string, for building arguments: the same as the free json_string below,
  // reachable by name from test bodies in any namespace.
  static std::string json_string(std::string_view s) {
    std::string out;
    JsonWriter(out).string(s);
    return out;
  }
};

// JSON text of a string, for building arguments.
inline std::string json_string(std::string_view s) {
  std::string out;
  JsonWriter(out).string(s);
  return out;
}

}  // namespace qb::desktop::testing
