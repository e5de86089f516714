// Groups and messages end to end through the real program: three nodes A, B and C beside
// R and fake hubra nodes, driven over their test bridges and checked on their store files.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include "base/src/encoding.h"
#include "core/src/groups/group_id.h"
#include "core/src/identity/identity.h"
#include "core/src/wire/gossip.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::group_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::ProgramPeer;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kGroupName = "Montaña";
constexpr const char* kSecondName = "Segunda";
constexpr const char* kUnknownId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// The tables whose rows name a group (the purge's nine).
const std::vector<std::pair<std::string, std::string>> kGroupTables = {{"messages", "group_id"},
                                                                       {"groups", "id"},
                                                                       {"directory", "id"},
                                                                       {"reports", "group_id"},
                                                                       {"likes", "group_id"},
                                                                       {"tombstones", "group_id"},
                                                                       {"reputation", "group_id"},
                                                                       {"group_stats", "group_id"},
                                                                       {"group_sync_state", "group_id"}};

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A test swarm that lists the hubra-sync protocol and answers every replication query
// with (has the group, 0 reported, 5 copies, not syncing), and keeps a copy of every gossip
// message of the topics it subscribes; everything else it reads and drops. Lives on R's
// strand.
struct ReplicationHubra {
  core::BuiltSwarm built;
  std::optional<core::NodeEvents> events;
  std::optional<Channel<bool>> stop_signal;
  int loops_running = 0;
  std::vector<std::pair<std::string, Bytes>> gossip;  // topic, data

  static Task<void> answer_queries(ReplicationHubra* h) {
    using Repl = core::RequestResponse<core::ReplQueryCodec>;
    ++h->loops_running;
    for (;;) {
      // The operator spreads the event's alternatives out beside the stop signal's.
      auto next = co_await (h->events->next() || h->stop_signal->receive());
      if (std::holds_alternative<std::optional<bool>>(next)) break;
      if (auto* g = std::get_if<p2p::gossipsub::Event>(&next)) {
        if (auto* m = std::get_if<p2p::gossipsub::event::Message>(g))
          h->gossip.emplace_back(m->message.topic, m->message.data);
        continue;
      }
      auto* repl = std::get_if<Repl::Event>(&next);
      if (!repl) continue;
      if (auto* req = std::get_if<Repl::E::Request_>(repl)) {
        core::ReplQueryResponse answer{true, 0, 5, false};
        (void)req->channel.sender.send(std::move(answer));
      }
    }
    --h->loops_running;
  }
  static Task<void> drain_swarm(ReplicationHubra* h) {
    ++h->loops_running;
    for (;;) {
      auto next = co_await (h->built.swarm->next_event() || h->stop_signal->receive());
      if (std::holds_alternative<std::optional<bool>>(next)) break;
    }
    --h->loops_running;
  }

  Task<void> stop() {
    // A signal taken by a receive that lost the race to an event is dropped with it, so
    // the signal is sent again until both loops have ended.
    while (loops_running > 0) {
      stop_signal->try_send(true);
      co_await Clock::real().sleep_for(5ms);
    }
    built.behaviour.gossipsub->stop();
    built.behaviour.kademlia->stop();
    if (built.behaviour.mdns) built.behaviour.mdns->stop();
    if (built.behaviour.autonat) built.behaviour.autonat->stop();
    built.swarm->shutdown();
    while (!built.swarm->connected_peers().empty()) co_await Clock::real().sleep_for(5ms);
  }
};

Task<std::unique_ptr<ReplicationHubra>> start_replication_hubra(asio::any_io_executor strand,
                                                                std::vector<p2p::Multiaddr> dial) {
  core::SwarmOptions options;
  options.agent = "quillbeam-desktop/0123456789";
  options.hubra_sync = true;
  auto built = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), options);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  if (!built) co_return nullptr;
  auto h = std::make_unique<ReplicationHubra>();
  h->built = std::move(*built);
  if (h->built.behaviour.mdns) h->built.behaviour.mdns->stop();
  h->events.emplace(strand, h->built.behaviour);
  h->stop_signal.emplace(strand, 2);
  p2p::Multiaddr listen = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
  (void)h->built.swarm->listen_on(listen);
  p2p::Multiaddr bound = co_await p2p::testing::next_listen_address(*h->built.swarm);
  (void)bound;
  asio::co_spawn(strand, ReplicationHubra::answer_queries(h.get()), asio::detached);
  asio::co_spawn(strand, ReplicationHubra::drain_swarm(h.get()), asio::detached);
  for (auto& addr : dial) {
    p2p::DialOpts opts;
    opts.addresses = {addr};
    (void)h->built.swarm->dial(std::move(opts));
  }
  co_return h;
}

class GroupNodesTest : public testing::ProgramNodesTest {
 protected:
  void before_stop() override {
    if (!hubra_swarm_) return;
    const auto stopped = on_r<bool>([this]() -> Task<bool> {
      co_await hubra_swarm_->stop();
      co_return true;
    });
    // Its loops may still run on R's strand: freeing it under them would be worse than
    // the failure already reported.
    if (!stopped) (void)hubra_swarm_.release();
    hubra_swarm_.reset();
  }

  // Waits until R's own DHT query finds `n` members of `group_id` (the count a deletion
  // asks for, unlike the command's answer, is not kept).
  bool wait_for_providers(const std::string& group_id, std::size_t n) {
    return ph::wait_until([&] {
      auto found = on_r<std::size_t>([this, group_id]() -> Task<std::size_t> {
        auto members = co_await r_->net().count_group_members(group_id);
        co_return members.size();
      });
      return found && *found >= n;
    });
  }

  std::unique_ptr<ReplicationHubra> hubra_swarm_;
};

// A group every node holds from before its start (so the network start subscribes it): the
// forged-sender case needs no command.
core::Group seeded_group() {
  core::Group g;
  g.id = "5eeded005eeded005eeded005eeded00";
  g.name = "Semilla";
  g.created_at = 1'700'000'000;
  g.topic_ids = {core::group_topic(g.id)};
  g.member_count = 1;
  return g;
}

core::ChatMessage chat(std::string id, std::string group_id, Bytes sender, std::string text) {
  core::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group_id);
  m.sender_peer_id = std::move(sender);
  m.sender_name = "R";
  m.timestamp = 1'700'000'100;
  m.text = std::move(text);
  return m;
}

json hubra_message(const std::string& id, const std::string& group_id, const std::string& sender_hex,
                   const std::string& text) {
  return {{"id", id},
          {"group_id", group_id},
          {"sender_peer_id", sender_hex},
          {"sender_name", "hubra"},
          {"timestamp", 1'700'000'200},
          {"text", text}};
}

TEST_F(GroupNodesTest, ThreeNodesCreateJoinMessageAndDeleteAGroup) {
  // B's and C's hubra nodes. C has none listed at first: its unknown group must take the
  // placeholder, and the listing comes later.
  HttpFixtureServer hubra_b, hubra_c;
  for (HttpFixtureServer* h : {&hubra_b, &hubra_c}) {
    h->on("/health", FixtureResponse::text("ok"));
    h->on("/directory", FixtureResponse::text(R"({"groups":[]})", "application/json"));
  }
  // Seeded before any start: A, B and C hold the seeded group.
  for (const char* label : {"A", "B", "C"}) {
    fs::create_directories(tmp_ / label);
    auto store = core::SqliteStore::open(tmp_ / label / "db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->upsert_group(seeded_group()));
  }

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", &hubra_b);
  ProgramPeer& c = start_node("C", nullptr);
  ASSERT_FALSE(HasFailure());
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->bridge && n->bridge->connected()) << n->label;

  ASSERT_TRUE(start_r({std::string(core::kDirectoryTopic), core::group_topic(seeded_group().id)}));
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";

  std::string group_id;
  std::string a_message_id;
  // Every member's count is exact within this long of the last join.
  constexpr auto kCountsSettle = 60s;
  std::chrono::steady_clock::time_point last_join{};
  // What the page asks on opening a group, and on every "group-members-updated".
  const auto members_count = [&](ProgramPeer& n) {
    return n.call("get_group_members_count", {{"groupId", group_id}}).value_or(json());
  };

  section("1. create", [&] {
    auto item =
        a.call("create_new_group", {{"name", kGroupName}, {"description", "Cumbres"}, {"tags", {"monte"}}});
    if (!item) return;
    group_id = item->value("id", "");
    EXPECT_TRUE(is_hex32(group_id)) << item->dump();
    EXPECT_EQ(item->value("name", ""), kGroupName);
    EXPECT_EQ(item->value("is_creator", false), true);
    EXPECT_EQ(item->value("is_current", false), true);
    EXPECT_EQ(item->value("message_count", -1), 0);
    if (!is_hex32(group_id)) return;
    EXPECT_EQ(members_count(a), json(1));
    const std::string topic = core::group_topic(group_id);
    r_subscribe(topic);

    for (const char* table : {"groups", "directory"}) {
      const std::string row = a.sql(fmt::format(
          "select member_count, hex(creator_peer_id), name from {} where id='{}'", table, group_id));
      EXPECT_EQ(row, fmt::format("1|{}|{}", a.peer_hex(), kGroupName)) << table;
      const auto topics = json::parse(
          a.sql(fmt::format("select topic_ids from {} where id='{}'", table, group_id)), nullptr, false);
      EXPECT_EQ(topics, json::array({topic})) << table;
    }
    // The three publications in their order, as A logs them.
    EXPECT_TRUE(a.wait_log(fmt::format("GroupMeta broadcast for '{}'", kGroupName)));
    EXPECT_TRUE(a.wait_log(fmt::format("GroupAnnounce broadcast for '{}'", kGroupName)));
    const std::string log = a.program->log();
    const auto meta = log.find(fmt::format("GroupMeta broadcast for '{}'", kGroupName));
    const auto announce = log.find(fmt::format("GroupAnnounce broadcast for '{}'", kGroupName), meta);
    EXPECT_NE(announce, std::string::npos);
    EXPECT_TRUE(a.wait_log(fmt::format("Published group '{}' to DHT", kGroupName)));

    // What R received: the group on its topic and on the directory (both merge into R's
    // directory), and the DHT record; all the same group as A's row.
    core::Group at_r;
    EXPECT_TRUE(ph::wait_until([&] {
      auto e = r_->shared->store->get_directory_entry(group_id);
      if (!e || !*e) return false;
      at_r = **e;
      return true;
    })) << "R never received the group";
    EXPECT_EQ(at_r.name, kGroupName);
    EXPECT_EQ(at_r.creator_peer_id, a.peer.to_bytes());
    EXPECT_EQ(at_r.topic_ids, std::vector<std::string>{topic});
    EXPECT_EQ(at_r.member_count, 1u);
    EXPECT_EQ(std::to_string(at_r.created_at),
              a.sql("select created_at from groups where id='" + group_id + "'"));
    std::optional<core::Group> from_dht;
    EXPECT_TRUE(ph::wait_until([&] {
      const std::string key_text = "grp:" + group_id;
      const Bytes key(key_text.begin(), key_text.end());
      auto got = on_r<std::optional<core::Group>>([this, key]() -> Task<std::optional<core::Group>> {
        auto receiver = co_await r_->net().get_group_record(key);
        if (!receiver) co_return std::nullopt;
        auto answer = co_await receiver->receive();
        std::optional<core::Group> group;
        if (answer && *answer) group = **answer;
        co_return group;
      });
      if (got && *got) from_dht = **got;
      return from_dht.has_value();
    })) << "no DHT record for grp:"
        << group_id;
    if (from_dht) {
      EXPECT_EQ(*from_dht, at_r);
    }
  });

  section("2. join", [&] {
    ASSERT_TRUE(is_hex32(group_id)) << "needs the group of case 1";
    const std::string short_id(core::groups::short_group_id(group_id));
    // B's hubra names the group otherwise: a proper name is never replaced.
    hubra_b.on("/group?id=" + group_id,
               FixtureResponse::text(R"({"name":"Otro nombre"})", "application/json"));
    // B's directory row goes: B must find the group in the DHT.
    ASSERT_TRUE(b.wait_sql("select count(*) from directory where id='" + group_id + "'", "1"))
        << "B never received the announce";
    // The lookup has 5 s; on a loaded machine the DHT may not answer in time. Such a join
    // takes the next source, so it is left and tried again, as a user would.
    const std::string resolved = fmt::format("[JOIN] DHT resolved group '{}' ({})", kGroupName, short_id);
    bool dht_resolved = false;
    for (int attempt = 0; attempt < 3 && !dht_resolved; ++attempt) {
      b.sql("delete from directory where id='" + group_id + "'");
      const std::size_t mark = b.program->log_mark();
      if (!b.call("join_group", {{"groupId", group_id}})) return;
      last_join = std::chrono::steady_clock::now();
      members_count(b);
      const std::string log = b.program->log();
      dht_resolved = log.find(resolved, mark) != std::string::npos;
      if (!dht_resolved) {
        ASSERT_NE(log.find("[JOIN] DHT lookup", mark), std::string::npos)
            << "B's join neither resolved the group in the DHT nor logged why:\n"
            << log.substr(mark);
        if (!b.call("leave_group", {{"groupId", group_id}})) return;
      }
    }
    EXPECT_TRUE(dht_resolved) << "B's DHT lookup never resolved the group";

    auto found = c.call("discover_groups");
    if (!found) return;
    const json& listing = found->is_object() && found->contains("groups") ? (*found)["groups"] : *found;
    bool listed = false;
    for (const auto& g : listing) listed |= g.is_object() && g.value("id", "") == group_id;
    EXPECT_TRUE(listed) << "discover_groups on C: " << found->dump();
    auto joined_c = c.call("join_group", {{"groupId", group_id}});
    if (!joined_c) return;
    last_join = std::chrono::steady_clock::now();
    members_count(c);

    for (ProgramPeer* n : {&b, &c}) {
      auto groups = n->call("list_groups");
      if (!groups) continue;
      bool seen = false;
      for (const auto& g : *groups) {
        if (g.value("id", "") != group_id) continue;
        seen = true;
        EXPECT_EQ(g.value("is_creator", true), false) << n->label;
        EXPECT_EQ(g.value("name", ""), kGroupName) << n->label;
      }
      EXPECT_TRUE(seen) << n->label << ": " << groups->dump();
    }

    // An id nobody knows: the placeholder, no directory row; C's hubra, listed afterwards,
    // names it later. The same hubra's name for the proper group changes nothing.
    auto unknown = c.call("join_group", {{"groupId", kUnknownId}});
    if (!unknown) return;
    const std::string placeholder = "grupo_" + std::string(core::groups::short_group_id(kUnknownId));
    EXPECT_EQ(c.sql(std::string("select name from groups where id='") + kUnknownId + "'"), placeholder);
    EXPECT_EQ(c.sql(std::string("select count(*) from directory where id='") + kUnknownId + "'"), "0");
    hubra_c.on(std::string("/group?id=") + kUnknownId,
               FixtureResponse::text(R"({"name":"Valle Escondido"})", "application/json"));
    hubra_c.on("/group?id=" + group_id,
               FixtureResponse::text(R"({"name":"Otro nombre"})", "application/json"));
    std::ofstream(c.dir / "hubra_nodes.txt") << hubra_c.url("") << "\n";
    EXPECT_TRUE(
        c.wait_sql(std::string("select name from groups where id='") + kUnknownId + "'", "Valle Escondido"));
    // B's history run asks for the page after its lookup, whose other name changed nothing.
    EXPECT_TRUE(ph::wait_until([&] {
      for (const auto& r : hubra_b.requests())
        if (r.target.starts_with("/messages?group_id=" + group_id + "&after=0")) return true;
      return false;
    })) << "B's history run never asked its hubra";
    EXPECT_EQ(b.sql("select name from groups where id='" + group_id + "'"), kGroupName);
    EXPECT_EQ(c.sql("select name from groups where id='" + group_id + "'"), kGroupName);
  });

  section("3. messages", [&] {
    ASSERT_TRUE(is_hex32(group_id)) << "needs the group of case 1";
    auto sent_a = a.call("send_message", {{"groupId", group_id}, {"text", "Hola desde A"}});
    if (!sent_a) return;
    a_message_id = sent_a->is_object() ? sent_a->value("id", "") : "";
    if (a_message_id.empty())
      a_message_id = a.sql("select id from messages where group_id='" + group_id + "' limit 1");
    ASSERT_TRUE(b.wait_sql("select count(*) from messages where id='" + a_message_id + "'", "1"))
        << "B never received A's message";
    auto sent_b = b.call("send_message",
                         {{"groupId", group_id}, {"text", "Respuesta de B"}, {"replyToId", a_message_id}});
    if (!sent_b) return;
    auto sent_c = c.call("send_message", {{"groupId", group_id}, {"text", "Mensaje de C"}});
    if (!sent_c) return;
    const std::string count = "select count(*) from messages where group_id='" + group_id + "'";
    for (ProgramPeer* n : {&a, &b, &c}) EXPECT_TRUE(n->wait_sql(count, "3")) << n->label;

    const std::map<std::string, ProgramPeer*> by_text = {
        {"Hola desde A", &a}, {"Respuesta de B", &b}, {"Mensaje de C", &c}};
    for (ProgramPeer* n : {&a, &b, &c}) {
      SCOPED_TRACE(n->label);
      auto page = n->call("get_messages", {{"groupId", group_id}});
      if (!page) continue;
      ASSERT_TRUE(page->is_array());
      ASSERT_EQ(page->size(), 3u) << page->dump();
      for (std::size_t i = 1; i < page->size(); ++i)
        EXPECT_LE((*page)[i - 1].value("timestamp", 0LL), (*page)[i].value("timestamp", 0LL))
            << "out of time order: " << page->dump();
      // Within one second the node's order of storing rules, not the random ids: A and B
      // stored A's message before B's reply to it, so the reply stands below it there.
      if (n != &c) {
        auto position = [&](const std::string& text) {
          for (std::size_t i = 0; i < page->size(); ++i)
            if ((*page)[i].value("text", "") == text) return i;
          return page->size();
        };
        EXPECT_LT(position("Hola desde A"), position("Respuesta de B")) << page->dump();
      }
      for (const auto& m : *page) {
        const std::string text = m.value("text", "");
        ASSERT_TRUE(by_text.contains(text)) << m.dump();
        const ProgramPeer* author = by_text.at(text);
        EXPECT_EQ(m.value("is_own", false), author == n) << text;
        EXPECT_EQ(m.value("reply_to_id", ""), text == "Respuesta de B" ? a_message_id : "") << text;
        EXPECT_EQ(n->sql("select hex(sender_peer_id) from messages where group_id='" + group_id +
                         "' and id='" + m.value("id", "") + "'"),
                  author->peer_hex())
            << text;
      }
    }

    // 120 messages of one second, paged back 50 at a time: each comes once.
    std::string rows = "begin;";
    for (int i = 0; i < 120; ++i)
      rows += fmt::format(
          "insert into messages (id, group_id, sender_peer_id, sender_name, timestamp, text) values "
          "('same-second-{:03}', '{}', x'{}', 'A', 1600000000, 'page {}');",
          i, group_id, a.peer_hex(), i);
    a.sql(rows + "commit;");
    std::multiset<std::string> seen;
    auto page = a.call("get_messages", {{"groupId", group_id}, {"limit", 50}});
    for (int guard = 0; page && !page->empty() && guard < 10; ++guard) {
      for (const auto& m : *page) seen.insert(m.value("id", ""));
      const auto& oldest = page->front();
      page = a.call("get_messages_before", {{"groupId", group_id},
                                            {"beforeTimestamp", oldest.value("timestamp", 0LL)},
                                            {"beforeId", oldest.value("id", "")},
                                            {"limit", 50}});
    }
    EXPECT_EQ(seen.size(), 123u);
    for (const auto& id : seen) EXPECT_EQ(seen.count(id), 1u) << id;
  });

  section("4. forged senders", [&] {
    const core::Group seeded = seeded_group();
    const std::string topic = core::group_topic(seeded.id);
    // R writes as A; R sends another group's message on this topic; then R's own message,
    // which every node takes: once it is stored, the two before it have been judged.
    auto forged = chat("forged-as-a", seeded.id, a.peer.to_bytes(), "soy A, de verdad");
    auto foreign = chat("other-group", "another-group-id", r_->id().to_bytes(), "de otro grupo");
    for (const auto* m : {&forged, &foreign}) {
      auto bytes =
          core::encode_gossip(core::EnvelopeType::ChatMessage, *m, r_->id().to_bytes(), m->timestamp);
      ASSERT_TRUE(bytes);
      r_publish(topic, *bytes);
    }
    // R's own message, again until it lands (the mesh forms once the subscriptions are known).
    int round = 0;
    EXPECT_TRUE(ph::wait_until([&] {
      auto own = chat(fmt::format("from-r-{}", round++), seeded.id, r_->id().to_bytes(), "de R");
      auto bytes =
          core::encode_gossip(core::EnvelopeType::ChatMessage, own, r_->id().to_bytes(), own.timestamp);
      r_publish(topic, *bytes);
      for (ProgramPeer* n : {&a, &b, &c})
        if (n->sql("select count(*) from messages where id like 'from-r-%'") == "0") {
          std::this_thread::sleep_for(200ms);
          return false;
        }
      return true;
    })) << "R's own message never reached every node";
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_EQ(n->sql("select count(*) from messages where id in ('forged-as-a', 'other-group')"), "0")
          << n->label;
    }
    EXPECT_TRUE(a.wait_log("Dropped ChatMessage forged-a: its sender is not its signer"));
  });

  section("5. history", [&] {
    ASSERT_TRUE(is_hex32(group_id)) << "needs the group of case 1";
    ASSERT_FALSE(a_message_id.empty()) << "needs A's message of case 3";
    const std::string text_before = b.sql("select text from messages where id='" + a_message_id + "'");
    const json page = {
        {"messages",
         {hubra_message(a_message_id, group_id, hex_encode(r_->id().to_bytes()), "reescrito"),
          hubra_message("hubra-other-group", "another-group-id", hex_encode(a.peer.to_bytes()), "otro"),
          hubra_message("", group_id, hex_encode(a.peer.to_bytes()), "sin id"),
          hubra_message("hubra-new-1", group_id, hex_encode(a.peer.to_bytes()), "nuevo del hubra")}}};
    hubra_b.on("/messages?group_id=" + group_id + "&after=0&limit=1000",
               FixtureResponse::text(page.dump(), "application/json"));
    const std::size_t mark = b.program->log_mark();
    if (!b.call("leave_group", {{"groupId", group_id}})) return;
    if (!b.call("join_group", {{"groupId", group_id}})) return;
    last_join = std::chrono::steady_clock::now();
    members_count(b);
    const std::string synced =
        fmt::format(" history msgs from hubra for group {}", core::groups::short_group_id(group_id));
    ASSERT_TRUE(b.program->wait_log(synced, mark)) << "B never logged its history sync";
    EXPECT_NE(b.program->log().find("Synced 1" + synced, mark), std::string::npos);
    EXPECT_EQ(b.sql("select count(*) from messages where id='hubra-new-1' and group_id='" + group_id + "'"),
              "1");
    EXPECT_EQ(b.sql("select text, hex(sender_peer_id) from messages where id='" + a_message_id + "'"),
              text_before + "|" + a.peer_hex());
    EXPECT_EQ(b.sql("select count(*) from messages where id='hubra-other-group' or id=''"), "0");
  });

  std::string second_id;
  section("7. counts", [&] {
    ASSERT_TRUE(is_hex32(group_id)) << "needs the group of case 1";
    // Each node answered the page as it joined, and its count task counts too; every count
    // must come to the three members in time.
    for (ProgramPeer* n : {&a, &b, &c}) {
      json count;
      ph::wait_until(
          [&] {
            count = members_count(*n);
            if (count == json(3)) return true;
            std::this_thread::sleep_for(500ms);
            return false;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(std::max<std::chrono::steady_clock::duration>(
              0s, last_join + kCountsSettle - std::chrono::steady_clock::now())));
      EXPECT_EQ(count, json(3)) << n->label << "'s count " << kCountsSettle.count()
                                << " s after the last join";
    }

    // A hubra swarm that answers (true, 0, 5, false) to the replication query.
    std::vector<p2p::Multiaddr> dial = {a.address()};
    auto hubra = on_r<std::unique_ptr<ReplicationHubra>>(
        [this, dial]() { return start_replication_hubra(strand_, dial); });
    ASSERT_TRUE(hubra && *hubra);
    hubra_swarm_ = std::move(*hubra);
    // It also listens where the deletion of case 6 is published.
    const std::vector<std::string> topics = {core::group_topic(group_id), core::kDirectoryTopic};
    on_r<bool>([this, topics]() -> Task<bool> {
      for (const auto& t : topics) (void)hubra_swarm_->built.behaviour.gossipsub->subscribe(t);
      co_return true;
    });
    const std::string hubra_id = hubra_swarm_->built.swarm->local_peer_id().to_base58();
    ASSERT_TRUE(a.wait_log(fmt::format("[IDENTIFY] Peer {} detected as HUBRA", hubra_id)))
        << "A never took the test swarm for a hubra";
    if (auto r = a.call("get_group_replication", {{"groupId", group_id}})) {
      EXPECT_EQ(r->value("replication", json()), json(5)) << r->dump();
      EXPECT_EQ(r->value("target", json()), json(3)) << r->dump();
    }
  });

  section("6. deletion", [&] {
    ASSERT_TRUE(is_hex32(group_id)) << "needs the group of case 1";
    auto refused = b.refusal("delete_group", {{"groupId", group_id}});
    if (refused) {
      EXPECT_EQ(*refused, "Solo el creador puede eliminar el grupo");
    }

    // A second group with A, B, C and R as members: too many to delete.
    auto second =
        a.call("create_new_group", {{"name", kSecondName}, {"description", ""}, {"tags", json::array()}});
    if (second) {
      second_id = second->value("id", "");
      for (ProgramPeer* n : {&b, &c}) n->call("join_group", {{"groupId", second_id}});
      on_r<bool>([this, second_id]() -> Task<bool> {
        co_await r_->net().provide_group_membership(second_id);
        co_return true;
      });
      const bool four = wait_for_providers(second_id, 4);
      EXPECT_TRUE(four) << "the DHT never held four members of the second group";
      if (four) {
        auto too_many = a.refusal("delete_group", {{"groupId", second_id}});
        if (too_many) {
          EXPECT_EQ(*too_many, "No se puede eliminar: el grupo tiene 4 miembros (maximo 3)");
        }
      }
    }

    // Media on A: one CID only this group names, one the second group names too, one a
    // shared file names.
    const std::string only(64, 'a'), shared_with_group(64, 'b'), shared_file(64, 'c');
    fs::create_directories(a.dir / "media");
    for (const auto& cid : {only, shared_with_group, shared_file}) {
      std::ofstream(a.dir / "media" / cid, std::ios::binary) << "bytes of " << cid;
      std::ofstream(a.dir / "media" / (cid + ".mime")) << "image/png";
    }
    std::string rows = "begin;";
    int k = 0;
    for (const auto& cid : {only, shared_with_group, shared_file})
      rows += fmt::format(
          "insert into messages (id, group_id, sender_peer_id, timestamp, media_cid, media_type) values "
          "('media-{}', '{}', x'{}', 1600000100, '{}', 'image/png');",
          k++, group_id, a.peer_hex(), cid);
    if (!second_id.empty())
      rows += fmt::format(
          "insert into messages (id, group_id, sender_peer_id, timestamp, media_cid, media_type) values "
          "('media-second', '{}', x'{}', 1600000100, '{}', 'image/png');",
          second_id, a.peer_hex(), shared_with_group);
    rows += "insert into shared_files (cid, filename, mime_type, size) values ('" + shared_file +
            "', 'f.png', 'image/png', 10);";
    a.sql(rows + "commit;");

    // C leaves: like a node that never joined, it holds the group's directory row and no
    // longer hears the group's topic, only the directory's.
    if (!c.call("leave_group", {{"groupId", group_id}})) return;
    ASSERT_EQ(c.sql("select count(*) from directory where id='" + group_id + "'"), "1");

    // The group to delete is A's current one; deleting it clears that.
    if (!a.call("switch_group", {{"groupId", group_id}})) return;
    auto deleted = a.call("delete_group", {{"groupId", group_id}});
    if (!deleted) return;
    EXPECT_TRUE(deleted->is_null()) << deleted->dump();
    EXPECT_TRUE(ph::wait_until(
        [&] { return c.sql("select count(*) from directory where id='" + group_id + "'") == "0"; }, 10s))
        << "C still lists the deleted group 10 s later";
    for (ProgramPeer* n : {&b, &c})
      EXPECT_TRUE(n->wait_log(
          fmt::format("[DELETE] Group {} deleted by creator", core::groups::short_group_id(group_id))))
          << n->label;
    // One minute for every table of every node, so that leftovers fail the test at once.
    const auto purge_deadline = std::chrono::steady_clock::now() + 60s;
    for (ProgramPeer* n : {&a, &b, &c}) {
      for (const auto& [table, column] : kGroupTables) {
        const std::string rows =
            fmt::format("select count(*) from {} where {}='{}'", table, column, group_id);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            purge_deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(
            ph::wait_until([&] { return ph::sqlite3_cli(n->db(), rows) == "0"; }, std::max(left, 0ms)))
            << n->label << " still has " << n->sql(rows) << " rows in " << table;
      }
    }
    EXPECT_FALSE(fs::exists(a.dir / "media" / only));
    EXPECT_FALSE(fs::exists(a.dir / "media" / (only + ".mime")));
    for (const auto& cid : {shared_with_group, shared_file}) {
      EXPECT_TRUE(fs::exists(a.dir / "media" / cid)) << cid;
      EXPECT_TRUE(fs::exists(a.dir / "media" / (cid + ".mime"))) << cid;
    }
    if (auto groups = a.call("list_groups")) {
      for (const auto& g : *groups) EXPECT_FALSE(g.value("is_current", false)) << g.dump();
    }

    // The DeleteGroup envelopes as the test swarm of case 7 received them, both signed by A:
    // the directory's a signal of its own, a second later, so gossip takes it as another
    // message.
    ASSERT_TRUE(hubra_swarm_) << "needs the test swarm of case 7";
    std::map<std::string, Bytes> envelopes;  // by topic
    EXPECT_TRUE(ph::wait_until([&] {
      auto copy = on_r<std::vector<std::pair<std::string, Bytes>>>(
          [this]() -> Task<std::vector<std::pair<std::string, Bytes>>> { co_return hubra_swarm_->gossip; });
      if (!copy) return true;
      for (const auto& [topic, data] : *copy) {
        auto e = core::decode_record<core::GossipEnvelope>(data);
        if (e && e->envelope_type == static_cast<std::int32_t>(core::EnvelopeType::DeleteGroup))
          envelopes[topic] = data;
      }
      return envelopes.size() == 2;
    })) << "the DeleteGroup envelopes did not both arrive";
    EXPECT_EQ(a.program->log().find("Publish failed for qlbm3/directory"), std::string::npos);
    std::map<std::string, std::int64_t> times;  // by topic
    for (const auto& [topic, data] : envelopes) {
      SCOPED_TRACE(topic);
      auto envelope = core::decode_record<core::GossipEnvelope>(data);
      ASSERT_TRUE(envelope);
      EXPECT_EQ(envelope->sender_peer_id, a.peer.to_bytes());
      auto signal = core::decode_record<core::DeleteGroupSignal>(envelope->payload);
      ASSERT_TRUE(signal);
      EXPECT_EQ(signal->group_id, group_id);
      EXPECT_EQ(signal->creator_peer_id, a.peer.to_bytes());
      EXPECT_EQ(envelope->timestamp, signal->timestamp);
      times[topic] = signal->timestamp;
      const std::string signed_text =
          fmt::format("delete_group:{}:{}:{}", group_id, a.peer.to_base58(), signal->timestamp);
      EXPECT_TRUE(core::verify_peer_signature(a.peer, as_bytes(signed_text), signal->signature))
          << signed_text;
    }
    if (times.size() == 2) {
      EXPECT_EQ(times[core::kDirectoryTopic], times[core::group_topic(group_id)] + 1);
    }
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::group_nodes_test
