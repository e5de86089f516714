// Files the user hands the commands: tokens turned back into paths, the refusals that keep
// the data directory private, whole reads and the hashed copy into a private spool file.
#include "desktop/src/commands/media/chosen_file.h"

#include <sys/stat.h>

#include <fstream>

#include "base/src/encoding.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::chosen_file_test {
namespace {

namespace fs = std::filesystem;

// Runs on the command fixture because a token means something only to the host that issued it and
// to the state holding the data directory. The tests get tokens from host.choose_file and pass
// them on in place of paths.
struct ChosenFileTest : testing::CommandTest {
  CommandContext ctx() { return CommandContext{state.get(), host.app}; }
  // Beside the data directory, not under it, so files here may be shared.
  fs::path outside = tmp / "outside";
  void SetUp() override {
    // The base set-up comes first: it creates the data directory and builds the state that ctx()
    // hands out.
    CommandTest::SetUp();
    fs::create_directories(outside);
  }
  fs::path put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(ChosenFileTest, OpensAChosenFileWithItsNames) {
  const fs::path p = put(outside / "foto del día.jpg", "pixels");
  auto f = open_chosen_file(ctx(), host.choose_file(p));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->display_name, "foto del día.jpg");
  EXPECT_EQ(f->save_name, "foto del día.jpg");
  EXPECT_EQ(f->size, 6u);
  std::atomic<std::uint64_t> progress{0};
  auto bytes = read_chosen_file(*f, &progress);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "pixels");
  // Progress counts bytes and ends at the file's size, 6 for "pixels".
  EXPECT_EQ(progress.load(), 6u);

  // A name that is not UTF-8 gives the display name "file" and no save name.
  const fs::path odd = put(outside / std::string("caf\xe9.bin"), "x");
  auto g = open_chosen_file(ctx(), host.choose_file(odd));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->display_name, "file");
  EXPECT_EQ(g->save_name, "");
}

TEST_F(ChosenFileTest, RefusesWhatWasNotChosenOrMayNotLeave) {
  const fs::path inside = put(data_dir / "identity.key", "secret");
  const fs::path linked = outside / "innocent.jpg";
  // The link itself lies outside the data directory. It is refused only if the check looks at
  // where it leads.
  fs::create_symlink(inside, linked);
  fs::create_directories(outside / "folder");
  const fs::path fifo = outside / "pipe";
  // Opening a pipe for reading normally blocks until a writer appears. None ever does here, so the
  // refusal must not wait for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A readable, harmless file: as a raw path it is refused only because it was not chosen. The
  // last check opens the same file through a token.
  const fs::path normal = put(outside / "ok.txt", "ok");

  const std::string not_chosen = "Error leyendo archivo: archivo no elegido en esta sesión";
  const std::string not_plain = "Error leyendo archivo: no es un archivo normal";
  const std::string private_dir =
      "Error leyendo archivo: los archivos de la carpeta de datos no se comparten";
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"raw path", normal.string(), not_chosen},
      {"unknown token", "qbfile:" + std::string(32, 'a') + "/ok.txt", not_chosen},
      {"token form with bad hex", "qbfile:" + std::string(32, 'A') + "/ok.txt", not_chosen},
      {"file in the data directory", host.choose_file(inside), private_dir},
      {"link into the data directory", host.choose_file(linked), private_dir},
      {"directory", host.choose_file(outside / "folder"), not_plain},
      {"fifo", host.choose_file(fifo), not_plain},
      {"gone since it was chosen", host.choose_file(outside / "missing"),
       "Error leyendo archivo: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = open_chosen_file(ctx(), c.token);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.want);
  }
  EXPECT_TRUE(open_chosen_file(ctx(), host.choose_file(normal)));
}

TEST_F(ChosenFileTest, SpoolsACopyWhileHashingAndCleansUp) {
  std::string big(9u << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The shifted part changes every 512, so neighbouring
  // blocks differ: byte 0 is 0 and byte 512 is 1. A block copied twice or out of step would then
  // change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 9));
  const fs::path p = put(outside / "movie.mp4", big);
  auto f = open_chosen_file(ctx(), host.choose_file(p));
  ASSERT_TRUE(f) << f.error();
  std::atomic<std::uint64_t> progress{0};
  fs::path spooled;
  {
    auto s = spool_chosen_file(*f, data_dir, &progress);
    ASSERT_TRUE(s) << s.error();
    spooled = s->path();
    EXPECT_EQ(spooled.parent_path(), data_dir / "media");
    EXPECT_EQ(s->cid, sha256_hex(as_bytes(big)));
    EXPECT_EQ(s->size, big.size());
    EXPECT_EQ(progress.load(), big.size());
    EXPECT_EQ(fs::file_size(spooled), big.size());
    // The cid was computed during the copy. Hashing the file again shows that the same bytes
    // reached the disk.
    EXPECT_EQ(hash_file(spooled).value_or(""), s->cid);
    struct stat st {};
    ASSERT_EQ(::stat(spooled.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(spooled));  // dropped with its owner

  // A null progress pointer is accepted.
  auto kept = spool_chosen_file(*f, data_dir, nullptr);
  ASSERT_TRUE(kept);
  const fs::path moved = outside / "placed";
  fs::rename(kept->path(), moved);
  // Called after the rename, once the file has its final place. From then on the owner no longer
  // answers for the spool path.
  kept->release();
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(hash_file(outside / "nothing"));
}

TEST_F(ChosenFileTest, StartUpDropsOnlyUnfinishedSpoolFiles) {
  // One real leftover and three near misses: a directory with a matching name, a name with
  // something before the prefix, and one without the suffix. Prefix, suffix and being a plain file
  // must all hold.
  const fs::path media = data_dir / "media";
  put(media / ".spool-1234.tmp", "half a movie");
  fs::create_directories(media / ".spool-folder.tmp");
  put(media / "kept.spool-1.tmp", "x");
  put(media / ".spool-no-suffix", "x");
  EXPECT_EQ(remove_stale_spool_files(data_dir), 1u);
  EXPECT_FALSE(fs::exists(media / ".spool-1234.tmp"));
  EXPECT_TRUE(fs::exists(media / ".spool-folder.tmp"));
  EXPECT_TRUE(fs::exists(media / "kept.spool-1.tmp"));
  EXPECT_TRUE(fs::exists(media / ".spool-no-suffix"));
  // A missing directory counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_stale_spool_files(tmp / "no-such-dir"), 0u);
}

}  // namespace
}  // namespace qb::desktop::chosen_file_test
