// Crash safety of the real program: B is killed with SIGKILL while it stores a burst of group
// history arriving from A by sync, downloads a large file from M in chunks and answers its
// own send_message commands, at moments chosen by what B does (its store's rows, its part
// record, its renames, an open it is held in), never by a clock. After each kill, and again
// after the restart, B's store passes SQLite's integrity check and holds every message its
// command acknowledged; its media server never serves bytes that are not the file's, nor a
// part file as whole; no file of its media store holds other bytes than its CID names; the
// download then ends whole, with its type, without taking zeros for data, and the group's
// history comes back complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/partial.h"
#include "core/src/storage/sqlite.h"
#include "desktop/netns_tests/program_nodes.h"
#include "desktop/src/swarm_task/sync_exchange.h"

namespace qb::desktop::crash_safety_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::Paused;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::run_tool;
using testing::program_nodes::write_random_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
// The type M's files are sent with, which is not the media server's default.
constexpr const char* kMime = "application/zip";

std::string read_bytes(const fs::path& p) { return ph::read_text(p); }

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The names of files that are written under a private name and renamed into place.
bool is_staging_name(const std::string& name) {
  return name.starts_with(".") || name.ends_with(".part") || name.ends_with(".partmeta") ||
         name.ends_with(".tmp") || name.ends_with(".mime");
}

// Renames and creations in one folder, read with inotify, each event seen once and in order.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO) >= 0;
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool ok() const { return ok_; }

  // Waits for the next event of `mask` on `name`; false when the patience ran out or
  // `give_up` held first.
  bool wait(std::uint32_t mask, const std::string& name, const std::function<bool()>& give_up) {
    const auto until = ph::SteadyClock::now() + ph::kPatience;
    for (;;) {
      while (!pending_.empty()) {
        const auto [m, n] = pending_.front();
        pending_.pop_front();
        if ((m & mask) != 0 && n == name) return true;
      }
      if (ph::SteadyClock::now() >= until || give_up()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(inotify_event) char buf[8192];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0) pending_.emplace_back(e->mask, std::string(e->name));
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::deque<std::pair<std::uint32_t, std::string>> pending_;
};

// What the media server answered for a file: its status, whether the body ended where its
// length said, and the body.
struct Served {
  int status = 0;
  bool whole_body = false;
  std::string content_type;
  std::string body;
};

// The write lock of a store, held from another connection as a long write would hold it:
// the program's writes wait for it.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    auto c = core::Connection::open(db);
    if (!c) return;
    conn_.emplace(std::move(*c));
    held_ =
        conn_->exec("PRAGMA busy_timeout=30000").has_value() && conn_->exec("BEGIN IMMEDIATE").has_value();
  }
  ~WriteLock() {
    if (held_) (void)conn_->exec("ROLLBACK");
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }

 private:
  std::optional<core::Connection> conn_;
  bool held_ = false;
};

// Sends messages to `group` over a bridge of its own until a call fails (the kill), keeping
// the ids of those the command acknowledged. Each next message waits until `settled` says
// the last one reached its peer or will not, so that the group's other members are never
// flooded and keep serving the history.
class Sender {
 public:
  Sender(std::uint16_t port, const std::string& token, std::string group, std::string prefix,
         std::function<bool(const std::string&)> settled)
      : thread_([this, port, token, group = std::move(group), prefix = std::move(prefix),
                 settled = std::move(settled)] {
          ph::BridgeClient bridge(port, token);
          for (int i = 0; bridge.connected() && !stop_.load(); ++i) {
            auto view =
                bridge.call("send_message", {{"groupId", group}, {"text", prefix + std::to_string(i)}});
            if (!view) break;
            const std::string id = view->value("id", "");
            acked_.push_back(id);
            ph::wait_until([&] { return stop_.load() || settled(id); });
          }
        }) {}
  ~Sender() { acknowledged(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // After the program ended: the ids its command acknowledged.
  const std::vector<std::string>& acknowledged() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return acked_;
  }

 private:
  std::vector<std::string> acked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where B is killed.
enum class Moment {
  kStoringHistory,  // inside a sync page, while the download has some chunks and lacks others
  kDownloadStart,   // as the download's data file is created beside its fresh record
  kIndexing,        // the verified file moved into place, its index row not yet written
  kTyping,          // held in the write of the verified file's type, before its move
};

struct KillCase {
  const char* name;
  Moment moment;
  // Above the whole-file limit, so that the download goes in chunks with a part record. The
  // half-done download holds more chunks than are asked at once, so that M is stopped while
  // some are still missing.
  std::uint64_t file_size;
  // History rows A holds: for the page kill several sync pages, three messages a second so
  // that pages and kills fall inside a second's messages.
  int history;
};

const KillCase kCases[] = {
    {"storing a history page while the download stands half done", Moment::kStoringHistory, 48 * kMiB + 12345,
     8000},
    {"creating the download's data file", Moment::kDownloadStart, 24 * kMiB + 12345, 1500},
    {"between the move into place and the index row", Moment::kIndexing, 24 * kMiB + 12345, 1500},
    {"writing the downloaded file's type", Moment::kTyping, 24 * kMiB + 12345, 1500},
};

class CrashSafetyNodesTest : public testing::ProgramNodesTest {
 protected:
  // One round's group and file.
  struct Round {
    int index = 0;
    std::string group_id;
    std::string file_name;
    fs::path file;
    std::string cid;
    std::uint64_t size = 0;
    int history = 0;
    std::string history_prefix() const { return fmt::format("h{}-", index); }
  };

  std::string count_sql(const Round& r, const std::string& id_prefix) const {
    return fmt::format("select count(*) from messages where group_id='{}' and id like '{}%'", r.group_id,
                       id_prefix);
  }
  int history_rows(ProgramPeer& n, const Round& r) {
    auto out = ph::sqlite3_cli(n.db(), count_sql(r, r.history_prefix()));
    return out ? std::atoi(out->c_str()) : -1;
  }
  fs::path part_of(const ProgramPeer& n, const Round& r) const { return n.dir / "media" / (r.cid + ".part"); }
  fs::path record_of(const ProgramPeer& n, const Round& r) const {
    return n.dir / "media" / (r.cid + ".partmeta");
  }
  // The record's bytes received; none while it is absent or unreadable.
  std::optional<std::uint64_t> bytes_recorded(const ProgramPeer& n, const Round& r) const {
    auto meta = core::media::PartialMeta::deserialize(ph::read_text(record_of(n, r)));
    if (!meta) return std::nullopt;
    return meta->bytes_received;
  }

  // A makes the round's group and holds its history; M joins it and sends the round's file
  // there, so that M alone holds the file and B learns where it belongs from the history.
  void prepare_round(ProgramPeer& a, ProgramPeer& m, ProgramPeer& b, Round& r) {
    r.group_id = create_group_and_join(a, group_name(r), {&m});
    ASSERT_FALSE(r.group_id.empty());
    // Older than anything B sends, so that B's own messages are the group's newest.
    const std::int64_t base = static_cast<std::int64_t>(::time(nullptr)) - r.history;
    a.sql(
        fmt::format("with recursive n(i) as (select 0 union all select i + 1 from n where i < {}) "
                    "insert into messages (id, group_id, sender_peer_id, sender_name, timestamp, text) "
                    "select printf('{}%05d', i), '{}', x'{}', 'A', {} + i / 3, "
                    "printf('mensaje %d de la historia, con algo de texto para que pese', i) from n",
                    r.history - 1, r.history_prefix(), r.group_id, a.peer_hex(), base));
    ASSERT_EQ(a.sql(count_sql(r, r.history_prefix())), std::to_string(r.history));

    r.file_name = fmt::format("archivo-{}.bin", r.index);
    r.file = tmp_ / "files" / r.file_name;
    fs::create_directories(r.file.parent_path());
    r.cid = write_random_file(r.file, r.size, 500 + r.index);
    auto tokens = m.bridge->choose_files({r.file.string()});
    ASSERT_EQ(tokens.size(), 1u);
    auto view =
        m.call("send_media_file", {{"groupId", r.group_id}, {"filePath", tokens[0]}, {"mimeType", kMime}});
    ASSERT_TRUE(view);
    ASSERT_EQ(view->value("media_cid", ""), r.cid);
    ASSERT_TRUE(a.wait_sql(fmt::format("select count(*) from messages where media_cid='{}'", r.cid), "1"))
        << "A never stored M's message";
    ASSERT_TRUE(b.wait_sql(fmt::format("select count(*) from directory where id='{}'", r.group_id), "1"))
        << "B never received the group's announce";
  }
  static std::string group_name(const Round& r) { return fmt::format("Historia {}", r.index); }

  // Runs the round up to the kill of B at its moment; the sender's acknowledged ids.
  std::vector<std::string> run_until_kill(ProgramPeer& a, ProgramPeer& m, ProgramPeer& b, const Round& r,
                                          Moment moment) {
    fs::create_directories(b.dir / "media");
    FolderWatch media(b.dir / "media");
    EXPECT_TRUE(media.ok()) << "no watch on B's media folder";
    auto b_gone = [&] { return !b.program->running(); };
    std::optional<Sender> sender;
    auto start_sender = [&] {
      const auto port = b.program->wait_bridge_port();
      // Reached A, or refused by B's gossip (then A would never see it).
      auto refusals = [b_log = b.program->log_path()] {
        return testing::program_nodes::lines_with(ph::read_text(b_log), 0, {"[NET] Publish failed for"})
            .size();
      };
      auto settled = [a_db = a.db(), group = r.group_id, refusals,
                      refused = refusals()](const std::string& id) mutable {
        if (ph::sqlite3_cli(a_db, fmt::format("select count(*) from messages where group_id='{}' and id='{}'",
                                              group, id)) == "1")
          return true;
        const std::size_t now = refusals();
        const bool more = now > refused;
        refused = now;
        return more;
      };
      if (port)
        sender.emplace(*port, b.program->token(), r.group_id, fmt::format("propio {}-", r.index), settled);
      return port.has_value();
    };
    auto join = [&] { return b.call("join_group", {{"groupId", r.group_id}}).has_value(); };
    auto download = [&] { return b.call("download_by_cid", {{"cid", r.cid}}).has_value(); };

    // The history and M's message with the file, which tells B where the file belongs.
    auto history_stored = [&] {
      return b.wait_sql(count_sql(r, r.history_prefix()), std::to_string(r.history)) &&
             b.wait_sql(fmt::format("select count(*) from messages where media_cid='{}'", r.cid), "1");
    };
    // The fresh record, then the record of the first chunk stored.
    auto first_chunk = [&] {
      return media.wait(IN_MOVED_TO, r.cid + ".partmeta", b_gone) &&
             media.wait(IN_MOVED_TO, r.cid + ".partmeta", b_gone);
    };

    const std::size_t mark = b.program->log_mark();
    const std::size_t mark_a = a.program->log_mark();
    std::optional<Paused> paused;
    std::optional<WriteLock> lock;
    // A FIFO that no one reads where the downloaded file's type goes holds B in its open.
    fs::path fifo;
    int fifo_reader = -1;
    auto lay_type_fifo = [&] {
      const fs::path folder = b.dir / "media" / core::media::group_folder_name(r.group_id, group_name(r));
      fs::create_directories(folder);
      fifo = folder / (r.cid + ".mime");
      const bool laid = ::mkfifo(fifo.c_str(), 0600) == 0;
      EXPECT_TRUE(laid) << "no FIFO at " << fifo;
      return laid;
    };
    auto held_in_type_write = [&] {
      return ph::wait_until(
                 [&] { return !b.program->running() || ph::held_in_fifo_open(b.program->pid()); }) &&
             b.program->running();
    };
    bool reached = false;
    switch (moment) {
      case Moment::kStoringHistory: {
        if (!download()) break;
        if (!first_chunk()) {
          ADD_FAILURE() << "B's download never recorded a chunk";
          break;
        }
        // M stops answering: the download stands with the chunks B got.
        paused.emplace(m);
        if (!join() || !start_sender()) break;
        // Past the first page, short of the last, and growing between two looks: B is
        // inside a page of its history.
        int before = history_rows(b, r);
        reached = ph::wait_until([&] {
          const int rows = history_rows(b, r);
          const bool storing = rows > before && rows > kSyncPageLimit && rows < r.history;
          before = rows;
          return !b.program->running() || storing;
        });
        reached = reached && b.program->running();
        break;
      }
      case Moment::kDownloadStart:
        if (!join() || !start_sender() || !download()) break;
        reached = media.wait(IN_CREATE, r.cid + ".part", b_gone);
        break;
      case Moment::kIndexing:
        // Held before the move, B is let go while the test holds its store's write lock, so
        // that the index row waits with the file already in place.
        if (!join() || !start_sender() || !history_stored() || !lay_type_fifo() || !download() ||
            !held_in_type_write())
          break;
        lock.emplace(b.db());
        if (!lock->held()) {
          ADD_FAILURE() << "the test could not take B's store lock";
          break;
        }
        fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_reader < 0) {
          ADD_FAILURE() << "the test could not open " << fifo;
          break;
        }
        reached = media.wait(IN_MOVED_FROM, r.cid + ".part", b_gone);
        break;
      case Moment::kTyping:
        reached = join() && start_sender() && history_stored() && lay_type_fifo() && download() &&
                  held_in_type_write();
        break;
    }
    kill_node(b);
    paused.reset();
    lock.reset();
    if (fifo_reader >= 0) ::close(fifo_reader);
    if (!fifo.empty()) fs::remove(fifo);
    EXPECT_TRUE(reached) << "B never came to the moment of the kill";
    if (!reached) {
      dump_log(b, mark);
      dump_log(a, mark_a);
    }
    if (!sender) return {};
    const std::vector<std::string> acked = sender->acknowledged();
    const int rows = history_rows(b, r);
    const auto got = bytes_recorded(b, r);
    std::printf("[ killed   ] %d history rows of %d, %zu own messages acknowledged, record %s\n", rows,
                r.history, acked.size(),
                got ? fmt::format("{} of {} bytes", *got, r.size).c_str() : "absent");
    if (moment == Moment::kStoringHistory) {
      EXPECT_TRUE(got && *got > 0 && *got < r.size) << "the download was not half done at the kill";
    }
    return acked;
  }

  // The sync, download and connection lines of `n`'s log after byte `from`, for a failure.
  static void dump_log(ProgramPeer& n, std::size_t from) {
    for (const auto& line : testing::program_nodes::lines_with(n.program->log(), from, {}))
      if (line.find("SYNC") != std::string::npos || line.find("ync request") != std::string::npos ||
          line.find("history") != std::string::npos || line.find("[MEDIA-") != std::string::npos ||
          line.find("CONNECTION") != std::string::npos)
        std::printf("[ %s log ] %s\n", n.label.c_str(), line.c_str());
  }

  // The store is sound and holds every acknowledged message.
  void expect_store_sound(ProgramPeer& b, const Round& r, const std::vector<std::string>& acked,
                          const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(b.sql("pragma integrity_check"), "ok");
    const std::string own = b.sql(fmt::format(
        "select id from messages where group_id='{}' and id not like '{}%'", r.group_id, r.history_prefix()));
    std::set<std::string> stored;
    std::istringstream lines(own);
    for (std::string id; std::getline(lines, id);) stored.insert(id);
    std::size_t missing = 0;
    for (const auto& id : acked) {
      if (stored.contains(id)) continue;
      if (++missing <= 5) ADD_FAILURE() << "the acknowledged message " << id << " is missing";
    }
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged messages";
  }

  // Every file of B's media store whose content is known is that content: a file named by a
  // CID, the indexed files, and any file under the name of the round's file.
  void expect_media_store_sound(ProgramPeer& b, const Round& r) {
    std::error_code ec;
    const std::string stem = fs::path(r.file_name).stem().string();
    for (auto it = fs::recursive_directory_iterator(b.dir / "media", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      if (is_staging_name(name)) continue;
      if (is_cid(name)) {
        EXPECT_EQ(file_sha256(it->path()), name) << it->path();
      }
      if (name.starts_with(stem)) {
        EXPECT_EQ(file_sha256(it->path()), r.cid) << it->path();
      }
    }
    const std::string rows = b.sql("select cid || '|' || relative_path from media_index");
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      const fs::path p = b.dir / "media" / line.substr(bar + 1);
      if (fs::exists(p)) {
        EXPECT_EQ(file_sha256(p), line.substr(0, bar)) << p;
      }
    }
  }

  std::optional<Served> fetch(ProgramPeer& n, const Round& r) {
    auto port = n.call("get_media_server_port");
    if (!port || !port->is_number()) return std::nullopt;
    const fs::path head = tmp_ / "served.head", body = tmp_ / "served.body";
    fs::remove(head);
    fs::remove(body);
    auto out = run_tool(fmt::format(
        "curl -sS --max-time 60 -o '{}' -D '{}' 'http://127.0.0.1:{}/media/{}' 2>/dev/null; echo \"rc=$?\"",
        body.string(), head.string(), port->get<int>(), r.cid));
    if (!out) return std::nullopt;
    Served s;
    s.whole_body = out->find("rc=0") != std::string::npos;
    const std::string head_text = ph::read_text(head);
    if (head_text.rfind("HTTP/1.1 ", 0) == 0) s.status = std::atoi(head_text.c_str() + 9);
    std::istringstream lines(head_text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      constexpr std::string_view kType = "content-type: ";
      std::string lower = line.substr(0, kType.size());
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == kType) s.content_type = line.substr(kType.size());
    }
    s.body = read_bytes(body);
    return s;
  }

  // The media server's answer for the round's file: nothing, or the file's own bytes, and a
  // whole 200 only of the whole file.
  void expect_served_honestly(ProgramPeer& b, const Round& r, bool must_be_whole) {
    auto served = fetch(b, r);
    ASSERT_TRUE(served) << "no answer from B's media server";
    const std::string source = read_bytes(r.file);
    std::printf("[ served   ] status %d, %zu bytes%s\n", served->status, served->body.size(),
                served->whole_body ? "" : ", cut short");
    if (must_be_whole) {
      EXPECT_EQ(served->status, 200);
      EXPECT_TRUE(served->whole_body);
      EXPECT_TRUE(served->body == source) << "B serves other bytes than the file's";
      EXPECT_EQ(served->content_type, kMime) << "the file lost its type";
      return;
    }
    if (served->status == 404) return;
    ASSERT_TRUE(served->status == 200 || served->status == 206) << served->status;
    ASSERT_LE(served->body.size(), source.size());
    EXPECT_TRUE(served->body == source.substr(0, served->body.size()))
        << "B served bytes the file does not hold";
    if (served->status == 200 && served->whole_body) {
      EXPECT_EQ(served->body.size(), source.size()) << "a short body passed as the whole file";
    }
  }
};

TEST_F(CrashSafetyNodesTest, KilledWhileStoringHistoryAndMediaLosesNothing) {
  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& m = start_node("M", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";

  int index = 0;
  for (const KillCase& c : kCases) {
    section(c.name, [&] {
      Round r;
      r.index = ++index;
      r.size = c.file_size;
      r.history = c.history;
      ASSERT_NO_FATAL_FAILURE(prepare_round(a, m, b, r));
      const std::vector<std::string> acked = run_until_kill(a, m, b, r, c.moment);
      ASSERT_FALSE(HasFailure());

      expect_store_sound(b, r, acked, "after the kill");
      expect_media_store_sound(b, r);

      const std::size_t mark_a = a.program->log_mark();
      const std::size_t mark_b = b.program->log_mark();
      const std::size_t mark_m = m.program->log_mark();
      ASSERT_TRUE(restart_node(b));
      for (ProgramPeer* other : {&a, &m}) {
        ASSERT_TRUE(b.program->wait_log("peer " + other->peer.to_base58() + " via", mark_b))
            << "B never connected to " << other->label << " again";
        ASSERT_TRUE(
            other->program->wait_log("peer " + b.peer.to_base58() + " via", other == &a ? mark_a : mark_m))
            << other->label << " never saw B again";
      }
      expect_store_sound(b, r, acked, "after the restart");
      expect_served_honestly(b, r, false);

      // The download resumes or starts again and ends with the file's own bytes filed.
      ASSERT_TRUE(b.call("download_by_cid", {{"cid", r.cid}}));
      const std::string where = fmt::format("select relative_path from media_index where cid='{}'", r.cid);
      const bool filed = ph::wait_until([&] {
        auto rel = ph::sqlite3_cli(b.db(), where);
        return rel && !rel->empty() && file_size_or_zero(b.dir / "media" / *rel) == r.size &&
               !fs::exists(record_of(b, r));
      });
      if (!filed) dump_log(b, mark_b);
      ASSERT_TRUE(filed) << "B never filed the file after its restart";
      EXPECT_TRUE(testing::program_nodes::lines_with(b.program->log(), mark_b, {"CID mismatch"}).empty())
          << "B took bytes it never received for the file's";
      EXPECT_EQ(file_sha256(b.dir / "media" / b.sql(where)), r.cid);
      EXPECT_FALSE(fs::exists(part_of(b, r)));
      expect_media_store_sound(b, r);
      expect_served_honestly(b, r, true);

      // Opening the group asks for its whole history again.
      ASSERT_TRUE(b.call("switch_group", {{"groupId", r.group_id}}));
      EXPECT_TRUE(b.wait_sql(count_sql(r, r.history_prefix()), std::to_string(r.history)))
          << "B's history of the group stays incomplete: " << history_rows(b, r) << " rows";
      // The group list's count is the stored messages', once the history stops arriving.
      std::string listed, stored;
      const bool counted = ph::wait_until([&] {
        auto groups = b.bridge->call("list_groups");
        listed = "<not listed>";
        if (groups && groups->is_array())
          for (const auto& g : *groups)
            if (g.value("id", "") == r.group_id) listed = std::to_string(g.value("message_count", 0));
        stored = ph::sqlite3_cli(b.db(),
                                 fmt::format("select count(*) from messages where group_id='{}'", r.group_id))
                     .value_or("<sqlite3 failed>");
        return listed == stored;
      });
      EXPECT_TRUE(counted) << "the group's message count " << listed << " differs from its " << stored
                           << " stored messages";
      expect_store_sound(b, r, acked, "at the end of the round");
    });
    ASSERT_FALSE(HasFailure());
  }
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::crash_safety_nodes_test
