/*
 * Fixes the JSON text that the status records are written as, down to key order and number form.
 * Records are filled by position, passed through one template helper and compared with literal
 * text, so a renamed, moved or dropped key fails a test. Where a whole literal would be unwieldy
 * or a number is better read as a value, the text is parsed again. Absent values get cases of
 * their own, because one record leaves the key out and another writes null.
 */
#include "desktop/src/state/status_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace qb::desktop::status_records_test {
namespace {

// Returns the raw text instead of a parsed value, because parsing would hide key order, spacing
// and the difference between 2 and 2.0.
template <class T>
std::string json_of(const T& v) {
  return to_json(v).text;
}

// Empty lists are written as [] between the scalar keys rather than left out, so a reader finds
// all 19 keys even in a fresh status. The Spanish start texts are part of the compared output;
// changing a default breaks this test.
TEST(NetworkStatus, InitialStatusWritesEmptyListsInTheirPlaces) {
  EXPECT_EQ(json_of(NetworkStatus{}),
            R"({"nat_status":"Desconocido","direct_connections":0,"relay_connections":0,)"
            R"("hole_punch_attempted":false,"hole_punch_success":false,"hole_punch_failed":false,)"
            R"("hole_punch_detail":"","relay_active":false,"relay_reservation_only":false,)"
            R"("relay_peer_circuits":0,"ip_stack":"Detectando...","upnp_status":"pending",)"
            R"("upnp_detail":"Esperando puertos...","strategies":[],"nostr_status":"Conectando...",)"
            R"("nostr_peers_discovered":0,"bootstrap_entries":[],"hubra_entries":[],"mdns_entries":[]})");
}

TEST(NetworkStatus, NestedListsHoldTheirRecordsInOrder) {
  NetworkStatus s;
  s.nat_status = "Peer abierto";
  s.direct_connections = 4;
  // The largest 32-bit unsigned value; a detour through a signed 32-bit type would come out as -1.
  s.relay_peer_circuits = 4294967295u;
  s.strategies = {{"AutoNAT", "ok", "Peer abierto - acepta conexiones directas"}, {"UPnP", "fail", ""}};
  s.bootstrap_entries = {{"/ip4/1.2.3.4/tcp/4001", "connected", "12D3KooWC"},
                         {"/dns4/b/tcp/1", "pending", {}}};
  s.mdns_entries = {{"/ip4/192.168.1.2/tcp/4001", "found", "12D3KooWD"}};
  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
  // and make the order check below meaningless.
  const auto parsed = nlohmann::ordered_json::parse(json_of(s));
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  const std::vector<std::string> expected_keys{"nat_status",
                                               "direct_connections",
                                               "relay_connections",
                                               "hole_punch_attempted",
                                               "hole_punch_success",
                                               "hole_punch_failed",
                                               "hole_punch_detail",
                                               "relay_active",
                                               "relay_reservation_only",
                                               "relay_peer_circuits",
                                               "ip_stack",
                                               "upnp_status",
                                               "upnp_detail",
                                               "strategies",
                                               "nostr_status",
                                               "nostr_peers_discovered",
                                               "bootstrap_entries",
                                               "hubra_entries",
                                               "mdns_entries"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(parsed["relay_peer_circuits"], 4294967295u);
  // dump() writes back compact text, so the nested records are compared with their key order as
  // well; an empty detail stays as an empty string.
  EXPECT_EQ(parsed["strategies"].dump(),
            R"([{"name":"AutoNAT","status":"ok","detail":"Peer abierto - acepta conexiones directas"},)"
            R"({"name":"UPnP","status":"fail","detail":""}])");
  EXPECT_EQ(parsed["bootstrap_entries"].dump(),
            R"([{"url":"/ip4/1.2.3.4/tcp/4001","status":"connected","peer_id":"12D3KooWC"},)"
            R"({"url":"/dns4/b/tcp/1","status":"pending"}])");
  EXPECT_EQ(parsed["hubra_entries"].dump(), "[]");
}

// peer_id depends on whether the optional holds a value, not on its content: nullopt drops the
// key, an empty string is written.
TEST(EndpointStatus, PeerIdIsLeftOutOnlyWhenUnknown) {
  EXPECT_EQ(json_of(EndpointStatus{"wss://r", "pending", std::nullopt}),
            R"({"url":"wss://r","status":"pending"})");
  EXPECT_EQ(json_of(EndpointStatus{"u", "ok", "P"}), R"({"url":"u","status":"ok","peer_id":"P"})");
  // A known but empty id is still a value.
  EXPECT_EQ(json_of(EndpointStatus{"u", "ok", ""}), R"({"url":"u","status":"ok","peer_id":""})");
  // Relay rows follow the same rule when nested, and last_announce must survive as a negative
  // number.
  EXPECT_EQ(json_of(NostrStatus{2, 5, -1, {{"wss://a", "connected", std::nullopt}}}),
            R"({"connected_relays":2,"peers_discovered":5,"last_announce":-1,)"
            R"("relays":[{"url":"wss://a","status":"connected"}]})");
}

// Unlike peer_id, latest_ts_ns keeps its key and becomes null when there is no time.
// 18446744073709551615 is the largest unsigned 64-bit value; a double has 53 bits of precision and
// could not hold it exactly.
TEST(AttestationSummary, LatestTimeIsNullWhenAbsent) {
  EXPECT_EQ(json_of(AttestationSummary{}), R"({"count":0,"attesters":[],"latest_ts_ns":null})");
  EXPECT_EQ(json_of(AttestationSummary{2, {"p1", "p2"}, 18446744073709551615u}),
            R"({"count":2,"attesters":["p1","p2"],"latest_ts_ns":18446744073709551615})");
}

TEST(VessaStats, FloatsAndSmallIntegersTakeTheirForms) {
  // used_gb is a floating-point value and must keep its decimal point as 2.0, while 255 in
  // shard_bits must come out as a number and not as a character. NaN has no JSON form and becomes
  // null. used_bytes is 2^31, one past the signed 32-bit range.
  VessaStats s{true,  0, 2147483648, 2.0, 7, 1, {"0", "a"}, 255, std::numeric_limits<double>::quiet_NaN(),
               "1/16"};
  EXPECT_EQ(json_of(s),
            R"({"enabled":true,"capacity_gb":0,"used_bytes":2147483648,"used_gb":2.0,"fragments_count":7,)"
            R"("hits_served_today":1,"shard_prefixes":["0","a"],"shard_bits":255,"coverage_fraction":null,)"
            R"("coverage_label":"1/16"})");
  // Infinity has no JSON form either, so it becomes null like NaN.
  s.used_gb = std::numeric_limits<double>::infinity();
  s.coverage_fraction = 0.0625;
  s.shard_bits = 0;
  const auto parsed = nlohmann::json::parse(json_of(s));
  EXPECT_TRUE(parsed["used_gb"].is_null());
  EXPECT_EQ(parsed["coverage_fraction"], 0.0625);
  EXPECT_EQ(parsed["shard_bits"], 0);
}

// Distinct values such as 1, 2, 3, 4 in HubraStats reveal swapped members of one type.
// Default-built records like HubraSyncResult show that zeros and empty lists are written, and an
// empty relocated_to stays as an empty string.
TEST(StatusRecords, WriteTheirKeysInOrder) {
  // The first half owns its text, since json_of returns a temporary; the second may be a view
  // because string literals live for the whole program.
  const std::pair<std::string, std::string_view> cases[] = {
      {json_of(NodeInfo{"12D3KooWE", "12D3...WE", "Yo", 0, {}, 0, "2024-05-01 10:30"}),
       R"({"peer_id":"12D3KooWE","peer_id_short":"12D3...WE","display_name":"Yo","connected_peers":0,)"
       R"("listeners":[],"groups_count":0,"build_timestamp":"2024-05-01 10:30"})"},
      {json_of(NodeInfo{"p", "s", "n", 3, {"/ip4/0.0.0.0/tcp/1", "/ip6/::/tcp/1"}, 2, "t"}),
       R"({"peer_id":"p","peer_id_short":"s","display_name":"n","connected_peers":3,)"
       R"("listeners":["/ip4/0.0.0.0/tcp/1","/ip6/::/tcp/1"],"groups_count":2,"build_timestamp":"t"})"},
      {json_of(std::vector<PeerView>{{"p1", "s1"}, {"p2", "s2"}}),
       R"([{"peer_id":"p1","short_id":"s1"},{"peer_id":"p2","short_id":"s2"}])"},
      {json_of(NetworkStatsView{5, 900, -7}), R"({"total_groups":5,"total_messages":900,"timestamp":-7})"},
      {json_of(ContentFilterStatus{true, false, 10, -1, 3, "2024-01-01T00:00:00Z"}),
       R"({"csam_active":true,"terrorism_active":false,"blocklist_sha256_count":10,)"
       R"("blocklist_phash_count":-1,"total_blocked_events":3,"last_blocklist_update":"2024-01-01T00:00:00Z"})"},
      {json_of(IdentityStatus{true, false}), R"({"is_new":true,"seed_acknowledged":false})"},
      {json_of(MediaPathInfo{"/mnt/m", "/home/u/m", "vol-1", true, ""}),
       R"({"custom_path":"/mnt/m","default_path":"/home/u/m","volume_id":"vol-1","available":true,)"
       R"("relocated_to":""})"},
      {json_of(VessaPathInfo{"", "/d", "/d", "v", false, "/new"}),
       R"({"custom_path":"","default_path":"/d","resolved_root":"/d","volume_id":"v","available":false,)"
       R"("relocated_to":"/new"})"},
      {json_of(StorageVolumeStatus{"media", "missing", "/mnt/m", "vol-1", "/old"}),
       R"({"role":"media","status":"missing","path":"/mnt/m","expected_volume_id":"vol-1",)"
       R"("previous_path":"/old"})"},
      {json_of(MigrationResult{}), R"({"moved":0,"skipped":0,"errors":0})"},
      {json_of(MigrationResult{10, 2, 1}), R"({"moved":10,"skipped":2,"errors":1})"},
      {json_of(VessaConfigView{true, 0, {}, 8, 1700000000}),
       R"({"enabled":true,"capacity_gb":0,"shard_prefixes":[],"shard_bits":8,"updated_at":1700000000})"},
      {json_of(BackupQueueItem{"c", "f.jpg", "image/jpeg", 99, "g", "G", 2, true}),
       R"({"cid":"c","filename":"f.jpg","mime":"image/jpeg","size":99,"group_id":"g","group_name":"G",)"
       R"("replicas":2,"in_flight":true})"},
      {json_of(HubraNetworkInfo{{{"p", "p..", "http://h:8080", 1, 2, 3, 4, true}}, 1, 1, 1, 2, 3, 4, 5}),
       R"({"hubras":[{"peer_id":"p","peer_id_short":"p..","api_url":"http://h:8080","storage_used_mb":1,)"
       R"("messages_count":2,"groups_count":3,"media_count":4,"connected":true}],"total_hubras":1,)"
       R"("discovered_hubras":1,"total_storage_mb":1,"total_messages":2,"total_groups":3,"total_media":4,)"
       R"("total_clients":5})"},
      {json_of(HubraNetworkInfo{}),
       R"({"hubras":[],"total_hubras":0,"discovered_hubras":0,"total_storage_mb":0,"total_messages":0,)"
       R"("total_groups":0,"total_media":0,"total_clients":0})"},
      {json_of(HubraStats{true, "all", 1, 2, 3, 4}),
       R"({"enabled":true,"scope":"all","groups_pinned":1,"messages_stored":2,"media_count":3,)"
       R"("storage_bytes":4})"},
      {json_of(HubraSyncResult{}), R"({"synced":0,"errors":[]})"},
      {json_of(HubraSyncResult{1, {"h1: timeout"}}), R"({"synced":1,"errors":["h1: timeout"]})"},
      {json_of(UpdateCheck{"1.2.0", "1.3.0", "https://t.me/x", true, true}),
       R"({"current":"1.2.0","latest":"1.3.0","telegram_url":"https://t.me/x","update_available":true,)"
       R"("checked":true})"},
      {json_of(GroupReplication{"g", "G", "d", 10, 2, 3, false, {"h1", "h2"}, true, 4, 2}),
       R"({"group_id":"g","group_name":"G","description":"d","message_count":10,"replication":2,"target":3,)"
       R"("syncing":false,"hubras_with_group":["h1","h2"],"has_hubras":true,"total_known_hubras":4,)"
       R"("queryable_hubras":2})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all differing records; the
  // printed texts tell which record it is.
  for (const auto& [out, expected] : cases) EXPECT_EQ(out, expected);
}

TEST(VessaPeerView, WritesTheRegistryEntryForThePage) {
  // used_gb is a whole number here, unlike the one in VessaStats: 4294967295 is written without a
  // decimal point. The prefixes a3 and b differ in length and are passed on as given.
  const VessaPeerView peer{"12D3KooWF", {"a3", "b"}, 4,       50,
                           4294967295u, 1700000001,  "relay", {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWF"}};
  EXPECT_EQ(json_of(peer),
            R"({"peer_id":"12D3KooWF","shard_prefixes":["a3","b"],"shard_bits":4,"capacity_gb":50,)"
            R"("used_gb":4294967295,"last_seen":1700000001,"reachability":"relay",)"
            R"("multiaddrs":["/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWF"]})");
  EXPECT_EQ(json_of(std::vector<VessaPeerView>{}), "[]");
  // No key is optional in this record: a default entry still writes all eight, with 0 for numbers,
  // [] for lists and empty strings for texts.
  EXPECT_EQ(json_of(VessaPeerView{}),
            R"({"peer_id":"","shard_prefixes":[],"shard_bits":0,"capacity_gb":0,"used_gb":0,"last_seen":0,)"
            R"("reachability":"","multiaddrs":[]})");
}

}  // namespace
}  // namespace qb::desktop::status_records_test
