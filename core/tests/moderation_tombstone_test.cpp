#include <map>

#include "core/src/moderation/group_scorer.h"
#include "core/src/moderation/tombstone.h"
#include "core/tests/store_fixture.h"

namespace qb::core::moderation_tombstone_test {
namespace {

using namespace fixture;
using namespace moderation;

TEST(ContactInfo, LinksAndDigitCounts) {
  struct Case {
    std::string_view text;
    bool contact;
  };
  const Case cases[] = {
      {"", false},
      {"hola a todos", false},
      {"mira http://x.example", true},
      {"https://x.example al principio", true},
      {"en medio:https://a y más", true},
      {"HTTP://X.EXAMPLE", false},  // the link test is case-sensitive
      {"Https://x", false},
      {"http:/x y https:x", false},
      {"www.example.com", false},
      {"llama al 612 34 56 78", true},  // ten digits with spaces
      {"+34 (612) 345-678", true},
      {"123456", false},  // exactly six
      {"1234567", true},  // seven adjacent
      {"1 fila, 2 sillas, 3 mesas, 4 ventanas, 5 puertas y 6 lámparas", false},
      {"1 fila, 2 sillas, 3 mesas, 4 ventanas, 5 puertas, 6 lámparas y 7 camas", true},
      {"a1b2c3d4e5f6g", false},
      {"a1b2c3d4e5f6g7", true},
      {"12345", false},
      // Other scripts' digits never count: Arabic-Indic, full-width, Devanagari.
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8", false},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97", false},
      {"\xe0\xa5\xa7\xe0\xa5\xa8\xe0\xa5\xa9\xe0\xa5\xaa\xe0\xa5\xab\xe0\xa5\xac\xe0\xa5\xad", false},
      {"\xef\xbc\x91\xef\xbc\x92 123456", false},  // six ASCII digits among full-width ones
      {"\xef\xbc\x91 1234567", true},
      {std::string_view("12\0"
                        "34567",
                        8),
       true},  // an embedded NUL neither ends nor resets the count
  };
  for (const auto& c : cases) EXPECT_EQ(text_has_contact_info(c.text), c.contact) << c.text;
}

TEST(TombstoneThreshold, FollowsTheTextAndTreatsAnAbsentMessageAsEmpty) {
  EXPECT_DOUBLE_EQ(tombstone_threshold(std::nullopt), 3.0);
  EXPECT_DOUBLE_EQ(tombstone_threshold(""), 3.0);
  EXPECT_DOUBLE_EQ(tombstone_threshold("hola"), 3.0);
  EXPECT_DOUBLE_EQ(tombstone_threshold("https://spam.example"), 1.0);
  EXPECT_DOUBLE_EQ(tombstone_threshold("tel 600 000 000"), 1.0);
  const std::optional<std::string> stored = "http://x";
  EXPECT_DOUBLE_EQ(tombstone_threshold(stored), 1.0);
}

TEST(TombstoneThreshold, ReachingTheThresholdExactlyHides) {
  struct Case {
    double sum;
    std::optional<std::string_view> text;
    bool hidden;
  };
  const Case cases[] = {
      {3.0, "hola", true},       {2.99, "hola", false},        {0.0, std::nullopt, false},
      {3.0, std::nullopt, true}, {1.0, "http://x", true},      {0.99, "http://x", false},
      {2.7, "hola", false},      {1.8, "llama 1234567", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches_tombstone(c.sum, c.text), c.hidden) << c.sum << " " << c.text.value_or("(absent)");
  }
}

// Fixed weights per reporter, whatever the store holds.
class FixedScorer final : public GroupScorer {
 public:
  explicit FixedScorer(std::map<std::string, double, std::less<>> weights) : weights_(std::move(weights)) {}
  double compute_group_score(const SqliteStore&, std::string_view, std::string_view peer_id_text,
                             std::string_view) const override {
    auto it = weights_.find(peer_id_text);
    return it == weights_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double, std::less<>> weights_;
};

using TombstoneReports = StoreTest;

// Reports weighted by the scorer, summed by the store: how many reports of the highest
// weight a message takes before it is hidden, with and without contact details.
TEST_F(TombstoneReports, ReportsNeededAtTheHighestWeight) {
  FixedScorer scorer({{"p1", 0.9}, {"p2", 0.9}, {"p3", 0.9}, {"p4", 0.9}});
  struct Case {
    std::string message_id;
    std::string text;
    int reports_to_hide;
  };
  const Case cases[] = {{"plain", "hola a todos", 4}, {"spam", "compra en https://x.example", 2}};
  for (const auto& c : cases) {
    auto m = msg("g", c.message_id, 1);
    m.text = c.text;
    ok(store->upsert_message(m));
    int reports = 0;
    bool hidden = false;
    for (const char* peer : {"p1", "p2", "p3", "p4"}) {
      const double w = scorer.compute_group_score(*store, "g", peer, "00");
      ASSERT_TRUE(
          ok(store->add_report(std::string(peer) + c.message_id, c.message_id, "g", peer, w, "", 1, {})));
      ++reports;
      const auto text = ok(store->get_message_text("g", c.message_id));
      if (reaches_tombstone(ok(store->sum_report_scores("g", c.message_id)), text)) {
        hidden = true;
        break;
      }
    }
    EXPECT_TRUE(hidden) << c.message_id;
    EXPECT_EQ(reports, c.reports_to_hide) << c.message_id;
  }
}

// The rule over the store: the sum it holds now against the threshold of the message's text
// in that group; a reached rule writes (or replaces) the tombstone with that sum and time.
TEST_F(TombstoneReports, TheRuleReadsTheMessageOfItsGroupAndWritesTheSum) {
  auto spam = msg("g", "m", 1);
  spam.text = "llama al 600 123 456";
  ok(store->upsert_message(spam));
  auto plain = msg("h", "m", 1);  // the same id in another group, without contact details
  plain.text = "hola";
  ok(store->upsert_message(plain));

  ok(store->add_report("r1", "m", "g", "p1", 0.5, "", 1, {}));
  ok(store->add_report("r2", "m", "h", "p1", 0.5, "", 1, {}));
  EXPECT_FALSE(tombstone_if_reached(*store, "g", "m", 10).reached);
  ok(store->add_report("r3", "m", "g", "p2", 0.5, "", 1, {}));
  ok(store->add_report("r4", "m", "h", "p2", 0.5, "", 1, {}));
  const ReportSum g = tombstone_if_reached(*store, "g", "m", 11);
  EXPECT_TRUE(g.reached);
  EXPECT_DOUBLE_EQ(g.sum, 1.0);
  const ReportSum h = tombstone_if_reached(*store, "h", "m", 11);
  EXPECT_FALSE(h.reached);
  EXPECT_DOUBLE_EQ(h.sum, 1.0);
  EXPECT_EQ(count("tombstones WHERE group_id = 'g' AND message_id = 'm' AND weighted_report_sum = 1.0 AND "
                  "hidden_at = 11"),
            1);
  EXPECT_EQ(count("tombstones WHERE group_id = 'h'"), 0);

  // A later qualifying report replaces the row with its sum and time.
  ok(store->add_report("r5", "m", "g", "p3", 0.25, "", 1, {}));
  EXPECT_TRUE(tombstone_if_reached(*store, "g", "m", 12).reached);
  EXPECT_EQ(count("tombstones WHERE group_id = 'g' AND weighted_report_sum = 1.25 AND hidden_at = 12"), 1);
  EXPECT_EQ(count("tombstones"), 1);

  // A message this node does not hold takes 3.0; reaching it exactly is enough.
  ok(store->add_report("r6", "absent", "g", "p1", 1.5, "", 1, {}));
  ok(store->add_report("r7", "absent", "g", "p2", 1.49, "", 1, {}));
  EXPECT_FALSE(tombstone_if_reached(*store, "g", "absent", 13).reached);
  ok(store->add_report("r9", "absent2", "g", "p1", 1.5, "", 1, {}));
  ok(store->add_report("r10", "absent2", "g", "p2", 1.5, "", 1, {}));
  EXPECT_TRUE(tombstone_if_reached(*store, "g", "absent2", 14).reached);
  EXPECT_FALSE(tombstone_if_reached(*store, "g", "no reports", 14).reached);
}

}  // namespace
}  // namespace qb::core::moderation_tombstone_test
