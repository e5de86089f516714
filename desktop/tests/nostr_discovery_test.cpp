// The Nostr discovery's reading of announcements and its contact rule: what another node's
// tags yield (bounds, numbers, roles), the freshness window, our own tag set, and which
// announced addresses may be used at all.
#include <gtest/gtest.h>

#include "base/src/runtime.h"
#include "core/src/nostr/keys.h"
#include "desktop/src/nostr/announce.h"
#include "desktop/src/nostr/announcement_tags.h"
#include "desktop/src/nostr/contact_rule.h"
#include "core/src/identity/identity.h"

namespace qb::desktop::nostr_discovery_test {
namespace {

using namespace nostr;

using core::nostr::NostrEvent;
using core::nostr::Tags;

// A key made from a seed of 32 equal bytes gives the same peer id on each run, and another fill
// gives another peer, so the tests need no stored keys.
p2p::PeerId peer_of(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value().peer_id();
}

// The event is neither signed nor given an id or an author here. The tests that use it therefore
// exercise the reading of kind and tags and do not depend on verification.
NostrEvent event_with(Tags tags, std::uint16_t kind = kAnnouncementKind) {
  NostrEvent e;
  e.kind = kind;
  e.created_at = 1'700'000'000;
  e.tags = std::move(tags);
  return e;
}

TEST(AnnouncementReading, RolesNumbersAndRepeatedTags) {
  // One event carries several edge cases at once: two peer ids, three roles, a number with a plus
  // sign, one too large, one negative, and a tag without a value.
  const NostrEvent e = event_with({{"d", "qlbm3"},
                                   {"peer_id", "first"},
                                   {"peer_id", "second"},
                                   {"role", "bootstrap"},
                                   {"role", "hubra"},
                                   {"role", "vessa"},
                                   {"shard_bits", "+8"},
                                   {"vessa_capacity_gb", "5000000000"},
                                   {"vessa_used_gb", "-1"},
                                   {"messages_count", "42"},
                                   {"multiaddr"},
                                   {"api_url", ""}});
  ASSERT_TRUE(is_announcement(e));
  const ParsedAnnouncement a = read_announcement(e);
  // The role stays "hubra" although "bootstrap" comes before it and "vessa" after it, so neither
  // the first nor the last role tag simply wins. The other two show up as flags instead.
  EXPECT_EQ(a.role, "hubra");
  EXPECT_TRUE(a.is_bootstrap);
  EXPECT_TRUE(a.is_storage);
  EXPECT_TRUE(a.is_hubra());
  // Of two peer_id tags the later one counts.
  EXPECT_EQ(a.peer_id, "second");
  EXPECT_EQ(a.shard_bits, 8);
  // 5,000,000,000 is above 4,294,967,295, the largest 32-bit unsigned number. It must read as 0
  // and not wrap round to 705,032,704. The "-1" below ends as 0 in the same way.
  EXPECT_EQ(a.vessa_capacity_gb, 0u);
  EXPECT_EQ(a.vessa_used_gb, 0u);
  EXPECT_EQ(a.messages_count, 42u);
  EXPECT_TRUE(a.multiaddrs.empty());  // a tag of one text is skipped
  EXPECT_EQ(a.api_url, "");
}

TEST(AnnouncementReading, ShardBitsThatDoNotParseAreNoValue) {
  // 256 is one more than eight bits can hold, and a space on either side is enough to refuse the
  // text. The result must be no value rather than 0, because 0 is a real width that our own
  // announcements can carry.
  for (const char* bits : {"", "x", "256", " 8", "8 "}) {
    const auto a = read_announcement(event_with({{"d", "qlbm3"}, {"shard_bits", bits}}));
    EXPECT_FALSE(a.shard_bits) << bits;
  }
}

TEST(AnnouncementReading, FloodsOfAddressesAndPrefixesAreCut) {
  Tags tags = {{"d", "qlbm3"}};
  // The addresses differ by port, 1000 to 1199, while the prefixes are all the same text. Both
  // lists must stop exactly at their bounds, so the 200 rounds have to exceed each bound for this
  // test to mean anything.
  for (int i = 0; i < 200; ++i) {
    tags.push_back({"multiaddr", "/ip4/8.8.8.8/tcp/" + std::to_string(1000 + i)});
    tags.push_back({"shard_prefix", "a"});
  }
  const auto a = read_announcement(event_with(tags));
  EXPECT_EQ(a.multiaddrs.size(), kMaxAnnouncedAddrs);
  EXPECT_EQ(a.shard_prefixes.size(), kMaxAnnouncedPrefixes);
}

TEST(AnnouncementReading, KindAndIdentifierMustBeOurs) {
  EXPECT_FALSE(is_announcement(event_with({{"d", "qlbm3"}}, 1)));
  // The first d tag decides, so a matching one behind it does not help. This is the opposite of
  // peer_id, where the last tag counts.
  EXPECT_FALSE(is_announcement(event_with({{"d", "other"}, {"d", "qlbm3"}})));
  EXPECT_FALSE(is_announcement(event_with({{"peer_id", "x"}})));
}

TEST(AnnouncementReading, FreshnessWindow) {
  const std::int64_t now = 1'700'000'000;
  EXPECT_TRUE(is_fresh(now, now));
  // Both ends of the window belong to it: an age of exactly the maximum is fresh and one second
  // more is not. Ahead of our clock, 600 seconds are tolerated and 601 are not.
  EXPECT_TRUE(is_fresh(now - kAnnouncementMaxAgeSeconds, now));
  EXPECT_FALSE(is_fresh(now - kAnnouncementMaxAgeSeconds - 1, now));
  EXPECT_TRUE(is_fresh(now + 600, now));
  EXPECT_FALSE(is_fresh(now + 601, now));
}

TEST(AnnouncementReading, ShortNames) {
  EXPECT_EQ(short_name(std::optional<std::string>()), "unknown");
  EXPECT_EQ(short_name(std::string_view("0123456789abcdef")), "0123456789abcdef");
  // Up to 16 characters stay whole. With 17, the first 8 and the last 6 remain around three dots.
  EXPECT_EQ(short_name(std::string_view("0123456789abcdefg")), "01234567...bcdefg");
  // Lengths count characters, not bytes. Each á takes two bytes in UTF-8, so a cut after 8 bytes
  // would leave four of them instead of eight.
  EXPECT_EQ(short_name(std::string_view("ááááááááááááááááá")), "áááááááá...áááááá");
}

TEST(OwnAnnouncement, TagOrderAndStorageBlock) {
  const std::vector<std::string> addrs = {"/ip4/8.8.8.8/tcp/1/p2p/X"};
  // Without storage information the set is five tags in a fixed order, with the address last. The
  // index checks below rely on that order.
  const Tags plain = announcement_tags("X", "desktop", addrs, std::nullopt);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[0], (core::nostr::Tag{"d", "qlbm3"}));
  EXPECT_EQ(plain[2], (core::nostr::Tag{"protocol", "/quillbeam/1.0.0"}));
  EXPECT_EQ(plain[4], (core::nostr::Tag{"multiaddr", addrs[0]}));

  // Width 0 needs no prefixes, so the storage block is complete without them: four tags follow the
  // five plain ones, and the zero capacity is written out rather than left out.
  const Tags width0 = announcement_tags("X", "desktop", addrs, VessaAnnounceInfo{.shard_prefixes = {}, .capacity_gb = 0});
  ASSERT_EQ(width0.size(), 9u);
  EXPECT_EQ(width0[5], (core::nostr::Tag{"role", "vessa"}));
  EXPECT_EQ(width0[6], (core::nostr::Tag{"shard_bits", "0"}));
  EXPECT_EQ(width0[7], (core::nostr::Tag{"vessa_capacity_gb", "0"}));

  // A width of 8 without a prefix says nothing about which shards are held, so the whole storage
  // block is dropped and the plain five tags remain.
  const Tags narrow_no_prefix = announcement_tags("X", "desktop", addrs, VessaAnnounceInfo{.shard_prefixes = {}, .shard_bits = 8});
  EXPECT_EQ(narrow_no_prefix.size(), 5u);
  const Tags narrow = announcement_tags("X", "volunteer", addrs,
                                        VessaAnnounceInfo{.shard_prefixes = {"ab", "cd"}, .shard_bits = 8});
  // Five plain tags, four of the storage block and one for each prefix make 11, so the second
  // prefix sits at index 10.
  ASSERT_EQ(narrow.size(), 11u);
  EXPECT_EQ(narrow[10], (core::nostr::Tag{"shard_prefix", "cd"}));
}

TEST(OwnAnnouncement, PrivateAddressesStayOutLoopbackUnderTheSwitch) {
  // The last two entries name the same address, once without and once with the peer suffix. After
  // the suffix is added they are equal, and the result must hold that address once.
  const std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001",
                                           "/ip4/8.8.8.8/tcp/4001", "/ip4/8.8.8.8/tcp/4001/p2p/X"};
  EXPECT_EQ(announced_addrs(listen, "X", false), (std::vector<std::string>{"/ip4/8.8.8.8/tcp/4001/p2p/X"}));
  EXPECT_EQ(announced_addrs(listen, "X", true),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001/p2p/X", "/ip4/8.8.8.8/tcp/4001/p2p/X"}));
}

TEST(ContactRule, OnlyGlobalAddressesOfTheAnnouncedPeer) {
  const p2p::PeerId x = peer_of(1);
  const p2p::PeerId relay = peer_of(2);
  const std::string X = x.to_base58();
  const std::string R = relay.to_base58();
  const ContactRule rule{.allow_loopback = false, .is_global = {}};
  struct Case {
    std::string addr;
    bool usable;
  };
  // The refused IPs cover loopback, private, link-local and unspecified ranges. The others fail on
  // the peer: a direct address must end in the announced peer's id, and a circuit also needs a
  // relay we know.
  const std::vector<Case> cases = {
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + X, true},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + X, false},
      {"/ip4/10.1.2.3/tcp/4001/p2p/" + X, false},
      {"/ip4/169.254.1.1/tcp/4001/p2p/" + X, false},
      {"/ip4/192.168.1.5/tcp/4001/p2p/" + X, false},
      {"/ip4/0.0.0.0/tcp/4001/p2p/" + X, false},
      {"/ip6/::1/tcp/4001/p2p/" + X, false},
      {"/ip6/fe80::1/tcp/4001/p2p/" + X, false},
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + R, false},  // names another peer
      {"/ip4/8.8.8.8/tcp/4001", false},
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + X, false},  // relay not known
      {"/ip4/8.8.8.8/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + X + "x", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    // The empty set stands for no known relays, which is why even the well-formed circuit in the
    // table is refused.
    const auto got = block_on(rule.usable_address(c.addr, x, {}));
    EXPECT_EQ(got.has_value(), c.usable) << c.addr;
  }
  // The relay known to the network task makes its circuit usable, but only at a global IP.
  const std::unordered_set<p2p::PeerId> relays = {relay};
  EXPECT_TRUE(block_on(rule.usable_address("/ip4/8.8.8.8/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + X, x, relays)));
  EXPECT_FALSE(
      block_on(rule.usable_address("/ip4/10.0.0.1/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + X, x, relays)));
  // The switch opens loopback and nothing more: a private address stays refused under it.
  const ContactRule loopback{.allow_loopback = true, .is_global = {}};
  EXPECT_TRUE(block_on(loopback.usable_address("/ip4/127.0.0.1/tcp/4001/p2p/" + X, x, {})));
  EXPECT_FALSE(block_on(loopback.usable_address("/ip4/10.1.2.3/tcp/4001/p2p/" + X, x, {})));
}

TEST(ContactRule, HostsResolvedOnceAndJudged) {
  const ContactRule rule{.allow_loopback = false, .is_global = {}};
  // An address literal that passes comes back unchanged. The refused ones include a name for this
  // machine, the bracketed IPv6 form used in URLs, and empty text.
  EXPECT_EQ(block_on(rule.resolve_host("8.8.8.8")), "8.8.8.8");
  EXPECT_FALSE(block_on(rule.resolve_host("127.0.0.1")));
  EXPECT_FALSE(block_on(rule.resolve_host("localhost")));
  EXPECT_FALSE(block_on(rule.resolve_host("[::1]")));
  EXPECT_FALSE(block_on(rule.resolve_host("")));
}

}  // namespace
}  // namespace qb::desktop::nostr_discovery_test
