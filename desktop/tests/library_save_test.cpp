/*
 * Checks two commands of the media library by calling them with JSON arguments and then reading
 * what they left behind. For save_media_to_disk the tests plant a blob, its type side file and a
 * message, save, and compare the answered path with the files on disk, the media index and the
 * log. For share_media_to_groups they plant another member's message and compare the returned
 * views with the stored rows and the published envelopes. The second fixture derives from the
 * first, so both work on the same store, media root and message helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "base/src/encoding.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/safe_move.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/tests/library_fixture.h"

namespace qb::desktop::library_save_test {
namespace {

using core::fixture::kNow;
using core::fixture::ok;
using library_testing::cid_of;
using library_testing::other_member;
using nlohmann::ordered_json;
using testing::json_string;
namespace fs = std::filesystem;

// Lowercase hex only. The third group must start with 4, the version, and the fourth with 8, 9, a
// or b, the variant bits of a random UUID.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Tests usually run posted, then save, then saved, and afterwards look at the folder and the
// index. The store and the data directory come from the base fixture.
struct LibrarySaveTest : library_testing::LibraryTest {
  // Both texts go through json_string, so backslashes, quotes and path characters in a test case
  // reach the command unchanged. An empty filename means the page offers no name.
  testing::Answer save(std::string_view cid, std::string_view filename = "") {
    return call("save_media_to_disk",
                "{\"cid\":" + json_string(cid) + ",\"filename\":" + json_string(filename) + "}");
  }
  // The path a successful save answered.
  fs::path saved(const testing::Answer& a) {
    // EXPECT is used because ASSERT cannot return from a function that yields a value. A failed
    // save gives an empty path, so the caller's comparison fails as well instead of the JSON
    // parser throwing on an error text.
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? fs::path(ordered_json::parse(a.text).get<std::string>()) : fs::path();
  }
  // Drains the channel, so each call returns just the jobs queued since the call before it.
  // try_receive does not wait, which makes an empty result immediate.
  std::vector<DownloadRequest> jobs() {
    std::vector<DownloadRequest> out;
    while (auto j = ch.downloads.try_receive()) out.push_back(std::move(*j));
    return out;
  }

  // A medium posted in a group named "Fotos": its blob under the media root with its type.
  std::string posted(std::string_view content, std::string filename = "photo.jpg") {
    // The group row has to exist for the folder to carry its name: "Fotos" and "g1" give Fotos_g1.
    put_group("g1", "Fotos");
    const auto cid = put_file(media() / cid_of(content), content);
    put_file(media() / (cid + ".mime"), "image/jpeg");
    // The message id is built from the CID, so a test that posts several media gets one message
    // for each. A fixed id would make the upsert replace the previous one.
    auto m = media_message("g1", "m-" + cid.substr(0, 6), cid);
    m.media_filename = std::move(filename);
    put_message(m);
    return cid;
  }
  fs::path folder() const { return media() / "Fotos_g1"; }
};

// ---- save_media_to_disk.

TEST_F(LibrarySaveTest, ACidThatIsNoContentIdIsRefusedBeforeAnyLookup) {
  // This file must still be there at the end, which shows that a refused text moved nothing.
  put_file(media() / "x", "x");
  // The last text is 62 letters plus a backslash and an x, so its length is the right 64 and only
  // the characters can give it away. The two before it are one short and one long, and the
  // uppercase one is refused for its case.
  for (const std::string& bad : {std::string(), std::string(64, 'A'), std::string("../x"),
                                 std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "\\x"}) {
    SCOPED_TRACE(bad);
    const auto a = save(bad);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "CID inválido");
  }
  // A well-formed CID that is missing here would queue a download, so an empty channel shows that
  // the refusal comes before that step.
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(exists(media() / "x"));
}

TEST_F(LibrarySaveTest, AMediumNotOnDiskQueuesADownloadEachTime) {
  const auto cid = cid_of("elsewhere");
  put_message(media_message("g1", "m1", cid));
  put_file(media() / (cid + ".part"), "else");  // a partial download is no copy
  // The second round shows that a request already queued does not suppress the next one. jobs()
  // empties the channel in each round, so the expected size stays 1.
  for (int i = 0; i < 2; ++i) {
    const auto a = save(cid, "x.jpg");
    ASSERT_TRUE(a.ok) << a.text;
    // The answer is JSON, so the quotes belong to the text. A page tells this word from a saved
    // path by its value alone.
    EXPECT_EQ(a.text, "\"downloading\"");
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].cid, cid);
    // media_message names this node as the sender, and the job carries that same id.
    EXPECT_EQ(queued[0].peer, self);
  }
  EXPECT_FALSE(exists(media() / "g1"));
  // Queueing leaves no index row, since there is no file yet that a row could name.
  EXPECT_EQ(index_of(cid), std::nullopt);
  EXPECT_EQ(logged("[SAVE] Media " + cid.substr(0, 16) + " not complete, queued background download"), 2);
}

TEST_F(LibrarySaveTest, AMediumIsMovedIntoItsGroupFolderWithItsTypeAndIndexed) {
  const auto cid = posted("sunset");
  // The page's name loses to the message's own file name, so the result is photo.jpg and not
  // ignored.png.
  const fs::path first = saved(save(cid, "ignored.png"));
  EXPECT_EQ(first, folder() / "photo.jpg");
  EXPECT_EQ(file_text(first), "sunset");
  EXPECT_FALSE(exists(media() / cid));
  EXPECT_EQ(file_text(folder() / (cid + ".mime")), "image/jpeg");
  EXPECT_EQ(index_of(cid), "Fotos_g1/photo.jpg");
  // Once renamed, the file no longer carries its CID in its name. The lookup therefore depends on
  // the index row, which the save has to write along with the move.
  EXPECT_EQ(core::media::find_media_file(data_dir, media(), cid, index_of(cid)), first);
  EXPECT_EQ(core::media::read_media_mime(data_dir, media(), cid, index_of(cid)), "image/jpeg");
  EXPECT_EQ(logged(fmt::format("[SAVE] Media {} moved to {}", cid.substr(0, 16), first.string())), 1);

  // Found at its own target name, which counts as taken: it goes to the conflict name,
  // and from there back to the plain name.
  const fs::path second = saved(save(cid));
  // The name gets the first 8 characters of the CID between stem and extension. The file left
  // photo.jpg for this name, so the third save finds photo.jpg free and returns to it.
  EXPECT_EQ(second, folder() / ("photo_" + cid.substr(0, 8) + ".jpg"));
  EXPECT_FALSE(exists(first));
  EXPECT_EQ(index_of(cid), "Fotos_g1/photo_" + cid.substr(0, 8) + ".jpg");
  EXPECT_EQ(saved(save(cid)), first);
  EXPECT_EQ(file_text(first), "sunset");
}

// The order of preference is message name, page name, CID. Each candidate is cut down to its last
// path component first, and one that leaves nothing usable passes the choice on.
TEST_F(LibrarySaveTest, TheTargetNameComesFromTheMessageThePageOrTheCid) {
  struct Case {
    std::string message_name;
    std::string page_name;
    std::string want;  // "CID" stands for the CID, "CID8" for its first 8 characters
  };
  // Both slash and backslash separate components, so "C:\\Users\\ana\\d.gif" leaves d.gif. In the
  // fifth row ".." is no usable message name, and the page's "sub/../e.bmp" gives e.bmp. "dir/"
  // ends in an empty component and "." and ".." name folders, so with no page name left the CID is
  // used.
  const std::vector<Case> cases = {
      {"../../etc/passwd", "", "passwd"},
      {"a\\b\\c.png", "", "c.png"},
      {"C:\\Users\\ana\\d.gif", "", "d.gif"},
      {"", "from-page.webp", "from-page.webp"},
      {"..", "sub/../e.bmp", "e.bmp"},
      {"dir/", "", "CID"},
      {"", "", "CID"},
      {".", "..", "CID"},
      {"keep me.jpeg", "other.jpeg", "keep me.jpeg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_name + " | " + c.page_name);
    // The counter makes each content, and so each CID, different. With the same content the second
    // case would find the medium already saved by the first.
    const auto cid = posted(fmt::format("content-{}", n++), c.message_name);
    std::string want = c.want == "CID" ? cid : c.want;
    const fs::path got = saved(save(cid, c.page_name));
    EXPECT_EQ(got, folder() / want);
    EXPECT_EQ(got.parent_path(), folder());
    EXPECT_EQ(index_of(cid), "Fotos_g1/" + want);
  }
  // The directories in front of the name are dropped, not recreated under the media root.
  EXPECT_FALSE(exists(media() / "etc"));
}

TEST_F(LibrarySaveTest, ATakenNameGivesTheConflictNameWithOrWithoutExtension) {
  struct Case {
    std::string name;
    std::string conflict_pattern;  // "{}" is the CID's first 8 characters
  };
  // The suffix goes before the last dot, so archive.tar.gz becomes archive.tar_ plus 8 characters
  // plus .gz. A name without a dot, or with only a leading one as in .hidden, counts as having no
  // extension and takes the suffix at its end.
  const std::vector<Case> cases = {
      {"photo.jpg", "photo_{}.jpg"},
      {"README", "README_{}"},
      {"archive.tar.gz", "archive.tar_{}.gz"},
      {".hidden", ".hidden_{}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cid = posted(fmt::format("conflict-{}", n++), c.name);
    // Planting a file with other content takes the plain name. The check below that its text is
    // unchanged shows that a save does not overwrite it.
    put_file(folder() / c.name, "someone else's");
    const fs::path got = saved(save(cid));
    // fmt::runtime is needed because the pattern comes from the table and cannot be checked at
    // compile time.
    EXPECT_EQ(got, folder() / fmt::format(fmt::runtime(c.conflict_pattern), cid.substr(0, 8)));
    EXPECT_EQ(file_text(folder() / c.name), "someone else's");
    // n was already raised when the content was made, so n - 1 is the number this case wrote.
    EXPECT_EQ(file_text(got), fmt::format("conflict-{}", n - 1));
  }
}

// A CID followed by .mime is how the store keeps a medium's type. A file saved under that name
// would be read as the type of the other medium, so the name counts as unusable even while it is
// free.
TEST_F(LibrarySaveTest, ANameThatIsASideFileNameIsNeverUsed) {
  const auto other = cid_of("other");
  const auto cid = posted("tricky", other + ".mime");
  const fs::path got = saved(save(cid));
  // With the suffix the stem is no longer a bare CID, so the result cannot be taken for a side
  // file.
  EXPECT_EQ(got, folder() / (other + "_" + cid.substr(0, 8) + ".mime"));
  EXPECT_FALSE(exists(folder() / (other + ".mime")));
}

TEST_F(LibrarySaveTest, BothNamesTakenIsAnErrorAndChangesNothing) {
  const auto cid = posted("mine");
  // The row is set beforehand so that the last check can tell an untouched index from one that was
  // rewritten or removed.
  ok(store->put_media_index(cid, cid));
  put_file(folder() / "photo.jpg", "first");
  put_file(folder() / ("photo_" + cid.substr(0, 8) + ".jpg"), "second");

  const auto a = save(cid);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Error: ")) << a.text;
  // There is no third name to try: the error names the conflict name, the last one attempted.
  EXPECT_NE(a.text.find("photo_" + cid.substr(0, 8) + ".jpg"), std::string::npos) << a.text;
  EXPECT_EQ(file_text(media() / cid), "mine");
  EXPECT_EQ(file_text(folder() / "photo.jpg"), "first");
  EXPECT_EQ(file_text(folder() / ("photo_" + cid.substr(0, 8) + ".jpg")), "second");
  // The type file is not carried over either; a side file alone in the group folder would be a
  // half-finished save.
  EXPECT_FALSE(exists(folder() / (cid + ".mime")));
  EXPECT_EQ(index_of(cid), cid);
}

// Copies the node holds for others or as packaging fragments stay; the saved copy is what
// the index names from then on.
TEST_F(LibrarySaveTest, CopiesInTheStorageRoleFolderAndFragmentsAreCopiedNotMoved) {
  put_group("g1", "Fotos");
  struct Case {
    const char* what;
    // Returns where the blob belongs and may write a type file beside it. The loop writes the blob
    // itself, so each case differs only in place and type.
    std::function<fs::path(const std::string& cid)> place;
    std::string want_mime;
  };
  const std::vector<Case> cases = {
      {"_fragments",
       [&](const std::string& cid) {
         put_file(media() / "_fragments" / (cid + ".mime"), "image/webp");
         return media() / "_fragments" / cid;
       },
       "image/webp"},
      {"storage role",
       [&](const std::string& cid) {
         // The storage folder is split by the first two characters of the CID. The blob keeps the
         // whole CID as its name there.
         return core::media::vessa_storage_dir(data_dir) / cid.substr(0, 2) / cid;
       },
       "image/jpeg"},  // no side file there: the message's own type
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = fmt::format("fragment-{}", n++);
    const auto cid = cid_of(content);
    const fs::path source = c.place(cid);
    put_file(source, content);
    // n has been raised by now, so the first case has content fragment-0 but message m1 and file
    // pic1.jpg. Different file names keep the second case from ending at a conflict name.
    auto m = media_message("g1", "m" + std::to_string(n), cid);
    m.media_filename = fmt::format("pic{}.jpg", n);
    put_message(m);

    const fs::path got = saved(save(cid));
    EXPECT_EQ(got, folder() / m.media_filename);
    EXPECT_EQ(file_text(source), content);
    EXPECT_EQ(file_text(got), content);
    EXPECT_EQ(file_text(folder() / (cid + ".mime")), c.want_mime);
    EXPECT_EQ(index_of(cid), "Fotos_g1/" + m.media_filename);
    // Two copies exist at this point, and the lookup has to return the saved one because the index
    // names it.
    EXPECT_EQ(core::media::find_media_file(data_dir, media(), cid, index_of(cid)), got);
    EXPECT_EQ(logged(fmt::format("[SAVE] Media {} copied to {}", cid.substr(0, 16), got.string())), 1);
  }
}

TEST_F(LibrarySaveTest, ASharedBlobOrAGroupFolderBlobIsMoved) {
  put_group("g1", "Fotos");
  const auto shared = put_file(media() / "_shared" / cid_of("shared"), "shared");
  // No index row points at this blob, yet the save finds it in its group's folder. Saving it is
  // then a rename within that folder, from the CID to the message's file name.
  const auto loose = put_file(media() / "Fotos_g1" / cid_of("loose"), "loose");
  put_message(media_message("g1", "m1", shared));
  auto m = media_message("g1", "m2", loose);
  // The first save takes photo.jpg, so this one needs its own name to avoid the conflict suffix.
  m.media_filename = "loose.jpg";
  put_message(m);
  EXPECT_EQ(saved(save(shared)), folder() / "photo.jpg");
  EXPECT_FALSE(exists(media() / "_shared" / shared));
  EXPECT_EQ(saved(save(loose)), folder() / "loose.jpg");
  EXPECT_FALSE(exists(folder() / loose));
}

TEST_F(LibrarySaveTest, AMediumOfNoGroupStaysWhereItIs) {
  // Only a shared file: no message carries it.
  const auto shared = put_file(media() / "_shared" / cid_of("only shared"), "only shared");
  // The medium is known to the store only through this row. Without a message there is no group,
  // hence no target folder, and the save answers the path the file already has.
  ok(store->upsert_shared_file(shared, "s.png", "image/png", 11, ""));
  // A message whose group id would leave the media root.
  const auto odd = put_file(media() / cid_of("odd group"), "odd group");
  put_message(media_message("../evil", "m1", odd));
  const auto odd2 = put_file(media() / cid_of("odd group 2"), "odd group 2");
  // A backslash in the group id is refused like a slash, also where the platform does not treat it
  // as a separator. The save still succeeds but leaves the blob in place.
  put_message(media_message("a\\b", "m2", odd2));

  for (const auto& c :
       {std::pair{shared, media() / "_shared" / shared}, {odd, media() / odd}, {odd2, media() / odd2}}) {
    EXPECT_EQ(saved(save(c.first)), c.second);
    EXPECT_TRUE(exists(c.second));
  }
  // The third wording of the log line, beside "moved to" and "copied to", tells that no file
  // operation took place.
  EXPECT_EQ(logged(fmt::format("[SAVE] Media {} already at {}", shared.substr(0, 16),
                               (media() / "_shared" / shared).string())),
            1);
  EXPECT_FALSE(exists(tmp / "evil"));
}

// No put_group here, so the store has no name for g9. An empty name is replaced by "group", which
// gives group_g9.
TEST_F(LibrarySaveTest, AGroupWithoutItsRowGetsTheFolderOfTheEmptyName) {
  const auto cid = put_file(media() / cid_of("rowless"), "rowless");
  put_message(media_message("g9", "m1", cid));
  EXPECT_EQ(saved(save(cid)), media() / "group_g9" / "photo.jpg");
}

TEST_F(LibrarySaveTest, WithACustomRootTheGroupFolderLiesThere) {
  const fs::path custom = tmp / "custom";
  ok(store->set_config("media:custom_path", custom.string()));
  put_group("g1", "Fotos");
  const auto cid = put_file(media() / cid_of("legacy"), "legacy");  // found in <data>/media
  put_message(media_message("g1", "m1", cid));
  const fs::path got = saved(save(cid));
  EXPECT_EQ(got, custom / "Fotos_g1" / "photo.jpg");
  EXPECT_FALSE(exists(media() / cid));
  // The lookup now gets the custom root, and the index path is relative to it: the row would not
  // lead to the file under the default root.
  EXPECT_EQ(core::media::find_media_file(data_dir, custom, cid, index_of(cid)), got);
}

// A media root on another file system: the move becomes a synced copy, then the source goes.
TEST_F(LibrarySaveTest, AMoveAcrossVolumesEndsTheSame) {
  std::string tmpl = "/dev/shm/qb-library-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable string and holds the
  // real path afterwards.
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
  const fs::path other_volume = tmpl;
  // Declared before the next skip, so the directory goes away on each exit from here on, a failed
  // assertion included. It lies outside the fixture's own directory. The error_code overload keeps
  // the destructor from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{other_volume};
  struct stat a {
  }, b{};
  // A rename works within one device, so with equal st_dev the copying path would not run and the
  // test would pass without showing anything.
  if (::stat(other_volume.c_str(), &a) != 0 || ::stat(data_dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the data directory's volume";

  ok(store->set_config("media:custom_path", other_volume.string()));
  put_group("g1", "Fotos");
  const auto cid = put_file(media() / cid_of("far away"), "far away");
  put_file(media() / (cid + ".mime"), "image/jpeg");
  put_message(media_message("g1", "m1", cid));
  const fs::path got = saved(save(cid));
  EXPECT_EQ(got, other_volume / "Fotos_g1" / "photo.jpg");
  EXPECT_EQ(file_text(got), "far away");
  EXPECT_FALSE(exists(media() / cid));
  EXPECT_EQ(file_text(other_volume / "Fotos_g1" / (cid + ".mime")), "image/jpeg");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(other_volume / "Fotos_g1")) ++entries;
  // The two entries are photo.jpg and the type file; a leftover from the copy would make it three.
  EXPECT_EQ(entries, 2u);
}

// ---- share_media_to_groups.

struct LibraryReshareTest : LibrarySaveTest {
  // Well-formed CIDs with no blobs behind them: the playlist check looks at their form and at the
  // names in the manifest.
  const std::string init = cid_of("init");
  const std::string seg1 = cid_of("seg1");
  const std::string seg2 = cid_of("seg2");

  // Builds a playlist that names its parts init_CID.mp4 and seg_CID.m4s, with one EXTINF line for
  // each segment. The cases below start from this accepted form and spoil one thing at a time.
  std::string playlist(const std::string& i, const std::vector<std::string>& segs) const {
    std::string out =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"init_" + i + ".mp4\"\n";
    for (const auto& s : segs) out += "#EXTINF:4.0,\nseg_" + s + ".m4s\n";
    return out + "#EXT-X-ENDLIST\n";
  }

  // Fills in all the media fields the tests compare, with a sender, name and text that differ from
  // this node's. A re-share that copied too much or too little then shows. The id is always "src",
  // so a second source in g1 needs another id.
  core::ChatMessage source(const std::string& manifest, const std::string& init_cid,
                           const std::vector<std::string>& segs) {
    auto m = media_message("g1", "src", cid_of("video"), kNow - 500);
    m.sender_peer_id = other_member();
    m.sender_name = "bea";
    m.text = "mira";
    m.media_type = "video/mp4";
    m.media_filename = "clip.mp4";
    m.media_size = 12345;
    m.media_width = 640;
    m.media_height = 360;
    m.thumb_cid = cid_of("thumb");
    // The last byte is zero, so bytes passed on as a C string would come out one short.
    m.thumb_data = {0xff, 0xd8, 0xff, 0x00};
    m.hls_manifest = manifest;
    m.hls_init_cid = init_cid;
    m.hls_segment_cids = segs;
    return m;
  }

  testing::Answer share(std::string_view cid, const std::vector<std::string>& groups) {
    std::string list;
    // JsonWriter appends to the string it is given, and an empty vector gives "[]".
    JsonWriter(list).value(groups);
    return call("share_media_to_groups",
                "{\"mediaCid\":" + json_string(cid) + ",\"targetGroupIds\":" + list + "}");
  }
};

TEST_F(LibraryReshareTest, EachTargetGetsANewMessageOfThisNodeLinkedToItsOldestPost) {
  const auto src = source(playlist(init, {seg1, seg2}), init, {seg1, seg2});
  put_message(src);
  {
    // The inner block ends the lock before the command runs, which takes the sender name from this
    // profile.
    auto profile = state->profile->try_lock();
    ASSERT_TRUE(profile);
    (**profile).display_name = "yo";
  }
  // The list is taken as it comes. The repeated g2 gets two messages, and never-joined is served
  // although the store has no row for it.
  const auto a = share(src.media_cid, {"g2", "g1", "g2", "never-joined"});
  const auto views = ok_json(a);
  ASSERT_EQ(views.size(), 4u);

  const auto pubs = sent_of("publish");
  ASSERT_EQ(pubs.size(), 4u);
  const std::vector<std::string> groups = {"g2", "g1", "g2", "never-joined"};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& v = views[i];
    const std::string id = v["id"];
    ids.insert(id);
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(v["group_id"], groups[i]);
    EXPECT_EQ(v["sender_peer_id"], self.to_base58());
    EXPECT_EQ(v["sender_name"], "yo");
    // The new message carries the time of sharing, not the source's kNow - 500, and below it drops
    // the source's text "mira".
    EXPECT_EQ(v["timestamp"], kNow);
    EXPECT_EQ(v["text"], "");
    EXPECT_EQ(v["is_own"], true);
    EXPECT_EQ(v["media_available"], true);
    EXPECT_EQ(v["media_on_disk"], true);
    EXPECT_EQ(v["media_start_ready"], true);
    EXPECT_EQ(v["media_cid"], src.media_cid);
    EXPECT_EQ(v["media_size"], 12345);
    EXPECT_EQ(v["media_width"], 640);
    EXPECT_EQ(v["thumb_cid"], src.thumb_cid);
    EXPECT_EQ(v["thumb_data_b64"], base64_encode(src.thumb_data));
    EXPECT_EQ(v["hls_manifest"], src.hls_manifest);
    EXPECT_EQ(v["hls_segment_cids"], ordered_json({seg1, seg2}));

    auto stored = ok(store->get_message(groups[i], id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sender_peer_id, self.to_bytes());
    EXPECT_EQ(stored->hls_init_cid, init);
    EXPECT_EQ(pubs[i].key, "qlbm3/group/" + groups[i]);
    auto envelope = core::decode_record<core::GossipEnvelope>(pubs[i].data);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->envelope_type, 0);
    EXPECT_EQ(envelope->timestamp, kNow);
    auto published = core::decode_record<core::ChatMessage>(envelope->payload);
    ASSERT_TRUE(published);
    // Comparing whole records shows that the other members receive exactly what this node stored,
    // the link to an older post included.
    EXPECT_EQ(*published, *stored);
  }
  EXPECT_EQ(ids.size(), 4u);
  // g2 held nothing: its first message links nowhere, its second to the first.
  EXPECT_FALSE(views[0].contains("reshare_of_msg_id"));
  // The source lies in g1, so the post there links to it. For the second g2 post to find the
  // first, each message must be stored before the next target is handled.
  EXPECT_EQ(views[1]["reshare_of_msg_id"], "src");
  EXPECT_EQ(views[2]["reshare_of_msg_id"], views[0]["id"]);
  EXPECT_FALSE(views[3].contains("reshare_of_msg_id"));
  EXPECT_EQ(logged("[SHARE] share_media_to_groups: cid=" + src.media_cid.substr(0, 16) + " to 4 groups"), 1);
  EXPECT_EQ(logged("[SHARE] Shared media " + src.media_cid.substr(0, 16) + " to group never-joined"), 1);
  EXPECT_TRUE(host.events.empty());
}

// A playlist this node would not serve itself does not go out again: all three HLS fields
// stay empty in the stored message, the published one and the view.
TEST_F(LibraryReshareTest, AnUncheckedPlaylistIsNotRepublished) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string init_cid;
    std::vector<std::string> segs;
  };
  // Each row spoils one thing. In the two malformed CID rows the playlist itself is well formed
  // and only the message's own field is bad, so checking the manifest text alone would let them
  // through. The last row has good CIDs but no manifest to serve them by.
  const std::vector<Case> cases = {
      {"outside URL", "#EXTM3U\n#EXTINF:4.0,\nhttps://evil.example/seg.m4s\n#EXT-X-ENDLIST\n", init, {seg1}},
      {"key URI",
       playlist(init, {seg1}) + "#EXT-X-KEY:METHOD=AES-128,URI=\"https://evil.example/k\"\n",
       init,
       {seg1}},
      {"malformed init CID", playlist(init, {seg1}), "../init", {seg1}},
      {"malformed segment CID", playlist(init, {seg1}), init, {seg1, std::string(64, 'G')}},
      {"no manifest", "", init, {seg1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The re-shares of earlier cases carry the same media CID with empty HLS fields. Left in
    // place, one of them could be picked as the source and hide a failure.
    exec("DELETE FROM messages");
    const auto before = sent.size();
    put_message(source(c.manifest, c.init_cid, c.segs));
    const auto views = ok_json(share(cid_of("video"), {"g2"}));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_FALSE(views[0].contains("hls_manifest"));
    EXPECT_FALSE(views[0].contains("hls_init_cid"));
    EXPECT_FALSE(views[0].contains("hls_segment_cids"));
    auto stored = ok(store->get_message("g2", views[0]["id"].get<std::string>()));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->hls_manifest.empty());
    EXPECT_TRUE(stored->hls_init_cid.empty());
    EXPECT_TRUE(stored->hls_segment_cids.empty());
    // Only the HLS fields are dropped; the message still goes out with its thumbnail and file.
    EXPECT_EQ(stored->thumb_cid, cid_of("thumb"));
    ASSERT_EQ(sent.size(), before + 1);
    auto envelope = core::decode_record<core::GossipEnvelope>(sent.back().data);
    ASSERT_TRUE(envelope);
    auto published = core::decode_record<core::ChatMessage>(envelope->payload);
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->hls_manifest.empty());
    EXPECT_TRUE(published->hls_segment_cids.empty());
  }
}

TEST_F(LibraryReshareTest, AnUnknownOrMalformedCidIsNotFound) {
  const auto src = source("", "", {});
  put_message(src);
  // The malformed CID really is stored in a message, so the refusal comes from its form and not
  // from a missing row.
  auto odd = media_message("g1", "odd", "../../x");
  put_message(odd);
  // The second pair has no targets and still fails, so the medium is looked up before the list of
  // groups matters.
  for (const auto& c : {std::pair{cid_of("unknown"), std::vector<std::string>{"g2"}},
                        {cid_of("unknown"), {}},
                        {std::string("../../x"), {"g2"}},
                        {std::string(64, 'A'), {"g2"}}}) {
    SCOPED_TRACE(c.first);
    const auto a = share(c.first, c.second);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Media no encontrada");
  }
  EXPECT_TRUE(sent.empty());
  // Just the two planted messages: a refused share stores nothing.
  EXPECT_EQ(count("messages"), 2);

  const auto none = share(src.media_cid, {});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "[]");
  EXPECT_EQ(logged("[SHARE] share_media_to_groups: cid=" + src.media_cid.substr(0, 16) + " to 0 groups"), 1);
}

// A re-shared file becomes one of this node's own pieces: queued for backup at once when it
// is whole here, and only then.
TEST_F(LibraryReshareTest, AWholeReSharedFileIsQueuedForBackupAtOnce) {
  // Copies the queue out under its lock, so the comparisons work on a snapshot.
  const auto queue = [&] {
    return state->network.cells().replication.backup_queue.with(
        [](const std::vector<BackupPiece>& q) { return q; });
  };
  const std::string whole(2000, 'w');
  auto src = source("", "", {});
  src.media_cid = put_file(media() / cid_of(whole), whole);
  // The announced size has to match the file's 2000 bytes for it to count as whole.
  src.media_size = static_cast<std::int64_t>(whole.size());
  put_message(src);
  ASSERT_EQ(ok_json(share(src.media_cid, {"g2"})).size(), 1u);
  EXPECT_EQ(queue(), (std::vector<BackupPiece>{BackupPiece{src.media_cid, "video/mp4", whole.size(), true}}));
  // Shared again, it is not queued twice.
  ASSERT_EQ(ok_json(share(src.media_cid, {"g1"})).size(), 1u);
  EXPECT_EQ(queue().size(), 1u);

  // A file held only in part here waits for the gathering of own pieces, which checks it again.
  const std::string part(2000, 'p');
  auto cut = source("", "", {});
  // Under the default id "src" the upsert would replace the first message instead of adding one.
  cut.id = "cut";
  cut.media_cid = cid_of(part);
  // The file carries the CID of all 2000 bytes but holds 500, so its name alone looks complete.
  // The queue below must stay at the one entry from before.
  put_file(media() / cut.media_cid, part.substr(0, 500));
  cut.media_size = static_cast<std::int64_t>(part.size());
  put_message(cut);
  ASSERT_EQ(ok_json(share(cut.media_cid, {"g2"})).size(), 1u);
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(LibraryReshareTest, WithoutThumbnailTheViewHasNoInlineThumb) {
  auto src = source("", "", {});
  src.thumb_data.clear();
  put_message(src);
  const auto views = ok_json(share(src.media_cid, {"g2"}));
  ASSERT_EQ(views.size(), 1u);
  // The key is left out rather than sent as an empty string, while thumb_cid stays so that the
  // page can still fetch the thumbnail.
  EXPECT_FALSE(views[0].contains("thumb_data_b64"));
  EXPECT_EQ(views[0]["thumb_cid"], src.thumb_cid);
}

}  // namespace
}  // namespace qb::desktop::library_save_test
