// Large downloads between three real programs over a slowed loopback: B downloads a 40 MiB file
// that A sent to their group; C takes the same file from A and B at once and finishes from A
// alone when B dies; C killed in the middle of a download keeps its chunk record and resumes
// from it; a copy corrupted on B's disk fails C's check and the next attempt takes A's good
// copy; and cancelling every download stops them all and keeps their partial files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::download_nodes_test {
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
// The chunk size this test expects of the programs. The chunk record's chunk_size field must equal
// it, and the log texts matched below spell the same value as 2097152 bytes.
constexpr std::uint64_t kChunk = 2 * kMiB;

// Drops newlines and spaces from the end only, so that a tool's output line can be compared with a
// literal. Inner spaces stay, and an empty string comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns fewer than `n` bytes when the file ends early, and none when it cannot be opened.
// Comparing two results with == therefore compares their lengths as well as their bytes.
std::string read_range(const fs::path& p, std::uint64_t offset, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // gcount() is what the last read really delivered. Without this cut a short read would leave
  // zero bytes at the end that look like file content.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// Uses the overload that reports through an error code, so a missing file gives 0 and fails a
// comparison with the expected size instead of throwing out of the test.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The chunk flags a record's bitmap text names: chunk 0 in the most significant bit of the
// first byte; chunks past the text are absent.
std::vector<bool> chunk_flags(const std::string& hex, std::uint64_t n) {
  // One hex digit covers four chunks, its highest bit being the lowest index. The text "a0" starts
  // with 1010, so chunks 0 and 2 are present: for chunk 2, 10 >> (3 - 2) is 5, whose low bit is 1;
  // for chunk 1, 10 >> 2 is 2, whose low bit is 0. Letters must be lower case for the digit
  // arithmetic to hold.
  std::vector<bool> flags(n, false);
  for (std::uint64_t i = 0; i < n && i / 4 < hex.size(); ++i) {
    const char c = hex[i / 4];
    const int nibble = c >= 'a' ? c - 'a' + 10 : c - '0';
    flags[i] = (nibble >> (3 - i % 4)) & 1;
  }
  return flags;
}

// A full chunk except for the last one, which is what remains. For 12 MiB + 345 bytes, index 6
// gives 345. `index` must lie within the file, because the subtraction is unsigned and would wrap
// around.
std::uint64_t chunk_length(std::uint64_t index, std::uint64_t total) {
  return std::min(kChunk, total - index * kChunk);
}

// The chunk indexes of the "Requesting chunk N " lines of `log` from byte `from`.
// The chunks of `cid` a holder served to `asker` after byte `from` of the holder's log.
std::set<std::uint64_t> served_chunks(const std::string& log, std::size_t from, std::string_view cid_prefix,
                                      const std::string& asker) {
  // A set, so a chunk served twice counts once and the sets of two holders can be merged.
  std::set<std::uint64_t> out;
  constexpr std::string_view kText = "Serving CHUNK ";
  for (const auto& line : lines_with(log, from, {std::string(kText)})) {
    if (line.find(fmt::format(" for {}", cid_prefix)) == std::string::npos) continue;
    if (line.find(" to " + asker) == std::string::npos) continue;
    // The number after the text is a byte offset, and dividing by the chunk size turns it into an
    // index: 6291456 becomes chunk 3. std::stoull stops at the first character that is not a
    // digit, so the rest of the line does no harm.
    out.insert(std::stoull(line.substr(line.find(kText) + kText.size())) / (2 * 1024 * 1024));
  }
  return out;
}

// The scheduler's lines of a log from byte `from`, for a failure's message (the first 60).
std::string swarm_lines(const std::string& log, std::size_t from) {
  std::string out;
  std::size_t n = 0;
  for (const auto& line : lines_with(log, from, {"[MEDIA-"}))
    if (n++ < 60) out += line + "\n";
  return out;
}

// One file A sends: its name, size and content identifier.
struct SentFile {
  std::string name;
  std::uint64_t size = 0;
  std::string cid;
  fs::path path;
  // The first 16 characters of the CID, the form in which the log lines this test waits for name a
  // file.
  std::string prefix() const { return cid.substr(0, 16); }
};

// The holders log every chunk they serve, so the test sees which chunks C asked for.
constexpr const char* kLogFilter = "quillbeam=info,libp2p=info,quillbeam_desktop::network=debug";

// The helpers work on log positions: a test takes log_mark() before it acts and passes it on, so
// that lines of an earlier section cannot satisfy a later check. Helpers that return bool also
// record the failure where a message is useful, and leave it to the caller whether to go on.
class DownloadNodesTest : public testing::ProgramNodesTest {
 protected:
  // The filter is set here, before the test body starts any node, since a process gets its
  // environment when it is started.
  void SetUp() override {
    ProgramNodesTest::SetUp();
    ::setenv(log::kFilterEnv, kLogFilter, 1);  // the programs inherit it
  }
  // The variable is removed again so that programs started by later tests in this process do not
  // inherit the debug filter.
  void TearDown() override {
    ProgramNodesTest::TearDown();
    ::unsetenv(log::kFilterEnv);
  }

  // The orderly way down: the bridge goes first, then the program must exit with code 0. The
  // folder stays, so restart_listening can bring the node back with its data.
  void stop_node(ProgramPeer& n) {
    n.bridge.reset();
    EXPECT_EQ(n.program->stop(), 0) << n.label << " stderr:\n" << n.program->stderr_text();
  }
  // Starts `n` again on its folder and listens to its media-ready events; false when it did
  // not come up (the failure is reported).
  bool restart_listening(ProgramPeer& n) {
    if (!restart_node(n)) return false;
    // A subscription belongs to the bridge, which stop_node has dropped, so it has to be made
    // again before any wait_ready on the restarted node.
    if (!n.bridge->listen("media-ready")) {
      // ADD_FAILURE because googletest's fatal assertions can only be used in functions that
      // return void.
      ADD_FAILURE() << n.label << "'s bridge refused the media-ready subscription";
      return false;
    }
    return true;
  }
  // `n` logged a connection to `other` after byte `from` of its log.
  bool connected_since(ProgramPeer& n, const ProgramPeer& other, std::size_t from) {
    // `from` has to be taken before the restart that causes the connection. Taken later it could
    // miss the line, taken much earlier it could match an old connection.
    const bool ok = n.program->wait_log("peer " + other.peer.to_base58() + " via", from).has_value();
    EXPECT_TRUE(ok) << n.label << " never connected to " << other.label;
    return ok;
  }

  // Asks `n`'s scheduler alone for `f`. An open also sends the whole-file request to the
  // author, which would race the chunked download this test watches and file the item
  // elsewhere.
  bool download(ProgramPeer& n, const SentFile& f) {
    // True says only that the call returned a value. The end of the download is seen through
    // wait_ready or the log.
    return n.call("download_by_cid", {{"cid", f.cid}}).has_value();
  }
  // The scheduler's and the connections' lines of `n`'s log after byte `from`, the first 60
  // and the last 40, for a failure.
  void dump_downloads(ProgramPeer& n, std::size_t from) {
    // The position is limited to the log's length because substr throws when it starts past the
    // end.
    const std::string log = n.program->log().substr(std::min(from, n.program->log().size()));
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
      const auto end = log.find('\n', at);
      // The last line may have no newline yet. It is still taken, and the loop then ends at the
      // break below.
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const bool wanted =
          line.find("[MEDIA-") != std::string::npos || line.find("CONNECTION") != std::string::npos ||
          line.find("[DEDUP]") != std::string::npos || line.find("Failure") != std::string::npos;
      // Lines written per chunk are left out, as a large file would fill the printed places with
      // them and hide the state changes.
      if (wanted && line.find("Requesting chunk") == std::string::npos &&
          line.find("Received CHUNK") == std::string::npos)
        lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // With 150 lines this prints 0 to 59 and 110 to 149; with 100 or fewer it prints them all,
    // each once. Adding 40 to `i` instead of subtracting it from the size keeps the unsigned
    // arithmetic from wrapping on a short list.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (i < 60 || i + 40 >= lines.size()) std::printf("[ %s log ] %s\n", n.label.c_str(), lines[i].c_str());
  }
  bool wait_ready(ProgramPeer& n, const SentFile& f) {
    // The event's payload is the bare CID, so announcements of other files pass by without ending
    // the wait.
    const bool ok =
        n.bridge->wait_event("media-ready", [&](const json& p) { return p == f.cid; }).has_value();
    EXPECT_TRUE(ok) << n.label << " never announced " << f.name;
    return ok;
  }
  // Counts without a mark, over all the events the bridge holds, including one that wait_ready has
  // already seen. A finished file is therefore expected to give 1, and a second announcement would
  // show as 2.
  std::size_t ready_count(ProgramPeer& n, const SentFile& f) {
    n.bridge->drain();
    std::size_t count = 0;
    for (const auto& e : n.bridge->events()) count += e.name == "media-ready" && e.payload == f.cid;
    return count;
  }

  // Unfinished bytes lie directly under media by CID, while a finished file lies in the group's
  // folder under its sent name. This is how expect_filed can tell that nothing was left behind.
  fs::path part_of(const ProgramPeer& n, const SentFile& f) const {
    return n.dir / "media" / (f.cid + ".part");
  }
  fs::path partmeta_of(const ProgramPeer& n, const SentFile& f) const {
    return n.dir / "media" / (f.cid + ".partmeta");
  }
  // The record's bytes_received; none while it is absent or unreadable.
  std::optional<std::uint64_t> bytes_recorded(const ProgramPeer& n, const SentFile& f) const {
    // Polled while the program writes, so an absent, empty or half-written record is normal. With
    // exceptions off, the parser returns a discarded value for such text, which is not an object
    // and gives nullopt.
    json record = json::parse(ph::read_text(partmeta_of(n, f)), nullptr, false);
    // Indexing a missing key on this non-const object inserts null, which is not a number, so a
    // record without the field also gives nullopt.
    if (!record.is_object() || !record["bytes_received"].is_number_unsigned()) return std::nullopt;
    return record["bytes_received"].get<std::uint64_t>();
  }

  // Where `n` filed `f`: the media index's path, which must be the group folder and the
  // sent name, and a file there whose SHA-256 is the CID, with its type beside it.
  void expect_filed(ProgramPeer& n, const SentFile& f) {
    // Needs group_id_, so it can only be used after the group has been created.
    const std::string folder = core::media::group_folder_name(group_id_, kGroupName);
    const std::string rel = n.sql(fmt::format("select relative_path from media_index where cid='{}'", f.cid));
    EXPECT_EQ(rel, folder + "/" + f.name) << n.label;
    EXPECT_EQ(file_sha256(n.dir / "media" / rel), f.cid) << n.label << " filed other bytes for " << f.name;
    EXPECT_EQ(ph::read_text(n.dir / "media" / folder / (f.cid + ".mime")), "application/octet-stream");
    EXPECT_FALSE(fs::exists(part_of(n, f))) << n.label;
    EXPECT_FALSE(fs::exists(partmeta_of(n, f))) << n.label;
  }

  static constexpr const char* kGroupName = "Viaje";
  // Empty until the first section fills it; later sections build paths from it.
  std::string group_id_;
};

// The sections share three nodes and build on each other: B's finished copy makes it C's second
// holder, and A, B and C must all be running again when the cancel section starts. They cannot be
// reordered or run alone. An ASSERT inside a section's lambda leaves just that lambda, so the
// HasFailure check after each section is what stops the test.
TEST_F(DownloadNodesTest, ThreeNodesShareResumeVerifyAndCancelLargeDownloads) {
  if (!run_tool("command -v tc >/dev/null 2>&1"))
    GTEST_SKIP() << "tc (iproute2) is missing, so the loopback cannot be slowed for the downloads";
  const std::string shape = probe_loopback_shape();

  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  // Sizes above the whole-file limit, so that every one is fetched in chunks: the first is
  // twenty chunks, enough for two holders to share, and small enough that a sanitizer build
  // moves it in seconds; the two that are cancelled are large enough that neither ends
  // before the cancel.
  const std::pair<const char*, std::uint64_t> plan[] = {
      {"paquete.bin", 40 * kMiB}, {"segundo.bin", 32 * kMiB}, {"tercero.bin", 12 * kMiB + 345},
      {"cuarto.bin", 150 * kMiB}, {"quinto.bin", 150 * kMiB}, {"sexto.bin", 16 * kMiB + 12345}};
  std::vector<SentFile> sent;
  for (const auto& [name, size] : plan) {
    SentFile f;
    f.name = name;
    f.size = size;
    f.path = files / name;
    // The seed grows with the list, 1000 to 1005, so the files differ in content. The two of 150
    // MiB would otherwise have the same bytes and the same CID, and would count as one download.
    f.cid = write_random_file(f.path, size, 1000 + sent.size());
    sent.push_back(std::move(f));
  }
  // References into `sent`, which must not grow from here on, because a reallocation would leave
  // them dangling.
  const SentFile &big = sent[0], &resumed = sent[1], &corrupted = sent[2], &cancel_a = sent[3],
                 &cancel_b = sent[4], &after_cancel = sent[5];

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ProgramPeer& c = start_node("C", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";
  // Subscribed before any download starts, so no announcement can come too early to be seen.
  for (ProgramPeer* n : {&a, &b, &c}) ASSERT_TRUE(n->bridge->listen("media-ready"));

  section("group and files", [&] {
    group_id_ = create_group_and_join(a, kGroupName, {&b, &c});
    ASSERT_FALSE(group_id_.empty());
    std::vector<std::string> paths;
    for (const auto& f : sent) paths.push_back(f.path.string());
    // The send call takes a token of the file chooser as its filePath, not a plain path. The
    // tokens are matched to the files by position, hence the check on their number.
    auto tokens = a.bridge->choose_files(paths);
    ASSERT_EQ(tokens.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto view =
          a.call("send_media_file",
                 {{"groupId", group_id_}, {"filePath", tokens[i]}, {"mimeType", "application/octet-stream"}});
      ASSERT_TRUE(view);
      ASSERT_EQ(view->value("media_cid", ""), sent[i].cid) << sent[i].name << " is stored as it was sent";
    }
    for (ProgramPeer* n : {&b, &c})
      ASSERT_TRUE(n->wait_sql(
          fmt::format("select count(*) from messages where group_id='{}' and media_cid != ''", group_id_),
          std::to_string(sent.size())))
          << n->label << " did not receive every message";
  });
  ASSERT_FALSE(HasFailure());
  // Slowing starts after the group is joined and the messages have arrived, so the setup runs at
  // full speed. Without netem the test goes on unslowed, and the checks that a download is still
  // under way then depend on the machine's speed.
  if (shape.empty()) {
    std::printf("[ loopback ] not slowed: this kernel has no netem\n");
  } else {
    ASSERT_TRUE(shape_loopback(shape)) << shape;
    std::printf("[ loopback ] %s\n", shape.c_str());
  }

  section("B fetches the 40 MiB file from A", [&] {
    const std::size_t mark = b.program->log_mark();
    ASSERT_TRUE(download(b, big));
    ASSERT_TRUE(wait_ready(b, big));
    EXPECT_TRUE(b.program->wait_log("Download complete: " + big.prefix(), mark)) << "not a chunked download";
    expect_filed(b, big);
  });
  ASSERT_FALSE(HasFailure());

  section("C fetches from A and B at once and finishes from A when B dies", [&] {
    const std::size_t mark = c.program->log_mark();
    ASSERT_TRUE(download(c, big));
    const std::string from_a = "Received CHUNK (2097152 bytes) from " + a.peer.to_base58();
    const std::string from_b = "Received CHUNK (2097152 bytes) from " + b.peer.to_base58();
    // Three full chunks from each holder are 12 MiB of the 40, which proves sharing and still
    // leaves work for A. The wait also ends when C dies, so that the next check can report that
    // instead of a timeout.
    const bool both = ph::wait_until([&] {
      const std::string log = c.program->log();
      return !c.program->running() ||
             (lines_with(log, mark, {from_a}).size() >= 3 && lines_with(log, mark, {from_b}).size() >= 3);
    });
    ASSERT_TRUE(c.program->running()) << "C died; stderr:\n" << c.program->stderr_text();
    ASSERT_TRUE(both) << "C did not take chunks from both peers; C's download lines:\n"
                      << swarm_lines(c.program->log(), mark);
    // A finished download has no record any more, so nullopt here also means that C was too fast
    // and the kill would prove nothing.
    const auto before_kill = bytes_recorded(c, big);
    ASSERT_TRUE(before_kill && *before_kill < big.size) << "C finished before B could be stopped";
    kill_node(b);
    std::printf("[ progress ] B killed at %llu of %llu bytes\n",
                static_cast<unsigned long long>(*before_kill), static_cast<unsigned long long>(big.size));
    if (!wait_ready(c, big)) {
      dump_downloads(c, mark);
      // A's whole log is searched, from byte 0, because no mark was taken on A in this section.
      dump_downloads(a, 0);
      FAIL();
    }
    EXPECT_TRUE(c.program->wait_log("Download complete: " + big.prefix(), mark));
    expect_filed(c, big);
    const std::string log = c.program->log();
    EXPECT_EQ(lines_with(log, mark, {"Download complete: " + big.prefix()}).size(), 1u);
    EXPECT_EQ(ready_count(c, big), 1u);
    EXPECT_EQ(lines_with(log, mark, {"CID mismatch"}).size(), 0u);
  });
  ASSERT_FALSE(HasFailure());

  section("B comes back", [&] {
    const std::size_t mark_a = a.program->log_mark(), mark_c = c.program->log_mark();
    ASSERT_TRUE(restart_listening(b));
    connected_since(a, b, mark_a);
    connected_since(c, b, mark_c);
  });
  ASSERT_FALSE(HasFailure());

  section("C killed mid-download resumes from its chunk record", [&] {
    EXPECT_EQ(ready_count(c, big), 1u) << "the 40 MiB file was announced more than once";
    ASSERT_TRUE(download(c, resumed));
    // A quarter of 32 MiB is 8 MiB, four of the sixteen chunks: enough to have something to resume
    // and early enough that C is not done.
    const bool partway = ph::wait_until([&] {
      const auto got = bytes_recorded(c, resumed);
      return !c.program->running() || (got && *got >= resumed.size / 4);
    });
    ASSERT_TRUE(c.program->running()) << "C died; stderr:\n" << c.program->stderr_text();
    ASSERT_TRUE(partway) << "C's record never reached a quarter of the file";
    kill_node(c);
    ASSERT_TRUE(fs::exists(partmeta_of(c, resumed))) << "C finished before it could be killed";
    ASSERT_TRUE(fs::exists(part_of(c, resumed)));
    // The part file has its full length from the start, so its size says nothing about progress.
    // Only the record tells which ranges hold real bytes.
    EXPECT_EQ(file_size_or_zero(part_of(c, resumed)), resumed.size) << "the part file is pre-sized";

    const std::string record_path = partmeta_of(c, resumed).string();
    // keys_unsorted lists the fields in the order they stand in the file, where plain keys would
    // sort them, so the field order is checked too.
    EXPECT_EQ(trimmed(run_tool("jq -c keys_unsorted '" + record_path + "'").value_or("jq failed")),
              R"(["total_size","mime_type","bytes_received","bitmap_hex","chunk_size"])");
    // The values come as an array in a fixed order. A missing field turns into null and fails the
    // type or value checks below; a failed jq gives "null", which is not an array.
    const json fields = json::parse(
        run_tool("jq -c '[.total_size, .mime_type, .bytes_received, .bitmap_hex, .chunk_size]' '" +
                 record_path + "'")
            .value_or("null"),
        nullptr, false);
    ASSERT_TRUE(fields.is_array() && fields.size() == 5) << ph::read_text(record_path);
    EXPECT_EQ(fields[0], resumed.size);
    EXPECT_EQ(fields[1], "application/octet-stream");
    EXPECT_EQ(fields[4], kChunk);
    ASSERT_TRUE(fields[2].is_number_unsigned() && fields[3].is_string());
    // Rounded up so that a partial last chunk counts. Here 32 MiB gives exactly 16; 12 MiB + 345
    // bytes would give 7.
    const std::uint64_t n = (resumed.size + kChunk - 1) / kChunk;
    const std::vector<bool> flags = chunk_flags(fields[3].get<std::string>(), n);
    std::uint64_t covered = 0;
    std::set<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!flags[i]) {
        missing.insert(i);
        continue;
      }
      // Each chunk marked present is compared with the sent file at the same offset, since a
      // resume will not fetch it again. Five marked chunks of this file must add up to 10485760
      // bytes.
      covered += chunk_length(i, resumed.size);
      const auto len = static_cast<std::size_t>(chunk_length(i, resumed.size));
      EXPECT_TRUE(read_range(part_of(c, resumed), i * kChunk, len) ==
                  read_range(resumed.path, i * kChunk, len))
          << "chunk " << i << " is marked present but holds other bytes";
    }
    EXPECT_EQ(fields[2].get<std::uint64_t>(), covered) << "bytes_received is what the bitmap covers";
    // Both checks give the resume its meaning: with nothing missing there would be nothing to
    // fetch, and with nothing covered a download from the start would pass as well.
    ASSERT_FALSE(missing.empty());
    ASSERT_GT(covered, 0u);

    // Taken while C is down, so the holders' lines after these marks belong to the restarted C.
    const std::size_t mark_a = a.program->log_mark(), mark_b = b.program->log_mark();
    const std::size_t resume_mark = c.program->log_mark();
    ASSERT_TRUE(restart_listening(c));
    connected_since(c, a, resume_mark);
    connected_since(c, b, resume_mark);
    connected_since(a, c, mark_a);
    connected_since(b, c, mark_b);
    ASSERT_TRUE(download(c, resumed));
    // The number in this line is the file's total of 16 chunks, not how many are left.
    EXPECT_TRUE(c.program->wait_log(fmt::format("Resuming {} from bitmap ({} chunks)", resumed.prefix(), n),
                                    resume_mark));
    if (!wait_ready(c, resumed)) {
      dump_downloads(c, resume_mark);
      dump_downloads(a, mark_a);
      FAIL();
    }
    EXPECT_TRUE(c.program->wait_log("Download complete: " + resumed.prefix(), resume_mark));
    // Read from the holders' logs, because C may take any missing chunk from either of them. A
    // download begun anew would give all 16 indexes and differ from `missing`.
    std::set<std::uint64_t> asked =
        served_chunks(a.program->log(), mark_a, resumed.prefix(), c.peer.to_base58());
    const std::set<std::uint64_t> from_b =
        served_chunks(b.program->log(), mark_b, resumed.prefix(), c.peer.to_base58());
    asked.insert(from_b.begin(), from_b.end());
    EXPECT_EQ(asked, missing) << "after the restart C asks for exactly the chunks its record lacked";
    expect_filed(c, resumed);
  });
  ASSERT_FALSE(HasFailure());

  section("a copy corrupted on B fails C's check; A's copy then completes it", [&] {
    ASSERT_TRUE(download(b, corrupted));
    ASSERT_TRUE(wait_ready(b, corrupted));
    const std::string rel =
        b.sql(fmt::format("select relative_path from media_index where cid='{}'", corrupted.cid));
    ASSERT_FALSE(rel.empty());
    // The program is stopped before its file is changed on disk, and the restart below then serves
    // the changed bytes.
    stop_node(b);
    {
      // One byte of chunk 5 flipped.
      std::fstream f(b.dir / "media" / rel, std::ios::binary | std::ios::in | std::ios::out);
      // 5 * 2097152 + 12345 is 10498105, inside chunk 5 and well before the end at 12583257. Size
      // and chunk count stay right, so only the content check can notice.
      const std::streamoff at = static_cast<std::streamoff>(5 * kChunk + 12345);
      f.seekg(at);
      char byte = 0;
      f.read(&byte, 1);
      // XOR with a value that is not zero always changes the byte, whatever it was.
      byte = static_cast<char>(byte ^ 0x5a);
      // The read moved the position on by one, and a file stream needs a seek between reading and
      // writing. The block's end closes the stream, so the hash below sees the written byte.
      f.seekp(at);
      f.write(&byte, 1);
    }
    ASSERT_NE(file_sha256(b.dir / "media" / rel), corrupted.cid);
    std::size_t mark_c = c.program->log_mark();
    ASSERT_TRUE(restart_listening(b));
    ASSERT_TRUE(connected_since(c, b, mark_c));
    // A goes only after B is back and connected, which leaves the corrupted copy as the only one C
    // can fetch.
    stop_node(a);

    const std::size_t mark = c.program->log_mark();
    ASSERT_TRUE(download(c, corrupted));
    ASSERT_TRUE(c.program->wait_log("CID mismatch for " + corrupted.prefix(), mark))
        << "C completed a copy that is not the CID's";
    // Waited for rather than checked once, since the files may be removed a moment after the
    // mismatch is logged.
    EXPECT_TRUE(ph::wait_until([&] {
      return !fs::exists(part_of(c, corrupted)) && !fs::exists(partmeta_of(c, corrupted));
    })) << "the part files of the failed download stay";
    EXPECT_EQ(c.sql(fmt::format("select count(*) from media_index where cid='{}'", corrupted.cid)), "0");
    EXPECT_EQ(ready_count(c, corrupted), 0u);

    mark_c = c.program->log_mark();
    ASSERT_TRUE(restart_listening(a));
    ASSERT_TRUE(connected_since(c, a, mark_c));
    // Taken once A is connected, so the lines checked after it belong to the second attempt alone.
    const std::size_t retry_mark = c.program->log_mark();
    ASSERT_TRUE(download(c, corrupted));
    if (!wait_ready(c, corrupted)) {
      dump_downloads(c, mark);
      FAIL();
    }
    EXPECT_TRUE(c.program->wait_log("Download complete: " + corrupted.prefix(), retry_mark));
    const std::string log = c.program->log();
    EXPECT_EQ(lines_with(log, retry_mark, {"CID mismatch"}).size(), 0u);
    // B is still running with its bad copy, so the absence of requests to it shows a choice by C
    // and not a lost peer.
    EXPECT_EQ(lines_with(log, retry_mark, {"Requesting chunk ", " from " + b.peer.to_base58()}).size(), 0u)
        << "the peer that sent bad bytes is passed over while A has the file";
    expect_filed(c, corrupted);
  });
  ASSERT_FALSE(HasFailure());

  section("cancel-all stops every download and keeps the partial files", [&] {
    const std::size_t mark = c.program->log_mark();
    ASSERT_TRUE(c.call("download_by_cid", {{"cid", cancel_a.cid}}));
    ASSERT_TRUE(c.call("download_by_cid", {{"cid", cancel_b.cid}}));
    // Both records must show received bytes before the cancel. Otherwise one download might still
    // be queued, and the count of two running downloads below would not hold.
    const bool both_running = ph::wait_until([&] {
      const auto got_a = bytes_recorded(c, cancel_a), got_b = bytes_recorded(c, cancel_b);
      return !c.program->running() || (got_a && got_b && *got_a > 0 && *got_b > 0);
    });
    ASSERT_TRUE(c.program->running()) << "C died; stderr:\n" << c.program->stderr_text();
    ASSERT_TRUE(both_running) << "C never had both downloads under way";
    const std::size_t cancel_mark = c.program->log_mark();
    ASSERT_TRUE(c.call("cancel_all_media_downloads"));
    const auto dropped = c.program->wait_log("Cancel-all: dropped ", cancel_mark);
    ASSERT_TRUE(dropped);
    EXPECT_NE(dropped->find("and 2 running downloads"), std::string::npos) << *dropped;
    // Read after the cancel is logged, as the baseline for the comparison at the end: a chunk
    // written later would change bytes_received and the bitmap.
    const std::string record_a = ph::read_text(partmeta_of(c, cancel_a));
    const std::string record_b = ph::read_text(partmeta_of(c, cancel_b));
    ASSERT_FALSE(record_a.empty());
    ASSERT_FALSE(record_b.empty());

    // Another download running to its end shows that the scheduler went on without them.
    ASSERT_TRUE(c.call("download_by_cid", {{"cid", after_cancel.cid}}));
    ASSERT_TRUE(c.program->wait_log("Download complete: " + after_cancel.prefix(), cancel_mark));
    expect_filed(c, after_cancel);
    const std::string log = c.program->log();
    for (const SentFile* f : {&cancel_a, &cancel_b}) {
      SCOPED_TRACE(f->name);
      EXPECT_EQ(ph::read_text(partmeta_of(c, *f)), f == &cancel_a ? record_a : record_b)
          << "the record changed after the cancel";
      EXPECT_EQ(file_size_or_zero(part_of(c, *f)), f->size) << "the part file stays";
      EXPECT_EQ(lines_with(log, mark, {"Download complete: " + f->prefix()}).size(), 0u);
      // Looks from the cancel on, because the first activation of both downloads lies before that
      // mark. A later one would mean that the scheduler had taken them up again.
      EXPECT_EQ(lines_with(log, cancel_mark, {"Activated download for " + f->prefix()}).size(), 0u);
      EXPECT_EQ(c.sql(fmt::format("select count(*) from media_index where cid='{}'", f->cid)), "0");
      EXPECT_EQ(ready_count(c, *f), 0u);
    }
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::download_nodes_test
