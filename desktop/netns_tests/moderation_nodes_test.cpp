// Likes, reports, reputation and the content filter end to end through the real program:
// three nodes A, B and C in one group, each computing every weight from its own store;
// R forging records the nodes must not believe; and a fake hubra whose blocklist A fetches
// while it runs.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/src/encoding.h"
#include "core/src/moderation/signed_records.h"
#include "core/src/wire/gossip.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::moderation_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::ProgramPeer;
using namespace std::chrono_literals;

constexpr double kTolerance = 0.001;
constexpr const char* kGroupName = "Moderación";
constexpr const char* kListedPhash = "8300008f4fefef9f";
// Scores of B and C as the rows below give them: 0.15 + 0.2 + 0 + 0.2 + 0.1.
constexpr double kMemberScore = 0.65;

bool near(const json& value, double expected) {
  return value.is_number() && std::fabs(value.get<double>() - expected) < kTolerance;
}

// The row every node holds for B and C: known for 1100 days, one medium sent, one report
// of theirs upheld.
std::string member_row(const std::string& group_id, const std::string& peer_text) {
  return fmt::format(
      "insert or replace into reputation (group_id, peer_id, score, media_sent, media_reported, "
      "reports_made, reports_validated, reports_unfounded, first_seen, last_active) values "
      "('{}', '{}', 0.5, 1, 0, 0, 1, 0, strftime('%s','now') - 1100 * 86400, strftime('%s','now'));",
      group_id, peer_text);
}

// `sql` on `node` gives "1" once the statement's condition holds.
bool wait_true(ProgramPeer& node, const std::string& sql) { return node.wait_sql(sql, "1"); }

std::string near_sql(const std::string& column, double expected) {
  return fmt::format("abs({} - {}) < {}", column, expected, kTolerance);
}

// The lines of a program's log that hold any of `words`, for failure messages.
std::string log_lines(ProgramPeer& node, std::initializer_list<std::string_view> words) {
  std::string lines;
  std::istringstream log(node.program->log());
  for (std::string line; std::getline(log, line);)
    for (auto w : words)
      if (line.find(w) != std::string::npos) {
        lines += line + "\n";
        break;
      }
  return lines;
}

class ModerationNodesTest : public testing::ProgramNodesTest {
 protected:
  // R sends `record` in an envelope of `type`, as its own gossip on the group's topic.
  template <class R>
  void r_send(core::EnvelopeType type, const R& record, std::int64_t ts) {
    auto bytes = core::encode_gossip(type, record, r_->id().to_bytes(), ts);
    ASSERT_TRUE(bytes);
    r_publish(core::group_topic(group_id_), *bytes);
  }
  // R's signature over a moderation record's signed text, written as `author_text`.
  Bytes r_sign(std::string_view kind, const std::string& message_id, const std::string& author_text,
               std::int64_t ts) {
    const std::string text =
        core::moderation::moderation_signing_text(kind, message_id, group_id_, author_text, ts);
    return r_->keypair->sign(as_bytes(text));
  }

  std::string group_id_;
};

TEST_F(ModerationNodesTest, ThreeNodesWeighLikesAndReportsAndFilterListedMedia) {
  // X: a file in A's media folder that A's hubra lists. The blocklist also holds the
  // pattern's perceptual hash, an upper-case SHA-256 and an md5 entry, which are not taken.
  const std::string x_bytes = "the bytes of X, which someone listed";
  const std::string x = sha256_hex(as_bytes(x_bytes));
  std::string upper_x = sha256_hex(as_bytes(std::string("another listed blob")));
  for (auto& ch : upper_x) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json blocklist = json::array({
      {{"hash", x}, {"type", "sha256"}, {"category", "csam"}},
      {{"hash", kListedPhash}, {"type", "phash"}, {"category", "csam"}},
      {{"hash", upper_x}, {"type", "sha256"}, {"category", "csam"}},
      {{"hash", "d41d8cd98f00b204e9800998ecf8427e"}, {"type", "md5"}, {"category", "csam"}},
  });
  HttpFixtureServer hubra;
  hubra.on("/health", FixtureResponse::text("ok"));
  hubra.on("/directory", FixtureResponse::text(R"({"groups":[]})", "application/json"));
  hubra.on("/blocklist.json", FixtureResponse::text(blocklist.dump(), "application/json"));

  ProgramPeer& a = start_node("A", &hubra, [&](const fs::path& dir) {
    // A store made first: opening a folder's first store clears the peer lists and media an
    // older network's run may have left.
    ASSERT_TRUE(core::SqliteStore::open(dir / "db"));
    fs::create_directories(dir / "media");
    std::ofstream(dir / "media" / x, std::ios::binary) << x_bytes;
    std::ofstream(dir / "media" / (x + ".mime")) << "image/png";
  });
  ProgramPeer& b = start_node("B", nullptr);
  ProgramPeer& c = start_node("C", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_r({std::string(core::kDirectoryTopic)}));
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";

  // Before A's first blocklist run (60 s after its start) A serves X like any file.
  const PeerId a_peer = a.peer;
  auto ask_for_x = [&]() {
    return on_r<std::expected<MediaMeta, std::string>>(
        [this, a_peer, x]() -> Task<std::expected<MediaMeta, std::string>> {
          std::string cid = x;
          auto meta = co_await r_->net().request_media_meta(a_peer, std::move(cid));
          co_return meta;
        });
  };
  if (a.program->log().find("[CONTENT-FILTER] Blocklist update complete") == std::string::npos) {
    auto before = ask_for_x();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->has_value()) << "A did not serve X before its blocklist run: " << before->error()
                                     << "\n"
                                     << log_lines(a, {"MEDIA", "meta", "CONTENT-FILTER"});
  }

  section("group", [&] { group_id_ = create_group_and_join(a, kGroupName, {&b, &c}); });
  ASSERT_FALSE(group_id_.empty());

  const std::string b_text = b.peer.to_base58(), c_text = c.peer.to_base58(), a_text = a.peer.to_base58();
  std::string m1, m2, b1, c1;
  section("reputation rows and messages", [&] {
    for (ProgramPeer* n : {&a, &b, &c}) n->sql(member_row(group_id_, b_text) + member_row(group_id_, c_text));
    a.sql(fmt::format(
        "insert or replace into reputation (group_id, peer_id, score, media_sent, first_seen, last_active) "
        "values ('{}', '{}', 0.5, 1, strftime('%s','now'), strftime('%s','now'));",
        group_id_, a_text));
    auto own = a.call("get_group_reputation", {{"groupId", group_id_}});
    ASSERT_TRUE(own);
    EXPECT_TRUE(near((*own)["my_score"], 0.4)) << own->dump();
    EXPECT_EQ((*own)["rate_limit"], "normal") << own->dump();

    auto send = [&](ProgramPeer& n, const std::string& text) {
      auto view = n.call("send_message", {{"groupId", group_id_}, {"text", text}});
      return view ? view->value("id", "") : std::string();
    };
    // Nine digits: m1 looks like contact details, so it is hidden at 1.0, m2 at 3.0.
    m1 = send(a, "llama al 600 123 456");
    m2 = send(a, "hola");
    ASSERT_FALSE(m1.empty() || m2.empty());
    // B and C post once they hold A's messages, so that the group's mesh is known to work.
    const std::string count_a = fmt::format("select count(*) from messages where id in ('{}', '{}')", m1, m2);
    for (ProgramPeer* n : {&b, &c}) ASSERT_TRUE(n->wait_sql(count_a, "2")) << n->label;
    b1 = send(b, "mensaje de B");
    c1 = send(c, "mensaje de C");
    ASSERT_FALSE(b1.empty() || c1.empty());
    const std::string count_all =
        fmt::format("select count(*) from messages where id in ('{}', '{}', '{}', '{}')", m1, m2, b1, c1);
    for (ProgramPeer* n : {&a, &b, &c}) ASSERT_TRUE(n->wait_sql(count_all, "4")) << n->label;
  });
  ASSERT_FALSE(m1.empty() || m2.empty() || b1.empty() || c1.empty());

  auto likes_received = [&](ProgramPeer& n, const std::string& peer_text) -> std::optional<json> {
    auto rep = n.call("get_peer_reputation", {{"peerId", peer_text}, {"groupId", group_id_}});
    if (!rep) return std::nullopt;
    return (*rep)["likes_received"];
  };

  section("1. C likes b1", [&] {
    auto sum = c.call("like_message", {{"messageId", b1}, {"groupId", group_id_}});
    ASSERT_TRUE(sum);
    EXPECT_TRUE(near(*sum, kMemberScore)) << sum->dump();
    for (ProgramPeer* n : {&a, &b, &c})
      EXPECT_TRUE(
          wait_true(*n, fmt::format("select {} from likes where message_id='{}' and voter_peer_id='{}'",
                                    near_sql("voter_score", kMemberScore), b1, c_text)))
          << n->label;
    auto l = likes_received(a, b_text);
    ASSERT_TRUE(l);
    EXPECT_TRUE(near(*l, kMemberScore)) << l->dump();
  });

  section("2. B likes c1: the likes are now reciprocal", [&] {
    // B's likes term: 0.25 x 0.065.
    auto sum = b.call("like_message", {{"messageId", c1}, {"groupId", group_id_}});
    ASSERT_TRUE(sum);
    EXPECT_TRUE(near(*sum, 0.66625)) << sum->dump();
    for (ProgramPeer* n : {&a, &b, &c})
      EXPECT_TRUE(
          wait_true(*n, fmt::format("select {} from likes where message_id='{}' and voter_peer_id='{}'",
                                    near_sql("voter_score", 0.66625), c1, b_text)))
          << n->label;
    for (ProgramPeer* n : {&a, &b, &c}) {
      for (const std::string& peer : {b_text, c_text}) {
        auto l = likes_received(*n, peer);
        ASSERT_TRUE(l);
        EXPECT_TRUE(near(*l, 0.0)) << n->label << " for " << peer << ": " << l->dump();
      }
    }
  });

  auto report_row = [&](const std::string& message, const std::string& reporter, double score) {
    return fmt::format(
        "select {} from reports where group_id='{}' and message_id='{}' and reporter_peer_id='{}'",
        near_sql("reporter_score", score), group_id_, message, reporter);
  };
  auto tombstones_of = [&](const std::string& message) {
    return fmt::format("select count(*) from tombstones where group_id='{}' and message_id='{}'", group_id_,
                       message);
  };

  section("3. reports hide m1 at 1.0", [&] {
    ASSERT_TRUE(b.call("report_message", {{"messageId", m1}, {"groupId", group_id_}, {"reason", "spam"}}));
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_TRUE(wait_true(*n, report_row(m1, b_text, kMemberScore))) << n->label;
      EXPECT_EQ(n->sql(tombstones_of(m1)), "0") << n->label << ": 0.65 is below 1.0";
    }
    ASSERT_TRUE(c.call("report_message", {{"messageId", m1}, {"groupId", group_id_}, {"reason", "spam"}}));
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_TRUE(
          wait_true(*n, fmt::format("select {} from tombstones where group_id='{}' and message_id='{}'",
                                    near_sql("weighted_report_sum", 1.3), group_id_, m1)))
          << n->label;
      auto view = n->call("get_messages_moderation", {{"messageIds", {m1}}, {"groupId", group_id_}});
      ASSERT_TRUE(view);
      const json& info = (*view)[m1];
      EXPECT_EQ(info["report_count"], 2) << n->label << ": " << view->dump();
      EXPECT_TRUE(near(info["weighted_sum"], 1.3)) << n->label << ": " << view->dump();
      EXPECT_EQ(info["is_tombstoned"], true) << n->label << ": " << view->dump();
    }
  });

  section("4. the same reports leave m2 at 1.3, below 3.0", [&] {
    for (ProgramPeer* n : {&b, &c})
      ASSERT_TRUE(n->call("report_message", {{"messageId", m2}, {"groupId", group_id_}, {"reason", ""}}));
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_TRUE(wait_true(*n, report_row(m2, b_text, kMemberScore))) << n->label;
      EXPECT_TRUE(wait_true(*n, report_row(m2, c_text, kMemberScore))) << n->label;
      EXPECT_EQ(n->sql(tombstones_of(m2)), "0") << n->label;
    }
  });

  section("5. A's standing after 2.6 of reports", [&] {
    // 0.2 + 0.2 x (1 - 2.6 / 5).
    auto own = a.call("get_group_reputation", {{"groupId", group_id_}});
    ASSERT_TRUE(own);
    EXPECT_TRUE(near((*own)["my_score"], 0.296)) << own->dump();
    EXPECT_EQ((*own)["rate_limit"], "limited") << own->dump();
    EXPECT_EQ((*own)["can_post_media"], true) << own->dump();
  });

  section("6. refusals publish nothing", [&] {
    const std::vector<std::tuple<ProgramPeer*, std::string, std::string, std::string>> cases = {
        {&c, "like_message", b1, "Ya diste like a este mensaje"},
        {&c, "like_message", m1, "No puedes dar like a un mensaje que reportaste"},
        {&b, "report_message", m1, "Ya reportaste este mensaje"},
        {&b, "report_message", c1, "No puedes reportar un mensaje al que diste like"},
    };
    for (const auto& [node, cmd, message, text] : cases) {
      json args = {{"messageId", message}, {"groupId", group_id_}};
      if (cmd == "report_message") args["reason"] = "otra vez";
      auto refused = node->refusal(cmd, args);
      if (refused) {
        EXPECT_EQ(*refused, text) << node->label << " " << cmd << " " << message;
      }
    }
    // Each refusing node then likes its own message; once A holds both likes, anything the
    // refusals had sent would be there too.
    ASSERT_TRUE(c.call("like_message", {{"messageId", c1}, {"groupId", group_id_}}));
    ASSERT_TRUE(b.call("like_message", {{"messageId", b1}, {"groupId", group_id_}}));
    const std::string markers = fmt::format(
        "select count(*) from likes where (message_id='{}' and voter_peer_id='{}') or (message_id='{}' and "
        "voter_peer_id='{}')",
        c1, c_text, b1, b_text);
    ASSERT_TRUE(a.wait_sql(markers, "2"));
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_EQ(n->sql("select count(*) from likes where group_id='" + group_id_ + "'"), "4") << n->label;
      EXPECT_EQ(n->sql("select count(*) from reports where group_id='" + group_id_ + "'"), "4") << n->label;
    }
  });

  section("forged records from R", [&] {
    const std::int64_t ts = 1'800'000'000;
    const std::string r_text = r_->id().to_base58();
    // A like naming B as its voter, signed by R.
    core::ContentLike like;
    like.id = "forged-like";
    like.message_id = m2;
    like.group_id = group_id_;
    like.voter_peer_id = b.peer.to_bytes();
    like.voter_score = 0.9;
    like.timestamp = ts;
    like.signature = r_sign(core::moderation::kLikeKind, m2, b_text, ts);
    r_send(core::EnvelopeType::ContentLike, like, ts);
    // A tombstone for m2 claiming a sum no node holds.
    core::ContentTombstone tomb;
    tomb.message_id = m2;
    tomb.group_id = group_id_;
    tomb.weighted_report_sum = 9.99;
    tomb.hidden_at = ts;
    r_send(core::EnvelopeType::ContentTombstone, tomb, ts);
    // R's own report, properly signed, claiming a weight R does not have anywhere.
    core::ContentReport report;
    report.id = "r-report";
    report.message_id = c1;
    report.group_id = group_id_;
    report.reporter_peer_id = r_->id().to_bytes();
    report.reporter_score = 1.0;
    report.reason = "falso";
    report.timestamp = ts;
    report.signature = r_sign(core::moderation::kReportKind, c1, r_text, ts);
    r_send(core::EnvelopeType::ContentReport, report, ts);

    // Once R's report is stored (at R's own score here, 0.0), the two before it were judged.
    for (ProgramPeer* n : {&a, &b, &c}) {
      EXPECT_TRUE(wait_true(*n, report_row(c1, r_text, 0.0))) << n->label;
      EXPECT_EQ(n->sql("select count(*) from likes where id='forged-like' or (message_id='" + m2 +
                       "' and voter_peer_id='" + b_text + "')"),
                "0")
          << n->label;
      EXPECT_EQ(n->sql(tombstones_of(m2)), "0") << n->label;
    }
  });

  section("blocklist", [&] {
    ASSERT_TRUE(a.wait_log("[CONTENT-FILTER] Blocklist update complete"))
        << "A's first blocklist run never ended:\n"
        << log_lines(a, {"CONTENT-FILTER", "HUBRA", "hubra"});
    EXPECT_EQ(a.sql("select hash, hash_type, source from blocked_hashes order by hash_type"),
              fmt::format("{}|phash|remote_blocklist\n{}|sha256|remote_blocklist", kListedPhash, x));
    const std::string last = a.sql("select value from config where key='content_filter:last_update'");
    EXPECT_TRUE(!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) << last;
    auto status = a.call("get_content_filter_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["blocklist_sha256_count"], 1) << status->dump();
    EXPECT_EQ((*status)["blocklist_phash_count"], 1) << status->dump();
    EXPECT_EQ((*status)["last_blocklist_update"], last) << status->dump();
    EXPECT_TRUE(a.wait_log("[CONTENT-FILTER] Flagged blocked media (not pinning): " + x.substr(0, 16)));
    // With no restart, A no longer serves X.
    auto after = ask_for_x();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value()) << "A still served X after its blocklist run";
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::moderation_nodes_test
