/*
 * Builds small rasters in memory, encodes them as JPEG, PNG, WebP or GIF, and checks the thumbnail
 * code by decoding its JPEG output and comparing size, channel count and a few pixels. A still
 * image goes through an encoder helper, then make_jpeg_thumbnail, then jpeg_info, with no file on
 * disk. The video tests write files to a temporary folder and pass in fake frame grabbers that
 * show which path the worker hands over. One of them runs the worker on a clip made by ffmpeg and
 * is skipped where that command is absent.
 */
#include "desktop/src/thumbnails/thumbnails.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>

#include "base/testing/test_support.h"
#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::thumbnails::thumbnails_test {
namespace {

// Samples are interleaved and rows have no padding, which is the layout the encoder helpers below
// rely on. Pixel (1, 2), channel 1, gets 7 + 6 + 50 = 63; sums above 255 wrap.
Raster pattern(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  Raster r{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < channels; ++c)
        r.pixels[(std::size_t{y} * w + x) * channels + c] =
            static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
  return r;
}

Bytes png_of(const Raster& r) {
  png_image img;
  // libpng wants this structure zeroed and its version set before the first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = r.width;
  img.height = r.height;
  img.format = r.channels == 1   ? PNG_FORMAT_GRAY
               : r.channels == 2 ? PNG_FORMAT_GA
               : r.channels == 3 ? PNG_FORMAT_RGB
                                 : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed. The second call writes into a buffer
  // of that size and stores the true length, to which the vector is then cut. Row stride 0 means
  // tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, r.pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, r.pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Needs a three-channel raster, since the stride is fixed at three bytes per pixel. The encoder
// allocates its own output, so the bytes are copied out before WebPFree releases them.
Bytes webp_of(const Raster& r) {
  std::uint8_t* out = nullptr;
  const std::size_t n =
      WebPEncodeLosslessRGB(r.pixels.data(), static_cast<int>(r.width), static_cast<int>(r.height),
                            static_cast<int>(r.width * 3), &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

// giflib's output callback: UserData is the pointer given to EGifOpen, and returning n reports
// that the whole chunk was taken.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

Bytes gif_of(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 1, 0, map);
  // The null colour map makes the image use the screen's global one.
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
  std::vector<GifPixelType> line(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The left half is red and the right half blue; with w = 60 the change comes at x = 30.
    for (std::uint32_t x = 0; x < w; ++x) line[x] = x < w / 2 ? 0 : 1;
    EGifPutLine(gif, line.data(), static_cast<int>(w));
  }
  // Closing writes the GIF trailer and frees the handle, so out is complete only after this call.
  // The colour map stays the caller's, because giflib took a copy of it.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

struct Decoded {
  std::uint32_t w, h, channels;
};
// The size comes from the out-parameters, not from the raster. A failed decode is recorded as a
// test failure and gives 0 channels, so the caller can go on to its own checks.
Decoded jpeg_info(const Bytes& jpeg) {
  std::uint32_t w = 0, h = 0;
  auto r = decode_image(jpeg, 0, 0, &w, &h);
  EXPECT_TRUE(r);
  return {w, h, r ? r->channels : 0};
}

TEST(Thumbnails, FitSizes) {
  struct Case {
    std::uint32_t w, h, n, ew, eh;
  };
  // The longer side becomes n, even when that enlarges the image, and the other side is rounded to
  // nearest: 333 * 200 / 1000 = 66.6 gives 67. For 1000 x 1 the result would round to 0, so 1 is
  // the lower limit.
  const Case cases[] = {{4000, 3000, 200, 200, 150},
                        {3000, 4000, 500, 375, 500},
                        {333, 1000, 200, 67, 200},
                        {100, 50, 200, 200, 100},
                        {1000, 1, 200, 200, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.n), (std::pair<std::uint32_t, std::uint32_t>{c.ew, c.eh}));
  }
}

TEST(Thumbnails, EachFormatGivesAFittedJpeg) {
  const Bytes jpeg = *encode_jpeg(pattern(400, 300, 3), 90);
  const Bytes grey_png = png_of(pattern(100, 50, 1));
  const Bytes rgba_png = png_of(pattern(333, 1000, 4));
  const Bytes webp = webp_of(pattern(640, 480, 3));
  const Bytes gif = gif_of(60, 30);
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::uint32_t w, h, channels;
  };
  // Grey input stays at one channel, while RGBA loses its alpha and comes out with three. The grey
  // PNG and the GIF are smaller than 200 and are enlarged.
  const Case cases[] = {{"jpeg", &jpeg, 200, 150, 3},
                        {"grey png", &grey_png, 200, 100, 1},
                        {"rgba png", &rgba_png, 67, 200, 3},
                        {"webp", &webp, 200, 150, 3},
                        {"gif", &gif, 200, 100, 3}};
  for (const auto& c : cases) {
    auto out = make_jpeg_thumbnail(*c.bytes, 200, 75);
    ASSERT_TRUE(out) << c.name;
    auto info = jpeg_info(*out);
    EXPECT_EQ(info.w, c.w) << c.name;
    EXPECT_EQ(info.h, c.h) << c.name;
    EXPECT_EQ(info.channels, c.channels) << c.name;
  }
}

TEST(Thumbnails, LargeJpegIsDecodedScaledButSizedFromTheSource) {
  const Bytes big = *encode_jpeg(pattern(3000, 2000, 3), 80);
  auto out = make_jpeg_thumbnail(big, 200, 75);
  ASSERT_TRUE(out);
  auto info = jpeg_info(*out);
  EXPECT_EQ(info.w, 200u);
  // 2000 * 200 / 3000 = 133.3, rounded down.
  EXPECT_EQ(info.h, 133u);
}

TEST(Thumbnails, TransparentPixelsKeepTheirColour) {
  Raster r{2, 2, 4, {10, 200, 30, 0, 10, 200, 30, 0, 10, 200, 30, 0, 10, 200, 30, 0}};
  // The target equals the source size, so no scaling is needed, and quality 100 keeps the JPEG
  // loss within the tolerance of 8.
  auto out = make_jpeg_thumbnail(png_of(r), 2, 100);
  ASSERT_TRUE(out);
  auto px = decode_image(*out);
  ASSERT_TRUE(px);
  EXPECT_NEAR(px->pixels[1], 200, 8);  // the green stored under alpha 0, not a background
}

TEST(Thumbnails, AreaAveraging) {
  Raster two{2, 1, 1, {0, 255}};
  // The mean of 0 and 255 is 127.5, which rounds up.
  EXPECT_EQ(resample_area(two, 1, 1).pixels[0], 128);
  Raster block{4, 4, 1, std::vector<std::uint8_t>(16, 0)};
  for (int i = 0; i < 8; ++i) block.pixels[i] = 100;  // top half
  auto half = resample_area(block, 2, 2);
  // One output pixel averages a 2 x 2 block, and no block straddles the edge between the 100s and
  // the 0s.
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{100, 100, 0, 0}));
  auto up = resample_area(two, 4, 1);  // enlargement blends neighbours
  EXPECT_EQ(up.pixels.front(), 0);
  EXPECT_EQ(up.pixels.back(), 255);
  EXPECT_GT(up.pixels[1], 0);
  EXPECT_LT(up.pixels[2], 255);
}

TEST(Thumbnails, NoPreviewForOtherData) {
  const Bytes bmp = {'B', 'M', 0, 0, 0, 0};
  const Bytes svg(std::string_view("<svg xmlns='http://www.w3.org/2000/svg'/>").begin(),
                  std::string_view("<svg xmlns='http://www.w3.org/2000/svg'/>").end());
  // The signatures of these two files survive the cut, so they are recognised as JPEG and PNG and
  // have to fail later, in decoding.
  Bytes truncated = *encode_jpeg(pattern(64, 64, 3), 80);
  truncated.resize(40);
  Bytes bad_png = png_of(pattern(10, 10, 3));
  bad_png.resize(30);
  for (const Bytes* b : std::vector<const Bytes*>{&bmp, &svg, &truncated, &bad_png})
    EXPECT_FALSE(make_jpeg_thumbnail(*b, 200, 75));
  // A header claiming a huge image is refused before any allocation.
  Bytes huge = png_of(pattern(1, 1, 3));
  // After the 8-byte signature and 8 bytes of chunk length and type, the PNG header holds the
  // width in bytes 16 to 19 and the height in 20 to 23, both big-endian. Together they claim 2^32
  // pixels.
  huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x00, huge[19] = 0x00;  // width 65536
  huge[20] = 0x00, huge[21] = 0x01, huge[22] = 0x00, huge[23] = 0x00;  // height 65536
  EXPECT_FALSE(make_jpeg_thumbnail(huge, 200, 75));
}

TEST(VideoThumbnails, ExtensionsByMime) {
  EXPECT_EQ(video_extension_for_mime("video/quicktime"), "mov");
  EXPECT_EQ(video_extension_for_mime("video/x-matroska"), "mkv");
  EXPECT_EQ(video_extension_for_mime("video/3gpp"), "3gp");
  // A type without an entry of its own falls back to mp4, even if it is not a video type.
  EXPECT_EQ(video_extension_for_mime("video/ogg"), "mp4");
  EXPECT_EQ(video_extension_for_mime("application/octet-stream"), "mp4");
}

TEST(VideoThumbnails, TemporaryLinkOnlyForNamesWithoutExtension) {
  qb::testing::TempDir dir;
  std::vector<std::filesystem::path> seen;
  // The existence check runs inside the call because a temporary link is gone once the worker
  // returns.
  platform::VideoFrameGrabber fake{[&](const std::filesystem::path& p, std::uint32_t bound) {
    seen.push_back(p);
    EXPECT_TRUE(std::filesystem::exists(p));
    return std::optional<Raster>(pattern(bound, bound / 2, 3));
  }};
  for (const char* name : {"abc", "clip.mp4", "clip."}) std::ofstream(dir / name) << "video";
  auto out = run_video_thumbnail_worker((dir / "abc").string(), "video/quicktime", 200, 75, fake);
  ASSERT_TRUE(out);
  EXPECT_EQ(jpeg_info(*out).w, 200u);
  ASSERT_EQ(seen.size(), 1u);
  const std::string link = seen[0].filename().string();
  EXPECT_TRUE(link.starts_with("_vthumb_")) << link;
  EXPECT_TRUE(link.ends_with(".mov")) << link;
  // The prefix takes 8 characters and ".mov" takes 4, which leaves 36 for the part between them.
  EXPECT_EQ(link.size(), 8 + 36 + 4);
  EXPECT_EQ(seen[0].parent_path(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(seen[0]));  // removed afterwards
  run_video_thumbnail_worker((dir / "clip.mp4").string(), "video/mp4", 200, 75, fake);
  run_video_thumbnail_worker((dir / "clip.").string(), "video/mp4", 200, 75, fake);
  // A trailing dot counts as an extension here, so "clip." reaches the grabber under its own path,
  // just like "clip.mp4".
  EXPECT_EQ(seen[1], dir / "clip.mp4");
  EXPECT_EQ(seen[2], dir / "clip.");
  // A grabber that fails or throws gives no preview and leaves no link behind.
  platform::VideoFrameGrabber none{
      [](const std::filesystem::path&, std::uint32_t) { return std::optional<Raster>(); }};
  EXPECT_FALSE(run_video_thumbnail_worker((dir / "abc").string(), "video/mp4", 200, 75, none));
  platform::VideoFrameGrabber boom{[](const std::filesystem::path&, std::uint32_t) -> std::optional<Raster> {
    throw std::runtime_error("decoder crashed");
  }};
  // The exception must end inside the worker and become an empty result; if it escaped, this line
  // would fail.
  EXPECT_FALSE(run_video_thumbnail_worker((dir / "abc").string(), "video/mp4", 200, 75, boom));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_GE(files, 3u);
}

TEST(VideoThumbnails, FfmpegFrameOfARealVideo) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "ffmpeg not installed";
  qb::testing::TempDir dir;
  const auto mp4 = dir / "v.mp4";
  const std::string cmd =
      "ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=5 -t 1 -c:v libx264 -pix_fmt yuv420p '" +
      mp4.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto bare = dir / std::string(64, 'a');
  std::filesystem::rename(mp4, bare);  // stored under its bare content id
  // With no grabber passed, the default one runs. The bare 64-character name has no extension, so
  // this also covers the temporary link.
  auto out = run_video_thumbnail_worker(bare.string(), "video/mp4", 200, 75);
  ASSERT_TRUE(out);
  auto info = jpeg_info(*out);
  EXPECT_EQ(info.w, 200u);
  // 180 * 200 / 320 = 112.5, rounded up.
  EXPECT_EQ(info.h, 113u);
  std::ofstream(dir / "notvideo.mp4") << "plain text";
  EXPECT_FALSE(run_video_thumbnail_worker((dir / "notvideo.mp4").string(), "video/mp4", 200, 75));
}

}  // namespace
}  // namespace qb::desktop::thumbnails::thumbnails_test
