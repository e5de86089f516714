// Media and albums end to end through the real program: A sends a photo, a video and a
// document into a group that B and C joined; B opens and plays them, re-shares the photo,
// makes albums and sends one that C imports; A withdraws the video; and the inputs a hostile
// page or peer could hand the commands are refused without a trace in the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/src/encoding.h"
#include "core/src/wire/gossip.h"
#include "desktop/netns_tests/program_nodes.h"

namespace qb::desktop::media_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::make_video;
using testing::program_nodes::run_tool;
using namespace std::chrono_literals;

// Returns the whole file as raw bytes. A file that can't be opened gives an empty string rather
// than an error, so a caller that needs the file has to check the result, as the manifest's hash
// check does.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether ffprobe reads the playlist and every segment it names, and how many video packets.
std::optional<long> probe_packets(const std::string& playlist_url) {
  // The `2>&1` is part of the check: with `-v error` ffprobe prints only its complaints and the
  // count, so a complaint about the playlist or a segment that comes before the count makes the
  // text unparsable instead of passing unseen.
  auto out =
      run_tool(fmt::format("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                           "stream=nb_read_packets -of csv=p=0 '{}' 2>&1",
                           playlist_url));
  if (!out) return std::nullopt;
  try {
    // `stol` reads the leading digits and ignores the newline after them, so "900\n" gives 900.
    // Text with no leading number makes it throw, which the catch turns into nullopt.
    return std::stol(*out);
  } catch (...) {
    return std::nullopt;
  }
}

class MediaNodesTest : public testing::ProgramNodesTest {
 protected:
  // The base URL of the node's media server on its own loopback. If the port is refused or isn't a
  // number the result is empty; the playlist URL built from it then has no host, and the failure
  // shows up at the probe.
  std::string media_port_url(ProgramPeer& n) {
    auto port = n.call("get_media_server_port");
    return port && port->is_number() ? fmt::format("http://127.0.0.1:{}", port->get<int>()) : std::string();
  }
  // Set by the "group" section and read by the later ones, so that section has to run first.
  std::string group_id_;
};

// One long scenario whose sections run in order and build on each other: the CIDs, the album and
// the rows left by one section are the input of the next. Moving or dropping a section changes
// what later counts such as "3" or "2" should be.
TEST_F(MediaNodesTest, ThreeNodesSendOpenShareAlbumAndWithdrawMedia) {
  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  const fs::path photo = files / "foto.jpg", video = files / "paseo.mp4", doc = files / "informe.pdf",
                 big = files / "largo.mp4";
  ASSERT_TRUE(
      run_tool(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 "
                           "'{}' 2>&1",
                           photo.string())));
  ASSERT_TRUE(make_video(video, 30, "1280x720", false));
  ASSERT_TRUE(make_video(big, 8, "1280x720", true));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // document is complete on disk before it is chosen and sent.
  std::ofstream(doc, std::ios::binary)
      << "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << >>\n%%EOF\n";
  // The shifts are sizes in MiB: 40u << 20 is 41,943,040 bytes, and 300u << 20 is 314,572,800. The
  // second leaves a margin over the 256 MiB limit, so a small change in the encoder's output
  // doesn't quietly move the file to the other path.
  ASSERT_GT(fs::file_size(video), 40u << 20);
  ASSERT_GT(fs::file_size(big), 300u << 20) << "the streamed road needs a file over 256 MiB";

  // These references are used until the end of the test, so the fixture must not move a node when
  // a later one starts.
  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& b = start_node("B", nullptr);
  ProgramPeer& c = start_node("C", nullptr);
  // `start_node` returns a reference and so can't report a failed start through its result; this
  // stops the test if any check has failed so far.
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_r({std::string(core::kDirectoryTopic)}));
  ASSERT_TRUE(wait_for_mesh()) << "the nodes did not find each other";
  // Subscribes before any media is sent, so that B's later wait for this event doesn't depend on
  // how soon the photo arrives.
  for (ProgramPeer* n : {&a, &b, &c}) ASSERT_TRUE(n->bridge->listen("media-ready"));

  section("group", [&] { group_id_ = create_group_and_join(a, "Viaje", {&b, &c}); });
  // An ASSERT inside a section's lambda returns from that lambda only, not from the test. Values
  // that later sections can't do without are therefore asserted again out here.
  ASSERT_FALSE(group_id_.empty());
  const std::string a_text = a.peer.to_base58();

  // A sends the three files, chosen in its open dialog.
  json photo_msg, video_msg, doc_msg;
  section("A sends a photo, a video with its index at the end and a document", [&] {
    // The tokens come back in the order of the paths, so tokens[0] is the photo, tokens[1] the
    // video and tokens[2] the document. The commands take these tokens; a raw path is refused, as
    // the refusals section checks.
    auto tokens = a.bridge->choose_files({photo.string(), video.string(), doc.string()});
    ASSERT_EQ(tokens.size(), 3u);
    // A lambda that returns a value can't use ASSERT, so a refused call becomes a null json here
    // and the `is_object` checks below catch it.
    auto send = [&](const std::string& token, const std::string& mime) {
      auto view =
          a.call("send_media_file", {{"groupId", group_id_}, {"filePath", token}, {"mimeType", mime}});
      return view.value_or(json());
    };
    photo_msg = send(tokens[0], "image/jpeg");
    video_msg = send(tokens[1], "video/mp4");
    doc_msg = send(tokens[2], "application/pdf");
    ASSERT_TRUE(photo_msg.is_object() && video_msg.is_object() && doc_msg.is_object());

    EXPECT_EQ(photo_msg["media_filename"], "foto.jpg");
    EXPECT_EQ(photo_msg["media_width"], 640);
    EXPECT_EQ(photo_msg["media_height"], 480);
    EXPECT_FALSE(photo_msg.value("thumb_cid", "").empty());
    EXPECT_FALSE(photo_msg.value("thumb_data_b64", "").empty());
    EXPECT_FALSE(video_msg.value("hls_manifest", "").empty());
    EXPECT_FALSE(video_msg["hls_segment_cids"].empty());
    EXPECT_EQ(doc_msg["media_width"], 0);
    // The default is "x" so that a missing key fails the check: the field must be present and
    // empty for a document.
    EXPECT_EQ(doc_msg.value("thumb_cid", "x"), "");
  });
  ASSERT_TRUE(video_msg.is_object() && photo_msg.is_object());
  const std::string photo_cid = photo_msg.value("media_cid", ""),
                    video_cid = video_msg.value("media_cid", ""), doc_cid = doc_msg.value("media_cid", "");

  section("A's store holds the messages, the index and the thumbnails", [&] {
    EXPECT_EQ(a.sql(fmt::format("select count(*) from messages where group_id='{}' and media_cid in "
                                "('{}','{}','{}')",
                                group_id_, photo_cid, video_cid, doc_cid)),
              "3");
    // The CLI joins columns with '|', giving size|1|segments|1. Segments are counted by commas:
    // three CIDs hold two commas, so the length difference is 2 and adding 1 gives 3, which must
    // equal the size of the array in the returned message.
    const std::string row =
        a.sql(fmt::format("select media_size, length(hls_manifest) > 0, length(hls_segment_cids) - "
                          "length(replace(hls_segment_cids, ',', '')) + 1, "
                          "hls_init_cid != '' "
                          "from messages where media_cid='{}'",
                          video_cid));
    const std::string rel =
        a.sql(fmt::format("select relative_path from media_index where cid='{}'", video_cid));
    const fs::path stored = a.dir / "media" / rel;
    ASSERT_TRUE(fs::exists(stored)) << rel;
    // A CID is the SHA-256 of the stored bytes in hex, so hashing the file checks the content and
    // the index path together.
    EXPECT_EQ(file_sha256(stored), video_cid) << "the stored video is what its CID names";
    EXPECT_EQ(row, fmt::format("{}|1|{}|1", fs::file_size(stored), video_msg["hls_segment_cids"].size()));
    // The rewrite moved the index box ahead: the stored bytes differ from the file sent.
    EXPECT_NE(file_sha256(video), video_cid);
    for (const std::string& cid : {photo_cid, doc_cid, photo_msg.value("thumb_cid", "")})
      EXPECT_EQ(a.sql(fmt::format("select count(*) from media_index where cid='{}'", cid)), "1") << cid;
    // The large thumbnail is filed under the CID of the media itself, not under the thumbnail's
    // own `thumb_cid`.
    EXPECT_TRUE(fs::exists(a.dir / "thumbs_hq" / video_cid)) << "the video's large thumbnail";
  });

  const std::string a_media = media_port_url(a);
  section("the video plays over A's media server", [&] {
    auto packets = probe_packets(fmt::format("{}/hls/{}/playlist.m3u8", a_media, video_cid));
    ASSERT_TRUE(packets) << "ffprobe could not read A's playlist and segments";
    // The count is the 30 passed to `make_video` times 30 packets for each unit of it, 900 in all.
    // A missing or cut segment would lower it.
    EXPECT_EQ(*packets, 30 * 30);
  });

  section("B receives the messages and opens the photo", [&] {
    ASSERT_TRUE(b.wait_sql(
        fmt::format("select count(*) from messages where group_id='{}' and media_cid != ''", group_id_),
        "3"));
    ASSERT_TRUE(
        b.call("fetch_media_on_demand", {{"cid", photo_cid}, {"groupId", group_id_}, {"author", a_text}}));
    // The call's success doesn't show that the bytes have arrived; the event naming this CID does,
    // so it is awaited before `get_media` reads the photo.
    auto ready = b.bridge->wait_event("media-ready", [&](const json& p) { return p == photo_cid; });
    EXPECT_TRUE(ready) << "B never had the photo";
    auto media = b.call("get_media", {{"cid", photo_cid}});
    ASSERT_TRUE(media);
    EXPECT_EQ(sha256_hex(base64_decode(media->value("data", "")).value_or(Bytes{})), photo_cid);
  });

  section("B plays the video", [&] {
    // The init segment goes first in the list because it is needed too: the media segments can't
    // be decoded without it.
    std::vector<std::string> parts{video_msg.value("hls_init_cid", "")};
    for (const auto& s : video_msg["hls_segment_cids"]) parts.push_back(s.get<std::string>());
    for (const auto& part : parts)
      ASSERT_TRUE(b.call("fetch_hls_segment", {{"cid", part}, {"author", a_text}})) << part;
    const std::string b_media = media_port_url(b);
    const std::string url = fmt::format("{}/hls/{}/playlist.m3u8", b_media, video_cid);
    // Polled, since the whole video may not be readable the moment the calls return. A failed
    // probe gives nullopt, which never equals 900, so it simply leads to another try.
    const bool played = ph::wait_until([&] { return probe_packets(url) == 30 * 30; });
    EXPECT_TRUE(played) << "ffprobe could not read the video over B's media server";
  });

  std::string b_group;
  section("B re-shares the photo into its own group", [&] {
    auto created =
        b.call("create_new_group", {{"name", "Fotos"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    b_group = created->value("id", "");
    ASSERT_TRUE(b.call("share_media_to_groups", {{"mediaCid", photo_cid}, {"targetGroupIds", {b_group}}}));
    EXPECT_EQ(b.sql(fmt::format("select count(*) from messages where group_id='{}' and media_cid='{}'",
                                b_group, photo_cid)),
              "1");
  });

  std::string album_id, share_id;
  section("B makes albums, shares one and sends it; C imports it", [&] {
    auto from_group = b.call("create_album_from_group", {{"groupId", group_id_}, {"albumName", "Viaje"}});
    ASSERT_TRUE(from_group);
    auto chosen =
        b.call("create_album_from_cids", {{"albumName", "Elegidas"}, {"cids", {photo_cid, doc_cid}}});
    ASSERT_TRUE(chosen && chosen->is_string());
    album_id = chosen->get<std::string>();
    EXPECT_EQ(b.sql(fmt::format("select count(*) from shared_files where album_id='{}'", album_id)), "2");

    auto shared = b.call("share_album", {{"albumId", album_id}});
    ASSERT_TRUE(shared && shared->is_string());
    share_id = shared->get<std::string>();
    const std::string manifest = text_of(b.dir / "media" / "_shared" / share_id);
    // The share id is the hash of the manifest's exact bytes, so any change in its layout changes
    // the id. This also stops the section if the file is absent, because an empty text hashes to
    // something else.
    ASSERT_EQ(sha256_hex(as_bytes(manifest)), share_id);
    // The manifest as the album document lays it out: sorted keys, two-space indent, the
    // photo's large thumbnail embedded.
    json expected = json::parse(manifest);
    ASSERT_TRUE(expected.contains("files")) << manifest;
    // nlohmann's default object keeps its keys sorted, so parsing and dumping again with an indent
    // of 2 gives the same text only if the manifest already had both properties.
    EXPECT_EQ(expected.dump(2), manifest);
    EXPECT_EQ(expected["name"], "Elegidas");
    ASSERT_EQ(expected["files"].size(), 2u);
    // Entries are matched by CID, so the order of the files in the manifest is left open. The
    // document must have no `thumb` key at all, not an empty one.
    for (const auto& f : expected["files"]) {
      if (f["cid"] == photo_cid) {
        EXPECT_EQ(f.value("thumb", ""), base64_encode(as_bytes(text_of(b.dir / "thumbs_hq" / photo_cid))));
        EXPECT_EQ(f["mime"], "image/jpeg");
      } else {
        EXPECT_EQ(f["cid"], doc_cid);
        EXPECT_FALSE(f.contains("thumb"));
      }
    }

    auto sent = b.call("send_album_to_group", {{"albumId", album_id}, {"groupId", group_id_}});
    ASSERT_TRUE(sent);
    const std::string msg_id = sent->value("id", "");
    ASSERT_TRUE(c.wait_sql(fmt::format("select media_type from messages where id='{}'", msg_id),
                           "application/x-quillbeam-album"));
    const std::string text = c.sql(fmt::format("select text from messages where id='{}'", msg_id));
    // Neither the album's name nor its filenames contain a space, so one found here could only
    // come from formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << "the message form is compact";
    auto imported = c.call("import_album", {{"albumJson", text}});
    ASSERT_TRUE(imported);
    EXPECT_EQ(c.sql("select count(*) from shared_albums where name='Elegidas'"), "1");
    EXPECT_EQ(
        c.sql(fmt::format("select count(*) from shared_files where cid in ('{}','{}') and album_id != ''",
                          photo_cid, doc_cid)),
        "2");
  });

  section("A withdraws the video, first while a re-share names it", [&] {
    auto created =
        a.call("create_new_group", {{"name", "Copia"}, {"description", ""}, {"tags", json::array()}});
    ASSERT_TRUE(created);
    const std::string copy_group = created->value("id", "");
    // After this two of A's messages name the same video, one in each group. Deleting the first
    // must leave the file and its index row; deleting the second must remove both.
    ASSERT_TRUE(a.call("share_media_to_groups", {{"mediaCid", video_cid}, {"targetGroupIds", {copy_group}}}));
    const std::string reshare_id = a.sql(
        fmt::format("select id from messages where group_id='{}' and media_cid='{}'", copy_group, video_cid));
    ASSERT_FALSE(reshare_id.empty());
    const std::string rel =
        a.sql(fmt::format("select relative_path from media_index where cid='{}'", video_cid));

    ASSERT_TRUE(a.call("delete_media", {{"messageId", video_msg.value("id", "")}, {"groupId", group_id_}}));
    EXPECT_EQ(a.sql(fmt::format("select count(*) from messages where id='{}'", video_msg.value("id", ""))),
              "0");
    EXPECT_TRUE(fs::exists(a.dir / "media" / rel)) << "the re-share still names the bytes";
    EXPECT_EQ(a.sql(fmt::format("select count(*) from media_index where cid='{}'", video_cid)), "1");
    // A's own row is gone when the call returns, but the withdrawal still has to travel to B and
    // C, so their stores are polled.
    for (ProgramPeer* n : {&b, &c})
      EXPECT_TRUE(n->wait_sql(
          fmt::format("select count(*) from messages where id='{}'", video_msg.value("id", "")), "0"))
          << n->label << " kept the withdrawn message";

    ASSERT_TRUE(a.call("delete_media", {{"messageId", reshare_id}, {"groupId", copy_group}}));
    EXPECT_FALSE(fs::exists(a.dir / "media" / rel)) << "nothing names the bytes any more";
    EXPECT_EQ(a.sql(fmt::format("select count(*) from media_index where cid='{}'", video_cid)), "0");
  });

  section("refusals store nothing", [&] {
    const std::string before =
        a.sql("select count(*) from messages") + "/" + a.sql("select count(*) from media_index");
    const fs::path inside = a.dir / "db" / "quillbeam.db";
    const fs::path link = files / "parece_foto.jpg";
    // The link lies outside the data directory and its target inside, so a check on the path as
    // written would miss it; the refusal has to follow the link.
    fs::create_symlink(inside, link);
    const fs::path fifo = files / "tuberia";
    // Opening a fifo to read blocks until a writer appears, and none does here, so the file's type
    // has to be checked before an ordinary open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto chosen = a.bridge->choose_files({inside.string(), link.string(), files.string(), fifo.string()});
    // Folders stay paths in the dialog's answer; files become tokens.
    ASSERT_EQ(chosen.size(), 4u);
    const std::string not_chosen = "Error leyendo archivo: archivo no elegido en esta sesión";
    const std::string private_dir =
        "Error leyendo archivo: los archivos de la carpeta de datos no se comparten";
    const std::string not_plain = "Error leyendo archivo: no es un archivo normal";
    struct Case {
      const char* name;
      std::string file;
      std::string want;
    };
    // The unknown token has the right prefix but was never handed out. The directory row accepts
    // either message: `not_plain` if the dialog made a token of it, `not_chosen` if it stayed a
    // path.
    const Case cases[] = {
        {"raw path", photo.string(), not_chosen},
        {"unknown token", "qbfile:" + std::string(32, 'b') + "/foto.jpg", not_chosen},
        {"file in the data directory", chosen[0], private_dir},
        {"link into the data directory", chosen[1], private_dir},
        {"directory", chosen[2], chosen[2].starts_with("qbfile:") ? not_plain : not_chosen},
        {"fifo", chosen[3], not_plain},
    };
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.name);
      EXPECT_EQ(a.refusal("send_media_file",
                          {{"groupId", group_id_}, {"filePath", cs.file}, {"mimeType", "image/jpeg"}})
                    .value_or(""),
                cs.want);
      // A call that isn't refused passes this line, since only the text of a refusal is compared;
      // the `shared_files` count after the loop catches one that stored something.
      EXPECT_EQ(a.refusal("share_files", {{"paths", {cs.file}}}).value_or(cs.want), cs.want);
    }
    EXPECT_EQ(a.sql("select count(*) from messages") + "/" + a.sql("select count(*) from media_index"),
              before);
    EXPECT_EQ(a.sql("select count(*) from shared_files"), "0");

    // Hostile album documents.
    for (const std::string& doc_text :
         {std::string("{\"files\": [ "), std::string("[1,2]"), std::string("{}")}) {
      EXPECT_TRUE(c.refusal("import_album", {{"albumJson", doc_text}})) << doc_text;
    }
    // Unlike the documents above, this one is well formed and its import must succeed. The harm
    // would lie in its entries: a CID shaped like a path, thumbnails that aren't images or base64,
    // and a new name for a photo C already has from B's album.
    const json hostile = {{"name", "x"},
                          {"files",
                           {{{"cid", "../../identity"},
                             {"filename", "a"},
                             {"thumb", base64_encode(as_bytes(std::string("no image")))}},
                            {{"cid", photo_cid}, {"filename", "renamed.jpg"}, {"thumb", "!!!"}}}}};
    const std::string thumbs_before = c.sql("select count(*) from shared_files");
    EXPECT_TRUE(c.call("import_album", {{"albumJson", hostile.dump()}}));
    EXPECT_FALSE(fs::exists(c.dir / "identity")) << "a CID never becomes a path";
    EXPECT_EQ(c.sql(fmt::format("select filename from shared_files where cid='{}'", photo_cid)), "foto.jpg")
        << "an import never renames what the node holds";

    // A malformed CID is refused by the media commands.
    EXPECT_TRUE(b.refusal("save_media_to_disk", {{"cid", "../../db/quillbeam.db"}, {"filename", "x"}}));
  });

  section("a file over 256 MiB is streamed", [&] {
    auto tokens = a.bridge->choose_files({big.string()});
    ASSERT_EQ(tokens.size(), 1u);
    auto view = a.call("send_media_file",
                       {{"groupId", group_id_}, {"filePath", tokens[0]}, {"mimeType", "video/mp4"}});
    ASSERT_TRUE(view);
    const std::string cid = view->value("media_cid", "");
    const std::string rel = a.sql(fmt::format("select relative_path from media_index where cid='{}'", cid));
    ASSERT_TRUE(fs::exists(a.dir / "media" / rel));
    // The streamed file must obey the same rule as a small one: its CID is the hash of what was
    // stored.
    EXPECT_EQ(file_sha256(a.dir / "media" / rel), cid);
    EXPECT_FALSE((*view)["hls_segment_cids"].empty());
    auto packets = probe_packets(fmt::format("{}/hls/{}/playlist.m3u8", a_media, cid));
    ASSERT_TRUE(packets);
    EXPECT_EQ(*packets, 8 * 30);
    // No spool file is left in the media folder.
    for (const auto& e : fs::directory_iterator(a.dir / "media"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".spool-")) << e.path();
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::media_nodes_test
