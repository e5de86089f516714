// The book of accepted attestations: newest stamp per attester, counts, the bounds per CID
// and in CIDs, content-id checks and the age prune.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/vessa/attestation_book.h"

namespace qb::core::vessa_attestation_book_test {
namespace {

using namespace qb::core::vessa;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr std::uint64_t kDay = 86'400 * kSecond;
constexpr std::uint64_t kNow = 1'700'000'000ull * kSecond;

p2p::PeerId peer(int n) {
  Bytes mh = {0x12, 0x20};
  const Bytes digest = sha256(to_bytes("attester " + std::to_string(n)));
  mh.insert(mh.end(), digest.begin(), digest.end());
  return *p2p::PeerId::from_bytes(mh);
}

// The n-th CID: the SHA-256 hex of its number.
std::string cid(int n) { return sha256_hex(to_bytes(std::to_string(n))); }

TEST(AttestationBook, KeepsTheNewestStampPerAttesterAndCountsAttesters) {
  AttestationBook book;
  EXPECT_EQ(book.record(cid(1), peer(1), 500), 1u);
  EXPECT_EQ(book.record(cid(1), peer(1), 300), 1u);  // older: accepted, nothing changes
  EXPECT_EQ(book.attesters(cid(1)), (std::vector<AttesterStamp>{{peer(1), 500}}));
  EXPECT_EQ(book.record(cid(1), peer(1), 900), 1u);
  EXPECT_EQ(book.record(cid(1), peer(2), 5), 2u);
  EXPECT_EQ(book.record(cid(2), peer(2), 7), 1u);

  EXPECT_EQ(book.count(cid(1)), 2u);
  EXPECT_EQ(book.attesters(cid(1)), (std::vector<AttesterStamp>{{peer(1), 900}, {peer(2), 5}}));
  EXPECT_EQ(book.count(cid(3)), 0u);
  EXPECT_TRUE(book.attesters(cid(3)).empty());
  EXPECT_EQ(book.cid_count(), 2u);
}

TEST(AttestationBook, ListsNewestFirstWithTiesInPeerOrder) {
  AttestationBook book;
  book.record(cid(1), peer(1), 5);
  book.record(cid(1), peer(2), 9);
  book.record(cid(1), peer(3), 9);
  auto list = book.attesters(cid(1));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].timestamp, 9u);
  EXPECT_EQ(list[1].timestamp, 9u);
  EXPECT_LT(list[0].attester, list[1].attester);
  EXPECT_EQ(list[2], (AttesterStamp{peer(1), 5}));
}

TEST(AttestationBook, TakesOnlyCidsOf64LowerCaseHexDigits) {
  AttestationBook book;
  const std::string good = cid(1);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bad[] = {
      "",
      good.substr(0, 63),
      good + "0",
      upper,
      std::string(63, 'a') + "g",
      "../" + good.substr(3),
      std::string(63, 'a') + '\0',
  };
  for (const auto& b : bad) {
    auto r = book.record(b, peer(1), 1);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().text(), "attested content id is not a CID");
  }
  EXPECT_EQ(book.cid_count(), 0u);
  EXPECT_EQ(book.count(upper), 0u);
  EXPECT_TRUE(book.record(good, peer(1), 1).has_value());
  EXPECT_EQ(book.count(upper), 0u);  // another key, not another spelling
}

TEST(AttestationBook, AFullCidTakesANewerAttesterInPlaceOfItsOldest) {
  AttestationBook book;  // the default bound: 32 attesters per CID
  for (int n = 0; n < 32; ++n) book.record(cid(1), peer(n), 1000 + n);
  ASSERT_EQ(book.count(cid(1)), 32u);

  // Not newer than the oldest held: left out.
  EXPECT_EQ(book.record(cid(1), peer(100), 1000), 32u);
  // Newer: replaces the oldest (peer 0 at 1000).
  EXPECT_EQ(book.record(cid(1), peer(101), 1001), 32u);
  // Attesters already held still refresh while the CID is full.
  EXPECT_EQ(book.record(cid(1), peer(31), 5000), 32u);

  auto list = book.attesters(cid(1));
  auto has = [&](const p2p::PeerId& p) {
    return std::any_of(list.begin(), list.end(), [&](const AttesterStamp& s) { return s.attester == p; });
  };
  EXPECT_FALSE(has(peer(0)));
  EXPECT_FALSE(has(peer(100)));
  EXPECT_TRUE(has(peer(101)));
  EXPECT_EQ(list.front(), (AttesterStamp{peer(31), 5000}));
}

TEST(AttestationBook, PastTheCidBoundTheLeastRecentlyUpdatedGoes) {
  {
    AttestationBook book(AttestationBookLimits{.max_cids = 3});
    book.record(cid(1), peer(1), 1);
    book.record(cid(2), peer(1), 1);
    book.record(cid(3), peer(1), 1);
    book.record(cid(1), peer(2), 1);  // updating 1 makes 2 the least recent
    book.record(cid(4), peer(1), 1);
    EXPECT_EQ(book.cid_count(), 3u);
    EXPECT_EQ(book.count(cid(2)), 0u);
    EXPECT_EQ(book.count(cid(1)), 2u);
    // An older stamp is still news of the CID: 3 stays, 1 goes next.
    book.record(cid(3), peer(1), 0);
    book.record(cid(5), peer(1), 1);
    EXPECT_EQ(book.count(cid(1)), 0u);
    EXPECT_EQ(book.count(cid(3)), 1u);
  }
  // The default bound of 65,536 CIDs.
  AttestationBook book;
  for (int n = 0; n < 65'536; ++n) ASSERT_TRUE(book.record(cid(n), peer(1), 1));
  EXPECT_EQ(book.cid_count(), 65'536u);
  book.record(cid(65'536), peer(1), 1);
  EXPECT_EQ(book.cid_count(), 65'536u);
  EXPECT_EQ(book.count(cid(0)), 0u);
  EXPECT_EQ(book.count(cid(1)), 1u);
  EXPECT_EQ(book.count(cid(65'536)), 1u);
}

TEST(AttestationBook, PruneDropsRecordsOverADayOldAndEmptyCids) {
  AttestationBook book;
  book.record(cid(1), peer(1), kNow - kDay - 1);  // just over a day
  book.record(cid(1), peer(2), kNow - kDay);      // exactly a day
  book.record(cid(2), peer(1), kNow - 2 * kDay);
  book.record(cid(3), peer(3), kNow + kSecond);  // stamped ahead of our clock

  EXPECT_EQ(book.prune(kNow), 2u);
  EXPECT_EQ(book.attesters(cid(1)), (std::vector<AttesterStamp>{{peer(2), kNow - kDay}}));
  EXPECT_EQ(book.count(cid(2)), 0u);
  EXPECT_EQ(book.count(cid(3)), 1u);
  EXPECT_EQ(book.cid_count(), 2u);
  EXPECT_EQ(book.prune(kNow), 0u);

  // A pruned CID leaves the recency order too: filling the bound again evicts correctly.
  AttestationBook small(AttestationBookLimits{.max_cids = 2, .max_age_nanos = 10});
  small.record(cid(1), peer(1), 100);
  small.record(cid(2), peer(1), 195);
  EXPECT_EQ(small.prune(200), 1u);
  small.record(cid(3), peer(1), 200);
  small.record(cid(4), peer(1), 200);
  EXPECT_EQ(small.cid_count(), 2u);
  EXPECT_EQ(small.count(cid(2)), 0u);
  EXPECT_EQ(small.count(cid(3)), 1u);
  EXPECT_EQ(small.count(cid(4)), 1u);
}

}  // namespace
}  // namespace qb::core::vessa_attestation_book_test
