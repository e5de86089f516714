/*
 * Runs the functions that keep peer addresses in text files against real files in a temporary
 * folder, and compares what they leave behind. A typical case writes a book, calls one function
 * and reads the file back; where a needless rewrite matters, the inode is compared too. Time comes
 * from a manual clock, so the stamps are known in advance. Known peers are stored as timestamp,
 * bar and address, while bootstrap lines are bare. The last test lets several threads change one
 * book, which would lose lines if reading and writing it were not one step.
 */
#include "desktop/src/discovery/peer_books.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/test_support.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::peer_books_test {
namespace {

using namespace discovery;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kP = "12D3KooWP7CwQswqLKZbwvYd9wrEynnL9F2aKVP1X9huNASBTuqj";
const std::string kR = "12D3KooWPCyWnZCXR3VGdrQjLr5d8TBaAHD956XZvo6xoCXYB5AR";
const std::string kX = "12D3KooWCA1QAA6ZDGpD8PkhBcL3JHvUu8yQk7J8cEUuiJPfnKrG";

// The number is the last octet of the address, so it must stay within 0 to 255; the callers reach
// 51.
std::string public_addr(int i, const std::string& peer) {
  return "/ip4/198.51.100." + std::to_string(i) + "/tcp/4001/p2p/" + peer;
}
// Holds two peer ids, the relay before /p2p-circuit and the target after it, which lets a test see
// which one a function takes as the line's peer.
std::string relayed(const std::string& relay, const std::string& target) {
  return "/ip4/203.0.113.9/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + target;
}

// Binary mode keeps line ends and damaged bytes exactly as given.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// A missing file reads as empty text, so a test that cares about the difference asks fs::exists as
// well.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The inode of the file: a rewrite (temporary file and rename) gives a new one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  // 0 stands for a file that cannot be examined, such as a missing one.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
// Unlike read_lines_file, this neither trims nor drops blank lines, so a test counts what was
// really written. A final line end adds no extra entry.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

struct PeerBooks : ::testing::Test {
  qb::testing::TempDir dir;
  ManualClock clock{kNow};
  // Both paths are built from dir, which must stay declared above them because members are
  // initialised in declaration order.
  fs::path known = dir / "known_peers.txt";
  fs::path bootstrap = dir / "bootstrap_nodes.txt";
};

TEST_F(PeerBooks, ReadLinesSplitsTrimsAndRepairs) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> lines;
  };
  // Some literals are cut in two because a hex escape takes every hex digit that follows: \xA0
  // directly before an a would become one oversized escape.
  const std::vector<Case> cases = {
      {"crlf and blank lines", "a\r\n\r\n  b  \n\n\tc\r\n", {"a", "b", "c"}},
      {"no final line end", "a\nb", {"a", "b"}},
      {"unicode white space",
       "\xC2\xA0"
       "a\xE3\x80\x80\n\xE2\x80\x83\n",
       {"a"}},
      {"lone carriage return stays inside", "a\rb\n", {"a\rb"}},
      {"bad bytes become U+FFFD, other lines stay",
       "good\nb\xFF"
       "d\n\xC3\nalso good",
       {"good",
        "b\xEF\xBF\xBD"
        "d",
        "\xEF\xBF\xBD", "also good"}},
      {"empty file", "", {}},
  };
  // The expected lists show the rules: lines end at \n, both ends are trimmed, Unicode spaces
  // included, and a line left empty is dropped. The lone \xC3 turns into one U+FFFD without
  // swallowing the line end after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(known, c.content);
    EXPECT_EQ(read_lines_file(known), c.lines);
  }
  EXPECT_TRUE(read_lines_file(dir / "missing.txt").empty());
  EXPECT_TRUE(read_lines_file(dir.path()).empty());  // a folder cannot be read as a file
}

// Long ASCII runs, multi-byte characters and bad bytes at every place of a body.
TEST(Utf8Text, LossyDecodingKeepsWellFormedTextAndReplacesEachBadSequence) {
  const std::string ascii(5000, 'a');
  struct Case {
    std::string in, out;
  };
  // One U+FFFD stands for a sequence that starts well and breaks off: \xE2\x82 lacks its third
  // byte and gives one. \xC0 can never begin a character, so \xC0\xAF gives two, and the surrogate
  // \xED\xA0\x80 gives three. The runs of 5000 letters put the sequences far from the start or the
  // end of the text.
  const std::vector<Case> cases = {
      {"", ""},
      {ascii, ascii},
      {ascii + "\xC3\xA9" + ascii, ascii + "\xC3\xA9" + ascii},
      {"\xFF" + ascii, "\xEF\xBF\xBD" + ascii},
      {ascii + "\xE2\x82", ascii + "\xEF\xBF\xBD"},
      {"a\xE2\x82z\xF0\x9F\x98\x80\xC0\xAF", "a\xEF\xBF\xBDz\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(as_bytes(c.in)), c.out) << c.in.size();
}

TEST_F(PeerBooks, NamedPeerIsTheLastP2pComponent) {
  EXPECT_EQ(named_peer(public_addr(1, kP)), kP);
  EXPECT_EQ(named_peer(relayed(kR, kX)), kX);
  EXPECT_EQ(named_peer("1700000000|" + public_addr(1, kP)), kP);
  // A closing /p2p-circuit is not a peer component, so the relay's id is the last one here.
  EXPECT_EQ(named_peer("/ip4/1.2.3.4/tcp/1/p2p/" + kR + "/p2p-circuit"), kR);
  EXPECT_EQ(named_peer("/ip4/1.2.3.4/tcp/1"), std::nullopt);
  // An empty id after /p2p/ counts as no peer at all.
  EXPECT_EQ(named_peer("/ip4/1.2.3.4/tcp/1/p2p/"), std::nullopt);
}

TEST_F(PeerBooks, RememberKeepsOneTimestampedLinePerPeer) {
  struct Case {
    const char* what;
    std::string before;  // file content, or "-" for no file
    std::string address;
    std::string after;  // "-" for no file
  };
  const std::string now = std::to_string(kNow);
  // In the first case the line stamped 5 goes because it names the same peer, the line stamped 6
  // keeps its old stamp, and the new line is added last, with no line end after it. A refused
  // address leaves the book as it was, junk included; an accepted one also drops private and
  // damaged lines already stored.
  const std::vector<Case> cases = {
      {"same peer at another address is replaced and moves to the end",
       "5|" + public_addr(1, kP) + "\n6|" + public_addr(2, kR), public_addr(3, kP),
       "6|" + public_addr(2, kR) + "\n" + now + "|" + public_addr(3, kP)},
      {"first line of a new book", "-", public_addr(1, kP), now + "|" + public_addr(1, kP)},
      {"private address leaves a missing book missing", "-", "/ip4/192.168.1.4/tcp/4001/p2p/" + kP, "-"},
      {"private address leaves the book untouched", "junk\n5|" + public_addr(1, kR),
       "/ip4/127.0.0.1/tcp/4001/p2p/" + kP, "junk\n5|" + public_addr(1, kR)},
      {"stored private lines are dropped", "5|/ip4/10.0.0.1/tcp/1/p2p/" + kR + "\n/ip4/10.0.0.2/tcp/1",
       public_addr(1, kP), now + "|" + public_addr(1, kP)},
      {"a relayed line names its target, not its relay", "5|" + relayed(kR, kX), public_addr(1, kR),
       "5|" + relayed(kR, kX) + "\n" + now + "|" + public_addr(1, kR)},
      {"remembering the target replaces its relayed line", "5|" + relayed(kR, kX), public_addr(1, kX),
       now + "|" + public_addr(1, kX)},
      {"a peer id that only starts like another is a different peer", "5|" + public_addr(1, kP + "x"),
       public_addr(2, kP), "5|" + public_addr(1, kP + "x") + "\n" + now + "|" + public_addr(2, kP)},
      {"damaged lines are left behind, the rest stays",
       "5|/ip4/198.51.100.1/tcp/\xFF\n6|" + public_addr(2, kR), public_addr(3, kP),
       "6|" + public_addr(2, kR) + "\n" + now + "|" + public_addr(3, kP)},
      {"an address with a line break is ignored", "5|" + public_addr(1, kR),
       public_addr(1, kP) + "\n/ip4/1.1.1.1", "5|" + public_addr(1, kR)},
      {"an empty address is ignored", "-", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a book, so one that expects no file cannot pass or fail on the
    // leftovers of the case before.
    fs::remove(known);
    if (c.before != "-") write_text(known, c.before);
    remember_peer_address(known, c.address, clock);
    if (c.after == "-") {
      EXPECT_FALSE(fs::exists(known));
    } else {
      EXPECT_EQ(read_text(known), c.after);
    }
  }
}

TEST_F(PeerBooks, UpsertsKeepTheNewestLinesUpToTheirBound) {
  // Each round names a new peer, so nothing is replaced and the bound alone removes lines: 51
  // additions push out peer1 and leave 2 to 51.
  for (int i = 1; i <= 51; ++i)
    remember_peer_address(known, public_addr(i, "peer" + std::to_string(i)), clock);
  auto lines = split(read_text(known));
  // Stops the test here on a wrong count, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(lines.size(), kKnownPeersBound);
  EXPECT_EQ(lines.front(), std::to_string(kNow) + "|" + public_addr(2, "peer2"));
  EXPECT_EQ(lines.back(), std::to_string(kNow) + "|" + public_addr(51, "peer51"));

  // The bootstrap book is smaller: 11 additions leave boot2 to boot11.
  for (int i = 1; i <= 11; ++i) append_peer_address(bootstrap, public_addr(i, "boot" + std::to_string(i)));
  lines = split(read_text(bootstrap));
  ASSERT_EQ(lines.size(), kBootstrapBookBound);
  EXPECT_EQ(lines.front(), public_addr(2, "boot2"));
  EXPECT_EQ(lines.back(), public_addr(11, "boot11"));
}

TEST_F(PeerBooks, AppendKeepsBareLines) {
  const std::string plain = "/ip4/198.51.100.7/tcp/4001";
  write_text(bootstrap, "/ip4/10.1.1.1/tcp/4001\nbootstrap.example.org:4001\n" + public_addr(1, kP));
  append_peer_address(bootstrap, plain);
  append_peer_address(bootstrap, plain);  // no peer part: nothing to replace, so a second equal line
  // The private first line is gone, while the host name stays although it is no multiaddr.
  EXPECT_EQ(read_text(bootstrap),
            "bootstrap.example.org:4001\n" + public_addr(1, kP) + "\n" + plain + "\n" + plain);
  append_peer_address(bootstrap, public_addr(9, kP));
  // The new address of kP replaces its old line and moves to the end. The two equal lines name no
  // peer and are left alone.
  EXPECT_EQ(read_text(bootstrap),
            "bootstrap.example.org:4001\n" + plain + "\n" + plain + "\n" + public_addr(9, kP));
  append_peer_address(bootstrap, "/ip6/fe80::1/tcp/4001/p2p/" + kR);
  // The link-local address was refused; had it been added, there would be five lines.
  EXPECT_EQ(split(read_text(bootstrap)).size(), 4u);
}

TEST_F(PeerBooks, PurgeRemovesTheLinesNamingThePeer) {
  struct Case {
    const char* what;
    std::string before;
    std::string peer;
    std::string after;
    bool rewritten;
  };
  // What remains after a purge ends with a line end, unlike a book written by
  // remember_peer_address. When the only line goes, the file stays and is empty.
  const std::vector<Case> cases = {
      {"peer in no line: nothing written", "5|" + public_addr(1, kR), kP, "5|" + public_addr(1, kR), false},
      {"only line: empty file", "5|" + public_addr(1, kP), kP, "", true},
      {"other lines stay, with a final line end",
       "5|" + public_addr(1, kP) + "\n6|" + public_addr(2, kR) + "\n" + public_addr(3, kP), kP,
       "6|" + public_addr(2, kR) + "\n", true},
      {"the relay of a relayed line is not named by it", "5|" + relayed(kR, kX), kR, "5|" + relayed(kR, kX),
       false},
      {"the target of a relayed line is", "5|" + relayed(kR, kX) + "\n" + public_addr(1, kR), kX,
       public_addr(1, kR) + "\n", true},
      {"empty peer id names nobody", public_addr(1, kP), "", public_addr(1, kP), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(known, c.before);
    const ino_t before = inode_of(known);
    purge_peer_from_file(known, c.peer);
    EXPECT_EQ(read_text(known), c.after);
    // The old file and its replacement exist side by side until the rename, so their inodes
    // differ. This catches a rewrite even when the bytes come out the same.
    EXPECT_EQ(inode_of(known) != before, c.rewritten);
  }
  // Purging a missing book must not create it.
  purge_peer_from_file(dir / "missing.txt", kP);
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

TEST_F(PeerBooks, NormaliseDropsStaleAndMalformedLines) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> addresses;
    std::string after;  // "=" when the file must be left as it was
  };
  const auto ts = [](std::int64_t t) { return std::to_string(t); };
  const std::string a = public_addr(1, kP);
  // The limit is 7 * 86400 = 604800 seconds: a line of exactly that age stays and one of 604801
  // goes. The returned addresses lose their stamp, but text before the bar that is not a number
  // stays part of the address. Two ids in a row are collapsed when they repeat the same peer,
  // whereas two different ones before /p2p-circuit cost the line its place.
  const std::vector<Case> cases = {
      {"exactly seven days old survives", ts(kNow - 604800) + "|" + a, {a}, "="},
      {"one second more is purged",
       ts(kNow - 604801) + "|" + a + "\n" + ts(kNow) + "|" + public_addr(2, kR),
       {public_addr(2, kR)},
       ts(kNow) + "|" + public_addr(2, kR)},
      {"a future timestamp survives", ts(kNow + 999999) + "|" + a, {a}, "="},
      {"a plus sign is allowed", "+" + ts(kNow) + "|" + a, {a}, "="},
      {"letters before the bar: no timestamp, whole line", "abc|" + a, {"abc|" + a}, "="},
      {"an empty text before the bar: no timestamp", "|" + a, {"|" + a}, "="},
      {"a line without timestamp survives whole", a, {a}, "="},
      {"repeated peer ids collapse",
       ts(kNow) + "|" + a + "/p2p/" + kP + "/p2p/" + kP,
       {a},
       ts(kNow) + "|" + a},
      {"relayed through two hops is purged",
       "/ip4/203.0.113.1/tcp/1/p2p/" + kR + "/p2p/" + kX + "/p2p-circuit/p2p/" + kP + "\n" + relayed(kR, kP),
       {relayed(kR, kP)},
       relayed(kR, kP)},
      {"private lines are purged", ts(kNow) + "|/ip4/192.168.0.3/tcp/1\n" + a, {a}, a},
      {"damaged lines are purged", "5|/ip4/198.51.100.1/tcp/1/p2p/\xFE\n" + a, {a}, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(known, c.before);
    const ino_t before = inode_of(known);
    EXPECT_EQ(normalize_peer_file(known, clock), c.addresses);
    // When no line changes, the file must not even be rewritten with equal bytes, hence the inode
    // check beside the text.
    if (c.after == "=") {
      EXPECT_EQ(read_text(known), c.before);
      EXPECT_EQ(inode_of(known), before);
    } else {
      EXPECT_EQ(read_text(known), c.after);
    }
  }
  // With the clock at -5 a line stamped 1 lies six seconds ahead, and it survives like any other
  // future stamp.
  ManualClock before_1970{-5};
  write_text(known, "1|" + a);
  EXPECT_EQ(normalize_peer_file(known, before_1970), std::vector<std::string>{a});
  EXPECT_TRUE(normalize_peer_file(dir / "missing.txt", clock).empty());
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

TEST_F(PeerBooks, OneLockPerFileWhateverTheSpelling) {
  // Two spellings must give the same object, or two writers of one file would each hold a
  // different lock. Neither the files nor the folder "sub" is created here, so the lookup has to
  // work for paths that do not exist.
  EXPECT_EQ(&list_file_lock(dir / "a.txt"), &list_file_lock(dir / "." / "a.txt"));
  EXPECT_EQ(&list_file_lock(dir / "a.txt"), &list_file_lock(dir / "sub" / ".." / "a.txt"));
  EXPECT_NE(&list_file_lock(dir / "a.txt"), &list_file_lock(dir / "b.txt"));
}

TEST_F(PeerBooks, ConcurrentWritersNeverLoseALine) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;  // 40 lines: under the bound, so every one must survive
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes t while the threads run; the rest is
    // shared by reference and outlives them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and round together make the name unique, so no writer replaces another's line.
        const std::string peer = "peer" + std::to_string(t) + "_" + std::to_string(i);
        remember_peer_address(known, public_addr(t * kPerThread + i, peer), clock);
      }
    });
  }
  // Rewriters of the same book at the same time: they must not drop what the others add.
  threads.emplace_back([&] {
    // Every line carries the current stamp and none names "nobody", so these calls have no reason
    // to remove anything.
    for (int i = 0; i < 20; ++i) {
      normalize_peer_file(known, clock);
      purge_peer_from_file(known, "nobody");
    }
  });
  // The book is read only after all writers have ended.
  for (auto& t : threads) t.join();
  const auto lines = read_lines_file(known);
  std::set<std::string> seen(lines.begin(), lines.end());
  // The order of the lines depends on the threads, so each is looked up in a set. The count is
  // taken from the list, where a duplicate would still show.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      const std::string peer = "peer" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_TRUE(seen.contains(std::to_string(kNow) + "|" + public_addr(t * kPerThread + i, peer))) << peer;
    }
  EXPECT_FALSE(fs::exists(fs::path(known.string() + ".part")));
}

}  // namespace
}  // namespace qb::desktop::peer_books_test
