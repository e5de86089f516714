// Moderation benchmark: the moderation view through the real dispatcher, the group score and
// the content filter's check, each timed beside the floor that does the same essential work
// (the store call and its statements written by hand; libjpeg-turbo decoding alone; OpenSSL's
// SHA-256), printed as ratios from one run. Times are printed, never judged.
// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <openssl/evp.h>

#include <cmath>
#include <random>
#include <unordered_set>

#include "base/src/encoding.h"
#include "command_bench.h"
#include "core/src/moderation/content_filter.h"
#include "core/src/moderation/group_score.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/thumbnails/raster.h"

namespace {

using namespace qb::bench;
namespace moderation = qb::core::moderation;

constexpr int kMessages = 100'000;
constexpr int kLikesPerMessage = 3;  // 300,000 likes
// Must stay above 990: fill_score_group takes voters[i] for every tenth i below 1,000 without
// wrapping the index. The other picks wrap with a modulo or stay below 100.
constexpr int kVoters = 1'000;
constexpr int kViewIds = 50;
constexpr int kScoredMessages = 1'000;  // the scored sender's, each liked by 10 voters
constexpr int kLikesPerScored = 10;
// Start of all the timestamps written here; rows are placed at second offsets from it, so the data
// does not depend on the clock.
constexpr std::int64_t kBaseTs = 1'600'000'000;
constexpr const char* kViewGroup = "bench-moderation";
constexpr const char* kScoreGroup = "bench-score";

// One peer id in the two forms the tables hold: votes and reputation carry the base58 text,
// messages carry the raw bytes as a blob.
struct Peer {
  std::string text;
  qb::Bytes bytes;
};

// The keys are fresh on each run, so peer ids differ between runs, while message ids and the drawn
// id sets stay the same.
std::vector<Peer> make_peers(int n) {
  std::vector<Peer> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto id = qb::p2p::Keypair::generate().peer_id();
    out.push_back({id.to_base58(), id.to_bytes()});
  }
  return out;
}

// Zero-padded to six digits, so 42 in the view group gives bench-moderation-000042. The group
// prefix keeps the two groups' ids apart in their shared database.
std::string message_id(const char* group, int i) { return fmt::format("{}-{:06}", group, i); }

// Prepares each insert once and reuses it for every row. It borrows the connection and must be
// destroyed before that is closed, because sqlite3_close refuses a connection that still has
// unfinalized statements.
struct Inserter {
  sqlite3* db;
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* like = nullptr;
  sqlite3_stmt* report = nullptr;
  sqlite3_stmt* tombstone = nullptr;
  // Shared by likes and reports, so a vote's number is unique within one Inserter whichever table
  // it goes to.
  int next_id = 0;

  explicit Inserter(sqlite3* d) : db(d) {
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text) "
              "VALUES (?1, ?2, ?3, 'bench', ?4, 'a message of the benchmark')",
              -1, &message, nullptr),
          db, "prepare message");
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, "
              "signature) VALUES (?1, ?2, ?3, ?4, 0.5, ?5, x'00')",
              -1, &like, nullptr),
          db, "prepare like");
    check(
        sqlite3_prepare_v2(db,
                           "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, "
                           "reason, timestamp, signature) VALUES (?1, ?2, ?3, ?4, 0.4, 'spam', ?5, x'00')",
                           -1, &report, nullptr),
        db, "prepare report");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO tombstones (message_id, group_id, weighted_report_sum, hidden_at) "
                             "VALUES (?1, ?2, 3.0, ?3)",
                             -1, &tombstone, nullptr),
          db, "prepare tombstone");
  }
  ~Inserter() {
    for (auto* st : {message, like, report, tombstone}) sqlite3_finalize(st);
  }
  // The reset makes the statement ready for its next row but keeps the old bindings, so callers
  // bind every parameter again before each run.
  static void run(sqlite3* db, sqlite3_stmt* st, const char* what) {
    check(sqlite3_step(st), db, what);
    sqlite3_reset(st);
  }
  void add_message(const std::string& id, const char* group, const qb::Bytes& sender, std::int64_t ts) {
    // SQLITE_TRANSIENT makes SQLite copy the id. The group is bound with SQLITE_STATIC, which
    // keeps only the pointer, so it must outlive the statement's use; the callers pass constant
    // literals.
    sqlite3_bind_text(message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 2, group, -1, SQLITE_STATIC);
    sqlite3_bind_blob(message, 3, sender.data(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(message, 4, ts);
    run(db, message, "message");
  }
  // Serves both the like and the report statement because their parameters have the same order:
  // id, message, group, peer, timestamp. The tombstone statement is laid out differently and is
  // bound by its caller.
  void add_vote(sqlite3_stmt* st, const std::string& message_id, const char* group, const std::string& peer) {
    const auto id = fmt::format("{}-vote-{:08}", group, next_id++);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, group, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, peer.c_str(), -1, SQLITE_TRANSIENT);
    // next_id has already moved on here, so the vote numbered 00000000 gets the timestamp kBaseTs
    // + 1.
    sqlite3_bind_int64(st, 5, kBaseTs + next_id);
    run(db, st, "vote");
  }
};

// The moderation view's group: 100,000 messages of 100 senders, three likes each, a report on
// every second one, a tombstone on every hundredth; this node likes every seventh.
void fill_view_group(const fs::path& file, const std::vector<Peer>& voters, const std::string& own) {
  sqlite3* db = open_raw(file);
  // One transaction holds all 451,000 inserts: 100,000 messages, 300,000 likes, 50,000 reports and
  // 1,000 tombstones. Without it each insert would be a commit of its own.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  {
    // The inner block ends the Inserter's life, and with it the four statements, before the commit
    // and the close below.
    Inserter in(db);
    for (int i = 0; i < kMessages; ++i) {
      const auto id = message_id(kViewGroup, i);
      in.add_message(id, kViewGroup, voters[static_cast<std::size_t>(i % 100)].bytes, kBaseTs + i);
      for (int k = 0; k < kLikesPerMessage; ++k) {
        // The offsets 0, 331 and 662 keep a message's three voters distinct: message 1 is liked by
        // voters 7, 338 and 669. On every seventh message the first of them gives way to this
        // node.
        const std::string& voter =
            k == 0 && i % 7 == 0 ? own : voters[static_cast<std::size_t>((i * 7 + k * 331) % kVoters)].text;
        in.add_vote(in.like, id, kViewGroup, voter);
      }
      // Reporters come only from the voters, never from this node, so the view's query for the
      // node's own reports finds no rows.
      if (i % 2 == 0)
        in.add_vote(in.report, id, kViewGroup, voters[static_cast<std::size_t>((i * 13 + 1) % kVoters)].text);
      if (i % 100 == 0) {
        sqlite3_bind_text(in.tombstone, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(in.tombstone, 2, kViewGroup, -1, SQLITE_STATIC);
        sqlite3_bind_int64(in.tombstone, 3, kBaseTs + i);
        Inserter::run(db, in.tombstone, "tombstone");
      }
    }
  }
  // The order matters: a checkpoint cannot run inside the open write transaction. ANALYZE gives
  // the query planner statistics on the filled tables, and the checkpoint moves what the
  // write-ahead log holds into the database file, so later reads need not search a long log.
  check(sqlite3_exec(db, "COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), db,
        "commit view group");
  sqlite3_close(db);
}

// The scored sender: 1,000 messages, each liked by 10 of 1,000 voters (10,000 likes); it
// liked one message of each of 100 voters back, and 100 of its messages are reported.
void fill_score_group(const fs::path& file, const Peer& sender, const std::vector<Peer>& voters) {
  sqlite3* db = open_raw(file);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  {
    Inserter in(db);
    for (int i = 0; i < kScoredMessages; ++i) {
      const auto id = message_id(kScoreGroup, i);
      in.add_message(id, kScoreGroup, sender.bytes, kBaseTs + i);
      // Steps of 100 over 1,000 voters give ten different ones: message 250 is liked by voters
      // 250, 350 and so on to 950, then 50 and 150. Over all messages each voter likes ten times.
      for (int k = 0; k < kLikesPerScored; ++k)
        in.add_vote(in.like, id, kScoreGroup, voters[static_cast<std::size_t>((i + k * 100) % kVoters)].text);
      // Voter i is also the message's first liker (k is 0), so each reported message has a like
      // and a report from the same peer.
      if (i % 10 == 0) in.add_vote(in.report, id, kScoreGroup, voters[static_cast<std::size_t>(i)].text);
    }
    // Makes voters 0 to 99 reciprocal: the sender likes one message of each. Their ten likes
    // apiece, 1,000 of the 10,000, are the ones score_by_hand leaves out.
    for (int v = 0; v < 100; ++v) {
      const auto id = fmt::format("{}-voter-{:04}", kScoreGroup, v);
      in.add_message(id, kScoreGroup, voters[static_cast<std::size_t>(v)].bytes, kBaseTs + v);
      in.add_vote(in.like, id, kScoreGroup, sender.text);
    }
  }
  // The values can be formatted straight into the SQL because a base58 id and the group name
  // contain no quotes.
  const std::string row = fmt::format(
      "INSERT INTO reputation (group_id, peer_id, score, media_sent, media_reported, reports_validated, "
      "reports_unfounded, first_seen, last_active) VALUES ('{}', '{}', 0.5, 20, 2, 3, 1, {}, {});",
      kScoreGroup, sender.text, kBaseTs, kBaseTs);
  check(sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr), db, "reputation row");
  check(sqlite3_exec(db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr), db, "commit score group");
  sqlite3_close(db);
}

// The moderation view's five statements, prepared per call as the store does.
std::size_t view_by_hand(sqlite3* db, const std::vector<std::string>& ids, const std::string& own) {
  std::string list;
  // Numbering starts at ?3 because ?1 is the group and ?2 this node's id; 50 ids take ?3 to ?52.
  for (std::size_t i = 0; i < ids.size(); ++i) list += fmt::format("{}?{}", i ? ", " : "", i + 3);
  const std::string statements[] = {
      fmt::format(
          "SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0) FROM likes WHERE group_id = ?1 "
          "AND message_id IN ({}) GROUP BY message_id",
          list),
      fmt::format("SELECT message_id, COUNT(*), COALESCE(SUM(reporter_score), 0.0) FROM reports WHERE "
                  "group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
                  list),
      fmt::format("SELECT message_id FROM tombstones WHERE group_id = ?1 AND message_id IN ({})", list),
      fmt::format(
          "SELECT message_id FROM likes WHERE group_id = ?1 AND voter_peer_id = ?2 AND message_id IN ({})",
          list),
      fmt::format("SELECT message_id FROM reports WHERE group_id = ?1 AND reporter_peer_id = ?2 AND "
                  "message_id IN ({})",
                  list),
  };
  std::size_t rows = 0;
  // Preparing is inside the timed work, so the floor pays for compiling the five statements on
  // each call.
  for (const auto& sql : statements) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare view");
    sqlite3_bind_text(st, 1, kViewGroup, -1, SQLITE_STATIC);
    // The first three statements have no ?2. Binding it there does no harm, since SQLite counts
    // parameters up to the highest number used, so one binding sequence fits all five.
    sqlite3_bind_text(st, 2, own.c_str(), -1, SQLITE_STATIC);
    for (std::size_t i = 0; i < ids.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 3), ids[i].c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
  }
  return rows;
}

// The score's reads by hand: the counters, the likes with the reciprocal ones left out, the
// report sum and the latest report.
double score_by_hand(sqlite3* db, const Peer& sender, const std::string& sender_hex) {
  // Binds the group as ?1, which all the score's statements share. The caller binds ?2 and must
  // finalize the statement.
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare score");
    sqlite3_bind_text(st, 1, kScoreGroup, -1, SQLITE_STATIC);
    return st;
  };
  // Mixes counters, score sums and a timestamp. It has no meaning as a score; it only makes use of
  // every value read.
  double total = 0;
  sqlite3_stmt* stats = prepare(
      "SELECT media_sent, media_reported, reports_validated, reports_unfounded, first_seen, last_active "
      "FROM reputation WHERE group_id = ?1 AND peer_id = ?2");
  sqlite3_bind_text(stats, 2, sender.text.c_str(), -1, SQLITE_STATIC);
  while (sqlite3_step(stats) == SQLITE_ROW) total += static_cast<double>(sqlite3_column_int64(stats, 0));
  sqlite3_finalize(stats);

  // Upper-case hex of the peers whose messages the sender has liked. Hex is the form in which the
  // blob ids of messages can be compared with the text ids of votes.
  std::unordered_set<std::string> liked;
  sqlite3_stmt* back = prepare(
      "SELECT DISTINCT upper(hex(m.sender_peer_id)) FROM likes l INNER JOIN messages m ON l.group_id = "
      "m.group_id AND l.message_id = m.id WHERE l.group_id = ?1 AND l.voter_peer_id = ?2");
  sqlite3_bind_text(back, 2, sender.text.c_str(), -1, SQLITE_STATIC);
  while (sqlite3_step(back) == SQLITE_ROW)
    liked.emplace(reinterpret_cast<const char*>(sqlite3_column_text(back, 0)));
  sqlite3_finalize(back);
  // The sender is matched through hex() of the blob, an expression that a plain index on the
  // column cannot serve, so the filter is evaluated on the joined rows.
  sqlite3_stmt* likes = prepare(
      "SELECT l.voter_peer_id, l.voter_score FROM likes l INNER JOIN messages m ON l.group_id = m.group_id "
      "AND "
      "l.message_id = m.id WHERE l.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)");
  sqlite3_bind_text(likes, 2, sender_hex.c_str(), -1, SQLITE_STATIC);
  while (sqlite3_step(likes) == SQLITE_ROW) {
    const std::string voter(reinterpret_cast<const char*>(sqlite3_column_text(likes, 0)));
    // Brings the voter's base58 text to the form used in the liked set: decoded, parsed as a peer
    // id, then written as hex.
    const auto bytes = qb::base58_decode(voter);
    std::optional<qb::p2p::PeerId> id;
    if (bytes)
      if (auto parsed = qb::p2p::PeerId::from_bytes(*bytes)) id = *parsed;
    std::string hex = id ? qb::hex_encode(id->to_bytes()) : std::string();
    // SQLite's hex() yields upper case, so the letters must match it or no reciprocal like would
    // be found. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A voter whose id does not parse still counts. With the benchmark's data 9,000 likes of 0.5
    // remain, adding 4,500.
    if (!id || !liked.contains(hex)) total += sqlite3_column_double(likes, 1);
  }
  sqlite3_finalize(likes);
  // Both are aggregates and return exactly one row. With no reports the sum is 0.0 and MAX is
  // NULL, which sqlite3_column_double reads as 0; here the sum is 100 times 0.4, or 40.
  for (const char* sql :
       {"SELECT COALESCE(SUM(r.reporter_score), 0.0) FROM reports r INNER JOIN messages m ON r.group_id = "
        "m.group_id AND r.message_id = m.id WHERE r.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)",
        "SELECT MAX(r.timestamp) FROM reports r INNER JOIN messages m ON r.group_id = m.group_id AND "
        "r.message_id = m.id WHERE r.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)"}) {
    sqlite3_stmt* st = prepare(sql);
    sqlite3_bind_text(st, 2, sender_hex.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
  }
  return total;
}

// A 12-megapixel photograph-like JPEG: smooth gradients with some texture.
qb::Bytes twelve_megapixel_jpeg() {
  qb::desktop::thumbnails::Raster img;
  img.width = 4000;
  img.height = 3000;
  img.channels = 3;
  img.pixels.resize(std::size_t{img.width} * img.height * 3);
  // The fixed seed makes the same picture, and so the same decoding work, on every run.
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
      // Red and green share one noise value from 0 to 15; blue gets none. At x = 3999 the red
      // gradient is 249, so noise 15 makes 264, which the mask wraps to 8.
      const auto noise = static_cast<int>(rng() % 16);
      p[0] = static_cast<std::uint8_t>((x / 16 + noise) & 0xff);
      p[1] = static_cast<std::uint8_t>((y / 12 + noise) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x + y) / 28) & 0xff);
    }
  auto jpeg = qb::desktop::thumbnails::encode_jpeg(img, 90);
  if (!jpeg) die("encoding the 12-megapixel JPEG");
  return *jpeg;
}

// libjpeg-turbo decoding the whole image to RGB, the floor of any check that looks at pixels.
std::size_t decode_with_libjpeg(const qb::Bytes& jpeg) {
  jpeg_decompress_struct cinfo{};
  // cinfo keeps a pointer to this, so it must live as long as cinfo. The standard handlers end the
  // process on a fatal error, which is why no call below is followed by an error branch.
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Must come after the header is read, which sets the default colour space, and before
  // decompression starts, which fixes the output format. The three bytes per pixel below rely on
  // it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // output_width and output_height are valid only once decompression has started.
  std::vector<std::uint8_t> pixels(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  // Each read advances output_scanline, which both ends the loop and gives the next row's place in
  // the buffer, so rows are decoded in place without a copy.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &pixels[std::size_t{cinfo.output_scanline} * cinfo.output_width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels[pixels.size() / 2];
}

std::size_t openssl_sha256(const qb::Bytes& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Uses the digest so that the hashing has a visible result; the length alone, 32, keeps the
  // value above zero.
  return digest[0] + len;
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::program_name = "moderation_bench";
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb-moderation-bench";
  // Deletes the whole folder, also when it was named on the command line, so the argument must be
  // a folder whose contents may be lost. It is deleted again at the end.
  fs::remove_all(root);
  // Collects something from each timed call, so the compiler cannot drop the work as unused.
  std::size_t sink = 0;
  {
    Bench bench(root);
    // Must be the database that bench.store uses: raw connections write the rows here and the
    // store's calls read them back.
    const fs::path file = root / "db" / "quillbeam.db";
    const std::string own = bench.state->local_peer_id.to_base58();
    std::printf("making %d peers...\n", kVoters);
    const std::vector<Peer> voters = make_peers(kVoters);

    // ---- The moderation view of 50 messages.
    std::printf("filling %d messages, %d likes, %d reports...\n", kMessages, kMessages * kLikesPerMessage,
                kMessages / 2);
    fill_view_group(file, voters, own);
    std::mt19937 rng(5);
    // Calls cycle through 64 sets, so neighbouring calls ask for different messages. An id may be
    // drawn twice within a set.
    std::vector<std::vector<std::string>> id_sets(64);
    for (auto& set : id_sets)
      for (int k = 0; k < kViewIds; ++k)
        set.push_back(message_id(kViewGroup, static_cast<int>(rng() % kMessages)));
    auto set_of = [&](int i) -> const std::vector<std::string>& {
      return id_sets[static_cast<std::size_t>(i) % id_sets.size()];
    };
    // The JSON arguments are built beforehand, which keeps their formatting out of the command's
    // time. Ids need no escaping, as they hold only letters, digits and hyphens.
    std::vector<std::string> view_args;
    for (const auto& set : id_sets) {
      std::string ids;
      for (const auto& id : set) ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ",", id);
      view_args.push_back(fmt::format(R"({{"messageIds":[{}],"groupId":"{}"}})", ids, kViewGroup));
    }
    if (!bench.registered("get_messages_moderation")) die("get_messages_moderation is not registered");
    const double view_cmd = time_per_call([&](int i) {
      sink += bench.call("get_messages_moderation", view_args[static_cast<std::size_t>(i) % view_args.size()])
                  .size();
    });
    const double view_store = time_per_call([&](int i) {
      auto m = bench.store->compute_message_moderation(kViewGroup, set_of(i), own);
      // Only the upper bound is checked, since a set with a repeated id names fewer than 50
      // distinct messages.
      if (!m || m->size() > kViewIds) die("compute_message_moderation");
      sink += m->size();
    });
    // Stays open for both hand-written floors. It sees the score group committed later because
    // each statement is finalized after use, so the next one starts a new read.
    sqlite3* reader = open_raw(file);
    const double view_raw = time_per_call([&](int i) { sink += view_by_hand(reader, set_of(i), own); });
    report("get_messages_moderation (50 ids)", view_cmd, "compute_message_moderation", view_store);
    report("get_messages_moderation (50 ids)", view_cmd, "five statements by hand", view_raw);
    report("compute_message_moderation", view_store, "five statements by hand", view_raw);

    // ---- The score of a sender with 10,000 likes from 1,000 voters.
    std::printf("\nfilling the scored sender's %d likes...\n", kScoredMessages * kLikesPerScored);
    const std::vector<Peer> sender = make_peers(1);
    // Filled only after the view has been timed, so these rows are not in the tables during those
    // measurements.
    fill_score_group(file, sender[0], voters);
    const std::string sender_hex = qb::hex_encode(sender[0].bytes);
    // A fixed time 400 days after the base, so the score does not depend on when the benchmark
    // runs.
    const std::int64_t now = kBaseTs + 400 * 86400;
    const double score_us = time_per_call([&](int) {
      const double s =
          moderation::compute_group_score(*bench.store, kScoreGroup, sender[0].text, sender_hex, now);
      // Scaled before rounding so that a fraction still counts: 0.437 adds 437, where a plain cast
      // would add 0.
      sink += static_cast<std::size_t>(std::lround(s * 1000));
    });
    const double score_raw = time_per_call(
        [&](int) { sink += static_cast<std::size_t>(score_by_hand(reader, sender[0], sender_hex)); });
    sqlite3_close(reader);
    report("compute_group_score (10,000 likes)", score_us, "its queries by hand", score_raw);

    // ---- The content filter's check.
    std::printf("\nmaking a 12-megapixel JPEG and a 50 MiB blob...\n");
    auto filter = moderation::new_content_filter_state();
    const qb::Bytes photo = twelve_megapixel_jpeg();
    qb::Bytes blob(50u << 20);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(rng());
    // Lists the blob's hash alone, so the photo goes through the check unlisted while the blob is
    // a match.
    filter->sha256_set.replace({qb::sha256_hex(blob)});
    const auto budget = std::chrono::milliseconds(4000);
    const double photo_check = time_per_call(
        [&](int) {
          // Despite the function's name, a true result means the media may pass: the photo must
          // give true, and the listed blob below must give false.
          if (!qb::desktop::content_filter::check_media_blocked(photo, *filter, *bench.store, "bench"))
            die("photo refused");
          ++sink;
        },
        budget);
    const double photo_decode = time_per_call([&](int) { sink += decode_with_libjpeg(photo); }, budget);
    report("check_media_blocked (12 MP JPEG)", photo_check, "libjpeg-turbo decode", photo_decode);
    const double blob_check = time_per_call(
        [&](int) {
          if (qb::desktop::content_filter::check_media_blocked(blob, *filter, *bench.store, "bench"))
            die("blob passed");
          ++sink;
        },
        budget);
    const double blob_sha = time_per_call([&](int) { sink += openssl_sha256(blob); }, budget);
    report("check_media_blocked (listed 50 MiB)", blob_check, "OpenSSL SHA-256", blob_sha);
    std::printf("\n(ratio = measured time / floor time, both measured in this run)\n");
  }
  // Runs after the block above has destroyed the bench, so its store no longer works in the folder
  // being deleted.
  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
