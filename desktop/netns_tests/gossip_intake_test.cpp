// Gossip between real network tasks on loopback: what members store and show, and what they
// refuse, when peers publish chat messages, group records, deletions and moderation records.
// A bare swarm that the test drives directly plays the hostile peer.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::gossip_intake_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::EnvelopeType;
using nlohmann::json;
using testing::TaskNode;

struct FixedScorer final : core::moderation::GroupScorer {
  double weight = 0.5;
  double compute_group_score(const core::SqliteStore&, std::string_view, std::string_view,
                             std::string_view) const override {
    return weight;
  }
};

// A swarm of our own build that publishes whatever the test gives it, signed by its key.
struct BarePeer {
  core::BuiltSwarm built;
  p2p::gossipsub::Behaviour& gossip() { return *built.behaviour.gossipsub; }
  PeerId id() const { return built.swarm->local_peer_id(); }
};

std::string cid_of(char c) { return std::string(64, c); }

class GossipIntakeTest : public testing::TaskTest {
 protected:
  asio::thread_pool pool{1};
  std::shared_ptr<FixedScorer> scorer = std::make_shared<FixedScorer>();

  void TearDown() override {
    pool.join();
    TaskTest::TearDown();
  }

  Task<std::unique_ptr<TaskNode>> member(asio::any_io_executor strand) {
    auto n = co_await start(strand, Clock::real());
    n->state->gossip.blocking = &pool;
    n->state->gossip.scorer = scorer;
    co_return n;
  }

  static BarePeer bare(asio::any_io_executor strand) {
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    auto built = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return BarePeer{std::move(*built)};
  }

  static p2p::gossipsub::Behaviour& gossip_of(TaskNode& n) { return *n.state->behaviour.gossipsub; }

  // Publishes on the node's own gossip behaviour, as its network task does for a publish
  // command; the test runs on the tasks' strand. The command path's non-waiting send can
  // refuse a command right after the loop's wait was cancelled, which would drop it.
  static void publish(TaskNode& n, const std::string& topic, const Bytes& data) {
    auto id = gossip_of(n).publish(topic, data);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
  }

  // Polls `ok` until it holds; the predicate is a named value, never a temporary of the
  // awaiting expression.
  // A timeout names `what`.
  template <class F>
  Task<void> until_true(F ok, const char* what) {
    waiting_for_ = what;
    while (!ok()) co_await Clock::real().sleep_for(20ms);
    waiting_for_.clear();
  }

  // Connects `from` to `to`. Local discovery may have connected them already, which makes
  // the dial itself fail; what counts is the connection.
  Task<void> connect(TaskNode& from, TaskNode& to) {
    if (!from.swarm().is_connected(to.id())) {
      auto dialed = co_await from.net().dial_and_wait(to.addr);
      (void)dialed;
    }
    auto connected = [&] { return from.swarm().is_connected(to.id()); };
    co_await until_true(connected, "a connection");
  }

  // Waits until `publisher` knows every one of `members` as a subscriber of `topic`.
  Task<void> until_subscribed(p2p::gossipsub::Behaviour& publisher, std::string topic,
                              std::vector<PeerId> members) {
    auto known = [&] {
      auto peers = publisher.peers_of_topic(topic);
      return std::ranges::all_of(members, [&](const PeerId& m) { return std::ranges::count(peers, m) > 0; });
    };
    co_await until_true(known, "a subscription");
  }

  template <class R>
  static Bytes envelope(EnvelopeType type, const R& record, const PeerId& sender) {
    auto data = core::encode_gossip(type, record, sender.to_bytes(), 1'700'000'000);
    EXPECT_TRUE(data);
    return data ? *data : Bytes{};
  }

  static core::ChatMessage chat(const std::string& group, const std::string& id, const PeerId& sender) {
    core::ChatMessage m;
    m.id = id;
    m.group_id = group;
    m.sender_peer_id = sender.to_bytes();
    m.sender_name = "someone";
    m.timestamp = 1'700'000'000;
    m.text = "text of " + id;
    return m;
  }

  static std::optional<core::ChatMessage> row(TaskNode& n, const std::string& group, const std::string& id) {
    auto all = n.shared->store->get_recent_messages(group, -1);
    if (!all) return std::nullopt;
    for (auto& m : *all)
      if (m.id == id) return m;
    return std::nullopt;
  }

  // The ids of the messages a node showed, in order.
  static std::vector<std::string> shown(const TaskNode& n) {
    std::vector<std::string> ids;
    for (const auto& e : n.events)
      if (e.first == "new-message") ids.push_back(json::parse(e.second)["id"]);
    return ids;
  }
};

TEST_F(GossipIntakeTest, MembersTakeOnlyMessagesTiedToTheirAuthorAndGroup) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await member(strand);
    auto b = co_await member(strand);
    auto c = co_await member(strand);
    BarePeer h = bare(strand);
    const std::string g = "g", g2 = "g2";
    const std::string topic = core::group_topic(g), topic2 = core::group_topic(g2);

    co_await connect(*b, *a);
    co_await connect(*c, *a);
    co_await connect(*c, *b);
    TaskNode* const targets[] = {b.get(), c.get()};
    for (TaskNode* n : targets) {
      if (!h.built.swarm->is_connected(n->id())) {
        EXPECT_TRUE(h.built.swarm->dial(p2p::DialOpts{n->id(), {n->addr}}));
      }
    }
    TaskNode* const members[] = {a.get(), b.get(), c.get()};
    for (TaskNode* n : members) {
      auto sub = co_await n->net().subscribe_group_and_wait(topic);
      EXPECT_TRUE(sub);
    }
    auto sub2 = co_await b->net().subscribe_group_and_wait(topic2);
    EXPECT_TRUE(sub2);
    EXPECT_TRUE(h.gossip().subscribe(topic));
    const std::vector<PeerId> b_and_c = {b->id(), c->id()}, a_and_b = {a->id(), b->id()};
    const std::vector<PeerId> only_a = {a->id()}, only_b = {b->id()};
    co_await until_subscribed(gossip_of(*a), topic, b_and_c);
    co_await until_subscribed(gossip_of(*a), topic2, only_b);
    co_await until_subscribed(gossip_of(*c), topic, a_and_b);
    co_await until_subscribed(gossip_of(*b), topic, only_a);
    co_await until_subscribed(h.gossip(), topic, b_and_c);

    // A's message: stored by both members and shown once by each.
    publish(*a, topic, envelope(EnvelopeType::ChatMessage, chat(g, "m1", a->id()), a->id()));
    auto both_stored = [&] { return row(*b, g, "m1") && row(*c, g, "m1"); };
    co_await until_true(both_stored, "both stored");
    EXPECT_EQ(row(*b, g, "m1")->sender_peer_id, a->id().to_bytes());

    // Each bad message is followed by a good one from the same publisher over the same
    // streams, so once the good one is stored the bad one was handled.
    EXPECT_TRUE(
        h.gossip().publish(topic, envelope(EnvelopeType::ChatMessage, chat(g, "forged", a->id()), a->id())));
    const Bytes garbage = {0x0a, 0xff, 0xff, 0xff};
    EXPECT_TRUE(h.gossip().publish(topic, garbage));
    EXPECT_TRUE(
        h.gossip().publish(topic, envelope(EnvelopeType::ChatMessage, chat(g, "h-marker", h.id()), h.id())));

    publish(*a, topic2, envelope(EnvelopeType::ChatMessage, chat(g, "wrong-topic", a->id()), a->id()));
    publish(*a, topic, envelope(EnvelopeType::ChatMessage, chat(g, "a-marker", a->id()), a->id()));

    core::ChatMessage rewrite = chat(g, "m1", c->id());
    rewrite.text = "rewritten";
    publish(*c, topic, envelope(EnvelopeType::ChatMessage, rewrite, c->id()));
    publish(*c, topic, envelope(EnvelopeType::ChatMessage, chat(g, "c-marker", c->id()), c->id()));

    auto markers_stored = [&] {
      return row(*b, g, "h-marker") && row(*b, g, "a-marker") && row(*b, g, "c-marker") &&
             row(*c, g, "h-marker") && row(*c, g, "a-marker");
    };
    co_await until_true(markers_stored, "markers stored");
    TaskNode* const receivers[] = {b.get(), c.get()};
    for (TaskNode* n : receivers) {
      EXPECT_FALSE(row(*n, g, "forged"));
      EXPECT_FALSE(row(*n, g, "wrong-topic"));
      EXPECT_FALSE(row(*n, g2, "wrong-topic"));
      EXPECT_EQ(row(*n, g, "m1")->text, "text of m1");
    }
    EXPECT_EQ(b->shared->store->count_messages(), 4);
    EXPECT_EQ(c->shared->store->count_messages(), 3);
    auto b_shown = shown(*b);
    std::ranges::sort(b_shown);
    EXPECT_EQ(b_shown, (std::vector<std::string>{"a-marker", "c-marker", "h-marker", "m1"}));
    EXPECT_EQ(std::ranges::count(shown(*c), std::string("m1")), 1);
    EXPECT_EQ(std::ranges::count(shown(*a), std::string("forged")), 0);

    // The members go on talking.
    publish(*b, topic, envelope(EnvelopeType::ChatMessage, chat(g, "b-final", b->id()), b->id()));
    auto final_stored = [&] { return row(*a, g, "b-final") && row(*c, g, "b-final"); };
    co_await until_true(final_stored, "final stored");
    EXPECT_EQ(std::ranges::count(shown(*a), std::string("b-final")), 1);

    h.built.swarm->shutdown();
    co_await a->stop();
    co_await b->stop();
    co_await c->stop();
  });
}

TEST_F(GossipIntakeTest, GroupRecordsAndDeletionsFollowTheirAuthors) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await member(strand);  // creator and sender
    auto b = co_await member(strand);  // the member under test
    auto c = co_await member(strand);  // another member
    const std::string g1 = "g1", g2 = "g2";
    const std::string t1 = core::group_topic(g1), t2 = core::group_topic(g2);
    const auto& store = *b->shared->store;
    const fs::path media = b->dir / "media";

    // B's groups and media, as if it had joined and downloaded them.
    const std::string groups[] = {g1, g2};
    for (const std::string& g : groups) {
      core::Group group;
      group.id = g;
      group.name = "Group " + g;
      group.creator_peer_id = a->id().to_bytes();
      EXPECT_TRUE(store.upsert_group(group));
    }
    const std::string shared_cid = cid_of('a'), own_cid = cid_of('b');
    const std::tuple<std::string, std::string, std::string> planted[] = {
        {g1, "m1", shared_cid}, {g1, "m2", own_cid}, {g2, "m3", shared_cid}};
    fs::create_directories(media);
    for (const auto& p : planted) {
      core::ChatMessage m = chat(std::get<0>(p), std::get<1>(p), a->id());
      m.media_cid = std::get<2>(p);
      EXPECT_TRUE(store.upsert_message(m));
      std::ofstream(media / m.media_cid) << "media";
    }

    co_await connect(*b, *a);
    co_await connect(*c, *b);
    auto sub = co_await b->net().subscribe_group_and_wait(t1);
    EXPECT_TRUE(sub);
    sub = co_await b->net().subscribe_group_and_wait(t2);
    EXPECT_TRUE(sub);
    const std::vector<PeerId> only_b = {b->id()};
    co_await until_subscribed(gossip_of(*a), t1, only_b);
    co_await until_subscribed(gossip_of(*a), t2, only_b);
    co_await until_subscribed(gossip_of(*c), t1, only_b);
    std::size_t c_markers = 0;
    std::string marker;
    // A chat message from C after C's record: once B stored it, B has handled the record.
    auto send_c_marker = [&] {
      marker = "c-marker-" + std::to_string(++c_markers);
      publish(*c, t1, envelope(EnvelopeType::ChatMessage, chat(g1, marker, c->id()), c->id()));
    };
    auto marker_stored = [&] { return row(*b, g1, marker).has_value(); };

    // Metadata from anyone but the creator changes nothing.
    core::Group hijack;
    hijack.id = g1;
    hijack.name = "Hijacked";
    hijack.creator_peer_id = c->id().to_bytes();
    publish(*c, t1, envelope(EnvelopeType::GroupMeta, hijack, c->id()));
    send_c_marker();
    co_await until_true(marker_stored, "marker stored");
    EXPECT_EQ(store.get_group(g1).value()->name, "Group g1");
    EXPECT_FALSE(store.get_directory_entry(g1).value());
    EXPECT_EQ(b->count_events("groups-changed"), 0u);
    core::Group rename = hijack;
    rename.name = "Renamed";
    rename.creator_peer_id = a->id().to_bytes();
    publish(*a, t1, envelope(EnvelopeType::GroupMeta, rename, a->id()));
    auto renamed = [&] { return store.get_group(g1).value()->name == "Renamed"; };
    co_await until_true(renamed, "renamed");
    EXPECT_EQ(store.get_group(g1).value()->creator_peer_id, a->id().to_bytes());
    EXPECT_EQ(store.get_directory_entry(g1).value()->name, "Renamed");
    EXPECT_EQ(b->count_events("groups-changed"), 1u);

    // A deletion signed by another key is refused.
    core::DeleteGroupSignal forged{
        .group_id = g1, .creator_peer_id = a->id().to_bytes(), .timestamp = 10, .signature = {}};
    forged.signature =
        c->swarm().identity().sign(as_bytes(core::delete_group_signed_text(forged, a->id().to_base58())));
    publish(*c, t1, envelope(EnvelopeType::DeleteGroup, forged, c->id()));
    send_c_marker();
    co_await until_true(marker_stored, "marker stored");
    EXPECT_TRUE(store.get_group(g1).value());
    EXPECT_EQ(b->count_events("group-deleted"), 0u);

    // The creator's deletion: the group goes, and of its media the CID g2 shares stays.
    core::DeleteGroupSignal del{
        .group_id = g1, .creator_peer_id = a->id().to_bytes(), .timestamp = 11, .signature = {}};
    del.signature =
        a->swarm().identity().sign(as_bytes(core::delete_group_signed_text(del, a->id().to_base58())));
    publish(*a, t1, envelope(EnvelopeType::DeleteGroup, del, a->id()));
    auto group_deleted = [&] { return b->count_events("group-deleted") == 1; };
    co_await until_true(group_deleted, "group deleted");
    auto own_gone = [&] { return !fs::exists(media / own_cid); };
    co_await until_true(own_gone, "own gone");
    auto drain = [] {};
    co_await run_blocking(pool, drain);  // one thread: the removal task has finished
    EXPECT_TRUE(fs::exists(media / shared_cid));
    EXPECT_FALSE(store.get_group(g1).value());
    EXPECT_EQ(store.count_group_messages(g1).value(), 0);
    EXPECT_TRUE(row(*b, g2, "m3"));
    EXPECT_EQ(std::ranges::count(gossip_of(*b).topics(), t1), 0);

    // The sender deletes m3; its stored media goes although the signal names another CID.
    core::DeleteMediaSignal drop{.message_id = "m3",
                                 .group_id = g2,
                                 .media_cid = own_cid,
                                 .sender_peer_id = a->id().to_bytes(),
                                 .timestamp = 12,
                                 .signature = {}};
    drop.signature =
        a->swarm().identity().sign(as_bytes(core::delete_media_signed_text(drop, a->id().to_base58())));
    publish(*a, t2, envelope(EnvelopeType::DeleteMessage, drop, a->id()));
    auto message_deleted = [&] { return b->count_events("message-deleted") == 1; };
    co_await until_true(message_deleted, "message deleted");
    for (const auto& e : b->events) {
      if (e.first == "message-deleted") {
        EXPECT_EQ(json::parse(e.second),
                  json({{"message_id", "m3"}, {"group_id", g2}, {"media_cid", shared_cid}}));
      }
    }
    auto shared_gone = [&] { return !fs::exists(media / shared_cid); };
    co_await until_true(shared_gone, "shared gone");
    EXPECT_FALSE(row(*b, g2, "m3"));

    co_await a->stop();
    co_await b->stop();
    co_await c->stop();
  });
}

TEST_F(GossipIntakeTest, ReportsCountOnlyWhenSignedAndHideAtTheThreshold) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await member(strand);
    auto b = co_await member(strand);
    const std::string g = "g";
    const std::string topic = core::group_topic(g);
    const auto& store = *b->shared->store;
    core::ChatMessage phone = chat(g, "phone", a->id());
    phone.text = "call me at 555 123 45";  // eight digits
    core::ChatMessage plain = chat(g, "plain", a->id());
    EXPECT_TRUE(store.upsert_message(phone));
    EXPECT_TRUE(store.upsert_message(plain));

    co_await connect(*b, *a);
    auto sub = co_await b->net().subscribe_group_and_wait(topic);
    EXPECT_TRUE(sub);
    const std::vector<PeerId> only_b = {b->id()};
    co_await until_subscribed(gossip_of(*a), topic, only_b);

    // A relays every record; the author of each is a key of its own.
    auto report = [&](const p2p::Keypair& author, const std::string& message, const p2p::Keypair& signer) {
      core::ContentReport r{.id = message + "-" + author.peer_id().to_base58(),
                            .message_id = message,
                            .group_id = g,
                            .reporter_peer_id = author.peer_id().to_bytes(),
                            .reporter_score = 1.0,
                            .reason = "spam",
                            .timestamp = 500,
                            .signature = {}};
      r.signature = signer.sign(as_bytes(core::report_signed_text(r, author.peer_id().to_base58())));
      publish(*a, topic, envelope(EnvelopeType::ContentReport, r, a->id()));
    };
    std::size_t want_updates = 0;
    auto updated = [&] { return b->count_events("moderation-updated") == want_updates; };
    const p2p::Keypair r1 = p2p::Keypair::generate(), r2 = p2p::Keypair::generate(),
                       r3 = p2p::Keypair::generate(), r4 = p2p::Keypair::generate(),
                       other = p2p::Keypair::generate();

    // A report signed by another key than its author's is not counted.
    report(r1, "phone", other);
    report(r2, "phone", r2);
    want_updates = 1;
    co_await until_true(updated, "updated");
    EXPECT_FALSE(store.has_reported(g, "phone", r1.peer_id().to_base58()).value());
    EXPECT_DOUBLE_EQ(store.sum_report_scores(g, "phone").value(), 0.5);
    EXPECT_EQ(b->count_events("tombstone-created"), 0u);

    // Contact details lower the threshold to 1.0: the second report of 0.5 hides it.
    report(r3, "phone", r3);
    want_updates = 2;
    co_await until_true(updated, "updated");
    EXPECT_EQ(b->count_events("tombstone-created"), 1u);
    for (const auto& e : b->events) {
      if (e.first == "tombstone-created") {
        EXPECT_EQ(json::parse(e.second),
                  json({{"message_id", "phone"}, {"group_id", g}, {"weighted_sum", 1.0}}));
      }
    }

    // A plain text needs 3.0, and a tombstone claiming more than the local sum is refused.
    report(r3, "plain", r3);
    report(r4, "plain", r4);
    core::ContentTombstone claim{
        .message_id = "plain", .group_id = g, .weighted_report_sum = 9.99, .hidden_at = 1};
    publish(*a, topic, envelope(EnvelopeType::ContentTombstone, claim, a->id()));
    report(r1, "plain", r1);
    want_updates = 5;
    co_await until_true(updated, "updated");
    EXPECT_DOUBLE_EQ(store.sum_report_scores(g, "plain").value(), 1.5);
    EXPECT_EQ(b->count_events("tombstone-created"), 1u);

    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::gossip_intake_test
