// Group history between real network tasks on loopback: full fetches that page to the end
// in the responder's order, deltas that start at the cursor's own second, paging that ends
// at a page of nothing new, the full-history flag that only a hubra node's last page sets,
// the weight imported likes and reports carry, the paced delta sync a new connection
// starts from each group's mark of whole history, the exchanges that move that mark and
// those that must not, and what a hostile responder (a bare swarm the test drives) cannot
// make us store.
#include "desktop/src/swarm_task/sync_exchange.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "core/src/storage/sqlite.h"
#include "core/src/wire/frames.h"
#include "core/src/wire/signed_texts.h"
#include "desktop/netns_tests/task_fixture.h"

namespace qb::desktop::sync_exchange_test {
namespace {

using namespace std::chrono_literals;
using testing::TaskNode;
namespace rr = p2p::request_response;
using SyncEvents = rr::Events<core::SyncRequest, core::SyncResponse>;

struct FixedScorer final : core::moderation::GroupScorer {
  double weight = 0.25;
  double compute_group_score(const core::SqliteStore&, std::string_view, std::string_view,
                             std::string_view) const override {
    return weight;
  }
};

core::ChatMessage chat(const std::string& group, const std::string& id, std::int64_t ts,
                       const PeerId& sender) {
  core::ChatMessage m;
  m.id = id;
  m.group_id = group;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "Ana";
  m.timestamp = ts;
  m.text = "mensaje " + id;
  return m;
}

core::Group group(const std::string& id, const std::string& name) {
  core::Group g;
  g.id = id;
  g.name = name;
  g.created_at = 10;
  return g;
}

core::ContentReport signed_report(const p2p::Keypair& author, const std::string& group_id,
                                  const std::string& message_id, double claimed) {
  core::ContentReport r{.id = "r-" + message_id + "-" + author.peer_id().to_base58(),
                        .message_id = message_id,
                        .group_id = group_id,
                        .reporter_peer_id = to_bytes(author.peer_id().to_base58()),
                        .reporter_score = claimed,
                        .reason = "spam",
                        .timestamp = 700,
                        .signature = {}};
  r.signature = author.sign(as_bytes(core::report_signed_text(r, author.peer_id().to_base58())));
  return r;
}

core::ContentLike signed_like(const p2p::Keypair& author, const std::string& group_id,
                              const std::string& message_id) {
  core::ContentLike l{.id = "l-" + message_id + "-" + author.peer_id().to_base58(),
                      .message_id = message_id,
                      .group_id = group_id,
                      .voter_peer_id = to_bytes(author.peer_id().to_base58()),
                      .voter_score = 1.0,
                      .timestamp = 650,
                      .signature = {}};
  l.signature = author.sign(as_bytes(core::like_signed_text(l, author.peer_id().to_base58())));
  return l;
}

// The ids of a group's messages as the sqlite3 tool reads them from the node's database.
std::vector<std::string> ids_in_file(TaskNode& n, const std::string& group_id) {
  const std::string cmd = "sqlite3 '" + (n.dir / "db" / "quillbeam.db").string() +
                          "' \"SELECT id FROM messages WHERE group_id = '" + group_id + "' ORDER BY id\"";
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(std::move(s));
  }
  ::pclose(p);
  return out;
}

std::int64_t count(TaskNode& n, const std::string& group_id) {
  return n.shared->store->count_group_messages(group_id).value_or(-1);
}

// The ids of a group's messages in the order the node lists them.
std::vector<std::string> listed_ids(TaskNode& n, const std::string& group_id) {
  std::vector<std::string> out;
  for (const auto& m :
       n.shared->store->get_recent_messages(group_id, -1).value_or(std::vector<core::ChatMessage>{}))
    out.push_back(m.id);
  return out;
}

// The process's log (every node of a test writes to it), counted from where the test began.
class LogTail {
 public:
  LogTail() {
    // Removed when the process ends, so that no run leaves its log folder behind; the log
    // writer only ever finds its file gone.
    static qb::testing::TempDir dir;
    static const bool installed = log::init_logging(dir.path()).has_value();
    EXPECT_TRUE(installed);
    path_ = dir.path() / "quillbeam.log";
    start_ = text_now().size();
  }
  std::size_t count(std::string_view line) {
    const std::string t = text_now().substr(start_);
    std::size_t n = 0;
    for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::string text_now() {
    log::installed()->flush();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path path_;
  std::size_t start_ = 0;
};

class SyncExchangeTest : public testing::TaskTest {
 protected:
  std::shared_ptr<FixedScorer> scorer = std::make_shared<FixedScorer>();

  Task<std::unique_ptr<TaskNode>> node(asio::any_io_executor strand, Clock& clock = Clock::real()) {
    auto n = co_await start(strand, clock);
    n->stop_local_discovery();
    n->state->gossip.scorer = scorer;
    co_return n;
  }

  // A peer whose answers the test writes: a bare swarm connected to `b`, towards which `b`
  // starts no delta sync of its own, or (`delta_sync`) has just started its paced one.
  Task<std::optional<core::BuiltSwarm>> scripted_peer(asio::any_io_executor strand, TaskNode& b,
                                                      bool delta_sync = false) {
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    auto bare = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(bare);
    if (!bare) co_return std::nullopt;
    const PeerId id = bare->swarm->local_peer_id();
    if (!delta_sync) b.state->last_auto_sync.insert_or_assign(id, b.state->clock->now());
    EXPECT_TRUE(bare->swarm->dial(p2p::DialOpts{b.id(), {b.addr}}));
    const std::function<bool()> linked = [&] {
      return delta_sync ? b.state->last_auto_sync.contains(id) : b.state->peer_connections.contains(id);
    };
    co_await until(linked, delta_sync ? "the delta sync started" : "the scripted peer connected");
    co_return std::move(*bare);
  }
  static Task<SyncEvents::Request_> next_request(core::BuiltSwarm& bare) {
    for (;;) {
      auto ev = co_await bare.behaviour.sync->next_event();
      if (auto* req = std::get_if<SyncEvents::Request_>(&ev)) co_return std::move(*req);
    }
  }
  // Answers with messages of `g` by A at the given (id, timestamp) pairs, in that order.
  static void answer(SyncEvents::Request_& req, const std::string& g, const PeerId& sender,
                     const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    std::vector<core::ChatMessage> msgs;
    for (const auto& [id, ts] : rows) msgs.push_back(chat(g, id, ts, sender));
    core::SyncResponse resp;
    resp.messages_data = core::encode_messages_blob(msgs, core::kSyncMessagesCap).data;
    EXPECT_TRUE(req.channel.sender.send(std::move(resp)));
  }
  static std::vector<std::pair<std::string, std::int64_t>> run_of(const std::string& prefix,
                                                                  std::int64_t from, int n) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (int i = 0; i < n; ++i) rows.emplace_back(fmt::format("{}{:03}", prefix, i), from + i);
    return rows;
  }

  // Connects b to a with neither starting its own delta sync, so only the test's requests run.
  Task<void> link(TaskNode& b, TaskNode& a) {
    b.state->last_auto_sync.insert_or_assign(a.id(), b.state->clock->now());
    a.state->last_auto_sync.insert_or_assign(b.id(), a.state->clock->now());
    co_await b.net().dial(a.addr);
    const PeerId aid = a.id(), bid = b.id();
    const std::function<bool()> both = [&] {
      return b.state->peer_connections.contains(aid) && a.state->peer_connections.contains(bid);
    };
    co_await until(both, "the two nodes connected");
  }
};

TEST(AutoSyncOrder, TheOpenGroupGoesFirstAndTheRestKeepTheirOrder) {
  const std::vector<std::string> groups{"a", "b", "c", "d"};
  struct Case {
    std::optional<std::string> current;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {"a", "b", "c", "d"}}, {"c", {"c", "b", "a", "d"}},  // swapped with the first
      {"a", {"a", "b", "c", "d"}},          {"gone", {"a", "b", "c", "d"}}, {"", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_sync_order(groups, c.current), c.want);
  EXPECT_TRUE(auto_sync_order({}, std::string("a")).empty());
}

TEST_F(SyncExchangeTest, AFullFetchPagesToTheEndAcrossASecondSplitByThePageLimit) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-history";
    auto& sa = *a->shared->store;
    EXPECT_TRUE(sa.upsert_group(group(g, "Historia")));
    EXPECT_TRUE(b->shared->store->upsert_group(group(g, "grupo_1234")));
    // 12,345 messages; the 300 from index 4850 share one second, across the first page's end.
    for (int i = 0; i < 12345; ++i) {
      const std::int64_t ts = (i >= 4850 && i < 5150) ? 10000 + 4850 : 10000 + i;
      EXPECT_TRUE(sa.upsert_network_message(chat(g, "m" + std::to_string(i), ts, a->id())));
    }
    const p2p::Keypair liker = p2p::Keypair::generate(), reporter = p2p::Keypair::generate();
    const auto like = signed_like(liker, g, "m7");
    const auto report = signed_report(reporter, g, "m8", 1.0);
    EXPECT_TRUE(sa.add_like(like.id, like.message_id, g, liker.peer_id().to_base58(), 0.9, like.timestamp,
                            like.signature));
    EXPECT_TRUE(sa.add_report(report.id, report.message_id, g, reporter.peer_id().to_base58(), 1.0, "spam",
                              report.timestamp, report.signature));

    co_await link(*b, *a);
    std::vector<std::string> groups{g};
    co_await b->net().request_full_sync(a->id(), groups);
    // The whole history up to its last page's newest second, once the last page is in.
    const std::function<bool()> all = [&] {
      return count(*b, g) == 12345 && b->state->pending_sync_requests.empty() &&
             b->shared->store->whole_history_mark(g).value_or(std::nullopt) == 10000 + 12344;
    };
    co_await until(all, "B holds every message, asks no more and knows its history whole");
    EXPECT_EQ(ids_in_file(*b, g), ids_in_file(*a, g));
    EXPECT_EQ(ids_in_file(*b, g).size(), 12345u);
    // B stored them in A's order, the second split by the page limit included.
    EXPECT_EQ(listed_ids(*b, g), listed_ids(*a, g));
    EXPECT_TRUE(b->shared->store->needs_full_history_sync(g).value());  // no hubra said so
    // The placeholder name gave way to the holder's; the like and report carry B's weight.
    EXPECT_EQ(b->shared->store->get_group(g).value()->name, "Historia");
    EXPECT_GE(b->count_events("groups-changed"), 1u);
    EXPECT_TRUE(b->shared->store->has_liked(g, "m7", liker.peer_id().to_base58()).value());
    EXPECT_DOUBLE_EQ(b->shared->store->sum_report_scores(g, "m8").value(), 0.25);
    EXPECT_GE(b->count_events("new-message"), 3u);
    co_await a->stop();
    co_await b->stop();
  });
}

// B's delta sync asks from its newest message's second; A stored more of that second, and
// a like of it, after B went away. All of it arrives, in A's order.
TEST_F(SyncExchangeTest, ADeltaFromTheNewestSecondBringsWhatThatSecondGotLater) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-second";
    auto& sa = *a->shared->store;
    auto& sb = *b->shared->store;
    for (auto* s : {&sa, &sb}) {
      EXPECT_TRUE(s->upsert_group(group(g, "Segundo")));
      EXPECT_TRUE(s->upsert_network_message(chat(g, "held", 100, a->id())));
    }
    // Ids that sort against the order they were stored in.
    for (const char* id : {"z-later", "m-later", "a-later"})
      EXPECT_TRUE(sa.upsert_network_message(chat(g, id, 100, a->id())));
    const p2p::Keypair liker = p2p::Keypair::generate();
    auto like = signed_like(liker, g, "held");
    like.timestamp = 100;
    like.signature = liker.sign(as_bytes(core::like_signed_text(like, liker.peer_id().to_base58())));
    EXPECT_TRUE(sa.add_like(like.id, like.message_id, g, liker.peer_id().to_base58(), 0.9, like.timestamp,
                            like.signature));

    co_await link(*b, *a);
    co_await b->net().request_group_sync(g, a->id(), 100);
    const std::function<bool()> done = [&] {
      return count(*b, g) == 4 && sb.has_liked(g, "held", liker.peer_id().to_base58()).value_or(false) &&
             b->state->pending_sync_requests.empty();
    };
    co_await until(done, "B holds the second's later messages and the like");
    EXPECT_EQ(listed_ids(*b, g), (std::vector<std::string>{"held", "z-later", "m-later", "a-later"}));
    co_await a->stop();
    co_await b->stop();
  });
}

// Pages go on from the newest second of the last one, so a second that fills a page would
// come back as the same page: a page of one second that brings nothing new ends the paging.
TEST_F(SyncExchangeTest, APageOfOneSecondThatBringsNothingNewEndsThePaging) {
  LogTail log;
  run([this, &log](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-one-second";
    auto& sa = *a->shared->store;
    EXPECT_TRUE(sa.upsert_group(group(g, "Un segundo")));
    EXPECT_TRUE(b->shared->store->upsert_group(group(g, "Un segundo")));
    for (int i = 0; i < 120; ++i)
      EXPECT_TRUE(sa.upsert_network_message(chat(g, fmt::format("s{:03}", 119 - i), 500, a->id())));

    co_await link(*b, *a);
    b->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(a->id()); });
    std::vector<std::string> groups{g};
    co_await b->net().request_full_sync(a->id(), groups);
    const std::string ended = fmt::format(
        "[SYNC-PAGE] Got 120 msgs of one second from {}, none new: paging ends", a->id().to_base58());
    const std::function<bool()> done = [&] {
      return log.count(ended) == 1 && b->state->pending_sync_requests.empty();
    };
    co_await until(done, "B ended its paging");
    EXPECT_EQ(listed_ids(*b, g), listed_ids(*a, g));
    EXPECT_EQ(log.count(fmt::format("Sync request from {} for group", b->id().to_base58())), 2u);
    EXPECT_EQ(log.count("[SYNC-PAGE] Got 120 msgs, requesting next page after_ts=500"), 1u);
    // A page of nothing new is no last page: even a hubra node's leaves the history wanted,
    // and nothing is known whole.
    EXPECT_TRUE(b->shared->store->needs_full_history_sync(g).value());
    EXPECT_EQ(b->shared->store->whole_history_mark(g).value(), std::nullopt);
    co_await a->stop();
    co_await b->stop();
  });
}

// A node that holds the beginning of a history (a fetch cut short by a crash) and asks for
// it all again: the pages it already holds lead on to the rest.
TEST_F(SyncExchangeTest, AFullFetchGoesOnPastPagesItAlreadyHolds) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-resumed";
    auto& sa = *a->shared->store;
    auto& sb = *b->shared->store;
    EXPECT_TRUE(sa.upsert_group(group(g, "Reanudada")));
    EXPECT_TRUE(sb.upsert_group(group(g, "Reanudada")));
    for (int i = 0; i < 11000; ++i) {
      const auto m = chat(g, fmt::format("r{:05}", i), 1000 + i / 3, a->id());
      EXPECT_TRUE(sa.upsert_network_message(m));
      if (i < 10100) {
        EXPECT_TRUE(sb.upsert_network_message(m));
      }
    }

    co_await link(*b, *a);
    std::vector<std::string> groups{g};
    co_await b->net().request_full_sync(a->id(), groups);
    const std::function<bool()> all = [&] {
      return count(*b, g) == 11000 && b->state->pending_sync_requests.empty();
    };
    co_await until(all, "B holds the whole history and asks no more");
    EXPECT_EQ(listed_ids(*b, g), listed_ids(*a, g));
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(SyncExchangeTest, AMessageLargerThanTheAnswerIsSkippedAndTheRestArrives) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-oversize";
    auto& sa = *a->shared->store;
    EXPECT_TRUE(sa.upsert_group(group(g, "Grande")));
    EXPECT_TRUE(b->shared->store->upsert_group(group(g, "Grande")));
    // The oldest message alone is larger than any answer the asker reads.
    auto big = chat(g, "big", 100, a->id());
    big.text = std::string(core::kSyncMessagesCap + (1 << 20), 'x');
    EXPECT_TRUE(sa.upsert_network_message(big));
    EXPECT_TRUE(sa.upsert_network_message(chat(g, "after-1", 101, a->id())));
    EXPECT_TRUE(sa.upsert_network_message(chat(g, "after-2", 102, a->id())));

    co_await link(*b, *a);
    std::vector<std::string> groups{g};
    co_await b->net().request_full_sync(a->id(), groups);
    const std::function<bool()> done = [&] {
      return count(*b, g) == 2 && b->state->pending_sync_requests.empty();
    };
    co_await until(done, "B holds the two messages after the oversize one");
    EXPECT_EQ(ids_in_file(*b, g), (std::vector<std::string>{"after-1", "after-2"}));
    co_await a->stop();
    co_await b->stop();
  });
}

TEST_F(SyncExchangeTest, OnlyAHubraNodesLastPageOfAFullFetchMarksTheGroupFullySynced) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto h = co_await node(strand);
    auto b = co_await node(strand);
    const std::string g = "g-hubra", empty = "g-empty";
    auto& sh = *h->shared->store;
    for (int i = 0; i < 120; ++i)
      EXPECT_TRUE(sh.upsert_network_message(chat(g, "h" + std::to_string(i), 100 + i, h->id())));
    co_await link(*b, *h);
    b->shared->hubra_peer_ids->with([&](PeerIdSet& s) { s.insert(h->id()); });
    auto& sb = *b->shared->store;
    for (const auto& id : {g, empty}) EXPECT_TRUE(sb.upsert_group(group(id, id)));

    // A delta (from the cursor's second on) never marks, even from a hubra node.
    co_await b->net().request_group_sync(g, h->id(), 200);
    const std::function<bool()> delta = [&] {
      return count(*b, g) == 20 && b->state->pending_sync_requests.empty();
    };
    co_await until(delta, "the delta arrived");
    EXPECT_TRUE(sb.needs_full_history_sync(g).value());

    // The full fetch: 120 messages (a page of 50 or more), then the page of the last second
    // alone (fewer than 50) ends it.
    std::vector<std::string> groups{g, empty};
    co_await b->net().request_full_sync(h->id(), groups);
    const std::function<bool()> marked = [&] {
      return !sb.needs_full_history_sync(g).value_or(true) &&
             !sb.needs_full_history_sync(empty).value_or(true);
    };
    co_await until(marked, "both groups marked fully synced");
    EXPECT_EQ(count(*b, g), 120);
    co_await h->stop();
    co_await b->stop();
  });
}

TEST_F(SyncExchangeTest, AHostileAnswerStoresOnlyTheAskedGroupWithOurWeightsAndValidSignatures) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto b = co_await node(strand);
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    const p2p::Keypair bad_key = p2p::Keypair::generate();
    auto bare = core::build_swarm_with_agent(strand, bad_key, opts);
    EXPECT_TRUE(bare);
    if (!bare) co_return;
    const PeerId hid = bare->swarm->local_peer_id();
    b->state->last_auto_sync.insert_or_assign(hid, b->state->clock->now());
    EXPECT_TRUE(bare->swarm->dial(p2p::DialOpts{b->id(), {b->addr}}));
    const std::function<bool()> linked = [&] { return b->state->peer_connections.contains(hid); };
    co_await until(linked, "the hostile peer connected");

    const std::string g = "g-asked";
    co_await b->net().request_group_sync(g, hid, 0);
    auto ev = co_await bare->behaviour.sync->next_event();
    auto* req = std::get_if<SyncEvents::Request_>(&ev);
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_EQ(req->request.group_id, g);
    std::vector<core::ChatMessage> msgs{chat("g-other", "x1", 50, hid), chat(g, "ok1", 51, hid),
                                        chat("g-other", "x2", 52, hid)};
    const p2p::Keypair voter = p2p::Keypair::generate();
    auto forged = signed_like(voter, g, "ok1");
    forged.signature[0] ^= 1;
    std::vector<core::ContentLike> likes{forged, signed_like(voter, "g-other", "x1")};
    std::vector<core::ContentReport> reports{signed_report(bad_key, g, "ok1", 1.0)};
    core::SyncResponse resp;
    resp.name = "Nombre falso";
    resp.messages_data = core::encode_messages_blob(msgs, core::kSyncMessagesCap).data;
    resp.likes_data = core::encode_frames(likes).data;
    resp.reports_data = core::encode_reports_blob(reports).data;
    EXPECT_TRUE(req->channel.sender.send(std::move(resp)));

    auto& sb = *b->shared->store;
    const std::function<bool()> stored = [&] { return count(*b, g) == 1; };
    co_await until(stored, "the asked group's message stored");
    const std::function<bool()> reported = [&] { return sb.sum_report_scores(g, "ok1").value_or(0) > 0; };
    co_await until(reported, "the report stored");
    EXPECT_EQ(count(*b, "g-other"), 0);
    EXPECT_DOUBLE_EQ(sb.sum_report_scores(g, "ok1").value(), 0.25);  // not the claimed 1.0
    EXPECT_FALSE(sb.has_liked(g, "ok1", voter.peer_id().to_base58()).value());
    EXPECT_FALSE(sb.has_liked("g-other", "x1", voter.peer_id().to_base58()).value());
    EXPECT_FALSE(sb.get_group(g).value());  // no group row was made up from the answer
    bare->swarm->shutdown();
    co_await b->stop();
  });
}

// A page still in flight when its group is deleted would bring the group's messages back.
TEST_F(SyncExchangeTest, AnAnswerForAGroupDeletedSinceItWasAskedIsDropped) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto b = co_await node(strand);
    core::SwarmOptions opts;
    opts.agent = "quillbeam-desktop/0123456789";
    auto bare = core::build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(bare);
    if (!bare) co_return;
    const PeerId hid = bare->swarm->local_peer_id();
    b->state->last_auto_sync.insert_or_assign(hid, b->state->clock->now());
    EXPECT_TRUE(bare->swarm->dial(p2p::DialOpts{b->id(), {b->addr}}));
    const std::function<bool()> linked = [&] { return b->state->peer_connections.contains(hid); };
    co_await until(linked, "the peer connected");

    const std::string g = "g-deleted";
    auto& sb = *b->shared->store;
    EXPECT_TRUE(sb.upsert_group(group(g, "Borrado")));
    co_await b->net().request_group_sync(g, hid, 0);
    auto ev = co_await bare->behaviour.sync->next_event();
    auto* req = std::get_if<SyncEvents::Request_>(&ev);
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_TRUE(sb.purge_group(g));  // deleted while the answer is on its way
    std::vector<core::ChatMessage> msgs;
    for (int i = 0; i < 60; ++i) msgs.push_back(chat(g, fmt::format("d{}", i), 100 + i, hid));
    core::SyncResponse resp;
    resp.messages_data = core::encode_messages_blob(msgs, core::kSyncMessagesCap).data;
    EXPECT_TRUE(req->channel.sender.send(std::move(resp)));

    const std::function<bool()> answered = [&] { return b->state->pending_sync_requests.empty(); };
    co_await until(answered, "the answer handled");
    EXPECT_EQ(count(*b, g), 0);
    EXPECT_EQ(sb.get_group_stats(g).value(), (core::GroupStats{0, 0}));
    EXPECT_EQ(b->count_events("new-message"), 0u);
    bare->swarm->shutdown();
    co_await b->stop();
  });
}

// The page after a full one is asked after a pause; a group deleted in that pause gets
// neither that page's messages nor a mark back.
TEST_F(SyncExchangeTest, APageAskedAfterTheGroupWasDeletedIsDropped) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto b = co_await node(strand, clock);
    auto peer = co_await scripted_peer(strand, *b);
    if (!peer) co_return;
    const PeerId pid = peer->swarm->local_peer_id();
    const std::string g = "g-deleted-between-pages";
    auto& sb = *b->shared->store;
    EXPECT_TRUE(sb.upsert_group(group(g, "Borrado")));
    const std::function<bool()> answered = [&] { return b->state->pending_sync_requests.empty(); };

    co_await b->net().request_group_sync(g, pid, 0);
    auto first = co_await next_request(*peer);
    answer(first, g, pid, run_of("p", 1000, 60));
    const std::function<bool()> stored = [&] { return count(*b, g) == 60 && answered(); };
    co_await until(stored, "the first page stored");
    EXPECT_TRUE(sb.purge_group(g));
    const std::size_t events = b->count_events("new-message");

    clock.advance(kSyncNextPageDelay);
    auto second = co_await next_request(*peer);
    EXPECT_EQ(second.request.group_id, g);
    answer(second, g, pid, run_of("q", 1059, 30));
    co_await until(answered, "the second page handled");
    EXPECT_EQ(count(*b, g), 0);
    EXPECT_EQ(sb.whole_history_mark(g).value_or(std::nullopt), std::nullopt);
    EXPECT_EQ(b->count_events("new-message"), events);
    peer->swarm->shutdown();
    co_await b->stop();
  });
}

// Exchanges started for a joined group reach the network task later: the paced delta sync
// reads its list of groups at the start, and the fall-back and the full fetch of a join or
// a switch wait in the command channel. A group deleted in the meantime gets nothing back.
TEST_F(SyncExchangeTest, AnExchangeAskedForAJoinedGroupThatIsDeletedBeforeItLeavesBringsNothingBack) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto b = co_await node(strand, clock);
    auto& sb = *b->shared->store;
    for (const char* id : {"g1", "g2"}) EXPECT_TRUE(sb.upsert_group(group(id, id)));
    const auto listed = sb.list_groups().value();
    EXPECT_EQ(listed.size(), 2u);
    if (listed.size() != 2) co_return;

    auto bare = co_await scripted_peer(strand, *b, true);
    if (!bare) co_return;
    const PeerId pid = bare->swarm->local_peer_id();
    const std::function<bool()> answered = [&] { return b->state->pending_sync_requests.empty(); };

    clock.advance(2s);
    auto first = co_await next_request(*bare);
    EXPECT_EQ(first.request.group_id, listed[0].id);
    answer(first, first.request.group_id, pid, run_of("a", 100, 3));
    const std::string gone = listed[1].id;
    EXPECT_TRUE(sb.purge_group(gone));  // after the list was read, before its turn
    clock.advance(1s);
    auto second = co_await next_request(*bare);
    EXPECT_EQ(second.request.group_id, gone);
    answer(second, gone, pid, run_of("b", 200, 3));
    co_await until(answered, "both answers handled");
    EXPECT_EQ(count(*b, listed[0].id), 3);
    EXPECT_EQ(count(*b, gone), 0);
    EXPECT_EQ(sb.get_group_stats(gone).value(), (core::GroupStats{0, 0}));
    EXPECT_EQ(sb.whole_history_mark(gone).value_or(std::nullopt), std::nullopt);

    // The fall-back of a join or a switch, and a full fetch, for a group deleted while the
    // command waited.
    const std::string kept = listed[0].id;
    EXPECT_TRUE(sb.purge_group(kept));
    co_await b->net().request_group_sync_from_peers(kept);
    auto fallback = co_await next_request(*bare);
    answer(fallback, kept, pid, run_of("c", 300, 3));
    std::vector<std::string> ids{kept};
    co_await b->net().request_full_sync(pid, std::move(ids));
    auto full = co_await next_request(*bare);
    answer(full, kept, pid, run_of("d", 400, 3));
    co_await until(answered, "the late answers handled");
    EXPECT_EQ(count(*b, kept), 0);
    EXPECT_EQ(sb.get_group_stats(kept).value(), (core::GroupStats{0, 0}));
    EXPECT_EQ(sb.whole_history_mark(kept).value_or(std::nullopt), std::nullopt);
    bare->swarm->shutdown();
    co_await b->stop();
  });
}

// Each group is asked from where its history is known whole: g1's gossip went on to 4242
// but its history is whole only up to 4000; g3 holds a message but nothing known whole.
TEST_F(SyncExchangeTest, ANewConnectionAsksForEachGroupFromItsMarkOpenGroupFirstOneSecondApart) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto a = co_await node(strand, clock);
    auto& sa = *a->shared->store;
    for (const char* id : {"g1", "g2", "g3"}) EXPECT_TRUE(sa.upsert_group(group(id, id)));
    EXPECT_TRUE(sa.extend_whole_history_mark("g1", 0, 4000));
    EXPECT_TRUE(sa.upsert_network_message(chat("g1", "old", 4242, a->id())));
    EXPECT_TRUE(sa.upsert_network_message(chat("g3", "held", 4100, a->id())));
    a->shared->current_group->with([](std::optional<std::string>& g) { g = "g2"; });
    std::vector<std::string> order;
    const auto stored = sa.list_groups().value();
    for (const auto& g : stored) order.push_back(g.id);
    order = auto_sync_order(order, std::string("g2"));

    auto bare = co_await scripted_peer(strand, *a, true);
    if (!bare) co_return;
    const PeerId pid = bare->swarm->local_peer_id();

    // The requests are kept unanswered, so each stays pending at A.
    std::vector<core::SyncRequest> seen;
    std::vector<SyncEvents::Request_> held;
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(a->state->pending_sync_requests.size(), i);  // nothing before its time
      clock.advance(i == 0 ? 2s : 1s);
      for (;;) {
        auto ev = co_await bare->behaviour.sync->next_event();
        if (auto* req = std::get_if<SyncEvents::Request_>(&ev)) {
          seen.push_back(req->request);
          held.push_back(std::move(*req));
          break;
        }
      }
    }
    EXPECT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].group_id, order[i]);
      EXPECT_EQ(seen[i].after_ts, seen[i].group_id == "g1" ? 4000u : 0u);
    }
    EXPECT_EQ(seen.front().group_id, "g2");
    bare->swarm->shutdown();
    co_await a->stop();
  });
}

// B's history of g is whole up to 1000. A delta of two pages moves the mark to its last
// page's newest second, and not before that page; an exchange whose second page fails
// leaves it, and so does one with a page the store could not keep whole, until an exchange
// from the mark brings what was not stored.
TEST_F(SyncExchangeTest, TheMarkMovesOnlyWhenAnExchangeRunsToItsEndEveryPageStored) {
  LogTail log;
  run([this, &log](asio::any_io_executor strand) -> Task<void> {
    auto b = co_await node(strand);
    auto peer = co_await scripted_peer(strand, *b);
    if (!peer) co_return;
    const PeerId pid = peer->swarm->local_peer_id();
    const std::string g = "g-mark";
    auto& sb = *b->shared->store;
    EXPECT_TRUE(sb.upsert_group(group(g, "Marca")));
    EXPECT_TRUE(sb.extend_whole_history_mark(g, 0, 1000));
    auto mark = [&] { return sb.whole_history_mark(g).value_or(std::nullopt); };
    const std::function<bool()> answered = [&] { return b->state->pending_sync_requests.empty(); };

    co_await b->net().request_group_sync(g, pid, 1000);
    auto first = co_await next_request(*peer);
    EXPECT_EQ(first.request.after_ts, 1000u);
    answer(first, g, pid, run_of("a", 1000, 60));
    auto second = co_await next_request(*peer);
    EXPECT_EQ(second.request.after_ts, 1059u);
    EXPECT_EQ(mark(), 1000);  // its last page is still to come
    answer(second, g, pid, {{"a059", 1059}, {"b0", 1060}, {"b1", 1061}});
    const std::function<bool()> moved = [&] { return mark() == 1061 && answered(); };
    co_await until(moved, "the mark moved to the last page's newest second");

    // The peer goes silent on the second page.
    co_await b->net().request_group_sync(g, pid, 1061);
    auto again = co_await next_request(*peer);
    answer(again, g, pid, run_of("c", 1061, 60));
    {
      auto dropped = co_await next_request(*peer);
      EXPECT_EQ(dropped.request.after_ts, 1120u);
    }
    co_await until(answered, "the failed page handled");
    EXPECT_EQ(count(*b, g), 60 + 2 + 60);
    EXPECT_EQ(mark(), 1061);

    // One message of a full page cannot be stored; the exchange still runs to its end.
    {
      auto c = core::Connection::open(b->dir / "db" / "quillbeam.db");
      EXPECT_TRUE(c && c->exec("CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.id = 'lost' "
                               "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
    }
    co_await b->net().request_group_sync(g, pid, 1061);
    auto full = co_await next_request(*peer);
    auto rows = run_of("d", 1121, 60);
    rows[30].first = "lost";
    answer(full, g, pid, rows);
    auto last = co_await next_request(*peer);
    EXPECT_EQ(last.request.after_ts, 1180u);
    answer(last, g, pid, {{"e0", 1181}, {"e1", 1182}});
    co_await until(answered, "the exchange ended");
    EXPECT_EQ(count(*b, g), 122 + 59 + 2);
    EXPECT_EQ(mark(), 1061);
    EXPECT_EQ(log.count(fmt::format("[SYNC] Group {}: 1 records from {} not stored; its history mark stays",
                                    g, pid.to_base58())),
              1u);

    {
      auto c = core::Connection::open(b->dir / "db" / "quillbeam.db");
      EXPECT_TRUE(c && c->exec("DROP TRIGGER refuse_one"));
    }
    co_await b->net().request_group_sync(g, pid, 1061);
    auto retry = co_await next_request(*peer);
    EXPECT_EQ(retry.request.after_ts, 1061u);
    answer(retry, g, pid, {{"lost", 1151}, {"e1", 1182}});
    const std::function<bool()> whole = [&] { return mark() == 1182 && answered(); };
    co_await until(whole, "the mark moved once the lost message was stored");
    EXPECT_TRUE(sb.get_message(g, "lost").value());
    peer->swarm->shutdown();
    co_await b->stop();
  });
}

// Two peers answer deltas from the same mark in either order: the mark never moves back.
// An exchange still in flight when the group is left and joined again proves nothing of
// the history before its cursor; a full one does, but never past B's own clock.
TEST_F(SyncExchangeTest, TheMarkNeverMovesBackNorPastTheClockNorFromAForgottenCursor) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    ManualClock clock;
    auto b = co_await node(strand, clock);
    auto x = co_await scripted_peer(strand, *b);
    auto y = co_await scripted_peer(strand, *b);
    if (!x || !y) co_return;
    const PeerId xid = x->swarm->local_peer_id(), yid = y->swarm->local_peer_id();
    const std::string g = "g-peers";
    auto& sb = *b->shared->store;
    EXPECT_TRUE(sb.upsert_group(group(g, "Pares")));
    EXPECT_TRUE(sb.extend_whole_history_mark(g, 0, 1000));
    auto mark = [&] { return sb.whole_history_mark(g).value_or(std::nullopt); };
    const std::function<bool()> answered = [&] { return b->state->pending_sync_requests.empty(); };

    co_await b->net().request_group_sync(g, xid, 1000);
    auto from_x = co_await next_request(*x);
    co_await b->net().request_group_sync(g, yid, 1000);
    auto from_y = co_await next_request(*y);
    answer(from_y, g, yid, {{"y0", 1000}, {"y1", 2000}});
    const std::function<bool()> by_y = [&] { return mark() == 2000; };
    co_await until(by_y, "Y's exchange moved the mark");
    answer(from_x, g, xid, {{"x0", 1200}, {"x1", 1500}});
    co_await until(answered, "X's exchange ended");
    EXPECT_EQ(mark(), 2000);
    EXPECT_EQ(count(*b, g), 4);

    co_await b->net().request_group_sync(g, xid, 2000);
    auto in_flight = co_await next_request(*x);
    EXPECT_TRUE(sb.delete_group_row(g));              // left
    EXPECT_TRUE(sb.upsert_group(group(g, "Pares")));  // and joined again
    answer(in_flight, g, xid, {{"x2", 2100}});
    co_await until(answered, "the answer from before the leave handled");
    EXPECT_EQ(mark(), std::nullopt);

    // The join's full fetch: a message dated a year ahead does not carry the mark there.
    co_await b->net().request_group_sync(g, yid, 0);
    auto full = co_await next_request(*y);
    EXPECT_EQ(full.request.after_ts, 0u);
    answer(full, g, yid, {{"y0", 1000}, {"y2", 2500}, {"future", clock.unix_seconds() + 365 * 86400}});
    co_await until(answered, "the full fetch ended");
    EXPECT_EQ(mark(), clock.unix_seconds());
    EXPECT_EQ(count(*b, g), 7);
    x->swarm->shutdown();
    y->swarm->shutdown();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace qb::desktop::sync_exchange_test
