/*
 * Runs the library commands by name with JSON arguments and checks the answer against what is left
 * behind: rows, files, index entries, publications, events and log lines. Each test plants files
 * and messages through the fixture, calls a command and then looks at that shared state.
 * Withdrawing a message publishes a signed signal and deletes its row, but takes the bytes only
 * when nothing else names them; freeing a group or all groups takes the bytes and leaves the
 * message rows. Tests that check a withdrawal must note the size of `sent` before the call,
 * because the helpers read what was added after it.
 */
#include "desktop/src/commands/media/library_commands.h"

#include <gtest/gtest.h>

#include "core/src/identity/identity.h"
#include "core/src/media/blob_writes.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/tests/library_fixture.h"

namespace qb::desktop::library_commands_test {
namespace {

using core::fixture::kNow;
using core::fixture::ok;
using library_testing::cid_of;
using library_testing::other_member;
using nlohmann::ordered_json;
using testing::json_string;
namespace fs = std::filesystem;

// The same text is expected for a foreign, a nameless and an absent message, so the answer does
// not tell which of them it was.
constexpr const char* kNotYours = "Solo puedes eliminar tu propia media";

// Adds the argument builders for the two delete commands and the checks shared by the withdrawal
// tests.
struct LibraryCommandsTest : library_testing::LibraryTest {
  testing::Answer delete_media(std::string_view message, std::string_view group) {
    return call("delete_media",
                "{\"messageId\":" + json_string(message) + ",\"groupId\":" + json_string(group) + "}");
  }
  testing::Answer delete_group_media(std::string_view group) {
    return call("delete_group_media", "{\"groupId\":" + json_string(group) + "}");
  }

  // The one publication since `before`: its envelope and the signal inside.
  std::optional<std::pair<core::GossipEnvelope, core::DeleteMediaSignal>> signal_since(std::size_t before) {
    // `sent` grows over the whole test, so only the part from index `before` on belongs to the
    // call under test. The cast gives the signed offset that iterator arithmetic takes.
    const auto pubs = std::vector<testing::Recorded>(sent.begin() + static_cast<long>(before), sent.end());
    EXPECT_EQ(pubs.size(), 1u);
    // EXPECT plus an explicit return is used here because the ASSERT macros return void, which
    // does not compile in a function that returns a value.
    if (pubs.size() != 1) return std::nullopt;
    EXPECT_EQ(pubs[0].kind, "publish");
    auto envelope = core::decode_record<core::GossipEnvelope>(pubs[0].data);
    EXPECT_TRUE(envelope);
    if (!envelope) return std::nullopt;
    // Two records are nested: the publication's bytes decode to the envelope, and the envelope's
    // payload decodes to the signal.
    auto signal = core::decode_record<core::DeleteMediaSignal>(envelope->payload);
    EXPECT_TRUE(signal);
    if (!signal) return std::nullopt;
    return std::pair{*envelope, *signal};
  }

  // What a peer checks of a withdrawal: type, sender, the signature over the signed text.
  void expect_valid_withdrawal(std::size_t before, const std::string& message, const std::string& group,
                               const std::string& cid) {
    auto got = signal_since(before);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(got);
    const auto& envelope = got->first;
    const auto& signal = got->second;
    // The last entry is the publication just decoded, since signal_since found exactly one after
    // `before`.
    EXPECT_EQ(sent.back().key, "qlbm3/group/" + group);
    EXPECT_EQ(envelope.envelope_type, 2);
    EXPECT_EQ(envelope.sender_peer_id, self.to_bytes());
    EXPECT_EQ(envelope.timestamp, kNow);
    EXPECT_EQ(signal.message_id, message);
    EXPECT_EQ(signal.group_id, group);
    EXPECT_EQ(signal.media_cid, cid);
    // The sender stands in both records as raw bytes, while the signed text below carries it in
    // base58.
    EXPECT_EQ(signal.sender_peer_id, self.to_bytes());
    EXPECT_EQ(signal.timestamp, kNow);
    const std::string text = core::delete_media_signed_text(signal, self.to_base58());
    // The text is spelled out in full so that a change to the builder shows up here, even if the
    // signer uses the same builder and its signature would still verify. For message md in group
    // g1 it starts with delete_media:md:g1: and ends with the time.
    EXPECT_EQ(text, fmt::format("delete_media:{}:{}:{}:{}", message, group, self.to_base58(), kNow));
    EXPECT_TRUE(core::verify_peer_signature(self, as_bytes(text), signal.signature));
  }

  std::string deleted_event(const std::string& group, const std::string& cid, const std::string& message) {
    // Events are compared as strings, so the order of the keys is part of the expectation. Doubled
    // braces are fmt's way to write a literal brace.
    return fmt::format("{{\"group_id\":{},\"media_cid\":{},\"message_id\":{}}}", json_string(group),
                       json_string(cid), json_string(message));
  }
};

// ---- Storage breakdown.

TEST_F(LibraryCommandsTest, BreakdownCountsTheGroupsMediaFoundOnDiskLargestFirst) {
  for (const auto& g :
       {std::pair{"g1", "Uno"}, {"g2", "Dos"}, {"g3", "Tres"}, {"g4", "Cuatro"}, {"g5", "Cinco"}})
    put_group(g.first, g.second);
  // g1: one blob under the root and one file kept under its name in a group folder.
  const auto a = put_file(media() / cid_of(std::string(100, 'a')), std::string(100, 'a'));
  const auto b = put_file(media() / "Uno_g1" / "b.jpg", std::string(50, 'b'));
  // The file is not named after its CID, so the index row is what ties the CID to Uno_g1/b.jpg.
  ok(store->put_media_index(b, "Uno_g1/b.jpg"));
  put_message(media_message("g1", "m1", a));
  put_message(media_message("g1", "m2", b));
  // g2: the blob g1 posted too (counted in both), and what the breakdown does not count:
  // a file only in _fragments, only in the storage-role folder, only in a group folder
  // the index does not name, media CIDs that are no content ids, a folder at the CID's name.
  put_message(media_message("g2", "m3", a));
  const auto frag = put_file(media() / "_fragments" / cid_of("frag"), "frag");
  const auto shard = cid_of("shard");
  put_file(core::media::vessa_storage_dir(data_dir) / shard.substr(0, 2) / shard, "shard");
  const auto loose = put_file(media() / "Dos_g2" / cid_of("loose"), "loose");
  const auto folder = cid_of("folder");
  // A directory at the place where the blob would be must not pass for a file.
  fs::create_directories(media() / folder);
  put_message(media_message("g2", "m4", frag));
  put_message(media_message("g2", "m5", shard));
  put_message(media_message("g2", "m6", loose));
  put_message(media_message("g2", "m7", folder));
  put_message(media_message("g2", "m8", "../upper"));
  // The bytes do lie on disk under the upper-case name, so leaving this one out shows that the
  // form of the CID is checked and not just whether a file is there.
  std::string upper = cid_of("x");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  put_file(media() / upper, "x");
  put_file(tmp / "data" / "upper", "x");
  put_message(media_message("g2", "m9", upper));
  // g3: a shared blob of the same size as g2's, listed after it as the group list gives.
  const auto shared = put_file(media() / "_shared" / cid_of(std::string(100, 's')), std::string(100, 's'));
  put_message(media_message("g3", "m10", shared));
  // g4: its medium is not on disk; g5 has no media at all.
  put_message(media_message("g4", "m11", cid_of("absent")));

  // g2 and g3 both hold 100 bytes, so size cannot order them. Their order is read from the store,
  // whose group list decides the tie, and not assumed.
  const auto listed = ok(store->list_groups());
  std::vector<std::string> order;
  for (const auto& g : listed)
    if (g.id == "g2" || g.id == "g3") order.push_back(g.id);
  ASSERT_EQ(order.size(), 2u);

  const auto got = ok_json(call("get_media_storage_breakdown"));
  // g1 has 100 + 50 bytes, g2 has the 100 it shares with g1, and g3 has 100 of its own: 350 in
  // all. The shared blob counts as a file in both groups, which makes 4 files, and g4 and g5 with
  // nothing on disk are not listed or counted.
  const ordered_json want = {
      {"total_bytes", 350},
      {"total_files", 4},
      {"total_groups", 3},
      {"groups",
       {{{"id", "g1"}, {"name", "Uno"}, {"bytes", 150}, {"file_count", 2}},
        {{"id", order[0]}, {"name", order[0] == "g2" ? "Dos" : "Tres"}, {"bytes", 100}, {"file_count", 1}},
        {{"id", order[1]}, {"name", order[1] == "g2" ? "Dos" : "Tres"}, {"bytes", 100}, {"file_count", 1}}}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(
      logged(fmt::format("[STORAGE-BREAKDOWN] total_files=4 total_bytes=350 total_groups=3 media_root={}",
                         media().string())),
      1);
}

TEST_F(LibraryCommandsTest, BreakdownLooksInTheCustomRootAndTheDefaultFolder) {
  const fs::path custom = tmp / "elsewhere";
  ok(store->set_config("media:custom_path", custom.string()));
  put_group("g1", "Uno");
  const auto in_custom = put_file(custom / cid_of("custom"), "custom");
  const auto in_default = put_file(media() / cid_of("default!"), "default!");
  put_message(media_message("g1", "m1", in_custom));
  put_message(media_message("g1", "m2", in_default));
  const auto got = ok_json(call("get_media_storage_breakdown"));
  // 6 bytes of "custom" plus 8 of "default!": setting a custom root does not hide what lies in the
  // default folder.
  EXPECT_EQ(got["total_bytes"], 14);
  EXPECT_EQ(got["total_files"], 2);
}

TEST_F(LibraryCommandsTest, BreakdownWithoutMediaOnDiskIsEmpty) {
  put_group("g1", "Uno");
  put_message(media_message("g1", "m1", cid_of("nowhere")));
  // A group with nothing on disk is left out instead of listed with zeros, and the list is an
  // empty array, not null.
  const ordered_json want = {
      {"total_bytes", 0}, {"total_files", 0}, {"total_groups", 0}, {"groups", ordered_json::array()}};
  EXPECT_EQ(ok_json(call("get_media_storage_breakdown")), want);
}

// ---- Replica health.

TEST_F(LibraryCommandsTest, HealthGivesStatusByReplicasSelfAndHubraHolders) {
  // Before any holder list is known the answer is an empty object.
  EXPECT_EQ(ok_json(call("get_health_data")), ordered_json::object());

  const auto hubra = p2p::Keypair::generate().peer_id();
  const std::string other = p2p::PeerId::from_bytes(other_member()).value().to_base58();
  struct Case {
    std::uint64_t replicas;
    std::vector<std::string> holders;
    const char* status;
    const char* colour;
    bool self;
    std::uint64_t hubras;
  };
  // The status follows the replica number alone: 0 is critical, 1 and 2 risk, 3 and 4 ok, 5 and
  // more healthy. The length of the holder list plays no part, so 5 replicas with one holder are
  // healthy and 0 replicas with ourselves as holder are still critical. A hubra listed twice
  // counts twice, as the last case shows.
  const std::vector<Case> cases = {
      {0, {}, "critical", "#ef4444", false, 0},
      {1, {other}, "risk", "#f97316", false, 0},
      {2, {self.to_base58()}, "risk", "#f97316", true, 0},
      {3, {other, hubra.to_base58()}, "ok", "#eab308", false, 1},
      {4, {self.to_base58(), hubra.to_base58(), other}, "ok", "#eab308", true, 1},
      {5, {other}, "healthy", "#22c55e", false, 0},
      {0, {self.to_base58()}, "critical", "#ef4444", true, 0},
      {900, {hubra.to_base58(), hubra.to_base58()}, "healthy", "#22c55e", false, 2},
  };
  state->holder_lists->with([&](auto& lists) {
    // The index of a case is also the content its CID is made from, so each result can be looked
    // up by key, whatever the order of the answer.
    for (std::size_t i = 0; i < cases.size(); ++i)
      lists[cid_of(std::to_string(i))] =
          HolderList{.holders = cases[i].holders, .replicas = cases[i].replicas};
  });

  // Without known hubra nodes no holder counts as one.
  auto got = ok_json(call("get_health_data"));
  // The size is checked first because operator[] on a JSON object adds a missing key as null.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[cid_of(std::to_string(i))]["hubra_count"], 0);

  // The holder lists stay as they are; only the set of known hubra nodes changes, so the count is
  // worked out when the command is called.
  state->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(hubra); });
  got = ok_json(call("get_health_data"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const ordered_json want = {{"replicas", c.replicas},
                               {"includes_self", c.self},
                               {"status", c.status},
                               {"status_color", c.colour},
                               {"hubra_count", c.hubras}};
    EXPECT_EQ(got[cid_of(std::to_string(i))], want);
  }
}

// ---- delete_media.

TEST_F(LibraryCommandsTest, WithdrawingSomeoneElsesOrAnAbsentMessageChangesNothing) {
  const auto cid = put_file(media() / cid_of("pic"), "pic");
  auto foreign = media_message("g1", "theirs", cid);
  foreign.sender_peer_id = other_member();
  put_message(foreign);
  put_message(media_message("g1", "mine", cid));
  auto nameless = media_message("g1", "nameless", cid);
  nameless.sender_peer_id.clear();
  put_message(nameless);

  // "mine" is our own message but lies in g1, so asking for it under g2 fails as well: message and
  // group must both match.
  const std::pair<const char*, const char*> cases[] = {
      {"theirs", "g1"}, {"nameless", "g1"}, {"absent", "g1"}, {"mine", "g2"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "/" + c.second);
    const auto a = delete_media(c.first, c.second);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, kNotYours);
  }
  // A refusal comes before any effect: nothing is published, all three rows and the file stay, and
  // no event is raised.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(count("messages"), 3);
  EXPECT_TRUE(exists(media() / cid));
  EXPECT_TRUE(host.events.empty());
}

// An own medium nothing else names: every copy goes, under the default and a custom root.
TEST_F(LibraryCommandsTest, WithdrawingAnUnreferencedMediumRemovesEveryCopyAndItsIndexRow) {
  // The default root must come first, because the custom path set in the second pass stays set for
  // the rest of the test.
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom ? "custom root" : "default root");
    if (custom) ok(store->set_config("media:custom_path", (tmp / "custom").string()));
    // Each pass has its own content and so its own CID, which keeps leftovers of the first pass
    // out of the second.
    const std::string content = custom ? "video-c" : "video-d";
    const auto cid = cid_of(content);
    // Read after the config is set, so the second pass plants copies in the custom root while
    // media() still names the default folder.
    const fs::path r = root();
    put_file(r / "Uno_g1" / "clip.mp4", content);
    put_file(r / "Uno_g1" / (cid + ".mime"), "video/mp4");
    put_file(r / cid, content);
    put_file(media() / cid, content);
    put_file(media() / (cid + ".mime"), "video/mp4");
    ok(store->put_media_index(cid, "Uno_g1/clip.mp4"));
    const std::string id = custom ? "mc" : "md";
    put_message(media_message("g1", id, cid));
    const auto before = sent.size();
    // Cleared so that the exact event lists below hold only what this withdrawal raised.
    host.events.clear();

    const auto a = delete_media(id, "g1");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    expect_valid_withdrawal(before, id, "g1", cid);
    EXPECT_EQ(count("messages WHERE id = '" + id + "'"), 0);
    // All five planted files must go: the named copy, the two blobs under their CID and both .mime
    // side files.
    for (const auto& p : {r / "Uno_g1" / "clip.mp4", r / "Uno_g1" / (cid + ".mime"), r / cid, media() / cid,
                          media() / (cid + ".mime")})
      EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(index_of(cid), std::nullopt);
    EXPECT_EQ(events_named("message-deleted"), std::vector<std::string>{deleted_event("g1", cid, id)});
    // A withdrawal announces itself as message-deleted only; the storage event belongs to the
    // commands that free whole groups.
    EXPECT_TRUE(events_named("media-storage-changed").empty());
  }
  EXPECT_EQ(logged("[CMD] delete_media: deleted message md in group g1"), 1);
}

// Whatever else still names the medium keeps its bytes: the group-folder copy stays
// indexed, and the media server, which looks up by index, still serves it with its type.
TEST_F(LibraryCommandsTest, WithdrawingAMediumSomethingElseNamesKeepsItsBytesIndexedAndServed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& cid)> plant;
  };
  // Each case plants one more thing that names the CID, in the same group, in another group or
  // outside the messages altogether. Any one of them has to be enough to keep the bytes.
  const std::vector<Case> cases = {
      {"a re-share in another group",
       [&](const std::string& cid) { put_message(media_message("g2", "re", cid)); }},
      {"a second message in the group",
       [&](const std::string& cid) { put_message(media_message("g1", "again", cid)); }},
      {"another member's post of it",
       [&](const std::string& cid) {
         auto m = media_message("g3", "theirs", cid);
         m.sender_peer_id = other_member();
         put_message(m);
       }},
      {"a shared file",
       [&](const std::string& cid) { ok(store->upsert_shared_file(cid, "clip.mp4", "video/mp4", 7, "")); }},
      {"an album",
       [&](const std::string& cid) {
         // The album holds the medium through a shared-file row that carries the album's id.
         ok(store->upsert_album("alb", "Viaje"));
         ok(store->upsert_shared_file(cid, "clip.mp4", "video/mp4", 7, "alb"));
       }},
      {"another message's thumbnail",
       [&](const std::string& cid) {
         // This message's own medium is a different CID, so the one under test is named only in
         // the thumbnail field.
         auto m = media_message("g2", "thumbed", cid_of("other"));
         m.thumb_cid = cid;
         put_message(m);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // n is raised after its use here, so the first case has content clip-0 in the file
    // Uno_g1/clip1.mp4. Files and index rows are not removed between cases, which does no harm
    // because every case has a new CID and a new path.
    const std::string content = fmt::format("clip-{}", n++);
    const auto cid = cid_of(content);
    const std::string rel = fmt::format("Uno_g1/clip{}.mp4", n);
    put_file(media() / rel, content);
    put_file(media() / "Uno_g1" / (cid + ".mime"), "video/mp4");
    put_file(media() / cid, content);  // the copy a withdrawal by CID alone would take
    ok(store->put_media_index(cid, rel));
    put_message(media_message("g1", "mine", cid));
    c.plant(cid);
    const auto before = sent.size();

    const auto a = delete_media("mine", "g1");
    ASSERT_TRUE(a.ok) << a.text;
    // The signal goes out even though the bytes stay: it withdraws the message, not the file.
    expect_valid_withdrawal(before, "mine", "g1", cid);
    EXPECT_EQ(count("messages WHERE id = 'mine'"), 0);
    EXPECT_EQ(file_text(media() / rel), content);
    EXPECT_EQ(file_text(media() / cid), content);
    EXPECT_EQ(index_of(cid), rel);
    // Two copies exist, and the indexed one has to be found. Had the withdrawal dropped the index
    // row, the lookup would lose its way to the named file and to the type kept beside it.
    EXPECT_EQ(core::media::find_media_file(data_dir, media(), cid, index_of(cid)), media() / rel);
    EXPECT_EQ(core::media::read_media_mime(data_dir, media(), cid, index_of(cid)), "video/mp4");

    // Clean slate for the next case.
    exec("DELETE FROM messages");
    exec("DELETE FROM shared_files");
  }
}

TEST_F(LibraryCommandsTest, WithdrawingAMessageWithoutAUsableCidTouchesNoFile) {
  const auto keep = put_file(media() / cid_of("keep"), "keep");
  // This file lies outside the media folder, as a target for the CID that is a path upwards.
  put_file(tmp / "outside", "outside");
  struct Case {
    const char* id;
    std::string cid;
  };
  // An empty CID, a path and 64 upper-case characters: none of them may be turned into a file
  // name. The message is still withdrawn, and signal and event carry the CID just as the row had
  // it.
  const Case cases[] = {{"plain", ""}, {"path", "../../outside"}, {"upper", std::string(64, 'A')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = media_message("g1", c.id, c.cid);
    put_message(m);
    const auto before = sent.size();
    host.events.clear();
    const auto a = delete_media(c.id, "g1");
    ASSERT_TRUE(a.ok) << a.text;
    expect_valid_withdrawal(before, c.id, "g1", c.cid);
    EXPECT_EQ(events_named("message-deleted"), std::vector<std::string>{deleted_event("g1", c.cid, c.id)});
    EXPECT_EQ(count("messages"), 0);
  }
  EXPECT_TRUE(exists(media() / keep));
  EXPECT_TRUE(exists(tmp / "outside"));
}

TEST_F(LibraryCommandsTest, WithdrawingWithoutANetworkStillDeletesTheRow) {
  put_message(media_message("g1", "mine", cid_of("gone")));
  // The row is put in place first and the network dropped afterwards, so a failed publication is
  // all that can go wrong. It does not hold up the deletion.
  drop_network();
  const auto a = delete_media("mine", "g1");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(LibraryCommandsTest, WithdrawingWithoutAKeyFailsBeforeAnythingChanges) {
  put_message(media_message("g1", "mine", cid_of("gone")));
  // Three bytes are not a key that can be decoded. The key is needed to sign the signal, and its
  // failure has to come before the row is deleted or anything is sent.
  state->identity_key_bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  const auto a = delete_media("mine", "g1");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Keypair error: ")) << a.text;
  EXPECT_EQ(count("messages"), 1);
  EXPECT_TRUE(sent.empty());
}

// ---- delete_group_media and delete_all_media.

// A CID counts, and loses its index row, only when none of its places holds anything
// afterwards; folders are never removed.
TEST_F(LibraryCommandsTest, FreeingAGroupCountsOnlyMediaThatIsGone) {
  put_group("g1", "Uno");
  struct Case {
    const char* what;
    std::string content;
    std::function<void(const std::string& cid)> plant;
    bool counted;
    std::vector<fs::path> stays;  // relative to the media folder
  };
  // Only the first two cases count. In the third the CID is indexed but no file was there to
  // remove, and in the last two a folder still stands at one of the CID's places, even though in
  // the fifth a real file was removed.
  std::vector<Case> cases = {
      {"a blob under the root",
       "root-blob",
       [&](const std::string& cid) {
         put_file(media() / cid, "root-blob");
         put_file(media() / (cid + ".mime"), "image/png");
       },
       true,
       {}},
      {"a named file, its side file in _fragments",
       "named",
       [&](const std::string& cid) {
         put_file(media() / "Uno_g1" / "n.png", "named");
         put_file(media() / "_fragments" / (cid + ".mime"), "image/png");
         ok(store->put_media_index(cid, "Uno_g1/n.png"));
       },
       true,
       {}},
      {"no copy anywhere",
       "absent",
       [&](const std::string& cid) { ok(store->put_media_index(cid, "Uno_g1/x.png")); },
       false,
       {}},
      {"a folder at its name",
       "folder",
       [&](const std::string& cid) { fs::create_directories(media() / cid); },
       false,
       {"FOLDER"}},
      {"a file beside a folder at another of its places",
       "mixed",
       [&](const std::string& cid) {
         put_file(media() / "_shared" / cid, "mixed");
         fs::create_directories(media() / "_fragments" / cid);
       },
       false,
       {"_fragments/CID"}},
  };
  std::vector<std::string> cids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto cid = cid_of(cases[i].content);
    cids.push_back(cid);
    cases[i].plant(cid);
    // Cases that set no index row get one here, so the check after the call means something for
    // all of them: a row that is missing was removed by the command.
    if (!index_of(cid)) ok(store->put_media_index(cid, cid));
    put_message(media_message("g1", fmt::format("m{}", i), cid));
  }
  put_file(tmp / "outside", "outside");
  // A sixth message whose CID is a path upwards; it must be passed over without touching the file
  // outside and without failing the whole command.
  put_message(media_message("g1", "bad", "../../outside"));

  const auto a = delete_group_media("g1");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "2");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // A row is dropped exactly when its CID was counted. The CID that was found nowhere therefore
    // keeps its row too.
    EXPECT_EQ(index_of(cids[i]).has_value(), !c.counted);
    for (auto rel : c.stays) {
      auto s = rel.string();
      // The CIDs are known only after hashing, so the table uses placeholders: FOLDER stands for
      // the bare CID, and _fragments/CID becomes _fragments/ followed by the CID.
      if (s == "FOLDER") s = cids[i];
      if (auto at = s.find("CID"); at != std::string::npos) s.replace(at, 3, cids[i]);
      EXPECT_TRUE(fs::is_directory(media() / s)) << s;
    }
  }
  EXPECT_FALSE(exists(media() / cids[0]));
  EXPECT_FALSE(exists(media() / (cids[0] + ".mime")));
  EXPECT_FALSE(exists(media() / "Uno_g1" / "n.png"));
  EXPECT_FALSE(exists(media() / "_fragments" / (cids[1] + ".mime")));
  EXPECT_FALSE(exists(media() / "_shared" / cids[4]));  // the file went, the CID still does not count
  EXPECT_TRUE(exists(tmp / "outside"));
  // Five cases and the bad path make six rows, and freeing storage deletes none of them.
  EXPECT_EQ(count("messages WHERE group_id = 'g1'"), 6);
  EXPECT_EQ(events_named("media-storage-changed"), std::vector<std::string>{"null"});
  EXPECT_EQ(logged("[CMD] delete_group_media: removed 2 files from group g1"), 1);

  // Nothing more to free: the folders still stand and are still not counted.
  EXPECT_EQ(delete_group_media("g1").text, "0");
  // The event is raised by the second call as well, though it removed nothing.
  EXPECT_EQ(events_named("media-storage-changed").size(), 2u);
}

TEST_F(LibraryCommandsTest, AMediumOfTwoGroupsCountsWhereItWasStillFound) {
  put_group("g1", "Uno");
  put_group("g2", "Dos");
  const auto cid = put_file(media() / cid_of("both"), "both");
  put_message(media_message("g1", "m1", cid));
  put_message(media_message("g2", "m2", cid));
  EXPECT_EQ(delete_group_media("g1").text, "1");
  // The same CID counts once: g1's turn removed the file, so g2 finds nothing left.
  EXPECT_EQ(delete_group_media("g2").text, "0");
  // An unknown group is no error. It answers 0 and raises the event like the others, which gives
  // the three below.
  EXPECT_EQ(delete_group_media("no-such-group").text, "0");
  EXPECT_EQ(events_named("media-storage-changed").size(), 3u);
  EXPECT_EQ(count("messages"), 2);
}

TEST_F(LibraryCommandsTest, FreeingEveryGroupCountsAcrossGroups) {
  // Without any group the command still succeeds, and it raises the first of the two events
  // counted at the end.
  EXPECT_EQ(call("delete_all_media").text, "0");
  EXPECT_EQ(logged("[CMD] delete_all_media: removed 0 files across 0 groups"), 1);

  put_group("g1", "Uno");
  put_group("g2", "Dos");
  put_group("g3", "Tres");
  const auto a = put_file(media() / cid_of("a"), "a");
  const auto b = put_file(media() / "_shared" / cid_of("b"), "b");
  const auto folder = cid_of("f");
  fs::create_directories(media() / folder);
  put_message(media_message("g1", "m1", a));
  put_message(media_message("g2", "m2", b));
  put_message(media_message("g2", "m3", folder));
  put_message(media_message("g3", "m4", a));  // already gone when g3's turn comes

  const auto got = call("delete_all_media");
  ASSERT_TRUE(got.ok) << got.text;
  // One file for g1 and one for g2; the folder does not count, and g3 names only what g1's turn
  // removed.
  EXPECT_EQ(got.text, "2");
  EXPECT_FALSE(exists(media() / a));
  EXPECT_FALSE(exists(media() / "_shared" / b));
  EXPECT_TRUE(fs::is_directory(media() / folder));
  EXPECT_EQ(count("messages"), 4);
  EXPECT_EQ(events_named("media-storage-changed").size(), 2u);
  // The log counts the groups gone through, including g3, which freed nothing.
  EXPECT_EQ(logged("[CMD] delete_all_media: removed 2 files across 3 groups"), 1);
}

TEST_F(LibraryCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeTheBody) {
  put_message(media_message("g1", "mine", cid_of("x")));
  // A number in place of a string and a missing argument are refused alike. The first two name the
  // existing message, so a body that ran anyway could have deleted it.
  for (const auto& c : {std::pair{"delete_media", "{\"messageId\":1,\"groupId\":\"g1\"}"},
                        {"delete_media", "{\"messageId\":\"mine\"}"},
                        {"delete_group_media", "{}"}}) {
    SCOPED_TRACE(c.second);
    EXPECT_FALSE(call(c.first, c.second).ok);
  }
  EXPECT_EQ(count("messages"), 1);
  EXPECT_TRUE(host.events.empty());
}

}  // namespace
}  // namespace qb::desktop::library_commands_test
