// The backup of a member's own media across five real programs in one network: A posts
// into a group no storage node belongs to, in the shard of S2 (width 4), beside S1 and S3
// (width 0). Each piece reaches three live confirmations; when S3 dies its copies stop
// counting and S4, started then, brings each piece back to three. A stored copy outside
// A's own untouched file exists at every sample, A's attesters are exactly the storage
// nodes, and an attestation signed by a throwaway key changes nothing. S2 frozen with
// SIGSTOP becomes a zombie that A closes and redials, and is open again once it resumes;
// the private addresses a forged announcement gave for S2 are never dialled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "core/src/media/store_layout.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/keys.h"
#include "core/src/vessa/attestation_sign.h"
#include "desktop/netns_tests/storage_nodes.h"

namespace qb::desktop::replication_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace sn = testing::storage_nodes;
using json = nlohmann::json;
using testing::Paused;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::run_tool;

using sn::file_bytes;

// A TCP listener and a UDP socket on `host`, counting what reaches them.
class Trap {
 public:
  // Port 0 lets the kernel pick a free port for each socket. Any failed step returns early with
  // both ports still 0, which is how ready() tells a half-built trap from a working one; the
  // destructor still closes whatever was opened.
  explicit Trap(const std::string& host) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = 0;
    if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1) return;
    // Both sockets are non-blocking because the counting methods drain them until a call fails; a
    // blocking socket would hang there once nothing was left to read.
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (tcp_ < 0 || udp_ < 0) return;
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp_, 64) != 0) return;
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    tcp_port_ = port_of(tcp_);
    udp_port_ = port_of(udp_);
  }
  // -1 marks a descriptor that was never opened, so a constructor that gave up early is cleaned up
  // correctly too.
  ~Trap() {
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
  }
  // The object owns its two descriptors; a copy would close them a second time.
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;

  bool ready() const { return tcp_port_ != 0 && udp_port_ != 0; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  // The connections the kernel completed on the listener so far (its backlog holds them).
  std::size_t tcp_attempts() {
    // Each accepted connection is closed at once and added to a running total. With two
    // connections waiting the first call returns 2, and after one more arrives the next call
    // returns 3.
    for (int fd; (fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++accepted_) ::close(fd);
    return accepted_;
  }
  std::size_t udp_datagrams() {
    // The buffer size does not affect the count: a longer datagram is cut but still counts once,
    // and an empty one makes recv return 0, which counts as well.
    char buf[2048];
    while (::recv(udp_, buf, sizeof buf, 0) >= 0) ++datagrams_;
    return datagrams_;
  }

 private:
  // Reads back the port the kernel chose, in host byte order. A failure gives 0, which ready()
  // treats as not listening.
  static std::uint16_t port_of(int fd) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
    return ntohs(bound.sin_port);
  }
  int tcp_ = -1;
  int udp_ = -1;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::size_t accepted_ = 0;
  std::size_t datagrams_ = 0;
};

// The helpers look at A from several sides: its log, its bridge calls, its database through
// sqlite3, and its files on disk. A query that gets no answer yields an empty result rather than a
// failure, so the polling loops simply try again.
class ReplicationNodesTest : public testing::StorageNodesTest {
 protected:
  // The last 40 lines of `n`'s log from byte `from` that name `peer`.
  static std::string about(const ProgramPeer& n, std::size_t from, const std::string& peer) {
    auto lines = testing::program_nodes::lines_with(n.program->log(), from, {peer});
    // Drops the oldest lines: of 55 matches the first 15 go and the newest 40 stay.
    if (lines.size() > 40) lines.erase(lines.begin(), lines.end() - 40);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // The newest storage announcement of `n` the relay holds.
  std::optional<core::nostr::NostrEvent> latest_storage_announcement(const ProgramPeer& n) {
    auto answer = relay().ask("events", "events");
    if (!answer) return std::nullopt;
    std::optional<core::nostr::NostrEvent> best;
    for (const auto& e : answer->value("events", json::array())) {
      auto event = core::nostr::parse_event(e.dump());
      if (!event) continue;
      // Both flags must be set by tags of the same event. The node is recognised by its peer_id
      // tag and not by the signing key, so the test calls this before it broadcasts the forged
      // announcement.
      bool own = false, storage = false;
      for (const auto& t : event->tags) {
        // A tag without a value cannot match, and indexing t[1] on it would run past its end.
        if (t.size() < 2) continue;
        own |= t[0] == "peer_id" && t[1] == n.peer.to_base58();
        storage |= t[0] == "role" && t[1] == "vessa";
      }
      // The comparison is strict, so of two events with the same time the first one seen is kept.
      if (own && storage && (!best || event->created_at > best->created_at)) best = std::move(*event);
    }
    return best;
  }

  // The live confirmations `check_vessa_availability` reports on A for each piece.
  std::map<std::string, int> availability(ProgramPeer& a, const std::set<std::string>& cids) {
    std::map<std::string, int> out;
    // Pieces that the answer leaves out or gives no whole number for are not entered as 0 but stay
    // out of the map, which all_at then rejects.
    auto answer = a.bridge->call("check_vessa_availability", {{"cids", json(cids)}});
    if (!answer || !answer->is_object()) return out;
    for (const auto& c : cids)
      if (answer->contains(c) && (*answer)[c].is_number_integer()) out[c] = (*answer)[c].get<int>();
    return out;
  }
  static bool all_at(const std::map<std::string, int>& counts, const std::set<std::string>& cids, int n) {
    // Without the size check an empty answer would pass, since the loop would find no wrong count.
    // The match is exact: a piece with four confirmations is not at three.
    if (counts.size() != cids.size()) return false;
    for (const auto& [cid, count] : counts)
      if (count != n) return false;
    return true;
  }
  // Prints the map for failure messages, with each cid cut to 12 characters; an empty map shows as
  // {}.
  static std::string shown(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [cid, n] : counts)
      out += fmt::format("{}{}={}", out.empty() ? "" : " ", cid.substr(0, 12), n);
    return "{" + out + "}";
  }

  // The peers of A's confirmations table for `cid`, read with sqlite3.
  static std::set<std::string> confirmers(const ProgramPeer& a, const std::string& cid) {
    std::set<std::string> out;
    // The command prints one peer id per line. A failed query gives the same empty set as a table
    // without rows for this piece.
    auto rows = program_harness::sqlite3_cli(
        a.db(), "SELECT peer_id FROM vessa_confirmations WHERE cid='" + cid + "'");
    if (!rows) return out;
    std::istringstream in(*rows);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }

  // A's own copy of `cid`, where its store indexes it.
  static std::optional<fs::path> own_file(const ProgramPeer& a, const std::string& cid) {
    auto rel =
        program_harness::sqlite3_cli(a.db(), "SELECT relative_path FROM media_index WHERE cid='" + cid + "'");
    std::optional<std::string> hint;
    // The output may end in a newline or hold several rows, so only the first line becomes the
    // hint. With no row the hint stays unset and the lookup goes by the cid.
    if (rel && !rel->empty()) hint = rel->substr(0, rel->find('\n'));
    return core::media::find_media_file(a.dir, core::media::media_root_dir(a.dir, std::nullopt), cid, hint);
  }

  // One sample: A's own file of each piece is whole, and (when `holders` names any) a
  // running storage node among them keeps a fragment file and row of it.
  void expect_kept(const ProgramPeer& a, const std::vector<const ProgramPeer*>& holders,
                   const std::set<std::string>& cids) {
    for (const auto& c : cids) {
      // A piece's cid is the SHA-256 of its bytes, so hashing the file again shows both that it
      // exists and that nothing in it changed.
      const auto own = own_file(a, c);
      EXPECT_TRUE(own && file_sha256(*own) == c)
          << "A's own file of " << c.substr(0, 12) << " changed or left";
      // With no holders named only A's own file is checked, which suits the time before the
      // storage nodes have fetched anything.
      if (holders.empty()) continue;
      bool kept = false;
      // File and row must be on the same node; a file on one and a row on another do not make a
      // kept copy.
      for (const ProgramPeer* s : holders)
        kept |= fragment_files(*s).contains(c) && fragment_rows(*s).contains(c);
      EXPECT_TRUE(kept) << "no running storage node keeps a copy of " << c.substr(0, 12);
    }
  }

  // Polls until every piece has `n` live confirmations on A and `done` holds, sampling
  // the kept copies at each poll.
  bool wait_count(ProgramPeer& a, const std::vector<const ProgramPeer*>& holders,
                  const std::set<std::string>& cids, int n, const std::function<bool()>& done = {}) {
    // Lives outside the lambda so that the failure message can show the last counts polled.
    std::map<std::string, int> last;
    const bool ok = program_harness::wait_until(
        [&] {
          // Runs before the counts are read, so a copy that vanishes for a while is recorded as a
          // failure even if the wait itself succeeds later.
          expect_kept(a, holders, cids);
          last = availability(a, cids);
          // `done` is asked only once the counts are right, and both must hold in the same poll.
          return all_at(last, cids, n) && (!done || done());
        },
        sn::kSyncPatience);
    EXPECT_TRUE(ok) << "A's availability stayed " << shown(last) << "; expected " << n << " for each piece";
    return ok;
  }
};

// The sections build on each other's nodes and values, so their order matters. An ASSERT inside a
// section's lambda leaves only that lambda, which is why HasFailure() is checked between sections
// to end the test itself.
TEST_F(ReplicationNodesTest, EachPieceKeepsThreeLiveCopiesWhileAStorageNodeIsReplaced) {
  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  const fs::path base = files / "base.jpg";
  ASSERT_TRUE(run_tool(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '{}' 2>&1", base.string())));
  const Bytes jpeg = file_bytes(base);
  ASSERT_GT(jpeg.size(), 4u);

  // The identity is needed before S2 runs: the photos are shaped to hash under its prefix, and A
  // posts them while no storage node has started.
  const PeerId s2_id = make_identity("S2");
  const std::string home2 = home_prefix(s2_id, 4);

  ProgramPeer& a = start_member("A");

  std::set<std::string> pieces;
  section("A posts two photos in S2's shard into a group no storage node joined", [&] {
    auto created =
        a.call("create_new_group", {{"name", "Privado"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    const std::string group = created->value("id", "");
    ASSERT_FALSE(group.empty());
    for (const std::string name : {"uno.jpg", "dos.jpg"}) {
      const Bytes photo = sn::jpeg_with_cid_prefix(jpeg, home2, name);
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before post reads it.
      std::ofstream(files / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
      const json m = post(a, group, files / name, "image/jpeg");
      // The cid must be the hash of the very bytes written. If A altered the photo on the way in,
      // its cid would no longer carry S2's prefix.
      EXPECT_EQ(m.value("media_cid", ""), sha256_hex(photo)) << name;
      pieces.insert(sha256_hex(photo));
    }
  });
  // The set would merge two identical photos, so a size of 2 also proves that they differ.
  ASSERT_EQ(pieces.size(), 2u);
  ASSERT_FALSE(HasFailure());

  // A gathers its own pieces when its backup task starts (and then every few minutes), so
  // a restart puts the photos in its queue before any storage node is known.
  section("A, restarted, keeps its pieces queued", [&] {
    a.bridge.reset();
    EXPECT_EQ(a.program->stop(), 0) << a.program->stderr_text();
    ASSERT_TRUE(restart_node(a));
  });
  ASSERT_FALSE(HasFailure());

  // Declared outside the section because the later ones stop, freeze and query these same nodes.
  ProgramPeer* s1 = nullptr;
  ProgramPeer* s2 = nullptr;
  ProgramPeer* s3 = nullptr;
  section("S1 and S3 plan width 0, S2 width 4, and A lists each", [&] {
    s1 = &start_storage_node("S1", {.width = 0, .held = {}});
    s2 = &start_storage_node("S2", {.width = 4, .held = {}});
    s3 = &start_storage_node("S3", {.width = 0, .held = {}});
    for (ProgramPeer* s : {s1, s2, s3}) {
      EXPECT_TRUE(wait_plan(*s));
      EXPECT_TRUE(wait_listed_with_shards(a, *s));
    }
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_r({}));

  const std::string id1 = s1->peer.to_base58(), id2 = s2->peer.to_base58(), id3 = s3->peer.to_base58();
  section("each piece reaches three confirmations on S1, S2 and S3, and their attestations", [&] {
    // No holders are named yet, since the copies are only now being made. The confirmers must
    // equal the three ids exactly, so a count of three reached through another peer would not
    // pass.
    EXPECT_TRUE(wait_count(a, {}, pieces, 3,
                           [&] {
                             for (const auto& c : pieces)
                               if (confirmers(a, c) != std::set<std::string>{id1, id2, id3}) return false;
                             return true;
                           }))
        << "A's table: " << a.sql("SELECT peer_id, cid FROM vessa_confirmations");
    for (ProgramPeer* s : {s1, s2, s3}) {
      EXPECT_TRUE(wait_holdings(*s, pieces));
      EXPECT_TRUE(wait_attested(a, *s, pieces));
    }
    expect_kept(a, {s1, s2, s3}, pieces);
  });
  ASSERT_FALSE(HasFailure());

  section("S3 killed: each piece falls to two live confirmations", [&] {
    // The test's bridge to S3 is dropped before the process it talks to is killed.
    s3->bridge.reset();
    s3->program.reset();  // SIGKILL: no goodbye
    EXPECT_TRUE(wait_count(a, {s1, s2}, pieces, 2));
  });
  ASSERT_FALSE(HasFailure());

  ProgramPeer* s4 = nullptr;
  section("S4, started then, brings each piece back to three", [&] {
    s4 = &start_storage_node("S4", {.width = 0, .held = {}});
    EXPECT_TRUE(wait_plan(*s4));
    const std::string id4 = s4->peer.to_base58();
    // Only S4's presence is required here, not an exact set, so a row left behind by S3 does no
    // harm. The live count of three is then S1, S2 and S4.
    EXPECT_TRUE(wait_count(a, {s1, s2}, pieces, 3,
                           [&] {
                             for (const auto& c : pieces)
                               if (!confirmers(a, c).contains(id4)) return false;
                             return true;
                           }))
        << "A's table: " << a.sql("SELECT peer_id, cid FROM vessa_confirmations");
    EXPECT_TRUE(wait_holdings(*s4, pieces));
    expect_kept(a, {s1, s2, s4}, pieces);
  });
  ASSERT_FALSE(HasFailure());

  // S3 belongs here although it is dead: its attestations outlast it. Each piece therefore has
  // four attesters but three live confirmations.
  const std::set<std::string> storage_ids = {id1, id2, id3, s4->peer.to_base58()};
  section("A's attesters are exactly the storage nodes; a throwaway key's push changes nothing", [&] {
    for (const auto& c : pieces) {
      EXPECT_TRUE(
          program_harness::wait_until([&] { return attesters(a, c) == storage_ids; }, sn::kSyncPatience))
          << c.substr(0, 12) << " attested by " << attesters(a, c).size() << " peers";
    }
    const std::size_t mark = a.program->log_mark();
    const p2p::Keypair throwaway = p2p::Keypair::generate();
    const PeerId target = a.peer;
    for (const auto& c : pieces)
      on_r<bool>([&, c]() -> Task<bool> {
        // R delivers the attestation but the throwaway key signs it, so neither the sender nor the
        // signer is a storage node.
        co_await r_->net().push_attestation(target, core::vessa::sign_attestation(throwaway, c));
        co_return true;
      });
    // The log must show one push per piece, two here, before the tables are compared. Otherwise an
    // unchanged table could just mean that nothing had arrived yet.
    const std::string pushed = "[ATTEST-PUSH-IN] from peer=" + r_->id().to_base58();
    EXPECT_TRUE(program_harness::wait_until([&] {
      return testing::program_nodes::lines_with(a.program->log(), mark, {pushed}).size() >= pieces.size();
    })) << "A never received R's pushes";
    for (const auto& c : pieces) EXPECT_EQ(attesters(a, c), storage_ids) << c.substr(0, 12);
    EXPECT_TRUE(all_at(availability(a, pieces), pieces, 3));
  });
  ASSERT_FALSE(HasFailure());

  // Private addresses on the loopback device, listened on, so that any dial of them is seen.
  ASSERT_TRUE(run_tool("ip addr replace 10.77.0.2/32 dev lo 2>&1"));
  // Binding works only because the address was added to the loopback device just above.
  Trap trap("10.77.0.2");
  ASSERT_TRUE(trap.ready());
  const std::string s2_suffix = "/p2p/" + id2;
  const std::vector<std::string> forged_addrs = {
      fmt::format("/ip4/10.77.0.2/tcp/{}{}", trap.tcp_port(), s2_suffix),
      fmt::format("/ip4/10.77.0.2/udp/{}/quic-v1{}", trap.udp_port(), s2_suffix)};
  std::vector<std::string> s2_addrs;  // as A lists them, without the peer suffix
  section("a forged announcement for S2 signed by another key puts private addresses in A's listing", [&] {
    // The listing is read before the forgery goes out, so s2_addrs holds only what S2 itself
    // announced.
    const json entry = listed_entry(a.call("get_vessa_peers").value_or(json()), s2->peer);
    ASSERT_TRUE(entry.is_object());
    for (const auto& m : entry.value("multiaddrs", json::array())) {
      std::string text = m.get<std::string>();
      // The peer suffix is cut here and from the logged address later, so that the two can be
      // compared as plain text.
      if (text.ends_with(s2_suffix)) text.resize(text.size() - s2_suffix.size());
      s2_addrs.push_back(text);
    }
    ASSERT_FALSE(s2_addrs.empty());
    auto real = latest_storage_announcement(*s2);
    ASSERT_TRUE(real) << "the relay holds no storage announcement of S2";
    // The forgery keeps every real tag and adds the two trap addresses, so it still names S2 and
    // its storage role.
    core::nostr::Tags tags = real->tags;
    for (const auto& f : forged_addrs) tags.push_back({"multiaddr", f});
    const auto throwaway = core::nostr::NostrKeys::from_secret(Bytes(32, 0x5a)).value();
    // The forged event must be newer than the real one. If both clocks read 1000 it gets 1001; if
    // the real one is from 1000 and it is now 1030, it gets 1030.
    const std::int64_t at = std::max<std::int64_t>(std::time(nullptr), real->created_at + 1);
    relay().broadcast(core::nostr::sign_event(
        throwaway, core::nostr::UnsignedEvent{.kind = real->kind, .tags = tags, .content = {}}, at));
    // This wait gives the final check its meaning: unless A lists a trap address, a trap that
    // nobody touched would prove nothing.
    json seen;
    EXPECT_TRUE(program_harness::wait_until([&] {
      seen = listed_entry(a.call("get_vessa_peers").value_or(json()), s2->peer);
      const json listed = seen.value("multiaddrs", json::array());
      return std::find(listed.begin(), listed.end(), forged_addrs[0]) != listed.end();
    })) << "A never took the forged announcement; it lists S2 as " << seen.dump();
  });
  ASSERT_FALSE(HasFailure());

  section("S2 frozen turns closed, is closed and redialled; after it resumes it is open again", [&] {
    const std::size_t mark = a.program->log_mark();
    Paused frozen(*s2);
    // Sticky, because the closed state may last only a short while; seeing it in one poll is
    // enough.
    bool closed_seen = false;
    auto reachability = [&] {
      // A missing entry gives an empty string, which matches neither "closed" nor "open".
      const json e = listed_entry(a.bridge->call("get_vessa_peers").value_or(json()), s2->peer);
      return e.is_object() ? e.value("reachability", "") : std::string();
    };
    auto logged = [&](const std::string& text) {
      return testing::program_nodes::lines_with(a.program->log(), mark, {text});
    };
    // Both texts are matched against A's log as they stand, so they must change together with the
    // program's own messages.
    const std::string missed = "[VESSA-CONN] latido perdido a " + id2 + " (zombi=true";
    const std::string zombie = "[VESSA-CONN] conexión zombi a " + id2 + " — cierro y reconecto por otro camino";
    EXPECT_TRUE(program_harness::wait_until(
        [&] {
          closed_seen |= reachability() == "closed";
          return !logged(zombie).empty();
        },
        sn::kSyncPatience))
        << "A never closed its zombie connection to S2; A's lines on S2:\n" << about(a, mark, id2);
    EXPECT_FALSE(logged(missed).empty()) << "the zombie was closed without two missed beats";
    EXPECT_TRUE(closed_seen) << "A never listed S2 as closed";
    // The next two waits search from this position, so a close or a dial logged before the zombie
    // was found cannot satisfy them.
    const std::size_t after_zombie = a.program->log().find(zombie, mark);
    ASSERT_NE(after_zombie, std::string::npos);
    // The line must report no connection remaining to S2; closing one of several would not be
    // enough.
    EXPECT_TRUE(program_harness::wait_until([&] {
      return !testing::program_nodes::lines_with(a.program->log(), after_zombie,
                                                 {"CONNECTION CLOSED", "peer " + id2, "(remaining to peer: 0)"})
                  .empty();
    })) << "A's connection to S2 stayed open";
    EXPECT_TRUE(program_harness::wait_until([&] {
      return !testing::program_nodes::lines_with(a.program->log(), after_zombie,
                                                 {"Dialing peer: Some(" + id2 + ")"})
                  .empty();
    })) << "A never redialled S2";
    // Taken before the resume, so that a connection made right afterwards is not missed.
    const std::size_t resumed = a.program->log_mark();
    frozen.resume();
    std::string via;
    EXPECT_TRUE(program_harness::wait_until(
        [&] {
          if (via.empty()) {
            const auto lines = testing::program_nodes::lines_with(a.program->log(), resumed,
                                                                  {"CONNECTION OK [outbound]", "peer " + id2 + " via "});
            if (!lines.empty()) {
              const std::string& line = lines.front();
              // The 5 skips the length of " via ", and the address runs to the next space. If the
              // line ends there, find returns npos and substr takes the rest.
              const auto at = line.find(" via ") + 5;
              via = line.substr(at, line.find(' ', at) - at);
              if (via.ends_with(s2_suffix)) via.resize(via.size() - s2_suffix.size());
            }
          }
          return reachability() == "open";
        },
        sn::kSyncPatience))
        << "A never listed S2 as open again; A's lines on S2 since it resumed:\n" << about(a, resumed, id2);
    // S2 may dial A first once it runs again; a dial of A's reaches one of S2's own addresses.
    if (!via.empty()) {
      // Checked only when A's own dial succeeded; if S2 connected first there is no outbound line
      // and `via` stays empty.
      EXPECT_TRUE(std::find(s2_addrs.begin(), s2_addrs.end(), via) != s2_addrs.end())
          << "A reached S2 again via " << via;
    }
  });

  // No HasFailure() check stands before this section, so the trap is read even when the one above
  // failed. Its counts cover everything since the trap was set up, including A's redials while S2
  // was frozen.
  section("no private address of the forged announcement was ever dialled", [&] {
    EXPECT_EQ(trap.tcp_attempts(), 0u);
    EXPECT_EQ(trap.udp_datagrams(), 0u);
  });
  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::replication_nodes_test
