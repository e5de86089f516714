// The gossip reactions without a network: records are delivered as a gossipsub message
// signed by a chosen author, against a real store, a real media folder and a blocking pool.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"
#include "core/tests/store_fixture.h"
#include "desktop/src/swarm_task/gossip_intake.h"

namespace qb::desktop::gossip_reactions_test {
namespace {

namespace fs = std::filesystem;
namespace gs = p2p::gossipsub;
using core::EnvelopeType;
using nlohmann::json;

// Every author weighs what the test says, or the fallback.
struct FixedScorer final : core::moderation::GroupScorer {
  // Keyed by the base58 text of the peer id, the form in which the tests enter it.
  std::map<std::string, double> weights;
  // With 0.5 per author, two reports add up to 1.0 and six to 3.0, the sums on which the tombstone
  // tests are built.
  double fallback = 0.5;
  double compute_group_score(const core::SqliteStore&, std::string_view, std::string_view peer_id_text,
                             std::string_view) const override {
    auto it = weights.find(std::string(peer_id_text));
    return it == weights.end() ? fallback : it->second;
  }
};

// Different letters give different CIDs, and the same text serves as the file name in the media
// folder.
std::string cid_of(char c) { return std::string(64, c); }

struct GossipReactionsTest : core::fixture::StoreTest {
  // Declared before the channels, the gossipsub behaviour and the context, since all of them are
  // built from its executor.
  asio::io_context io;
  NetworkChannels channels = make_network_channels(io.get_executor());
  std::shared_ptr<AppState> shared;
  std::vector<std::pair<std::string, std::string>> events;
  AppHandle app;
  asio::thread_pool pool{1};
  std::shared_ptr<FixedScorer> scorer = std::make_shared<FixedScorer>();
  GossipState gossip;
  std::shared_ptr<gs::Behaviour> gossipsub = std::make_shared<gs::Behaviour>(io.get_executor(), gs::Config{});
  // Filled in SetUp because it points at members that are only ready then. Tests change gossip
  // afterwards, for instance its pool or scorer, and expect the next delivery to follow, so the
  // context has to refer to gossip and not hold a copy.
  std::optional<GossipContext> ctx;
  p2p::Keypair alice = p2p::Keypair::generate();
  p2p::Keypair bob = p2p::Keypair::generate();

  // The base class goes first: the application state is built from its temporary folder and its
  // store.
  void SetUp() override {
    StoreTest::SetUp();
    shared = build_app_state(AppStateParts{
        .data_dir = tmp.path(),
        .local_peer_id = p2p::Keypair::generate().peer_id(),
        .store = store,
        .network = NetworkHandle(io.get_executor(), channels.commands, channels.downloads, channels.seeks),
    });
    // Stands in for the user interface: each event is kept with its payload in the order of
    // emission, and tests clear the list when they want to see one step alone.
    app.emit = [this](std::string_view name, std::string payload) {
      events.emplace_back(name, std::move(payload));
    };
    gossip.blocking = &pool;
    gossip.scorer = scorer;
    ctx.emplace(GossipContext{.shared = *shared,
                              .app = &app,
                              .gossip = gossip,
                              .executor = io.get_executor(),
                              .gossipsub = gossipsub.get()});
  }
  // Waits for file work still on the pool thread before the members it may use are destroyed.
  void TearDown() override { pool.join(); }

  fs::path media_dir() const { return tmp / "media"; }
  // The content is only a marker and does not hash to the CID. The tests look at whether the file
  // exists, not at what it holds.
  void put_media(const std::string& cid) {
    fs::create_directories(media_dir());
    std::ofstream(media_dir() / cid) << "media " << cid;
  }
  bool has_media(const std::string& cid) const { return fs::exists(media_dir() / cid); }

  // Hands `data` to the intake as a message on `topic` signed by `source`, then runs the
  // tasks it started (file work included) to their end.
  void deliver(std::optional<p2p::PeerId> source, const std::string& topic, Bytes data) {
    // The relaying peer is a new random one each time, so nothing can pass by matching it with the
    // author. The message id is the same for every delivery, yet repeated deliveries are expected
    // to take effect, so the intake must not drop messages by that id.
    gs::event::Message event{
        .propagation_source = p2p::Keypair::generate().peer_id(),
        .message_id = {1},
        .message = gs::Message{
            .source = std::move(source), .data = std::move(data), .sequence_number = 1, .topic = topic}};
    take_gossip_message(event, *ctx);
    settle();
  }
  void settle() {
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // without doing anything. restart() makes the next round possible.
    io.restart();
    io.run();
  }
  // Names the signer both as the message source and as the envelope's sender; the record inside
  // may name somebody else. A failed ASSERT_TRUE leaves only this helper, so nothing is delivered
  // but the calling test goes on.
  template <class R>
  void publish(const p2p::Keypair& signer, const std::string& topic, EnvelopeType type, const R& record) {
    auto data = core::encode_gossip(type, record, signer.peer_id().to_bytes(), 1);
    ASSERT_TRUE(data);
    deliver(signer.peer_id(), topic, std::move(*data));
  }

  std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }

  // The sender field follows the given key, so a test that wants a forged message signs it with
  // another key or changes the field afterwards.
  core::ChatMessage chat(const std::string& group, const std::string& id, const p2p::Keypair& sender) {
    core::ChatMessage m = core::fixture::msg(group, id, 1'700'000'000);
    m.sender_peer_id = sender.peer_id().to_bytes();
    return m;
  }
  void send_chat(const core::ChatMessage& m, const p2p::Keypair& signer) {
    publish(signer, core::group_topic(m.group_id), EnvelopeType::ChatMessage, m);
  }
  // Looks through the group's messages for the id. An empty result means that the read failed or
  // that no message has this id.
  std::optional<core::ChatMessage> stored(const std::string& group, const std::string& id) {
    auto all = store->get_recent_messages(group, -1);
    if (!all) return std::nullopt;
    for (auto& m : *all)
      if (m.id == id) return m;
    return std::nullopt;
  }
};

// ---- Chat messages.

TEST_F(GossipReactionsTest, AChatMessageFromItsAuthorIsStoredAndShownOnce) {
  core::ChatMessage m = chat("g1", "m1", alice);
  m.thumb_data = {9, 9};
  send_chat(m, alice);

  auto row = stored("g1", "m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, m);
  ASSERT_EQ(count_events("new-message"), 1u);
  auto view = json::parse(payloads("new-message")[0]);
  EXPECT_EQ(view["id"], "m1");
  EXPECT_EQ(view["group_id"], "g1");
  EXPECT_EQ(view["sender_peer_id"], alice.peer_id().to_base58());
  EXPECT_EQ(view["text"], m.text);
  EXPECT_EQ(view["is_own"], false);
  EXPECT_EQ(view["media_available"], true);
  EXPECT_EQ(view["media_on_disk"], false);
  // The two bytes 0x09 0x09 become three base64 characters and one padding sign.
  EXPECT_EQ(view["thumb_data_b64"], "CQk=");
  // The field is left out altogether when the message has no such CID, rather than sent as an
  // empty string.
  EXPECT_FALSE(view.contains("hls_init_cid"));

  // Its author may replace it.
  m.text = "edited";
  send_chat(m, alice);
  // The id is unchanged, so the row is replaced instead of joined by a second one, and the
  // interface is told again: two events in total.
  EXPECT_EQ(stored("g1", "m1")->text, "edited");
  EXPECT_EQ(count_events("new-message"), 2u);
}

TEST_F(GossipReactionsTest, MessagesNotTiedToTheirAuthorAndTopicAreDropped) {
  send_chat(chat("g1", "original", alice), alice);
  // The first message has already raised its own event; without this the checks for silence below
  // would fail.
  events.clear();

  struct Case {
    // Each row breaks one rule. A null change leaves the message as alice's own for g1, so the
    // source or the topic is what is wrong. The empty group is sent on the topic of the empty
    // group, so that topic and message agree and only the emptiness is left to refuse it.
    const char* name;
    std::function<void(core::ChatMessage&)> change;
    std::optional<p2p::PeerId> signer;
    std::string topic;
  } cases[] = {
      {"forged sender", nullptr, bob.peer_id(), core::group_topic("g1")},
      {"unsigned", nullptr, std::nullopt, core::group_topic("g1")},
      {"another group's topic", nullptr, alice.peer_id(), core::group_topic("g2")},
      {"directory topic", nullptr, alice.peer_id(), core::kDirectoryTopic},
      {"empty id", [](core::ChatMessage& m) { m.id.clear(); }, alice.peer_id(), core::group_topic("g1")},
      {"empty group", [](core::ChatMessage& m) { m.group_id.clear(); }, alice.peer_id(),
       core::group_topic("")},
      // Another author rewriting a stored message.
      {"rewrite",
       [&](core::ChatMessage& m) {
         // Source and sender are both bob here, so the message is consistent in itself. Only the
         // author of the stored row, alice, can give it away.
         m.id = "original";
         m.sender_peer_id = bob.peer_id().to_bytes();
         m.text = "rewritten";
       },
       bob.peer_id(), core::group_topic("g1")},
  };
  for (const auto& c : cases) {
    core::ChatMessage m = chat("g1", std::string("m-") + c.name, alice);
    if (c.change) c.change(m);
    // The envelope names alice in every case, also where bob or nobody is the message source. A
    // claim inside the envelope must not be enough.
    auto data = core::encode_gossip(EnvelopeType::ChatMessage, m, alice.peer_id().to_bytes(), 1);
    ASSERT_TRUE(data);
    deliver(c.signer, c.topic, std::move(*data));
    // The one row is the original stored before the loop.
    EXPECT_EQ(count("messages"), 1) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }
  EXPECT_EQ(stored("g1", "original")->text, core::fixture::msg("g1", "original", 0).text);
}

TEST_F(GossipReactionsTest, BadInputIsLoggedAndStoresNothing) {
  auto mark = core::fixture::log_text().size();
  // Takes the type as a plain number so that unassigned and negative ones can be built too. It
  // uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a lambda
  // that returns one.
  auto envelope = [](std::int32_t type, Bytes payload) {
    core::GossipEnvelope e{
        .envelope_type = type, .payload = std::move(payload), .sender_peer_id = {}, .timestamp = 0};
    Bytes out;
    EXPECT_TRUE(core::encode_record(e, out));
    return out;
  };
  const Bytes garbage = {0xff, 0xff, 0xff, 0xff};
  const struct Case {
    const char* name;
    Bytes data;
    const char* logged;  // an ERROR line, or none for the quiet drops
  } cases[] = {
      {"not an envelope", garbage, "Failed to decode GossipEnvelope"},
      {"chat payload", envelope(0, garbage), "Failed to decode ChatMessage"},
      {"group meta payload", envelope(7, garbage), "Failed to decode GroupMeta"},
      {"report payload", envelope(10, garbage), "Failed to decode ContentReport"},
      {"delete group payload", envelope(13, garbage), "Failed to decode DeleteGroupSignal"},
      {"statistics payload", envelope(9, garbage), "Failed to decode NetworkStats"},
      {"unassigned type 5", envelope(5, {}), nullptr},
      {"unassigned type 14", envelope(14, {}), nullptr},
      {"negative type", envelope(-1, {}), nullptr},
  };
  for (const auto& c : cases) {
    deliver(alice.peer_id(), core::group_topic("g1"), c.data);
    // The sum is zero only if all four tables are empty, so one check covers whatever kind of
    // record the envelope claimed to hold.
    EXPECT_EQ(count("messages") + count("groups") + count("directory") + count("reports"), 0) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
    // The log lines are checked only when there is a log file; the checks on tables and events
    // hold either way.
    if (c.logged && core::fixture::log_file()) {
      EXPECT_EQ(core::fixture::log_count_since(mark, c.logged), 1) << c.name;
      // Moves the mark past this case, so that the next count of exactly one covers only the next
      // case.
      mark = core::fixture::log_text().size();
    }
  }
}

// ---- The ingest feed.

TEST_F(GossipReactionsTest, EveryCidOfAMessageIsOfferedToTheIngestFeed) {
  // The feed is absent until a test creates it, and messages are stored without it as well.
  gossip.ingest_feed_tx.emplace(io.get_executor(), kIngestFeedCapacity);
  core::ChatMessage m = chat("g1", "m1", alice);
  m.media_cid = cid_of('a');
  m.media_type = "image/png";
  m.thumb_cid = cid_of('b');
  m.hls_init_cid = cid_of('c');
  // The empty segment must be skipped, so the six CID values of this message give five items.
  m.hls_segment_cids = {cid_of('d'), "", cid_of('e')};
  send_chat(m, alice);

  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  while (auto item = gossip.ingest_feed_tx->try_receive()) {
    EXPECT_EQ(item->peer_hint, alice.peer_id());
    got.emplace_back(item->cid, item->mime);
  }
  // Sorted because the order in which the items reach the feed is not part of what is checked.
  std::ranges::sort(got);
  // The main file goes with the type from the message. The thumbnail is offered as JPEG and the
  // HLS parts as MP4, since the message carries no type of their own for them.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {cid_of('a'), "image/png"}, {cid_of('b'), "image/jpeg"}, {cid_of('c'), "video/mp4"},
      {cid_of('d'), "video/mp4"}, {cid_of('e'), "video/mp4"},
  };
  EXPECT_EQ(got, want);

  // No media, nothing offered; media without a type goes without one.
  send_chat(chat("g1", "m2", alice), alice);
  // The loop above drained the feed, so an item found here could only come from m2.
  EXPECT_FALSE(gossip.ingest_feed_tx->try_receive());
  core::ChatMessage untyped = chat("g1", "m3", alice);
  untyped.media_cid = cid_of('f');
  send_chat(untyped, alice);
  auto item = gossip.ingest_feed_tx->try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->cid, cid_of('f'));
  EXPECT_EQ(item->mime, std::nullopt);
}

TEST_F(GossipReactionsTest, AFullFeedHoldsUpOnlyTheFeedTasks) {
  // There is room for one item while the message below names three CIDs, so at least two of them
  // have to wait.
  gossip.ingest_feed_tx.emplace(io.get_executor(), 1);
  core::ChatMessage m = chat("g1", "m1", alice);
  m.media_cid = cid_of('a');
  m.thumb_cid = cid_of('b');
  m.hls_init_cid = cid_of('c');
  auto data = core::encode_gossip(EnvelopeType::ChatMessage, m, alice.peer_id().to_bytes(), 1);
  ASSERT_TRUE(data);
  gs::event::Message event{.propagation_source = alice.peer_id(),
                           .message_id = {},
                           .message = gs::Message{.source = alice.peer_id(),
                                                  .data = std::move(*data),
                                                  .sequence_number = std::nullopt,
                                                  .topic = core::group_topic("g1")}};
  // The reaction finishes with the feed full: the message is stored and shown at once.
  take_gossip_message(event, *ctx);
  io.restart();
  // poll() runs what is ready and returns, so tasks still waiting for room in the feed cannot hold
  // up the test. For the same reason this test does not use deliver(), whose run() waits for the
  // work to end.
  io.poll();
  EXPECT_TRUE(stored("g1", "m1"));
  EXPECT_EQ(count_events("new-message"), 1u);

  std::set<std::string> got;
  // Each round empties the feed and then lets waiting tasks move on. The limit of ten makes a lost
  // CID fail the comparison below instead of looping for ever.
  for (int round = 0; round < 10 && got.size() < 3; ++round) {
    while (auto item = gossip.ingest_feed_tx->try_receive()) got.insert(item->cid);
    io.restart();
    io.poll();
  }
  EXPECT_EQ(got, (std::set<std::string>{cid_of('a'), cid_of('b'), cid_of('c')}));

  // With the storage role gone the tasks end instead of waiting.
  gossip.ingest_feed_tx->close();
  core::ChatMessage late = chat("g1", "m2", alice);
  late.media_cid = cid_of('d');
  // This goes through run(), which returns only when no work is left. A feed task that kept
  // waiting on the closed channel would hang here.
  send_chat(late, alice);
  EXPECT_TRUE(stored("g1", "m2"));
}

// ---- Group metadata and announcements.

struct GroupRecordsTest : GossipReactionsTest {
  // Without a creator the field is empty, which stands for a group whose creator is not known.
  core::Group group_of(const std::string& id, const std::string& name, const p2p::Keypair* creator) {
    core::Group g = core::fixture::group(id, name);
    g.creator_peer_id = creator ? creator->peer_id().to_bytes() : Bytes{};
    return g;
  }
  // A group can have a row in either of two tables: this one reads the groups the node has joined,
  // listed() the directory of groups it has heard of. Many checks below depend on one changing
  // while the other does not.
  std::optional<core::Group> joined(const std::string& id) { return core::fixture::ok(store->get_group(id)); }
  std::optional<core::Group> listed(const std::string& id) {
    return core::fixture::ok(store->get_directory_entry(id));
  }
  // Metadata travels on the group's own topic and announcements on the directory topic. The signer
  // is separate from the creator named in the record, so that a test can let them differ.
  void meta(const p2p::Keypair& signer, const core::Group& g) {
    publish(signer, core::group_topic(g.id), EnvelopeType::GroupMeta, g);
  }
  void announce(const p2p::Keypair& signer, const core::Group& g) {
    publish(signer, core::kDirectoryTopic, EnvelopeType::GroupAnnounce, g);
  }
};

TEST_F(GroupRecordsTest, OnlyTheCreatorChangesAGroupsMetadata) {
  core::Group stored_group = group_of("g1", "Old", &alice);
  stored_group.created_at = 100;
  ASSERT_TRUE(store->upsert_group(stored_group));

  struct Case {
    const char* name;
    const p2p::Keypair& signer;
    // Applied to a copy of the stored row whose description and creator name have been blanked,
    // just before it is sent.
    std::function<void(core::Group&)> change;
    // On the stored row; none: refused, unchanged and silent. A row it leaves as it was
    // is listed in the directory, but the joined groups hear nothing.
    std::function<void(core::Group&)> expect;
  } cases[] = {
      {"another peer", bob, [](core::Group& g) { g.name = "Stolen"; }, nullptr},
      {"the same record again", alice, [](core::Group&) {}, [](core::Group&) {}},
      {"rename", alice,
       [](core::Group& g) {
         g.name = "New";
         g.description = "";
       },
       [](core::Group& g) { g.name = "New"; }},
      {"empty name", alice,
       [](core::Group& g) {
         g.name = "";
         g.description = "fresh";
       },
       [](core::Group& g) { g.description = "fresh"; }},
      {"later creation", alice, [](core::Group& g) { g.created_at = 200; }, [](core::Group&) {}},
      {"no creation time", alice, [](core::Group& g) { g.created_at = 0; }, [](core::Group&) {}},
      {"earlier creation", alice, [](core::Group& g) { g.created_at = 50; },
       [](core::Group& g) { g.created_at = 50; }},
      {"another creator claimed", alice,
       [&](core::Group& g) {
         g.creator_peer_id = bob.peer_id().to_bytes();
         g.creator_name = "bob";
       },
       [](core::Group& g) { g.creator_name = "bob"; }},
  };
  for (const auto& c : cases) {
    events.clear();
    // The cases build on one another: each starts from the row the last one left. The creation
    // time, for instance, starts at 100, is not moved by 200 or 0, and becomes 50.
    core::Group before = *joined("g1");
    core::Group record = before;
    // With both fields blank in the record, each accepted case also shows that empty text does not
    // wipe what is stored, unless the case fills them in itself.
    record.description = "";
    record.creator_name = "";
    c.change(record);
    meta(c.signer, record);
    core::Group want = before;
    if (c.expect) {
      c.expect(want);
      // An accepted record that changes nothing in the joined row raises no "groups-changed",
      // while the directory event comes for each accepted one.
      const std::vector<std::string> changed =
          want == before ? std::vector<std::string>{} : std::vector<std::string>{"\"name-updated\""};
      EXPECT_EQ(payloads("groups-changed"), changed) << c.name;
      EXPECT_EQ(payloads("directory-updated"), std::vector<std::string>{"\"meta-updated\""}) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
      // This holds only because the refused case comes first; the accepted ones after it put the
      // group in the directory.
      EXPECT_FALSE(listed("g1")) << c.name;
    }
    EXPECT_EQ(*joined("g1"), want) << c.name;
  }
  // The last case claimed bob as creator. His name was taken over as text, but the id that decides
  // who may change the group stays alice's.
  EXPECT_EQ(listed("g1")->creator_peer_id, alice.peer_id().to_bytes());
}

TEST_F(GroupRecordsTest, TheDirectorysCreatorGuardsGroupsNotJoined) {
  ASSERT_TRUE(store->upsert_directory_entry(group_of("d1", "Listed", &alice)));
  // The record names bob as creator and bob signs it, so it agrees with itself. It is refused
  // because the directory row already names alice.
  meta(bob, group_of("d1", "Stolen", &bob));
  EXPECT_EQ(listed("d1")->name, "Listed");
  EXPECT_TRUE(events.empty());
  meta(alice, group_of("d1", "Renamed", &alice));
  EXPECT_EQ(listed("d1")->name, "Renamed");
  // Accepting metadata for a listed group does not join it.
  EXPECT_FALSE(joined("d1"));
  EXPECT_EQ(payloads("directory-updated"), std::vector<std::string>{"\"meta-updated\""});

  // Nobody is known as creator: the first author's record is taken.
  meta(bob, group_of("d2", "Open", nullptr));
  EXPECT_EQ(listed("d2")->name, "Open");
}

TEST_F(GroupRecordsTest, DirectoryWritesFromPeersMergeIntoTheStoredRow) {
  core::Group first = group_of("g1", "Listed", &alice);
  first.avatar_cid = cid_of('a');
  first.topic_ids = {"qlbm3/group/g1"};
  announce(alice, first);

  core::Group other = group_of("g1", "Proper name", &bob);
  other.avatar_cid = "";
  other.topic_ids = {};
  other.description = "new description";
  // Unlike metadata, an announcement from somebody other than the creator is merged. Name and
  // description are replaced, while the stored creator stays, and the empty avatar and topic list
  // leave the stored ones alone.
  announce(bob, other);
  auto row = listed("g1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Proper name");
  EXPECT_EQ(row->description, "new description");
  EXPECT_EQ(row->creator_peer_id, alice.peer_id().to_bytes());
  EXPECT_EQ(row->avatar_cid, cid_of('a'));
  EXPECT_EQ(row->topic_ids, first.topic_ids);

  // An empty name or a placeholder never replaces a name.
  core::Group unnamed = group_of("g1", "", &bob);
  // The fields are merged one by one: the missing name is ignored, yet the description in the same
  // record is taken.
  unnamed.description = "second description";
  announce(bob, unnamed);
  EXPECT_EQ(listed("g1")->name, "Proper name");
  EXPECT_EQ(listed("g1")->description, "second description");
  announce(bob, group_of("g1", "grupo_g1", &bob));
  EXPECT_EQ(listed("g1")->name, "Proper name");
  EXPECT_EQ(listed("g1")->description, "second description");
  // The merge fills what is empty.
  announce(bob, group_of("g2", "grupo_g2", nullptr));
  // The row for g2 has neither creator nor avatar so far, so bob is accepted as creator here,
  // although he could not replace alice in g1.
  core::Group filled = group_of("g2", "Second", &bob);
  filled.avatar_cid = cid_of('b');
  announce(bob, filled);
  EXPECT_EQ(listed("g2")->creator_peer_id, bob.peer_id().to_bytes());
  EXPECT_EQ(listed("g2")->avatar_cid, cid_of('b'));
}

TEST_F(GroupRecordsTest, AnnouncementsFeedTheDirectoryAndResolveStubs) {
  std::vector<std::string> new_groups;
  gossip.on_new_directory_group = [&](const std::string& id) { new_groups.push_back(id); };
  announce(bob, group_of("g1", "One", &alice));
  announce(bob, group_of("g1", "One", &alice));
  // The callback runs only when a group enters the directory; the repeated announcement still
  // raises an event but does not count as new.
  EXPECT_EQ(new_groups, std::vector<std::string>{"g1"});
  EXPECT_EQ(count_events("directory-updated"), 2u);
  EXPECT_EQ(count_events("groups-changed"), 0u);

  // A stored name starting with grupo_ or group_ marks a stub that a proper announced name may
  // replace. The announced name is refused when it is empty or starts with grupo_, but
  // "group_prefixed" is accepted. A group that already has a real name keeps it.
  struct Case {
    const char* stub;
    const char* announced;
    bool resolves;
  } cases[] = {
      {"grupo_s1", "Real one", true},
      {"group_s2", "Real two", true},
      {"grupo_s3", "grupo_other", false},
      {"grupo_s4", "group_prefixed", true},
      {"grupo_s5", "", false},
      {"Named", "Renamed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    events.clear();
    // Gives s1, s2 and so on, so each case has a group of its own and the names in the table match
    // the ids.
    const std::string id = "s" + std::to_string(++n);
    core::Group stub = group_of(id, c.stub, nullptr);
    stub.created_at = 7;
    ASSERT_TRUE(store->upsert_group(stub));
    core::Group record = group_of(id, c.announced, &alice);
    record.created_at = 99;
    announce(bob, record);
    auto row = joined(id);
    EXPECT_EQ(row->name, c.resolves ? c.announced : c.stub) << c.stub;
    // Resolving a stub leaves its creation time alone: 7 stays although the record says 99.
    EXPECT_EQ(row->created_at, 7) << c.stub;
    if (c.resolves) {
      EXPECT_EQ(row->creator_peer_id, alice.peer_id().to_bytes()) << c.stub;
    }
    EXPECT_EQ(count_events("groups-changed"), c.resolves ? 1u : 0u) << c.stub;
  }
}

TEST_F(GroupRecordsTest, AHubraNodeWithScopeAllJoinsAnnouncedGroups) {
  // Both conditions are needed: the switch alone with another scope joins nothing, and neither
  // does the scope "all" while the switch is off.
  const struct Case {
    bool enabled;
    const char* scope;
    bool joins;
  } cases[] = {{true, "all", true}, {true, "my_groups", false}, {false, "all", false}};
  int n = 0;
  for (const auto& c : cases) {
    shared->hubra_enabled->set(c.enabled);
    shared->hubra_scope->set(c.scope);
    const std::string id = "h" + std::to_string(++n);
    announce(bob, group_of(id, "Hub", &alice));
    const auto topics = gossipsub->topics();
    // Joining means both a subscription to the group's topic, made exactly once, and a row among
    // the joined groups.
    EXPECT_EQ(std::ranges::count(topics, core::group_topic(id)), c.joins ? 1 : 0) << c.scope;
    EXPECT_EQ(joined(id).has_value(), c.joins) << c.scope;
  }
  // A stored creator stays.
  ASSERT_TRUE(store->upsert_group(group_of("h9", "Mine", &alice)));
  // Has to be set again, because the last case left the switch off and the announcement would then
  // never reach the joining step.
  shared->hubra_enabled->set(true);
  shared->hubra_scope->set("all");
  announce(bob, group_of("h9", "Mine", &bob));
  EXPECT_EQ(joined("h9")->creator_peer_id, alice.peer_id().to_bytes());
}

// ---- Deletion signals.

struct DeletionTest : GroupRecordsTest {
  // The signed text covers the other fields, so the signature is added last. It is made over the
  // creator's id even when another key signs, which gives a signal that names the creator but does
  // not verify against that creator's key.
  core::DeleteGroupSignal group_signal(const std::string& group, const p2p::Keypair& creator,
                                       const p2p::Keypair& signer) {
    core::DeleteGroupSignal d{
        .group_id = group, .creator_peer_id = creator.peer_id().to_bytes(), .timestamp = 5, .signature = {}};
    d.signature = signer.sign(as_bytes(core::delete_group_signed_text(d, creator.peer_id().to_base58())));
    return d;
  }
  core::DeleteMediaSignal message_signal(const std::string& group, const std::string& id,
                                         const std::string& cid, const p2p::Keypair& sender) {
    core::DeleteMediaSignal d{.message_id = id,
                              .group_id = group,
                              .media_cid = cid,
                              .sender_peer_id = sender.peer_id().to_bytes(),
                              .timestamp = 6,
                              .signature = {}};
    // Sender and signing key are the same here; a test that wants a mismatch changes the sender
    // afterwards.
    d.signature = sender.sign(as_bytes(core::delete_media_signed_text(d, sender.peer_id().to_base58())));
    return d;
  }
  // Writes the row straight to the store and not through the intake, so no event is raised and the
  // lists stay empty for the checks.
  void store_media_message(const std::string& group, const std::string& id, const std::string& cid,
                           const p2p::Keypair& sender) {
    core::ChatMessage m = chat(group, id, sender);
    m.media_cid = cid;
    ASSERT_TRUE(store->upsert_message(m));
    put_media(cid);
  }
};

TEST_F(DeletionTest, OnlyTheCreatorsSignedSignalDeletesAGroup) {
  ASSERT_TRUE(store->upsert_group(group_of("g1", "One", &alice)));
  // This is the only subscription, so an empty topic list at the end shows that the deletion also
  // left the topic.
  ASSERT_TRUE(gossipsub->subscribe(core::group_topic("g1")));
  store_media_message("g1", "m1", cid_of('a'), alice);
  store_media_message("g1", "m2", cid_of('b'), bob);
  store_media_message("g2", "m3", cid_of('a'), bob);  // the two groups share this one

  core::DeleteGroupSignal tampered = group_signal("g1", alice, alice);
  // Changed from 5 after signing, so the signature is alice's own but no longer fits the text.
  tampered.timestamp = 99;
  const struct Case {
    const char* name;
    // The first signal is correctly signed by bob, who names himself as creator, so it fails only
    // against the creator in the stored row. The second names the right creator but carries bob's
    // signature.
    core::DeleteGroupSignal signal;
  } refused[] = {
      {"not the creator", group_signal("g1", bob, bob)},
      {"signed by another key", group_signal("g1", alice, bob)},
      {"signed over another time", tampered},
      {"unknown group", group_signal("g9", alice, alice)},
      {"no signature",
       core::DeleteGroupSignal{
           .group_id = "g1", .creator_peer_id = alice.peer_id().to_bytes(), .timestamp = 0, .signature = {}}},
  };
  for (const auto& c : refused) {
    // Bob relays every refused signal, and he relays the accepted one below too, so the relaying
    // peer is not what makes the difference.
    publish(bob, core::group_topic("g1"), EnvelopeType::DeleteGroup, c.signal);
    EXPECT_TRUE(joined("g1")) << c.name;
    EXPECT_EQ(count("messages WHERE group_id = 'g1'"), 2) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }

  // Anyone may relay the creator's signal.
  publish(bob, core::group_topic("g1"), EnvelopeType::DeleteGroup, group_signal("g1", alice, alice));
  EXPECT_FALSE(joined("g1"));
  EXPECT_EQ(count("messages WHERE group_id = 'g1'"), 0);
  EXPECT_EQ(count("messages WHERE group_id = 'g2'"), 1);
  EXPECT_TRUE(gossipsub->topics().empty());
  EXPECT_EQ(payloads("group-deleted"), std::vector<std::string>{R"({"group_id":"g1"})"});
  // Only g1 used this file, so it goes with the group. The other file is still named by m3 in g2
  // and has to stay.
  EXPECT_FALSE(has_media(cid_of('b')));
  EXPECT_TRUE(has_media(cid_of('a')));
}

// A node that never joined the group holds only its directory row: the creator's signal,
// on the directory topic, drops that too; its second copy finds nothing left to do.
TEST_F(DeletionTest, TheCreatorsSignalDropsAGroupListedOnlyInTheDirectory) {
  ASSERT_TRUE(store->upsert_directory_entry(group_of("d1", "Listed", &alice)));
  // Without a stored creator there is nobody to check a signal against, so even a correctly signed
  // one from alice must be refused.
  ASSERT_TRUE(store->upsert_directory_entry(group_of("d2", "Nobody's", nullptr)));
  const struct Case {
    const char* name;
    std::string group;
    core::DeleteGroupSignal signal;
  } refused[] = {
      {"not the creator", "d1", group_signal("d1", bob, bob)},
      {"signed by another key", "d1", group_signal("d1", alice, bob)},
      {"a row that names no creator", "d2", group_signal("d2", alice, alice)},
  };
  for (const auto& c : refused) {
    publish(bob, core::kDirectoryTopic, EnvelopeType::DeleteGroup, c.signal);
    EXPECT_TRUE(listed(c.group)) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }

  core::DeleteGroupSignal first = group_signal("d1", alice, alice);
  publish(bob, core::kDirectoryTopic, EnvelopeType::DeleteGroup, first);
  EXPECT_FALSE(listed("d1"));
  EXPECT_FALSE(joined("d1"));
  EXPECT_EQ(payloads("group-deleted"), std::vector<std::string>{R"({"group_id":"d1"})"});
  events.clear();
  core::DeleteGroupSignal second = first;
  second.timestamp = first.timestamp + 1;
  // The new time needs a new signature. With a valid one, the silence that follows comes from the
  // missing row and not from a failed check.
  second.signature =
      alice.sign(as_bytes(core::delete_group_signed_text(second, alice.peer_id().to_base58())));
  publish(bob, core::kDirectoryTopic, EnvelopeType::DeleteGroup, second);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(listed("d2"));
}

TEST_F(DeletionTest, TheSendersSignalDeletesTheStoredMessagesMedia) {
  store_media_message("g1", "m1", cid_of('a'), alice);
  // No message names this file. The signals below name it instead, to show that a signal cannot
  // choose which file is deleted.
  put_media(cid_of('z'));
  core::ChatMessage text_only = chat("g1", "t1", alice);
  ASSERT_TRUE(store->upsert_message(text_only));

  core::DeleteMediaSignal forged = message_signal("g1", "m1", cid_of('a'), bob);
  // Signed by bob over his own id and then relabelled, so the sender matches the stored message
  // but the signature does not match the sender.
  forged.sender_peer_id = alice.peer_id().to_bytes();
  const struct Case {
    const char* name;
    core::DeleteMediaSignal signal;
  } refused[] = {
      {"another sender", message_signal("g1", "m1", cid_of('a'), bob)},
      {"signed by another key", forged},
      {"unknown message", message_signal("g1", "m9", cid_of('a'), alice)},
      {"other group", message_signal("g2", "m1", cid_of('a'), alice)},
  };
  for (const auto& c : refused) {
    publish(bob, core::group_topic("g1"), EnvelopeType::DeleteMessage, c.signal);
    EXPECT_TRUE(stored("g1", "m1")) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }

  // The signal names another CID; the stored message's media is what goes.
  publish(alice, core::group_topic("g1"), EnvelopeType::DeleteMessage,
          message_signal("g1", "m1", cid_of('z'), alice));
  EXPECT_FALSE(stored("g1", "m1"));
  // The event carries the CID from the stored row, not the one the signal named.
  EXPECT_EQ(json::parse(payloads("message-deleted").at(0)),
            json({{"message_id", "m1"}, {"group_id", "g1"}, {"media_cid", cid_of('a')}}));
  EXPECT_FALSE(has_media(cid_of('a')));
  EXPECT_TRUE(has_media(cid_of('z')));

  events.clear();
  publish(alice, core::group_topic("g1"), EnvelopeType::DeleteMessage,
          message_signal("g1", "t1", cid_of('z'), alice));
  EXPECT_FALSE(stored("g1", "t1"));
  // A message without media still raises the event, with an empty CID, and the CID in the signal
  // is ignored once more.
  EXPECT_EQ(json::parse(payloads("message-deleted").at(0))["media_cid"], "");
  EXPECT_TRUE(has_media(cid_of('z')));
}

TEST_F(DeletionTest, MediaAnotherMessageNamesKeepsItsFile) {
  store_media_message("g1", "m1", cid_of('a'), alice);
  store_media_message("g2", "m2", cid_of('a'), alice);
  publish(alice, core::group_topic("g1"), EnvelopeType::DeleteMessage,
          message_signal("g1", "m1", cid_of('a'), alice));
  EXPECT_FALSE(stored("g1", "m1"));
  // The check for other users of a file spans groups: m2 in g2 still needs it. Once m2 is gone
  // too, nothing names the file and it is removed.
  EXPECT_TRUE(has_media(cid_of('a')));
  publish(alice, core::group_topic("g2"), EnvelopeType::DeleteMessage,
          message_signal("g2", "m2", cid_of('a'), alice));
  EXPECT_FALSE(has_media(cid_of('a')));
}

TEST_F(DeletionTest, WithoutAPoolTheRowsGoAndTheFilesStay) {
  // Removing files is work for the pool, so without one that step is left out, while the row is
  // deleted and the event is raised as usual.
  gossip.blocking = nullptr;
  store_media_message("g1", "m1", cid_of('a'), alice);
  publish(alice, core::group_topic("g1"), EnvelopeType::DeleteMessage,
          message_signal("g1", "m1", cid_of('a'), alice));
  EXPECT_FALSE(stored("g1", "m1"));
  EXPECT_EQ(count_events("message-deleted"), 1u);
  EXPECT_TRUE(has_media(cid_of('a')));
}

// ---- Moderation.

struct ModerationTest : GossipReactionsTest {
  // Shared by reports and likes, so ids and times never repeat within a test. It goes up while the
  // id is built, and designated initialisers run in order, so the time uses the new value: the
  // first report is r1 at 1001, and a like after it is l2 at 2002.
  int next_id = 0;
  core::ContentReport report(const p2p::Keypair& author, const std::string& group, const std::string& message,
                             const std::string& signed_group = "") {
    core::ContentReport r{.id = "r" + std::to_string(++next_id),
                          .message_id = message,
                          .group_id = group,
                          .reporter_peer_id = author.peer_id().to_bytes(),
                          .reporter_score = 1.0,
                          .reason = "spam",
                          .timestamp = 1000 + next_id,
                          .signature = {}};
    // When signed_group is given, the signature is made over a copy naming that group while the
    // record keeps its own. The result is a genuine signature by the author that does not belong
    // to this record.
    core::ContentReport signed_over = r;
    if (!signed_group.empty()) signed_over.group_id = signed_group;
    r.signature = author.sign(as_bytes(core::report_signed_text(signed_over, author.peer_id().to_base58())));
    return r;
  }
  core::ContentLike like(const p2p::Keypair& author, const std::string& group, const std::string& message,
                         const std::string& signed_group = "") {
    core::ContentLike l{.id = "l" + std::to_string(++next_id),
                        .message_id = message,
                        .group_id = group,
                        .voter_peer_id = author.peer_id().to_bytes(),
                        .timestamp = 2000 + next_id,
                        .signature = {}};
    core::ContentLike signed_over = l;
    if (!signed_group.empty()) signed_over.group_id = signed_group;
    l.signature = author.sign(as_bytes(core::like_signed_text(signed_over, author.peer_id().to_base58())));
    return l;
  }
  // The overloads send everything through bob, so the author has to be taken from the record and
  // its signature, not from the message source.
  void send(const core::ContentReport& r) {
    publish(bob, core::group_topic(r.group_id), EnvelopeType::ContentReport, r);
  }
  void send(const core::ContentLike& l) {
    publish(bob, core::group_topic(l.group_id), EnvelopeType::ContentLike, l);
  }
  void send(const core::ContentTombstone& t) {
    publish(bob, core::group_topic(t.group_id), EnvelopeType::ContentTombstone, t);
  }
  void store_text(const std::string& id, const std::string& text) {
    core::ChatMessage m = chat("g1", id, alice);
    m.text = text;
    ASSERT_TRUE(store->upsert_message(m));
  }
  double sum(const std::string& message) {
    return core::fixture::ok(store->sum_report_scores("g1", message));
  }
  std::int64_t tombstones(const std::string& message) {
    // count() takes what follows FROM, which is why a table name and a condition can be passed
    // together.
    return count("tombstones WHERE message_id = '" + message + "'");
  }
};

TEST_F(ModerationTest, ReportsTombstoneAMessageAtItsThreshold) {
  store_text("phone", "call 123 4567");  // seven digits: contact details
  store_text("digits", "call 123 456");  // six: not
  const struct Case {
    const char* message;
    // A stored message with contact details is hidden at a sum of 1.0, so after two reports. One
    // without them, or one this node does not have, needs 3.0: five reports give 2.5 and are not
    // enough, the sixth is.
    int reports_to_tombstone;  // reports of weight 0.5 each
  } cases[] = {{"phone", 2}, {"digits", 6}, {"absent", 6}};
  for (const auto& c : cases) {
    // Goes on past the threshold for "phone": each further report raises the event again with the
    // larger sum, 1.5 after the third, while the table keeps a single row.
    for (int i = 1; i <= 6; ++i) {
      events.clear();
      // A new key each time, since further reports from the same author would not add to the sum.
      p2p::Keypair reporter = p2p::Keypair::generate();
      send(report(reporter, "g1", c.message));
      const bool hidden = i >= c.reports_to_tombstone;
      EXPECT_EQ(tombstones(c.message), hidden ? 1 : 0) << c.message << " after " << i;
      EXPECT_EQ(count_events("tombstone-created"), hidden ? 1u : 0u) << c.message << " after " << i;
      EXPECT_EQ(payloads("moderation-updated"), std::vector<std::string>{"\"g1\""}) << c.message;
      if (hidden) {
        EXPECT_EQ(json::parse(payloads("tombstone-created")[0]),
                  json({{"message_id", c.message}, {"group_id", "g1"}, {"weighted_sum", 0.5 * i}}));
      }
    }
  }
}

TEST_F(ModerationTest, TheWeightIsThisNodesAndEachAuthorCountsOnce) {
  scorer->weights[alice.peer_id().to_base58()] = 0.25;
  core::ContentReport r = report(alice, "g1", "m1");
  ASSERT_EQ(r.reporter_score, 1.0);
  send(r);
  // The record claims a score of 1.0, but the sum holds the 0.25 that this node's scorer gives.
  EXPECT_DOUBLE_EQ(sum("m1"), 0.25);
  events.clear();
  // A second report of the same author on the same message, validly signed, is not counted.
  send(report(alice, "g1", "m1"));
  EXPECT_DOUBLE_EQ(sum("m1"), 0.25);
  EXPECT_TRUE(events.empty());

  send(like(alice, "g1", "m1"));
  EXPECT_DOUBLE_EQ(core::fixture::ok(store->sum_like_scores("g1", "m1")), 0.25);
  EXPECT_EQ(count_events("moderation-updated"), 1u);
  // Has an id and a time of its own, so it is the author and message pair that makes it a repeat,
  // and it raises no event.
  send(like(alice, "g1", "m1"));
  EXPECT_EQ(count_events("moderation-updated"), 1u);
}

TEST_F(ModerationTest, RecordsWithoutTheirAuthorsSignatureLeaveNoTrace) {
  core::ContentReport unsigned_report = report(alice, "g1", "m1");
  unsigned_report.signature.clear();
  core::ContentReport other_key = report(alice, "g1", "m1");
  // The text is the right one and names alice, but bob's key signed it.
  other_key.signature = bob.sign(as_bytes(core::report_signed_text(other_key, alice.peer_id().to_base58())));
  core::ContentReport bad_author = report(alice, "g1", "m1");
  // Two bytes that do not form a peer id, so there is no key to check the signature with.
  bad_author.reporter_peer_id = {0x01, 0x02};
  const core::ContentReport reports[] = {unsigned_report, other_key, bad_author,
                                         report(alice, "g1", "m1", "g2")};
  for (const auto& r : reports) send(r);
  core::ContentLike unsigned_like = like(alice, "g1", "m1");
  unsigned_like.signature.clear();
  const core::ContentLike likes[] = {unsigned_like, like(alice, "g1", "m1", "g2")};
  for (const auto& l : likes) send(l);
  EXPECT_EQ(count("reports") + count("likes") + count("tombstones"), 0);
  EXPECT_TRUE(events.empty());

  // Without a scorer no weight can be given, so nothing is counted.
  gossip.scorer = nullptr;
  // The report is properly signed, so the missing scorer is the only thing that keeps it out.
  send(report(alice, "g1", "m1"));
  EXPECT_EQ(count("reports"), 0);
}

TEST_F(ModerationTest, ATombstoneRecordCountsOnlyWithTheLocalSum) {
  // Claims a sum of 9.99, but there are no reports here, so the local sum is zero and the claim
  // has no effect.
  send(core::ContentTombstone{
      .message_id = "m1", .group_id = "g1", .weighted_report_sum = 9.99, .hidden_at = 5});
  EXPECT_EQ(tombstones("m1"), 0);
  EXPECT_TRUE(events.empty());

  scorer->fallback = 1.0;
  // Three different authors of weight 1.0 reach the 3.0 needed for a message that is not stored
  // here, so the third report creates the tombstone.
  for (int i = 0; i < 3; ++i) send(report(p2p::Keypair::generate(), "g1", "m1"));
  ASSERT_EQ(tombstones("m1"), 1);
  events.clear();
  send(core::ContentTombstone{
      .message_id = "m1", .group_id = "g1", .weighted_report_sum = 0.1, .hidden_at = 77});
  // The record supplies the time of hiding, but the sum stays the local 3.0 and not the 0.1 it
  // claimed. The event below carries the local figure too.
  EXPECT_EQ(count("tombstones WHERE message_id = 'm1' AND hidden_at = 77 AND weighted_report_sum = 3.0"), 1);
  EXPECT_EQ(json::parse(payloads("tombstone-created").at(0))["weighted_sum"], 3.0);
  EXPECT_EQ(count_events("moderation-updated"), 0u);
}

}  // namespace
}  // namespace qb::desktop::gossip_reactions_test
