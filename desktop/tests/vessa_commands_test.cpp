// The storage role's commands through the dispatcher, on a real store, with the recorder
// standing in for the network task.
#include "desktop/src/commands/vessa/vessa_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/media/store_layout.h"
#include "core/src/vessa/registry.h"
#include "desktop/src/main/migrations.h"
#include "desktop/src/state/adopted_groups.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop {
namespace {

using testing::CommandTest;
using testing::peer_of;

struct VessaCommandsTest : CommandTest {
  // "<absent>" separates a key without a value from one stored as an empty string. A failed read
  // gives "<absent>" too.
  std::string setting(std::string_view key) {
    auto v = store->get_config(key);
    return v && *v ? **v : std::string("<absent>");
  }
  // Enters the peer straight into the registry, without a network announcement. With zero bits the
  // prefix list stays empty; other values get the single prefix "0".
  void add_storage_peer(const PeerId& peer, std::uint64_t last_seen, std::uint8_t bits = 0) {
    core::vessa::VessaPeer p;
    p.peer_id = peer;
    p.shard_bits = bits;
    if (bits) p.shard_prefixes = {"0"};
    p.capacity_gb = 100;
    p.last_seen = last_seen;
    p.multiaddrs = {"/ip4/8.8.8.8/tcp/4001/p2p/" + peer.to_base58()};
    // The lock result is used untested, so call this while no command holds the registry.
    auto reg = state->vessa_registry->try_lock();
    (*reg)->upsert_announcement(p);
  }
  std::uint64_t now_unix() { return static_cast<std::uint64_t>(clock.unix_seconds()); }
  // The census maps a CID to the peers confirmed to hold it. An entry counts only while its peer
  // is also fresh in the registry, so tests set both.
  void confirm_in_census(const PeerId& peer, const std::string& cid) {
    state->network.cells().replication.census.with([&](VessaCensus& c) { c[cid].insert(peer); });
  }
  // Answers every has-CIDs query with `holds` of the asked peer and records the sizes asked.
  std::map<PeerId, std::set<std::string>> holds;
  std::vector<std::size_t> asked_sizes;
  // Flags go back in the order of the CIDs in the query, one for each. `holds` is read when a
  // query arrives, so it may be filled after this call, and a peer without an entry holds nothing.
  void answer_has_cids() {
    respond = [this](NetworkCommand& cmd) {
      // Commands of another type are left as they are.
      if (auto* q = std::get_if<net_cmd::QueryVessaHasCids>(&cmd)) {
        asked_sizes.push_back(q->cids.size());
        std::vector<bool> flags;
        for (const auto& c : q->cids) flags.push_back(holds[q->peer].contains(c));
        q->reply.send(std::move(flags));
      }
    };
  }
};

TEST_F(VessaCommandsTest, ConfigKeysInOrderAndCapacityBounds) {
  auto a = call("get_vessa_config_cmd");
  ASSERT_TRUE(a.ok) << a.text;
  // ordered_json keeps the keys as sent; the plain json type would sort them and hide a changed
  // order.
  auto j = nlohmann::ordered_json::parse(a.text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "capacity_gb", "shard_prefixes", "shard_bits",
                                            "updated_at"}));

  // Zero stands for unlimited, and both ends of the range are allowed. The value must reach the
  // stored setting and the configuration in memory alike.
  for (std::uint32_t good : {0u, 10u, 10000u}) {
    auto r = call("set_vessa_capacity_gb", fmt::format(R"({{"capacityGb":{}}})", good));
    EXPECT_TRUE(r.ok) << good << ": " << r.text;
    EXPECT_EQ(setting("vessa:capacity_gb"), std::to_string(good));
    EXPECT_EQ(state->vessa_config->try_lock().value()->capacity_gb, good);
  }
  for (std::uint32_t bad : {1u, 9u, 10001u}) {
    auto r = call("set_vessa_capacity_gb", fmt::format(R"({{"capacityGb":{}}})", bad));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "capacity_gb must be 0 (ilimitado) o en [10, 10000]");
    // The last accepted value is still stored, so a refusal writes nothing.
    EXPECT_EQ(setting("vessa:capacity_gb"), "10000");
  }
}

TEST_F(VessaCommandsTest, StatsAreExactDoublesAndCoverageLabels) {
  struct Case {
    std::uint8_t bits;
    std::string fraction;
    std::string label;
  };
  // The fraction is 1 / 2^bits: 4 bits give 1/16 = 0.0625 and 12 bits give 1/4096 =
  // 0.000244140625. Powers of two are exact in a double, so the texts can be compared without a
  // tolerance.
  const Case cases[] = {{0, "1.0", "toda la red"},
                        {4, "0.0625", "1/16"},
                        {8, "0.00390625", "1/256"},
                        {12, "0.000244140625", "1/4096"}};
  for (const auto& c : cases) {
    // Set in memory and not in the store, because that is where the statistics take it from.
    state->vessa_config->try_lock().value()->shard_bits = c.bits;
    auto a = call("get_vessa_stats");
    ASSERT_TRUE(a.ok) << a.text;
    auto j = nlohmann::json::parse(a.text);
    // dump() compares the written form, so a whole number must appear as "1.0" and not as "1".
    EXPECT_EQ(j["coverage_fraction"].dump(), c.fraction) << int(c.bits);
    EXPECT_EQ(j["coverage_label"], c.label);
    EXPECT_EQ(j["used_bytes"], 0);
    EXPECT_EQ(j["fragments_count"], 0);
    EXPECT_EQ(j["hits_served_today"], 0);
  }
  // 1610612736 is 1.5 * 1024^3, which gives used_gb 1.5. The size is just recorded; no file of
  // that length is written.
  ASSERT_TRUE(store->put_fragment(std::string(64, 'a'), "image/png", 1610612736, "a", 4));
  state->vessa_hits_today->store(7);
  auto a = call("get_vessa_stats");
  ASSERT_TRUE(a.ok) << a.text;
  // Searched in the raw text so that the order of the fields and the form of the numbers are
  // tested as well.
  EXPECT_NE(a.text.find(R"("used_bytes":1610612736,"used_gb":1.5,"fragments_count":1,"hits_served_today":7)"),
            std::string::npos)
      << a.text;
  auto j = nlohmann::ordered_json::parse(a.text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "capacity_gb", "used_bytes", "used_gb",
                                            "fragments_count", "hits_served_today", "shard_prefixes",
                                            "shard_bits", "coverage_fraction", "coverage_label"}));
}

struct BackupQueueTest : VessaCommandsTest {
  // A sent media message of `recorded` bytes whose file holds `on_disk` bytes (none: no file).
  std::string put_media(std::string group, std::string id, std::int64_t recorded,
                        std::optional<std::size_t> on_disk) {
    const std::string cid = testing::cid_of(id);
    auto m = core::fixture::msg(group, id, 100, recorded);
    // The node itself is the sender, which makes this a sent message.
    m.sender_peer_id = self.to_bytes();
    m.media_cid = cid;
    m.media_type = "image/png";
    m.media_filename = id + ".png";
    EXPECT_TRUE(store->upsert_message(m));
    // Zero creates an empty file, which is a different case from no file at all.
    if (on_disk) {
      std::filesystem::create_directories(data_dir / "media");
      std::ofstream(data_dir / "media" / cid) << std::string(*on_disk, 'x');
    }
    return cid;
  }
};

// A piece is listed when its file is whole and no live peer is confirmed to hold it. Up to 2
// percent may be missing: 980 of 1000 bytes pass, 979 do not. With a recorded size of 0 one byte
// is enough, but an empty file is left out.
TEST_F(BackupQueueTest, ListsWholeUnconfirmedPiecesInFlightFirst) {
  ASSERT_TRUE(store->upsert_group(core::fixture::group("g1", "Uno")));
  const auto whole = put_media("g1", "whole", 1000, 980);
  const auto short_file = put_media("g1", "short", 1000, 979);
  const auto empty_zero = put_media("g1", "zero-empty", 0, 0);
  // The group has no row in the store, so the piece is listed with an empty group name instead of
  // being skipped.
  const auto one_zero = put_media("nogroup", "zero-one", 0, 1);
  const auto missing = put_media("g1", "missing", 10, std::nullopt);
  const auto flying = put_media("g1", "flying", 10, 10);
  const auto confirmed = put_media("g1", "confirmed", 10, 10);
  const auto stale = put_media("g1", "stale-holder", 10, 10);
  const PeerId alive = peer_of(1), gone = peer_of(2);
  add_storage_peer(alive, now_unix());
  // One second past the 30-minute limit of 1800 s.
  add_storage_peer(gone, now_unix() - 1801);
  confirm_in_census(alive, confirmed);
  // A holder not heard of for longer than 30 minutes vouches for nothing.
  confirm_in_census(gone, stale);
  auto& cells = state->network.cells().replication;
  // An announcement counts as in flight for less than 20 s: 19 s still does, exactly 20 s no
  // longer does.
  cells.announced_cids.with([&](CidStamps& m) {
    m[flying] = clock.now() - 19s;
    m[whole] = clock.now() - 20s;
  });
  cells.handed_over_cids.with([&](CidStamps& m) { m["dropped"] = clock.now() - 30s; });

  auto a = call("get_backup_queue");
  ASSERT_TRUE(a.ok) << a.text;
  auto j = nlohmann::json::parse(a.text);
  std::vector<std::string> cids;
  for (const auto& item : j) cids.push_back(item["cid"]);
  // Compared as a set, because the order behind the in-flight piece is not part of this test.
  std::set<std::string> expected{flying, whole, one_zero, stale};
  EXPECT_EQ(std::set<std::string>(cids.begin(), cids.end()), expected);
  ASSERT_FALSE(cids.empty());
  EXPECT_EQ(cids.front(), flying);
  EXPECT_EQ(j[0]["in_flight"], true);
  for (std::size_t i = 1; i < j.size(); ++i) EXPECT_EQ(j[i]["in_flight"], false);
  for (const auto& item : j) {
    if (item["cid"] == one_zero) {
      EXPECT_EQ(item["group_name"], "");
    }
    if (item["cid"] == whole) {
      // Both sides are dumped from the sorted json type, so this tests fields and values but not
      // the order of the keys.
      EXPECT_EQ(item.dump(),
                nlohmann::json::parse(
                    fmt::format(R"({{"cid":"{}","filename":"whole.png","mime":"image/png","size":1000,)"
                                R"("group_id":"g1","group_name":"Uno","replicas":0,"in_flight":false}})",
                                whole))
                    .dump());
    }
  }
  // The 30-second-old stamp set above is gone, so reading the queue also clears out old hand-over
  // stamps.
  EXPECT_TRUE(cells.handed_over_cids.get().empty());
  (void)short_file, (void)empty_zero, (void)missing;
}

TEST_F(VessaCommandsTest, AvailabilityCountsLiveCensusThenAsksCandidates) {
  EXPECT_EQ(call("check_vessa_availability", R"({"cids":[]})").text, "{}");
  // An empty list is answered without sending a command.
  EXPECT_TRUE(sent_of("other").empty());

  const std::string a(64, 'a'), b(64, 'b');
  // No registry: nothing asked, 0.
  auto r = call("check_vessa_availability", fmt::format(R"({{"cids":["{}","{}"]}})", a, a));
  // The same CID given twice yields one key.
  EXPECT_EQ(r.text, fmt::format(R"({{"{}":0}})", a));

  const PeerId p1 = peer_of(1), p2 = peer_of(2), p3 = peer_of(3), p4 = peer_of(4);
  for (const auto& p : {p1, p2, p3, p4}) add_storage_peer(p, now_unix());
  // Three live holders in the census settle the count for `a` without a query.
  for (const auto& p : {p1, p2, p3}) confirm_in_census(p, a);
  answer_has_cids();
  // p4 holds `a` as well, so asking it would raise that count to 4; the 3 below shows that the
  // census answer was kept.
  holds[p4] = {a, b};
  holds[p1] = {b};
  r = call("check_vessa_availability", fmt::format(R"({{"cids":["{}","{}"]}})", a, b));
  auto j = nlohmann::json::parse(r.text);
  EXPECT_EQ(j[a], 3);  // from the census alone: nobody is asked about it
  // `b` is not in the census, so the four peers are asked about it and p1 and p4 say yes.
  EXPECT_EQ(j[b], 2);
  // Four queries of one CID each: `a` was left out of them.
  EXPECT_EQ(asked_sizes, (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST_F(VessaCommandsTest, AvailabilityAsksInSlicesOfFiveHundred) {
  const PeerId p = peer_of(5);
  add_storage_peer(p, now_unix());
  answer_has_cids();
  std::vector<std::string> cids;
  for (int i = 0; i < 1200; ++i) cids.push_back(testing::cid_of(std::to_string(i)));
  // The first CID lies in the first slice and the last one in the third, so flags must be matched
  // back to the right CID across slices. Index 600, in the middle slice, is held by nobody.
  holds[p] = {cids[0], cids[1199]};
  nlohmann::json args{{"cids", cids}};
  auto r = call("check_vessa_availability", args.dump());
  ASSERT_TRUE(r.ok);
  auto j = nlohmann::json::parse(r.text);
  // 1200 CIDs make two full slices and a rest of 200.
  EXPECT_EQ(asked_sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(j[cids[0]], 1);
  EXPECT_EQ(j[cids[1199]], 1);
  EXPECT_EQ(j[cids[600]], 0);
}

TEST_F(VessaCommandsTest, PeersAndAttestations) {
  EXPECT_EQ(call("get_vessa_peers").text, "[]");
  const PeerId fresh = peer_of(1), old = peer_of(2);
  // An age of exactly 1800 s still counts as live; one second more drops the peer from the list.
  add_storage_peer(fresh, now_unix() - 1800);
  add_storage_peer(old, now_unix() - 1801);
  auto j = nlohmann::ordered_json::parse(call("get_vessa_peers").text);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["peer_id"], fresh.to_base58());
  EXPECT_EQ(j[0]["reachability"], "unknown");
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer_id", "shard_prefixes", "shard_bits", "capacity_gb",
                                            "used_gb", "last_seen", "reachability", "multiaddrs"}));

  const std::string cid(64, 'c');
  // Without attestations the latest time is null, not 0.
  EXPECT_EQ(call("get_attestations_for", R"({"cid":")" + cid + R"("})").text,
            R"({"count":0,"attesters":[],"latest_ts_ns":null})");
  // The attester with timestamp 9 is listed before the one with 5, so the newest comes first.
  // `old` counts here although the peer list above leaves it out: attestations do not depend on
  // when the peer was last seen.
  state->attestation_book->with([&](core::vessa::AttestationBook& book) {
    ASSERT_TRUE(book.record(cid, fresh, 5));
    ASSERT_TRUE(book.record(cid, old, 9));
  });
  EXPECT_EQ(call("get_attestations_for", R"({"cid":")" + cid + R"("})").text,
            fmt::format(R"({{"count":2,"attesters":["{}","{}"],"latest_ts_ns":9}})", old.to_base58(),
                        fresh.to_base58()));
  // CIDs are matched as written, so the upper-case form is a different one and finds nothing.
  std::string upper(64, 'C');
  EXPECT_EQ(call("get_attestations_for", R"({"cid":")" + upper + R"("})").text,
            R"({"count":0,"attesters":[],"latest_ts_ns":null})");
}

// The group rows of the store, by id.
std::set<std::string> group_ids(const core::SqliteStore& store) {
  std::set<std::string> out;
  // Held in a named variable so that the loop below does not walk through a destroyed temporary.
  // value() throws when the read failed, so an error is not mistaken for an empty store.
  const auto groups = store.list_groups();
  for (const auto& g : groups.value()) out.insert(g.id);
  return out;
}

// A role that is switched on copies the directory's groups into the group table and notes the ones
// it added in its own adopted list. Switching it off removes a group only if neither the user nor
// the other role still holds it, which is why the order of the switches below matters.
TEST_F(VessaCommandsTest, RoleSwitchesLeaveExactlyTheUsersGroups) {
  for (const char* id : {"user", "d1", "d2"})
    ASSERT_TRUE(store->upsert_directory_entry(core::fixture::group(id, std::string("Grupo ") + id)));
  ASSERT_TRUE(store->upsert_group(core::fixture::group("user", "Grupo user")));

  ASSERT_TRUE(call("toggle_vessa", R"({"enabled":true})").ok);
  EXPECT_EQ(group_ids(*store), (std::set<std::string>{"user", "d1", "d2"}));
  // "user" is missing from the list because it had a group row before the switch.
  EXPECT_EQ(setting("vessa:adopted_groups"), R"(["d1","d2"])");
  // The page lists the user's groups only.
  auto listed = nlohmann::json::parse(call("list_groups").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "user");

  ASSERT_TRUE(call("toggle_hubra", R"({"enabled":true})").ok);
  // d1 and d2 already have rows by now, put there by the storage role. They must still be listed
  // as adopted, or this role would take them for the user's and leave them behind.
  EXPECT_EQ(setting("hubra:adopted_groups"), R"(["d1","d2"])");
  // The storage role goes off while the hubra role still holds the directory.
  ASSERT_TRUE(call("toggle_vessa", R"({"enabled":false})").ok);
  EXPECT_EQ(group_ids(*store), (std::set<std::string>{"user", "d1", "d2"}));
  // The storage role gives up its claim even though the rows stay for the other role.
  EXPECT_EQ(setting("vessa:adopted_groups"), "[]");

  // The user joins d2 meanwhile: it is theirs now.
  release_adopted_group(*store, "d2");
  // Emptied so that only the subscriptions made by the switch-off are looked at.
  sent.clear();
  ASSERT_TRUE(call("toggle_hubra", R"({"enabled":false})").ok);
  EXPECT_EQ(group_ids(*store), (std::set<std::string>{"user", "d2"}));
  EXPECT_EQ(setting("hubra:adopted_groups"), "[]");
  // Messages and directory rows stay; the user's groups are followed again.
  EXPECT_EQ(store->list_directory().value().size(), 3u);
  std::set<std::string> resubscribed;
  for (const auto& s : sent_of("subscribe")) resubscribed.insert(s.key);
  EXPECT_EQ(resubscribed, (std::set<std::string>{"qlbm3/group/user", "qlbm3/group/d2"}));

  // Hubra alone, then off: back to exactly the user's groups.
  ASSERT_TRUE(call("toggle_hubra", R"({"enabled":true})").ok);
  // d2 now has a row that no list claims, so this second round treats it as the user's and keeps
  // it when the role goes off.
  EXPECT_EQ(group_ids(*store), (std::set<std::string>{"user", "d1", "d2"}));
  ASSERT_TRUE(call("toggle_hubra", R"({"enabled":false})").ok);
  EXPECT_EQ(group_ids(*store), (std::set<std::string>{"user", "d2"}));
}

TEST_F(VessaCommandsTest, VessaOffWithoutHubraUnsubscribesTheDirectory) {
  for (const char* id : {"user", "d1"})
    ASSERT_TRUE(store->upsert_directory_entry(core::fixture::group(id, "Grupo")));
  ASSERT_TRUE(store->upsert_group(core::fixture::group("user", "Grupo")));
  ASSERT_TRUE(call("toggle_vessa", R"({"enabled":true})").ok);
  EXPECT_EQ(setting("vessa:enabled"), "true");
  EXPECT_NE(setting("vessa:updated_at"), "<absent>");
  // Drops the commands from switching on, leaving just those from switching off.
  sent.clear();
  ASSERT_TRUE(call("toggle_vessa", R"({"enabled":false})").ok);
  std::vector<std::string> left;
  for (const auto& s : sent_of("unsubscribe")) left.push_back(s.key);
  // With no other role holding the directory, d1's topic is left. The user's own group must not
  // appear here, or its messages would stop coming.
  EXPECT_EQ(left, std::vector<std::string>{"qlbm3/group/d1"});
  EXPECT_EQ(group_ids(*store), std::set<std::string>{"user"});
  EXPECT_FALSE(state->vessa_config->try_lock().value()->enabled);
}

TEST_F(VessaCommandsTest, HubraMaxStorage) {
  EXPECT_EQ(call("get_hubra_max_storage").text, "1024");
  struct Case {
    const char* stored;
    const char* read;
  };
  // A leading "+" is accepted, while a minus sign, inner space, exponent or empty text falls back
  // to 1024. The largest 64-bit value, 2^64 - 1, is read as it is; one more overflows and gives
  // the default.
  const Case cases[] = {{"+42", "42"},
                        {"-1", "1024"},
                        {"4 2", "1024"},
                        {"1e3", "1024"},
                        {"", "1024"},
                        {"18446744073709551616", "1024"},
                        {"18446744073709551615", "18446744073709551615"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store->set_config("hubra:max_storage_mb", c.stored));
    EXPECT_EQ(call("get_hubra_max_storage").text, c.read) << c.stored;
  }
  // Zero is a value in its own right and is not read back as the default.
  ASSERT_TRUE(call("set_hubra_max_storage", R"({"maxMb":0})").ok);
  EXPECT_EQ(setting("hubra:max_storage_mb"), "0");
  EXPECT_EQ(call("get_hubra_max_storage").text, "0");
  // A negative argument is refused by the command, unlike a negative stored text, which is
  // replaced by the default when read.
  EXPECT_FALSE(call("set_hubra_max_storage", R"({"maxMb":-1})").ok);
}

struct VessaPathTest : VessaCommandsTest {
  // As start-up does: the root the settings describe is the one in use.
  void SetUp() override {
    VessaCommandsTest::SetUp();
    core::media::set_vessa_dir_override(resolve_custom_storage_paths(*store, data_dir));
  }
  static std::string path_args(const std::string& path) { return R"({"path":)" + json_string(path) + "}"; }
  void TearDown() override {
    // The override is set through a free function and would outlive the fixture, leaving later
    // tests with a root inside a deleted temporary folder.
    core::media::set_vessa_dir_override(std::nullopt);
    VessaCommandsTest::TearDown();
  }
  // The root in use, which differs from the configured folder while a migration is pending.
  std::filesystem::path current() { return core::media::vessa_storage_dir(data_dir); }
  // A fragment lies in a folder named after the first two characters of its CID, with a ".mime"
  // file beside it. One fragment is therefore two files to a migration.
  void put_fragment_file(const std::filesystem::path& root, const std::string& cid) {
    std::filesystem::create_directories(root / cid.substr(0, 2));
    std::ofstream(root / cid.substr(0, 2) / cid) << "bytes";
    std::ofstream(root / cid.substr(0, 2) / (cid + ".mime")) << "image/png";
  }
};

TEST_F(VessaPathTest, DefaultPathsAndTrimmedCustomFolder) {
  auto info = nlohmann::json::parse(call("get_vessa_path_cmd").text);
  EXPECT_EQ(info["custom_path"], "");
  EXPECT_EQ(info["default_path"], (data_dir / "vessa").string());
  EXPECT_EQ(info["resolved_root"], (data_dir / "vessa").string());
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["relocated_to"], "");

  const auto folder = tmp / "elsewhere" / "vessa";
  // Trimming covers the no-break space U+00A0 as well as plain spaces and tabs.
  ASSERT_TRUE(call("set_vessa_path", path_args("\u00a0 " + folder.string() + " \t")).ok);
  EXPECT_EQ(setting("vessa:custom_path"), folder.string());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Setting a folder also records an id for its volume; it must be present and not empty.
  EXPECT_NE(setting("vessa:volume_id"), "<absent>");
  EXPECT_NE(setting("vessa:volume_id"), "");
  EXPECT_EQ(current(), folder);  // nothing was held in the old folder

  // A path of nothing but spaces means a return to the default folder, and the volume id is
  // cleared with it.
  ASSERT_TRUE(call("set_vessa_path", R"({"path":"   "})").ok);
  EXPECT_EQ(setting("vessa:custom_path"), "");
  EXPECT_EQ(setting("vessa:volume_id"), "");
  EXPECT_EQ(current(), data_dir / "vessa");

  // A regular file stands where a parent folder is needed, so the directory cannot be created.
  std::ofstream(tmp / "file") << "x";
  auto bad = call("set_vessa_path", path_args((tmp / "file" / "sub").string()));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("Cannot create directory: ")) << bad.text;
  // The setting is unchanged after the failure, so the folder is created before anything is
  // stored.
  EXPECT_EQ(setting("vessa:custom_path"), "");
}

// Setting a new folder while the old one holds fragments stores the choice but keeps the old root
// in use, noted in vessa:migrate_from. The migration then moves the files, switches the root and
// empties that setting.
TEST_F(VessaPathTest, FragmentsStayServedUntilMigrated) {
  const auto old_root = current();
  const std::string cid = testing::cid_of("frag");
  put_fragment_file(old_root, cid);
  const auto folder = tmp / "new" / "vessa";
  ASSERT_TRUE(call("set_vessa_path", path_args(folder.string())).ok);
  EXPECT_EQ(current(), old_root);
  EXPECT_EQ(setting("vessa:migrate_from"), old_root.string());
  // A restart keeps the old folder too.
  EXPECT_EQ(vessa_root_at_start(*store, folder), old_root);

  auto moved = call("migrate_vessa");
  ASSERT_TRUE(moved.ok);
  // One fragment counts as two, the data file and its ".mime" file.
  EXPECT_EQ(moved.text, R"({"moved":2,"skipped":0,"errors":0})");
  EXPECT_EQ(current(), folder);
  EXPECT_EQ(setting("vessa:migrate_from"), "");
  EXPECT_TRUE(std::filesystem::exists(folder / cid.substr(0, 2) / cid));
  // The emptied old root is removed as well.
  EXPECT_FALSE(std::filesystem::exists(old_root));
  // Running it again with nothing pending is harmless and reports zeros.
  EXPECT_EQ(call("migrate_vessa").text, R"({"moved":0,"skipped":0,"errors":0})");
}

TEST_F(VessaPathTest, AnUnmovableFileKeepsTheOldRoot) {
  const auto old_root = current();
  const std::string cid = testing::cid_of("frag");
  put_fragment_file(old_root, cid);
  const auto folder = tmp / "new" / "vessa";
  // The shard folder's place at the target is taken by a file: nothing can go there.
  std::filesystem::create_directories(folder);
  // A folder of this name cannot be created while the file is there, so neither the fragment nor
  // its ".mime" file can be moved.
  std::ofstream(folder / cid.substr(0, 2)) << "in the way";
  ASSERT_TRUE(call("set_vessa_path", path_args(folder.string())).ok);
  auto r = nlohmann::json::parse(call("migrate_vessa").text);
  EXPECT_GT(r["errors"].get<int>(), 0);
  // An error keeps the old root in use and vessa:migrate_from in place, so the fragment stays
  // readable and the migration can be run again.
  EXPECT_EQ(current(), old_root);
  EXPECT_EQ(setting("vessa:migrate_from"), old_root.string());
  EXPECT_TRUE(std::filesystem::exists(old_root / cid.substr(0, 2) / cid));
}

}  // namespace
}  // namespace qb::desktop
