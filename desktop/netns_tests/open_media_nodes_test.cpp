// One open of a media item between three real programs: A sent it into the group, B holds
// a copy too, and C opens it. Whatever its size (within the whole-file limit, above it, and
// above the streamed bound), A and B together serve its bytes once and C keeps one copy of
// it, where its download files it; a file C deletes right after it was announced does not
// come back. A peer that lacks a file is asked for it once in a download, and a download
// killed after the file had been filed leaves no partial files once C is up again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::open_media_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::lines_with;
using testing::program_nodes::run_tool;
using testing::program_nodes::write_random_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
// A 258 MiB download under the sanitizers on a busy machine.
constexpr std::chrono::milliseconds kBigPatience = 600s;

// The holders log every chunk they serve, so the test can add up what they sent.
constexpr const char* kLogFilter = "quillbeam=info,libp2p=info,quillbeam_desktop::network=debug";

struct SentFile {
  std::string name;
  std::uint64_t size = 0;
  std::string cid;
  fs::path path;
  std::string prefix() const { return cid.substr(0, 16); }
};

// The number after `key` in `line` (digits only); 0 when there is none.
std::uint64_t number_after(const std::string& line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = at + key.size(); i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
       ++i)
    n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
  return n;
}

// The bytes of `f` that a holder's log shows it served to `asker` after byte `from`, whole
// (media v1) and in chunks (media v2).
std::uint64_t served_bytes(const std::string& log, std::size_t from, const SentFile& f,
                           const std::string& asker) {
  std::uint64_t total = 0;
  for (const auto& line : lines_with(log, from, {"Serving media " + f.cid + " (", " to " + asker}))
    total += number_after(line, "Serving media " + f.cid + " (");
  for (const auto& line : lines_with(log, from, {"Serving CHUNK ", " for " + f.prefix() + " to " + asker})) {
    const auto plus = line.find('+', line.find("Serving CHUNK "));
    if (plus != std::string::npos) total += number_after(line.substr(plus), "+");
  }
  return total;
}

// Every copy of `f` in a node's folder: whole files with its bytes and partial downloads.
struct Copies {
  std::uint64_t bytes = 0;
  std::vector<std::string> paths;  // relative to the folder
};
Copies copies_on_disk(const fs::path& dir, const SentFile& f) {
  Copies out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path& p = it->path();
    const std::uint64_t size = it->file_size(ec);
    const bool partial = p.filename() == f.cid + ".part" || p.filename() == f.cid + ".partmeta";
    if (!partial && (size != f.size || file_sha256(p) != f.cid)) continue;
    out.bytes += partial && p.extension() == ".partmeta" ? 0 : size;
    out.paths.push_back(fs::relative(p, dir).string());
  }
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return "[" + out + "]";
}

class OpenMediaNodesTest : public testing::ProgramNodesTest {
 protected:
  void SetUp() override {
    ProgramNodesTest::SetUp();
    ::setenv(log::kFilterEnv, kLogFilter, 1);  // the programs inherit it
  }
  void TearDown() override {
    ProgramNodesTest::TearDown();
    ::unsetenv(log::kFilterEnv);
  }

  // Reads what every bridge received: a bridge left unread for minutes misses its pings
  // and is closed.
  void read_bridges() {
    for (auto& n : nodes_)
      if (n.bridge) n.bridge->drain();
  }
  // Waits for `text` in `n`'s log after byte `from`.
  bool wait_log_reading(ProgramPeer& n, const std::string& text, std::size_t from,
                        std::chrono::milliseconds patience = ph::kPatience) {
    return ph::wait_until(
        [&] {
          read_bridges();
          return !lines_with(n.program->log(), from, {text}).empty();
        },
        patience);
  }
  // Waits for `n`'s media-ready of `f` among its events from index `from`.
  bool wait_ready(ProgramPeer& n, const SentFile& f, std::size_t from,
                  std::chrono::milliseconds patience = ph::kPatience) {
    const bool ok = ph::wait_until(
        [&] {
          read_bridges();
          const auto& events = n.bridge->events();
          for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].name == "media-ready" && events[i].payload == f.cid) return true;
          return false;
        },
        patience);
    EXPECT_TRUE(ok) << n.label << " never announced " << f.name;
    return ok;
  }
  fs::path part_of(const ProgramPeer& n, const SentFile& f) const {
    return n.dir / "media" / (f.cid + ".part");
  }
  fs::path partmeta_of(const ProgramPeer& n, const SentFile& f) const {
    return n.dir / "media" / (f.cid + ".partmeta");
  }
  std::string group_folder() const { return core::media::group_folder_name(group_id_, kGroupName); }

  // C opens `f`, which A sent and B holds: the bytes A and B serve and the copies C keeps.
  void open_once(ProgramPeer& a, ProgramPeer& b, ProgramPeer& c, const SentFile& f,
                 std::chrono::milliseconds patience) {
    const std::size_t mark_a = a.program->log_mark(), mark_b = b.program->log_mark();
    const std::size_t mark_c = c.program->log_mark();
    c.bridge->drain();
    const std::size_t events_from = c.bridge->events().size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.call("fetch_media_on_demand",
                       {{"cid", f.cid}, {"groupId", group_id_}, {"author", a.peer.to_base58()}}));
    ASSERT_TRUE(wait_ready(c, f, events_from, patience));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The download's end: the chunks are filed and the part files are gone.
    const bool filed = wait_log_reading(c, "Download complete: " + f.prefix(), mark_c);

    const std::string to_c = c.peer.to_base58();
    const std::uint64_t from_a = served_bytes(a.program->log(), mark_a, f, to_c);
    const std::uint64_t from_b = served_bytes(b.program->log(), mark_b, f, to_c);
    const Copies kept = copies_on_disk(c.dir, f);
    std::printf(
        "[ open     ] %s (%llu bytes): served %llu by A + %llu by B = %llu; C keeps %llu in %s; "
        "media-ready after %.1f s\n",
        f.name.c_str(), static_cast<unsigned long long>(f.size), static_cast<unsigned long long>(from_a),
        static_cast<unsigned long long>(from_b), static_cast<unsigned long long>(from_a + from_b),
        static_cast<unsigned long long>(kept.bytes), joined(kept.paths).c_str(), took);
    EXPECT_TRUE(filed) << "C never completed the download of " << f.name;
    EXPECT_EQ(from_a + from_b, f.size) << "the senders served the file's bytes more than once";
    EXPECT_EQ(kept.paths, std::vector<std::string>{"media/" + group_folder() + "/" + f.name})
        << "C keeps one copy, in the group's folder";
    EXPECT_EQ(kept.bytes, f.size);
    EXPECT_EQ(c.sql(fmt::format("select relative_path from media_index where cid='{}'", f.cid)),
              group_folder() + "/" + f.name);
  }

  static constexpr const char* kGroupName = "Viaje";
  std::string group_id_;
};

TEST_F(OpenMediaNodesTest, EachOpenMovesAndKeepsTheFileOnce) {
  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  // One file within the whole-file limit, one above it, one above the streamed bound; one
  // that only A holds; one that a slowed loopback lets C be killed in the middle of.
  const std::pair<const char*, std::uint64_t> plan[] = {{"pequeno.bin", 3 * kMiB + 123},
                                                        {"mediano.bin", 24 * kMiB + 5},
                                                        {"grande.bin", 258 * kMiB + 77},
                                                        {"solo_a.bin", 30 * kMiB + 9},
                                                        {"cortado.bin", 120 * kMiB + 3}};
  std::vector<SentFile> sent;
  for (const auto& [name, size] : plan) {
    SentFile f;
    f.name = name;
    f.size = size;
    f.path = files / name;
    f.cid = write_random_file(f.path, size, 4600 + sent.size());
    sent.push_back(std::move(f));
  }
  const SentFile &small = sent[0], &medium = sent[1], &big = sent[2], &only_a = sent[3], &cut = sent[4];

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ProgramPeer& c = start_node("C", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";
  for (ProgramPeer* n : {&a, &b, &c}) ASSERT_TRUE(n->bridge->listen("media-ready"));

  section("A sends the files into the group; B takes three of them", [&] {
    group_id_ = create_group_and_join(a, kGroupName, {&b, &c});
    ASSERT_FALSE(group_id_.empty());
    std::vector<std::string> paths;
    for (const auto& f : sent) paths.push_back(f.path.string());
    auto tokens = a.bridge->choose_files(paths);
    ASSERT_EQ(tokens.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto view =
          a.call("send_media_file",
                 {{"groupId", group_id_}, {"filePath", tokens[i]}, {"mimeType", "application/octet-stream"}});
      ASSERT_TRUE(view);
      ASSERT_EQ(view->value("media_cid", ""), sent[i].cid) << sent[i].name;
    }
    for (ProgramPeer* n : {&b, &c})
      ASSERT_TRUE(n->wait_sql(
          fmt::format("select count(*) from messages where group_id='{}' and media_cid != ''", group_id_),
          std::to_string(sent.size())))
          << n->label << " did not receive every message";
    for (const SentFile* f : {&small, &medium, &big}) {
      const std::size_t from = b.bridge->events().size();
      ASSERT_TRUE(b.call("download_by_cid", {{"cid", f->cid}}));
      ASSERT_TRUE(wait_ready(b, *f, from, kBigPatience));
    }
  });
  ASSERT_FALSE(HasFailure());

  section("C opens the 3 MiB file and deletes it at once", [&] {
    open_once(a, b, c, small, ph::kPatience);
    ASSERT_TRUE(c.call("delete_group_media", {{"groupId", group_id_}}));
    const std::size_t mark = c.program->log_mark();
    // The open's watch of the disk ends without bringing the file back.
    EXPECT_TRUE(wait_log_reading(c, "[ON-DEMAND] " + small.prefix() + " done", mark))
        << "the open never ended its watch";
    EXPECT_TRUE(copies_on_disk(c.dir, small).paths.empty()) << "the deleted file came back";
  });
  section("C opens the 24 MiB file", [&] { open_once(a, b, c, medium, ph::kPatience); });
  section("C opens the 258 MiB file", [&] { open_once(a, b, c, big, kBigPatience); });

  section("B, which lacks the file, is asked for it once", [&] {
    const std::size_t mark_b = b.program->log_mark();
    open_once(a, b, c, only_a, ph::kPatience);
    const std::string log = b.program->log();
    const std::string to_c = c.peer.to_base58();
    EXPECT_EQ(lines_with(log, mark_b, {"requested META for " + only_a.prefix()}).size(), 1u);
    EXPECT_EQ(lines_with(log, mark_b, {"Chunk read failed for " + only_a.prefix()}).size(), 0u)
        << "C asked B for chunks after B said it lacks the file";
    EXPECT_EQ(lines_with(log, mark_b, {"requested CID " + only_a.cid}).size(), 0u);
  });
  ASSERT_FALSE(HasFailure());

  section("C killed in a download whose file was filed meanwhile keeps no partial file", [&] {
    const std::string shape = probe_loopback_shape();
    if (!shape.empty()) {
      ASSERT_TRUE(shape_loopback(shape)) << shape;
    }
    ASSERT_TRUE(c.call("fetch_media_on_demand",
                       {{"cid", cut.cid}, {"groupId", group_id_}, {"author", a.peer.to_base58()}}));
    const bool partway = ph::wait_until([&] {
      json record = json::parse(ph::read_text(partmeta_of(c, cut)), nullptr, false);
      return !c.program->running() ||
             (record.is_object() && record.value("bytes_received", std::uint64_t{0}) >= 4 * kMiB);
    });
    ASSERT_TRUE(c.program->running()) << "C died; stderr:\n" << c.program->stderr_text();
    ASSERT_TRUE(partway) << "C's download never got under way";
    kill_node(c);
    ASSERT_TRUE(fs::exists(partmeta_of(c, cut))) << "C finished before it could be killed";
    // While C is down, a whole copy lands where the whole-file protocol files it.
    fs::copy_file(cut.path, c.dir / "media" / cut.cid);
    std::ofstream(c.dir / "media" / (cut.cid + ".mime")) << "application/octet-stream";

    const std::size_t mark_a = a.program->log_mark(), mark_b = b.program->log_mark();
    const std::size_t mark_c = c.program->log_mark();
    ASSERT_TRUE(restart_node(c));
    ASSERT_TRUE(c.bridge->listen("media-ready"));
    EXPECT_FALSE(fs::exists(part_of(c, cut))) << "the part file stays after the restart";
    EXPECT_FALSE(fs::exists(partmeta_of(c, cut))) << "the chunk record stays after the restart";
    ASSERT_TRUE(c.call("fetch_media_on_demand",
                       {{"cid", cut.cid}, {"groupId", group_id_}, {"author", a.peer.to_base58()}}));
    EXPECT_TRUE(c.program->wait_log("[ON-DEMAND-EARLY-EXIT] " + cut.prefix() + " already on disk", mark_c));
    EXPECT_TRUE(c.bridge->wait_event("media-ready", [&](const json& p) { return p == cut.cid; }));
    const std::string to_c = c.peer.to_base58();
    EXPECT_EQ(
        served_bytes(a.program->log(), mark_a, cut, to_c) + served_bytes(b.program->log(), mark_b, cut, to_c),
        0u);
    EXPECT_EQ(copies_on_disk(c.dir, cut).paths, std::vector<std::string>{"media/" + cut.cid});
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::open_media_nodes_test
