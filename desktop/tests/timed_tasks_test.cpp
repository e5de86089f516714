/*
 * Runs the desktop node's background tasks on a private io_context with a manual clock, and
 * compares the events, network commands, log lines and saved registry they produce with exact
 * expected times. A typical test fills the shared AppState, spawns tasks, settles them into their
 * first wait, then advances the clock and settles again. The fixture turns what the host double
 * and the command channel received into lines stamped with the clock's time. The log is one file
 * for the whole process, so a test counts only what was added after its own start. The registry
 * saver's file work runs on a real thread, which is why some checks poll in real time.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "base/testing/test_support.h"
#include "core/src/vessa/registry_file.h"
#include "desktop/src/main/setup_tasks.h"
#include "desktop/src/main/status_tasks.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::timed_tasks_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::vessa::VessaPeer;
using core::vessa::VessaRegistry;

// Registry ages are measured from this wall-clock second, the starting point of the manual clock.
constexpr std::int64_t kStartUnix = 1'700'000'000;
constexpr auto kUnbounded = std::numeric_limits<std::size_t>::max();

PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

// The process's log file, installed once for every test of the program.
std::optional<fs::path> log_file() {
  // The inner static keeps the log folder alive until the process ends. A failed installation is
  // remembered as nullopt and not tried again.
  static std::optional<fs::path> file = []() -> std::optional<fs::path> {
    static qb::testing::TempDir logs;
    if (!log::init_logging(logs.path())) return std::nullopt;
    return logs / "quillbeam.log";
  }();
  return file;
}

std::string log_text() {
  if (!log_file() || !log::installed()) return {};
  // Without the flush, lines still in the logger's buffer would be missing from the file and the
  // counts would come out too low.
  log::installed()->flush();
  std::ifstream in(*log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// last_seen is in Unix seconds, on the same scale as kStartUnix, and must not be negative because
// it is cast to unsigned.
VessaPeer registry_entry(PeerId peer, std::int64_t last_seen, std::vector<std::string> addrs) {
  VessaPeer p;
  p.peer_id = std::move(peer);
  p.last_seen = static_cast<std::uint64_t>(last_seen);
  p.multiaddrs = std::move(addrs);
  return p;
}

// The tasks on a private io_context and a manual clock, with a network handle whose
// commands the test reads and a host double that records every event.
struct TimedTasksTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the channels need io's executor, and
  // the constructor's network handle needs the channels and the clock.
  qb::testing::TempDir dir;
  asio::io_context io;
  ManualClock clock{kStartUnix};
  NetworkChannels ch = make_network_channels(io.get_executor());
  desktop::testing::HostDouble host;
  PeerId self = new_peer();
  std::shared_ptr<AppState> state;
  asio::thread_pool blocking{1};
  std::map<PeerId, std::string> names;
  std::size_t events_seen = 0;
  // Length of the log when the test began; logged() searches from here, so lines of earlier tests
  // do not count.
  std::size_t log_mark = 0;
  // Number of spawned tasks that ended with an exception. Such an exception would otherwise go
  // unnoticed, so tests compare this with 0 at their end.
  int failures = 0;

  TimedTasksTest() {
    state = build_app_state(AppStateParts{
        .data_dir = dir.path(),
        .local_peer_id = self,
        .store = nullptr,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock),
    });
    names[self] = "self";
    log_mark = log_text().size();
  }
  // Lets queued file work finish while the members still exist. The pool's own destructor would
  // stop it and drop work not yet started.
  ~TimedTasksTest() override { blocking.join(); }

  void spawn(Task<void> task) {
    // Nothing of the task runs yet; it starts at the next settle().
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e) { failures += e ? 1 : 0; });
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and a later poll would then return
    // at once without running anything. poll() itself does not block: it returns when no handler
    // is ready.
    io.restart();
    io.poll();
  }
  // Runs what is ready until `done` holds (the saver's file work ends on another thread).
  bool settle_until(const std::function<bool()>& done) {
    // At least five seconds of real time in all before giving up. The manual clock does not move
    // here, so no timer falls due because of the waiting.
    for (int i = 0; i < 5000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  long now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }

  // Peers without a short name appear in base58, so an unexpected one can still be identified in a
  // failure message.
  std::string name_of(const PeerId& p) const {
    auto it = names.find(p);
    return it == names.end() ? p.to_base58() : it->second;
  }
  // Commands of other kinds still give a line, so a stray one breaks the comparison with the
  // expected timeline.
  std::string describe(const NetworkCommand& cmd) const {
    if (auto* c = std::get_if<net_cmd::AddPeerAddress>(&cmd))
      return "add " + name_of(c->peer) + " " + c->addr.to_string();
    if (auto* c = std::get_if<net_cmd::Dial>(&cmd)) return "dial " + c->addr.to_string();
    if (auto* c = std::get_if<net_cmd::RequestMediaFromAll>(&cmd)) return "media-from-all " + c->cid;
    return "other command";
  }
  // What was emitted and sent since the last call, each line led by the time in seconds.
  void take(std::vector<std::string>& into) {
    const std::string at = fmt::format("{:.1f} ", static_cast<double>(now_ms()) / 1000.0);
    std::vector<std::string> events;
    // The index lives in the fixture, so an event is reported by one call only and the next call
    // goes on after it.
    for (; events_seen < host.events.size(); ++events_seen)
      events.push_back(at + host.events[events_seen].first + " " + host.events[events_seen].second);
    // Events of different tasks in one step have no order of their own.
    std::sort(events.begin(), events.end());
    // Within one step the events come before the commands, whatever their real order was. The
    // commands keep the order in which they were sent.
    into.insert(into.end(), events.begin(), events.end());
    while (auto cmd = ch.commands.try_receive()) into.push_back(at + "cmd " + describe(*cmd));
  }
  // Moves the clock in 500 ms steps (no tick is ever late) up to `ms`, recording each step.
  void step_to(long ms, std::vector<std::string>& timeline) {
    // The target should be a multiple of 500 ms from the start; any other value is overshot to the
    // next step.
    while (now_ms() < ms) {
      clock.advance(500ms);
      settle();
      take(timeline);
    }
  }
  int logged(std::string_view needle) {
    const std::string text = log_text();
    int n = 0;
    // Moving on by one character means that overlapping matches would count too. The needle may
    // contain a newline to pin down the end of a log line.
    for (auto pos = text.find(needle, log_mark); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }
  std::size_t registry_size() {
    // The test thread cannot await the lock, so it only tries it. A registry held by a task reads
    // as 0, the same as an empty one, so call this between steps.
    auto guard = state->vessa_registry->try_lock();
    return guard ? (*guard)->size() : 0;
  }
  bool storage_map_has(const PeerId& p) {
    std::lock_guard l(state->network.cells().storage_peers_mu);
    return state->network.cells().storage_peer_map.contains(p);
  }
  void set_registry(std::vector<VessaPeer> entries) {
    auto guard = state->vessa_registry->try_lock();
    // A fatal assertion leaves only this helper; the calling test goes on with the old registry.
    ASSERT_TRUE(guard);
    **guard = VessaRegistry(std::move(entries));
  }
  std::vector<std::string> saved_peers() {
    std::ifstream in(dir / core::vessa::kRegistryFile);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = core::vessa::parse_registry_json(ss.str());
    std::vector<std::string> out;
    // The parse error is returned as the only entry, so a broken file shows its reason in the
    // failed comparison.
    if (!parsed) return {"unreadable: " + parsed.error().text()};
    for (const auto& p : *parsed) out.push_back(name_of(p.peer_id));
    return out;
  }

  // The setup step's tasks and the network start's status tasks, in their start order.
  void spawn_all(Channel<std::string> segments) {
    spawn(upload_progress_forwarder(state, host.app, clock));
    spawn(hls_segment_fetch_task(state, host.app, clock, segments));
    spawn(vessa_registry_saver(state, host.app, clock, blocking));
    spawn(vessa_registry_pruner(state, host.app, clock));
    spawn(vessa_warm_up_task(state, host.app, clock));
    spawn(attestations_forwarder(state, host.app, clock));
    spawn(peers_changed_forwarder(state, host.app, clock));
    spawn(autonat_probe_watchdog(state, host.app, clock));
    // With an empty routine the launcher ends at once and leaves no sleeper behind.
    spawn(nostr_discovery_launcher(state, host.app, clock, {}));
  }
  // Sleepers once the one-pass tasks are done: the two forwarders, the upload forwarder,
  // the pruner and the saver.
  static constexpr std::size_t kLongLivedSleepers = 5;
};

TEST_F(TimedTasksTest, AnIdleNodeHearsOnlyTheNatWatchdogAndSavesItsRegistry) {
  // The registry holds the node itself alone: the warm-up skips it.
  set_registry({registry_entry(self, kStartUnix, {"/ip4/8.8.8.8/tcp/4001"})});
  Channel<std::string> segments(io.get_executor(), kUnbounded);
  spawn_all(segments);
  std::vector<std::string> timeline;
  settle();
  take(timeline);
  for (long checkpoint : {1000L, 2000L, 30000L, 35000L, 45000L, 50000L}) {
    step_to(checkpoint, timeline);
    // The message is built only when the check fails, so front() is not called on an empty
    // timeline.
    EXPECT_TRUE(timeline.empty()) << "at " << checkpoint << " ms: " << timeline.front();
  }
  EXPECT_EQ(logged("[VESSA] Warm-up"), 0);
  step_to(59500, timeline);
  // Half a second before the deadline the watchdog must still be silent; the next step brings the
  // event, the status text and one log line together.
  EXPECT_EQ(logged("[AUTONAT]"), 0);
  step_to(60000, timeline);
  EXPECT_EQ(timeline, std::vector<std::string>{"60.0 network-status null"});
  EXPECT_EQ(state->network_status->get().nat_status, "Peer cerrado (NAT)");
  EXPECT_EQ(logged("[AUTONAT] No probe response after 60s, assuming NAT closed"), 1);

  timeline.clear();
  step_to(299500, timeline);
  EXPECT_TRUE(timeline.empty());
  // The first save is due at 300 s, not at the start, so one step earlier there is no file.
  EXPECT_FALSE(fs::exists(dir / core::vessa::kRegistryFile));
  clock.advance(500ms);
  // The file can appear before the saver is back in its wait. Counting the sleepers as well makes
  // sure that its pass is over before the results are read.
  ASSERT_TRUE(settle_until([&] {
    return fs::exists(dir / core::vessa::kRegistryFile) && clock.sleepers() == kLongLivedSleepers;
  }));
  // The node's own entry is only 300 s old, so the pruner has kept it.
  EXPECT_EQ(saved_peers(), std::vector<std::string>{"self"});
  take(timeline);
  EXPECT_TRUE(timeline.empty());
  EXPECT_EQ(logged("[VESSA] fallo"), 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(TimedTasksTest, ABusyNodesTimetable) {
  // Uploads, attestation counts and peers pending at the start; registry peers of every
  // kind; the media server asking for segments.
  auto upload = std::make_shared<UploadEntry>();
  upload->upload_id = "u1";
  upload->filename = "a.mp4";
  upload->mime_type = "video/mp4";
  upload->bytes_total = 1'000'000;
  upload->bytes_sent = 250'000;
  // The sample carries the current time, so the first event measures zero elapsed time and reports
  // speed 0, with 250,000 of 1,000,000 giving 25 percent.
  upload->last_sample.set({clock.now(), 0});
  {
    auto uploads = state->uploads->try_lock();
    ASSERT_TRUE(uploads);
    (**uploads)["u1"] = upload;
  }
  state->attestation_counts->set({{"c1", 2}});
  state->desktop_peer_ids->set({new_peer(), new_peer(), new_peer()});
  state->peers_changed->store(true);

  const PeerId p1 = new_peer(), p2 = new_peer(), p3 = new_peer(), relay = new_peer(), other = new_peer();
  names[p1] = "P1";
  names[p2] = "P2";
  names[p3] = "P3";
  const std::string circuit = "/ip4/8.8.4.4/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit";
  // P1 mixes a private, a public and a relayed address, P2 has only private and loopback ones, and
  // P3 has one unreadable and one public. The ages are set around the 1800 s limit: at 60 s P2 is
  // 1741 + 60 = 1801 s old and P3 is 1740 + 60 = 1800.
  set_registry({
      registry_entry(self, kStartUnix, {"/ip4/1.1.1.1/tcp/4001"}),
      registry_entry(p1, kStartUnix, {"/ip4/10.0.0.1/tcp/4001", "/ip4/8.8.8.8/tcp/4001", circuit}),
      registry_entry(p2, kStartUnix - 1741, {"/ip4/192.168.1.2/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}),
      registry_entry(p3, kStartUnix - 1740, {"not-an-address", "/ip4/9.9.9.9/tcp/4001"}),
  });
  {
    // "other" is in the storage map but not in the registry, which shows later that pruning
    // removes only the peers it drops from the registry.
    std::lock_guard l(state->network.cells().storage_peers_mu);
    for (const auto& p : {p1, p2, p3, other}) state->network.cells().storage_peer_map[p] = "vessa";
  }
  const std::string segment =
      "aaaaaaaaaaaaaaaa"
      "bbbbbbbb";  // logged by its first 16 characters
  Channel<std::string> segments(io.get_executor(), kUnbounded);
  ASSERT_TRUE(segments.try_send(segment));
  // A repeat in the same instant; only one request for this segment may appear at 0.0.
  ASSERT_TRUE(segments.try_send(segment));
  ASSERT_TRUE(segments.try_send("abc"));

  spawn_all(segments);
  std::vector<std::string> timeline;
  settle();
  take(timeline);
  // 50,000 bytes more in 0.5 s is 100,000 per second, and the remaining 700,000 bytes then take 7
  // s.
  upload->bytes_sent = 300'000;
  step_to(500, timeline);
  {
    auto uploads = state->uploads->try_lock();
    ASSERT_TRUE(uploads);
    (**uploads).clear();
  }
  state->desktop_peer_ids->with([](PeerIdSet& s) { s.insert(new_peer()); });
  // The flag is what triggers the event; the inserted peer only changes the number in it. The
  // event waits for the forwarder's 2.0 s tick.
  state->peers_changed->store(true);
  step_to(1000, timeline);
  // The 1.0 s tick has already run, so these counts go out at 2.0 s.
  state->attestation_counts->set({{"c3", 3}, {"c2", 1}});
  ASSERT_TRUE(segments.try_send(segment));  // asked for 1 s ago: dropped
  step_to(1500, timeline);
  EXPECT_EQ(logged("[VESSA] Warm-up"), 0);
  step_to(2000, timeline);
  EXPECT_EQ(logged("[VESSA] Warm-up cold-start: 2 Vessa(s) conocidos pre-conectados desde disco"), 1);
  step_to(29500, timeline);
  ASSERT_TRUE(segments.try_send(segment));  // 29.5 s after its request: asked again
  // The clock stays where it is, so the request is recorded at 29.5 s and not at the next step.
  settle();
  take(timeline);
  step_to(30000, timeline);
  step_to(35000, timeline);
  step_to(45000, timeline);
  step_to(50000, timeline);
  step_to(59500, timeline);
  // P2 is 1800.5 s old here and still present, because pruning happens on the minute and not at
  // the moment of expiry.
  EXPECT_EQ(registry_size(), 4u);
  EXPECT_TRUE(storage_map_has(p2));
  step_to(60000, timeline);

  const std::string progress = R"("upload_id":"u1","filename":"a.mp4","mime_type":"video/mp4",)";
  // The warm-up adds P1's public and relayed addresses but dials only the direct one. P2 has
  // nothing worth trying and P3's unreadable address is passed over, which is why the log counted
  // two peers.
  const std::vector<std::string> expected = {
      "0.0 attestations-batch {\"c1\":2}",
      "0.0 peers-changed 3",
      "0.0 upload-progress [{" + progress +
          R"("bytes_sent":250000,"bytes_total":1000000,"speed_bps":0,"eta_secs":0,"pct":25}])",
      "0.0 cmd media-from-all " + segment,
      "0.0 cmd media-from-all abc",
      "0.5 upload-progress [{" + progress +
          R"("bytes_sent":300000,"bytes_total":1000000,"speed_bps":100000,"eta_secs":7,"pct":30}])",
      "1.0 upload-progress []",
      "2.0 attestations-batch {\"c2\":1,\"c3\":3}",
      "2.0 peers-changed 4",
      "2.0 cmd add P1 /ip4/8.8.8.8/tcp/4001",
      "2.0 cmd dial /ip4/8.8.8.8/tcp/4001",
      "2.0 cmd add P1 " + circuit,
      "2.0 cmd add P3 /ip4/9.9.9.9/tcp/4001",
      "2.0 cmd dial /ip4/9.9.9.9/tcp/4001",
      "29.5 cmd media-from-all " + segment,
      "60.0 network-status null",
  };
  EXPECT_EQ(timeline, expected);
  // Four sends of this segment gave two requests. The newline in the needle proves the cut at 16
  // characters, since the full name would go on with b's.
  EXPECT_EQ(logged("[HLS-FETCH] P2P request for segment aaaaaaaaaaaaaaaa\n"), 2);
  EXPECT_EQ(logged("[HLS-FETCH] P2P request for segment abc\n"), 1);

  // Age 1801 went at 60 s, with its storage-map entry; age 1800 stayed until the next pass.
  EXPECT_EQ(registry_size(), 3u);
  EXPECT_FALSE(storage_map_has(p2));
  EXPECT_TRUE(storage_map_has(p3));
  EXPECT_TRUE(storage_map_has(other));
  timeline.clear();
  step_to(119500, timeline);
  // P3 passed the limit long ago at 1859.5 s, but the next pass comes only at 120 s.
  EXPECT_EQ(registry_size(), 3u);
  step_to(120000, timeline);
  EXPECT_EQ(registry_size(), 2u);
  EXPECT_FALSE(storage_map_has(p3));
  EXPECT_TRUE(storage_map_has(p1));
  EXPECT_TRUE(storage_map_has(other)) << "a peer the registry never held stays";

  step_to(299500, timeline);
  clock.advance(500ms);
  ASSERT_TRUE(settle_until([&] {
    return fs::exists(dir / core::vessa::kRegistryFile) && clock.sleepers() == kLongLivedSleepers;
  }));
  // Only what survived pruning is written, in registry order; P1 is 300 s old.
  EXPECT_EQ(saved_peers(), (std::vector<std::string>{"self", "P1"}));
  take(timeline);
  EXPECT_TRUE(timeline.empty()) << timeline.front();
  // The single AUTONAT line dates from 60 s: the watchdog runs once and does not repeat.
  EXPECT_EQ(logged("[AUTONAT]"), 1);
  EXPECT_EQ(failures, 0);
}

TEST_F(TimedTasksTest, TheSaverLogsAFailedWriteAndWritesAgainAPeriodLater) {
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(dir / core::vessa::kRegistryFile / "blocker");
  const PeerId p = new_peer();
  names[p] = "P";
  set_registry({registry_entry(p, kStartUnix + 10'000, {})});
  spawn(vessa_registry_saver(state, host.app, clock, blocking));
  settle();
  clock.advance(300s);
  // The text of the system error follows the colon and differs between platforms, so only this
  // prefix is searched for.
  const std::string failed =
      "[VESSA] fallo guardando registry en " + (dir / core::vessa::kRegistryFile).string() + ": ";
  // Both conditions are needed: the log line alone would not prove that the saver has started its
  // next wait, and the 299 s below must be counted from there.
  ASSERT_TRUE(settle_until([&] { return clock.sleepers() == 1 && logged(failed) == 1; }));
  fs::remove_all(dir / core::vessa::kRegistryFile);
  clock.advance(299s);
  settle();
  // Removing the obstacle does not bring an early retry; the write comes with the full 300 s
  // period.
  EXPECT_FALSE(fs::exists(dir / core::vessa::kRegistryFile));
  clock.advance(1s);
  ASSERT_TRUE(settle_until(
      [&] { return clock.sleepers() == 1 && fs::is_regular_file(dir / core::vessa::kRegistryFile); }));
  EXPECT_EQ(saved_peers(), std::vector<std::string>{"P"});
  // The second pass succeeded, so the count stays at one failure.
  EXPECT_EQ(logged(failed), 1);
  EXPECT_EQ(failures, 0);
}

TEST(UploadProgressSample, SpeedEtaAndPercentage) {
  struct Case {
    const char* what;
    std::uint64_t total, before, sent;
    Duration elapsed;
    std::uint64_t speed, eta;
    std::uint32_t pct;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Results are rounded down. In the row just over 50 ms, 62,500 bytes in 62.5 ms is 1,000,000 per
  // second, the rest takes 0.94 s and so 0, and 6.25 percent becomes 6. The row 40 ms apart gives
  // no speed at all. In the last row, 3 * 2^62 - 1 bytes at 2^52 per second is just under 3072 s,
  // and 2^62 * 100 is held at the 64-bit maximum, which divided by the total gives 1.
  const std::vector<Case> cases = {
      {"half a second", 1'000'000, 250'000, 300'000, 500ms, 100'000, 7, 30},
      {"nothing moved", 1'000'000, 250'000, 250'000, 500ms, 0, 0, 25},
      {"first sample at the start", 1'000'000, 0, 250'000, 0ms, 0, 0, 25},
      {"samples 40 ms apart", 1'000'000, 0, 500'000, 40ms, 0, 0, 50},
      {"just over 50 ms", 1'000'000, 0, 62'500, 62500us, 1'000'000, 0, 6},
      {"the counter went back", 1'000'000, 600'000, 500'000, 500ms, 0, 0, 50},
      {"total unknown, nothing sent", 0, 0, 0, 500ms, 0, 0, 0},
      {"total unknown, one byte sent", 0, 0, 1, 500ms, 2, 0, 100},
      {"more than the total", 100, 0, 150, 1s, 150, 0, 100},
      {"the percentage saturates", kMax, 0, 1ull << 62, 1024s, 1ull << 52, 3071, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadEntry e;
    e.upload_id = "id";
    e.filename = "f";
    e.mime_type = "m";
    e.bytes_total = c.total;
    e.bytes_sent = c.sent;
    // Starts away from the epoch, so that a time before the sample can also be expressed, as in
    // the check after the loop.
    const TimePoint t0 = TimePoint{} + 10s;
    e.last_sample.set({t0, c.before});
    const UploadProgress p = sample_upload_progress(e, t0 + c.elapsed);
    EXPECT_EQ(p.speed_bps, c.speed);
    EXPECT_EQ(p.eta_secs, c.eta);
    EXPECT_EQ(p.pct, c.pct);
    EXPECT_EQ(p.bytes_sent, c.sent);
    EXPECT_EQ(p.bytes_total, c.total);
    const auto last = e.last_sample.get();
    EXPECT_EQ(last.at, t0 + c.elapsed) << "the sample always moves";
    EXPECT_EQ(last.bytes, c.sent);
  }
  // A clock before the sample counts as no time at all.
  UploadEntry e;
  e.bytes_total = 10;
  e.bytes_sent = 5;
  e.last_sample.set({TimePoint{} + 10s, 0});
  // An elapsed time of minus one second must not be turned into a huge unsigned number or a
  // negative speed.
  EXPECT_EQ(sample_upload_progress(e, TimePoint{} + 9s).speed_bps, 0u);
}

TEST_F(TimedTasksTest, UploadForwarderCatchesUpMissedTicksAndFallsSilentAfterTheLastUpload) {
  spawn(upload_progress_forwarder(state, host.app, clock));
  settle();
  clock.advance(500ms);
  settle();
  EXPECT_TRUE(host.events.empty()) << "no uploads: no event at all";
  auto upload = std::make_shared<UploadEntry>();
  upload->upload_id = "u";
  upload->bytes_total = 3'000'000;
  // Taken at 0.5 s, so the tick owed at 1.0 s, which runs only at 2.0 s, measures the full 1.5 s.
  upload->last_sample.set({clock.now(), 0});
  {
    auto uploads = state->uploads->try_lock();
    ASSERT_TRUE(uploads);
    (**uploads)["u"] = upload;
  }
  upload->bytes_sent = 1'500'000;
  // Three ticks owed (1.0, 1.5, 2.0 s) come at once: the first measures 1.5 s, the two
  // caught-up ones measure nothing.
  clock.advance(1500ms);
  settle();
  ASSERT_EQ(host.events.size(), 3u);
  // 1,500,000 bytes in 1.5 s is 1,000,000 per second; the same amount remains, and 1.5 s is cut to
  // 1.
  EXPECT_NE(host.events[0].second.find(R"("speed_bps":1000000,"eta_secs":1,"pct":50)"), std::string::npos)
      << host.events[0].second;
  for (int i : {1, 2})
    EXPECT_NE(host.events[i].second.find(R"("speed_bps":0,"eta_secs":0,"pct":50)"), std::string::npos)
        << host.events[i].second;
  {
    auto uploads = state->uploads->try_lock();
    ASSERT_TRUE(uploads);
    (**uploads).clear();
  }
  // Four ticks pass but only the first one sends anything: the empty list tells the listener that
  // the last upload has gone.
  for (int i = 0; i < 4; ++i) {
    clock.advance(500ms);
    settle();
  }
  ASSERT_EQ(host.events.size(), 4u);
  EXPECT_EQ(host.events[3], (std::pair<std::string, std::string>{"upload-progress", "[]"}));
  EXPECT_EQ(failures, 0);
}

TEST_F(TimedTasksTest, StatusForwardersBatchAndWaitAFullPeriodAfterALateTick) {
  spawn(attestations_forwarder(state, host.app, clock));
  spawn(peers_changed_forwarder(state, host.app, clock));
  settle();
  EXPECT_TRUE(host.events.empty()) << "nothing pending: nothing emitted";
  // Several updates between two ticks: one batch, each CID once with its last count; several
  // peer changes: one event with the count at the tick.
  state->attestation_counts->with([](AttestationCountUpdates& c) { c["x"] = 1; });
  state->attestation_counts->with([](AttestationCountUpdates& c) { c["x"] = 2; });
  state->attestation_counts->with([](AttestationCountUpdates& c) { c["y"] = 5; });
  for (int i = 0; i < 2; ++i) {
    state->desktop_peer_ids->with([](PeerIdSet& s) { s.insert(new_peer()); });
    state->peers_changed->store(true);
  }
  // Both forwarders come back 0.5 s late: a 2.5 s stall.
  clock.advance(2500ms);
  settle();
  const std::vector<std::pair<std::string, std::string>> first = {{"attestations-batch", R"({"x":2,"y":5})"},
                                                                  {"peers-changed", "2"}};
  auto got = host.events;
  // The two tasks wake in the same step and their order is not fixed, so the events are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, first);
  // Emitting takes the pending counts and clears the flag, so the same change is not announced
  // twice.
  EXPECT_TRUE(state->attestation_counts->get().empty());
  EXPECT_FALSE(state->peers_changed->load());

  state->attestation_counts->set({{"z", 1}});
  state->peers_changed->store(true);
  clock.advance(500ms);  // 3.0 s: on the old grid, no tick
  settle();
  // Unlike the upload forwarder, these two do not make up for lost ticks: the next period is
  // counted from the late one at 2.5 s.
  EXPECT_EQ(host.events.size(), 2u);
  clock.advance(500ms);  // 3.5 s: a second after the late tick
  settle();
  ASSERT_EQ(host.events.size(), 3u);
  // The peers flag has been set since 2.5 s too, but that forwarder's period is 2 s, so only the
  // attestation batch is due.
  EXPECT_EQ(host.events[2], (std::pair<std::string, std::string>{"attestations-batch", R"({"z":1})"}));
  clock.advance(1000ms);  // 4.5 s: the peers forwarder, 2 s after its late tick
  settle();
  ASSERT_EQ(host.events.size(), 4u);
  EXPECT_EQ(host.events[3], (std::pair<std::string, std::string>{"peers-changed", "2"}));
  EXPECT_EQ(failures, 0);
}

TEST_F(TimedTasksTest, TheWatchdogLeavesAnAutonatVerdictAlone) {
  spawn(autonat_probe_watchdog(state, host.app, clock));
  settle();
  // The verdict is set while the watchdog is already waiting, so it has to read the status when it
  // wakes and not when it starts.
  state->network_status->with([](NetworkStatus& s) { s.nat_status = "Peer abierto"; });
  clock.advance(60s);
  settle();
  EXPECT_EQ(clock.sleepers(), 0u) << "the watchdog has ended";
  EXPECT_EQ(state->network_status->get().nat_status, "Peer abierto");
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(logged("[AUTONAT]"), 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(TimedTasksTest, HlsFetchAsksAgainAfterTwentySecondsOrAFullMemory) {
  Channel<std::string> segments(io.get_executor(), kUnbounded);
  bool ended = false;
  // Spawned directly instead of through spawn(), because this test needs to know when the task
  // ends; ended stays false if it ends with an exception.
  asio::co_spawn(io, hls_segment_fetch_task(state, host.app, clock, segments),
                 [&](std::exception_ptr e) { ended = !e; });
  // Empties the command channel, so a result holds only what was sent since the previous call.
  auto requests = [&] {
    std::vector<std::string> out;
    while (auto cmd = ch.commands.try_receive()) out.push_back(describe(*cmd));
    return out;
  };
  // The command channel is full: the request waits 10 s and is lost.
  for (std::size_t i = 0; i < kNetworkCommandCapacity; ++i)
    ASSERT_TRUE(ch.commands.try_send(net_cmd::KademliaBootstrap{}));
  ASSERT_TRUE(segments.try_send("lost"));
  settle();
  clock.advance(10s);
  settle();
  EXPECT_EQ(logged("[NET] RequestMediaFromAll timed out after 10s"), 1);
  // Only the filler commands come out: the request that timed out was not delivered late.
  EXPECT_EQ(requests().size(), kNetworkCommandCapacity);
  // The CID is remembered from the moment of the attempt, even though the send failed. The 20 s
  // therefore count from there and not from the timeout.
  ASSERT_TRUE(segments.try_send("lost"));  // 10 s after: still skipped
  settle();
  clock.advance(9999ms);
  ASSERT_TRUE(segments.try_send("lost"));  // 19.999 s after: still skipped
  settle();
  EXPECT_TRUE(requests().empty());
  clock.advance(1ms);
  ASSERT_TRUE(segments.try_send("lost"));  // 20 s after: made again
  settle();
  EXPECT_EQ(requests(), std::vector<std::string>{"media-from-all lost"});

  // Past 200 remembered CIDs the memory is emptied: "lost" is asked again at once.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(segments.try_send(fmt::format("cid{}", i)));
  settle();
  // "lost" is already remembered, so 200 new CIDs bring the memory to 201 entries and over its
  // limit. All 200 are still requested.
  EXPECT_EQ(requests().size(), 200u);
  ASSERT_TRUE(segments.try_send("lost"));
  settle();
  EXPECT_EQ(requests(), std::vector<std::string>{"media-from-all lost"});

  const int lines = logged("[HLS-FETCH]");
  // Closing the channel is the way this task ends; it must return normally and not throw.
  segments.close();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(logged("[HLS-FETCH]"), lines) << "closing logs nothing";
}

TEST_F(TimedTasksTest, TheNostrLauncherRunsItsRoutineToItsEnd) {
  bool empty_done = false;
  asio::co_spawn(io, nostr_discovery_launcher(state, host.app, clock, {}),
                 [&](std::exception_ptr e) { empty_done = !e; });
  settle();
  EXPECT_TRUE(empty_done);

  bool ran = false, done = false;
  // The coroutine reaches ran, state and host through the closure's references, so the closure and
  // these variables must outlive the routine.
  NostrDiscoveryRoutine routine = [&](std::shared_ptr<AppState> s, std::shared_ptr<AppHandle> app,
                                      Clock& c) -> Task<void> {
    EXPECT_EQ(s, state);
    EXPECT_EQ(app, host.app);
    co_await c.sleep_for(5s);
    ran = true;
  };
  asio::co_spawn(io, nostr_discovery_launcher(state, host.app, clock, routine),
                 [&](std::exception_ptr e) { done = !e; });
  settle();
  clock.advance(4s);
  settle();
  // The launcher waits for the routine: at 4 s of its 5 s sleep neither has ended.
  EXPECT_FALSE(done);
  clock.advance(1s);
  settle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qb::desktop::timed_tasks_test
