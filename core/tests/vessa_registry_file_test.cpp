// The registry file: its exact text, strict reading, the age filter on load, and saving
// through a temporary file.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"
#include "core/src/vessa/registry_file.h"

namespace qb::core::vessa::registry_file_test {
namespace {

namespace fs = std::filesystem;

// Compares the encoded registry with a literal text and parses it back, runs a table of accepted
// and refused texts through the parser, and saves and loads a file in a temporary folder. Parsing
// is all or nothing and reports an error, while loading turns a missing or unreadable file into an
// empty registry and drops entries that are too old. This helper fills in a complete entry under a
// newly generated id, so entries made by separate calls never share a peer.
VessaPeer peer(std::uint64_t last_seen, Reachability r = Reachability::Open) {
  VessaPeer p;
  p.peer_id = p2p::Keypair::generate().peer_id();
  p.shard_prefixes = {"a3"};
  p.shard_bits = 8;
  p.capacity_gb = 50;
  p.used_gb = 2;
  p.multiaddrs = {"/ip4/127.0.0.1/tcp/4001"};
  p.last_seen = last_seen;
  p.reachability = r;
  return p;
}

TEST(VessaRegistryFileTest, RoundTripAndExactText) {
  const auto p = peer(1000);
  const std::vector<VessaPeer> peers = {p};
  const std::string text = encode_registry_json(peers);
  // Fixes the order of the keys and the lower-case name of the reachability, so a change to either
  // shows up here.
  EXPECT_EQ(
      text,
      "[{\"peer_id\":\"" + p.peer_id.to_base58() +
          "\",\"shard_prefixes\":[\"a3\"],\"shard_bits\":8,\"capacity_gb\":50,\"used_gb\":2,"
          "\"multiaddrs\":[\"/ip4/127.0.0.1/tcp/4001\"],\"last_seen\":1000,\"reachability\":\"open\"}]");
  auto back = parse_registry_json(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 1u);
  // Equality covers the whole entry; peer() leaves the fields that the text does not carry at
  // their defaults, so nothing is lost on the way.
  EXPECT_EQ((*back)[0], p);
}

TEST(VessaRegistryFileTest, ReadingRules) {
  const std::string id = p2p::Keypair::generate().peer_id().to_base58();
  // The closing brace is left off on purpose, so that a case can append further keys before it
  // closes the object.
  const std::string good = "{\"peer_id\":\"" + id +
                           "\",\"shard_prefixes\":[],\"shard_bits\":0,\"capacity_gb\":0,\"used_gb\":0,"
                           "\"multiaddrs\":[],\"last_seen\":5";
  struct Case {
    std::string text;
    bool ok;
  };
  // A positional entry lists the values in the order of the keys. Each replace() works on a copy
  // of the good text and swaps one number: 256 does not fit the 8-bit width, and -5 is no valid
  // time.
  const std::vector<Case> cases = {
      {"[" + good + "}]", true},                             // no reachability: unknown
      {"[" + good + ",\"extra\":{\"x\":[1]}}]", true},       // unknown key skipped
      {"[[\"" + id + "\",[],0,0,0,[],5]]", true},            // positional, last left out
      {"[[\"" + id + "\",[],0,0,0,[],5,\"relay\"]]", true},  // positional, whole
      {"[" + good + ",\"last_seen\":6}]", false},            // duplicate key
      {"[" + good + ",\"reachability\":\"far\"}]", false},   // unknown reachability
      {"[" + good + "}] x", false},                          // trailing text
      {"[{\"peer_id\":\"" + id + "\"}]", false},             // missing keys
      {"[" + good +
           "},{\"peer_id\":\"nope\",\"shard_prefixes\":[],\"shard_bits\":0,\"capacity_gb\":0,"
           "\"used_gb\":0,\"multiaddrs\":[],\"last_seen\":5}]",
       false},  // one bad id spoils all
      {"[" + std::string(good).replace(good.find("\"shard_bits\":0"), 14, "\"shard_bits\":256") + "}]",
       false},
      {"[" + std::string(good).replace(good.find("\"last_seen\":5"), 13, "\"last_seen\":-5") + "}]", false},
      // a width other than 0, 4, 8 or 12 would make coverage meaningless
      {"[" + std::string(good).replace(good.find("\"shard_bits\":0"), 14, "\"shard_bits\":12") + "}]", true},
      {"[" + std::string(good).replace(good.find("\"shard_bits\":0"), 14, "\"shard_bits\":2") + "}]", false},
      {"[" + std::string(good).replace(good.find("\"shard_bits\":0"), 14, "\"shard_bits\":16") + "}]", false},
  };
  for (const auto& c : cases) {
    auto r = parse_registry_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " : " + r.error().text());
  }
  // The accepted case without the key must read as unknown, not as some other reachability.
  EXPECT_EQ(parse_registry_json("[" + good + "}]")->at(0).reachability, Reachability::Unknown);
}

TEST(VessaRegistryFileTest, LoadKeepsLiveEntriesAndSaveReplaces) {
  ::qb::testing::TempDir dir;
  // The folder "sub" does not exist yet, so saving has to create it.
  const fs::path path = dir.path() / "sub" / kRegistryFile;
  const std::uint64_t now = 10'000;
  // The stamps are 8200, 8199 and 10,050. The first is exactly 1800 s old and stays, the second is
  // one second older and is dropped, and the third lies ahead of the clock and stays.
  const std::vector<VessaPeer> peers = {peer(now - 1800), peer(now - 1801), peer(now + 50)};
  ASSERT_TRUE(save_vessa_registry(path, peers));
  // After a successful save the temporary file must have become the real one.
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(".json.tmp")));
  auto loaded = load_vessa_registry(path, now);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.peers()[0].peer_id, peers[0].peer_id);
  // The third saved entry comes second, as loading keeps the order of the file.
  EXPECT_EQ(loaded.peers()[1].peer_id, peers[2].peer_id);

  EXPECT_EQ(load_vessa_registry(dir.path() / "missing.json", now).size(), 0u);
  // Text that breaks off in the middle of an entry gives an empty registry, not an error to the
  // caller.
  std::ofstream(path, std::ios::trunc) << "[{";
  EXPECT_EQ(load_vessa_registry(path, now).size(), 0u);
}

}  // namespace
}  // namespace qb::core::vessa::registry_file_test
