/*
 * Checks the perceptual hash from encoded image bytes to its 16-digit text, and the stages
 * between: native decoding, Lanczos resampling to 32 x 32, reduction to grey and the choice of
 * bits. The images are built in memory, mostly by the real codec libraries; the claiming helpers
 * then rewrite the size fields of small finished files, so that huge images cost nothing to make.
 * One 32 x 32 grey pattern runs through many formats. As they carry the same greys they must share
 * one hash, so a single mismatch points at that format's decoding and not at the hash.
 */
#include "desktop/src/content_filter/phash.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>

#include <cstring>
#include <string>
#include <vector>

#include "desktop/src/content_filter/phash_lanczos.h"
#include "desktop/src/content_filter/phash_transform.h"
#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::phash_test {
namespace {

using content_filter::compute_phash;
using content_filter::grey_block;
using content_filter::resample_lanczos3;
using thumbnails::NativeRaster;
using thumbnails::Raster;

// Belongs to the formula in pattern(false): changing either one means changing both.
constexpr const char* kPatternHash = "8300008f4fefef9f";
constexpr const char* kTransposedHash = "970e06011f1f9f9f";
constexpr const char* kAllOnes = "ffffffffffffffff";

// The test image: value (7x + 13y + 3xy) mod 256 at column x, row y of a 32 x 32 grid.
std::vector<std::uint8_t> pattern(bool transposed) {
  std::vector<std::uint8_t> out(32 * 32);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // Swapping the roles of x and y transposes the grid. The formula is not symmetric, so the
      // image really differs: at column 1, row 0 the plain grid holds 7 and the transposed one 13.
      const std::uint32_t a = transposed ? y : x, b = transposed ? x : y;
      out[y * 32 + x] = static_cast<std::uint8_t>((7 * a + 13 * b + 3 * a * b) % 256);
    }
  }
  return out;
}

// Each grey value repeated `channels` times, with `alpha` as a last channel when given.
std::vector<std::uint8_t> widen(const std::vector<std::uint8_t>& grey, int colour, int alpha = -1) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t v : grey) {
    for (int c = 0; c < colour; ++c) out.push_back(v);
    // The default of -1 means no alpha channel, which leaves 0, fully transparent, usable as a
    // real value.
    if (alpha >= 0) out.push_back(static_cast<std::uint8_t>(alpha));
  }
  return out;
}

// 16-bit samples as PNG stores them, big-endian.
std::vector<std::uint8_t> big_endian(const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
  }
  return out;
}

// The defaults describe a 32 x 32, 8-bit grey PNG without interlacing, so a case names only what
// differs. Designated initialisers have to follow the order of these fields, so reordering them
// breaks the callers. An empty palette or trns leaves that chunk out.
struct PngSpec {
  std::uint32_t w = 32, h = 32;
  int color_type = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette = {};
  // One alpha value per palette entry from the first on; entries past the end of the list are
  // opaque.
  std::vector<png_byte> trns = {};
};

// libpng delivers the encoded stream in pieces, and each is appended to the Bytes registered with
// png_set_write_fn. That object has to outlive the write.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Memory needs no flushing, but the callback must exist: given null, libpng falls back to flushing
// the io pointer as a stdio FILE, and here it points at a Bytes.
void png_no_flush(png_structp) {}

// `packed` holds the rows as PNG lays them out, without filter bytes.
Bytes png_of(const PngSpec& spec, const std::vector<std::uint8_t>& packed) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_no_flush);
  // By default libpng refuses a width or height above one million, which would stop the 1000001 x
  // 1 case from being written at all.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, spec.w, spec.h, spec.depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.trns.empty()) {
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  }
  // Writes the header chunks that come before the image data, so the palette and transparency have
  // to be set by now.
  png_write_info(png, info);
  // The row length is taken from the data, so packed must hold exactly spec.h rows of equal
  // length. For 8 pixels at 1 bit a row is a single byte.
  const std::size_t row_bytes = packed.size() / spec.h;
  std::vector<png_bytep> rows(spec.h);
  // The write interface takes non-const rows, but libpng copies each row before working on it, so
  // packed is not altered.
  for (std::uint32_t y = 0; y < spec.h; ++y) rows[y] = const_cast<png_bytep>(packed.data() + y * row_bytes);
  // For an interlaced image this call makes the Adam7 passes itself from the same full rows, so
  // both layouts take the same packed data.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes grey_png(const std::vector<std::uint8_t>& grey, std::uint32_t w = 32, std::uint32_t h = 32) {
  return png_of({.w = w, .h = h}, grey);
}

int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  // giflib treats a count other than the requested one as a failed write.
  return n;
}

// Frames of grey values over a palette of the 256 greys.
Bytes gif_of(std::uint32_t w, std::uint32_t h, const std::vector<std::vector<std::uint8_t>>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &err);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<GifByteType>(i);
    // Palette index and grey level are the same number, so frame bytes can be used directly as
    // pixels.
    colours[static_cast<std::size_t>(i)] = {v, v, v};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 8, 0, map);
  for (const auto& frame : frames) {
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    std::vector<GifPixelType> line(w);
    for (std::uint32_t y = 0; y < h; ++y) {
      // EGifPutLine takes a non-const line and may change it, so each row goes through a scratch
      // buffer and the caller's frame stays intact.
      std::memcpy(line.data(), frame.data() + std::size_t{y} * w, w);
      EGifPutLine(gif, line.data(), static_cast<int>(w));
    }
  }
  // Closing writes the GIF trailer, so out is complete only after this call.
  EGifCloseFile(gif, &err);
  // giflib made its own copy for the screen descriptor, so this map is still ours to free.
  GifFreeMapObject(map);
  return out;
}

Bytes webp_of(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h, bool alpha) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(w * (alpha ? 4 : 3));
  // Lossless encoding keeps the greys exact, which the shared hash relies on. With these default
  // settings the encoder may still change colours under alpha 0, so a case that checks colour
  // through transparency needs a non-zero alpha, such as the 7 used below.
  const std::size_t n =
      alpha ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(w), static_cast<int>(h), stride, &out)
            : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(w), static_cast<int>(h), stride, &out);
  Bytes b(out, out + n);
  // The library allocated this buffer, so it goes back through WebPFree, after the copy has been
  // made.
  WebPFree(out);
  return b;
}

// Appends the low bytes of v, least significant first, as RIFF stores numbers: put_le(b, 31, 3)
// adds 1F 00 00.
void put_le(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_chunk(Bytes& b, const char* tag, const Bytes& payload) {
  b.insert(b.end(), tag, tag + 4);
  // The size field counts the payload alone, without the tag, this field or the padding byte.
  put_le(b, static_cast<std::uint32_t>(payload.size()), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  // RIFF chunks start at even offsets, so an odd payload is followed by one zero byte that its
  // size does not count.
  if (payload.size() % 2) b.push_back(0);
}

// An animated WebP whose frames are the bitstreams of still, full-canvas WebP images.
Bytes webp_animation(std::uint32_t w, std::uint32_t h, const std::vector<Bytes>& stills) {
  // The form type is part of the body because the RIFF size written at the end counts it.
  Bytes body = {'W', 'E', 'B', 'P'};
  Bytes vp8x = {0x12, 0, 0, 0};  // animation and alpha flags
  // The canvas size is stored minus one in 24 bits, so 32 is written as 31.
  put_le(vp8x, w - 1, 3);
  put_le(vp8x, h - 1, 3);
  put_chunk(body, "VP8X", vp8x);
  Bytes anim;
  put_le(anim, 0, 4);  // background
  put_le(anim, 0, 2);  // loop forever
  put_chunk(body, "ANIM", anim);
  for (const Bytes& still : stills) {
    Bytes frame;
    // The frame offset, x and then y. Both are 0 because each frame covers the whole canvas.
    put_le(frame, 0, 3);
    put_le(frame, 0, 3);
    put_le(frame, w - 1, 3);
    put_le(frame, h - 1, 3);
    // The frame's duration in milliseconds.
    put_le(frame, 100, 3);
    frame.push_back(0x02);  // no blending
    // Skips the still's 12-byte file header ("RIFF", size, "WEBP") so that only its image chunk
    // enters the frame. The still must be in the simple layout, without a VP8X chunk of its own.
    frame.insert(frame.end(), still.begin() + 12, still.end());
    put_chunk(body, "ANMF", frame);
  }
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes jpeg_of(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h,
              std::uint32_t channels) {
  auto out = thumbnails::encode_jpeg(Raster{w, h, channels, pixels}, 100);
  // A failed encode fails the running test but does not stop it; the caller goes on with empty
  // bytes.
  EXPECT_TRUE(out);
  return out.value_or(Bytes{});
}

// A four-channel JPEG in which each sample is 200. It gets no hash, yet the thumbnail decoder is
// expected to convert it.
Bytes cmyk_jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it. The standard one ends the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // Derives its settings from in_color_space, so the input fields above have to be filled in
  // first.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{w} * 4, 200);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buf, buf + len);
  // jpeg_mem_dest obtained this buffer with malloc. Both buf and len are final only after
  // jpeg_finish_compress, so the copy and the release come last.
  std::free(buf);
  return out;
}

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // reflected CRC-32 polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A real PNG whose header (with a valid checksum) claims another size.
Bytes png_claiming(Bytes png, std::uint32_t w, std::uint32_t h) {
  // After the 8-byte signature come the length of IHDR at 8 and its type at 12, which puts the
  // width at 16, the height at 20 and the checksum at 29. The checksum covers the type and 13 data
  // bytes, 17 in all, so it has to be computed after both sizes are written.
  put_be32(png.data() + 16, w);
  put_be32(png.data() + 20, h);
  put_be32(png.data() + 29, crc32_of(png.data() + 12, 17));
  return png;
}

Bytes jpeg_claiming(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  // Starts behind the two-byte start marker. The bound keeps i + 8, the last byte rewritten below,
  // inside the file.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Two marker bytes, two length bytes and one precision byte come first, so the height sits
      // at i + 5 and the width at i + 7, both big-endian and height before width.
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

Bytes gif_claiming(Bytes gif, std::uint16_t w, std::uint16_t h) {
  // The logical screen size follows the 6-byte signature, little-endian. The frame's own
  // descriptor is not touched and keeps its small size.
  gif[6] = static_cast<std::uint8_t>(w), gif[7] = static_cast<std::uint8_t>(w >> 8);
  gif[8] = static_cast<std::uint8_t>(h), gif[9] = static_cast<std::uint8_t>(h >> 8);
  return gif;
}

// A lossless WebP's 14-bit size fields rewritten.
Bytes webp_claiming(Bytes webp, std::uint32_t w, std::uint32_t h) {
  std::uint32_t bits = 0;
  // The 12-byte file header, the 8-byte chunk header and one signature byte put the size bits at
  // offset 21.
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{webp[21 + static_cast<std::size_t>(i)]} << (8 * i);
  // Width minus one takes the low 14 bits and height minus one the next 14, so both must be 1 to
  // 16384; 16384 is stored as 16383, all 14 bits set. The mask keeps the top four bits, which hold
  // the alpha flag and the version.
  bits = (bits & 0xF0000000u) | (w - 1) | ((h - 1) << 14);
  for (int i = 0; i < 4; ++i)
    webp[21 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  return webp;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

NativeRaster raster8(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::vector<std::uint8_t> s) {
  return NativeRaster{w, h, channels, std::move(s)};
}

TEST(Phash, KnownHashes) {
  const auto grid = pattern(false);
  const auto transposed = pattern(true);
  std::vector<std::uint16_t> wide;
  // 65535 / 255 is 257, so each grey lands with the same byte in both halves (0x12 becomes 0x1212)
  // and scales back to exactly its 8-bit value.
  for (std::uint8_t v : grid) wide.push_back(static_cast<std::uint16_t>(v * 257));
  const std::vector<std::uint8_t> black_rgb(100 * 60 * 3, 0);
  struct Case {
    const char* name;
    Bytes image;
    const char* hash;
  };
  // Alpha of 255, 0 and 9 over the same greys must give the same hash, so transparency plays no
  // part in it. The black cases vary in size and format, and apart from the hash they show that
  // stretching a uniform image keeps it uniform.
  const Case cases[] = {
      {"grey png", grey_png(grid), kPatternHash},
      {"transposed grey png", grey_png(transposed), kTransposedHash},
      {"16-bit grey png", png_of({.depth = 16}, big_endian(wide)), kPatternHash},
      {"interlaced grey png", png_of({.interlaced = true}, grid), kPatternHash},
      {"grey as rgb png", png_of({.color_type = PNG_COLOR_TYPE_RGB}, widen(grid, 3)), kPatternHash},
      {"opaque rgba png", png_of({.color_type = PNG_COLOR_TYPE_RGBA}, widen(grid, 3, 255)), kPatternHash},
      {"clear rgba png", png_of({.color_type = PNG_COLOR_TYPE_RGBA}, widen(grid, 3, 0)), kPatternHash},
      {"grey and alpha png", png_of({.color_type = PNG_COLOR_TYPE_GRAY_ALPHA}, widen(grid, 1, 9)),
       kPatternHash},
      {"gif, first of two frames", gif_of(32, 32, {grid, transposed}), kPatternHash},
      {"lossless webp", webp_of(widen(grid, 3), 32, 32, false), kPatternHash},
      {"animated webp, first frame",
       webp_animation(32, 32,
                      {webp_of(widen(grid, 3), 32, 32, false), webp_of(widen(transposed, 3), 32, 32, false)}),
       kPatternHash},
      {"black grey png", grey_png(std::vector<std::uint8_t>(1024, 0)), kAllOnes},
      {"black 1x1 png", grey_png({0}, 1, 1), kAllOnes},
      {"black jpeg", jpeg_of(black_rgb, 100, 60, 3), kAllOnes},
      {"black gif", gif_of(7, 5, {std::vector<std::uint8_t>(35, 0)}), kAllOnes},
      {"black webp", webp_of(std::vector<std::uint8_t>(50 * 50 * 4, 0), 50, 50, true), kAllOnes},
      {"black 16-bit rgba png",
       png_of({.w = 33, .h = 31, .color_type = PNG_COLOR_TYPE_RGBA, .depth = 16},
              std::vector<std::uint8_t>(33 * 31 * 8, 0)),
       kAllOnes},
      // Wider than libpng's own default bound; only the memory limit applies.
      {"black 1000001x1 png", grey_png(std::vector<std::uint8_t>(1000001, 0), 1000001, 1), kAllOnes},
  };
  for (const auto& c : cases) {
    // Comparing optionals reports a failed decode as a mismatch; dereferencing the result would be
    // undefined.
    EXPECT_EQ(compute_phash(c.image), std::optional<std::string>(c.hash)) << c.name;
  }
}

TEST(Phash, OneByOneHashesLikeItsUniformImage) {
  struct Case {
    int color_type;
    std::vector<std::uint8_t> pixel;
  };
  const Case cases[] = {
      {PNG_COLOR_TYPE_GRAY, {77}}, {PNG_COLOR_TYPE_RGB, {200, 10, 90}}, {PNG_COLOR_TYPE_GRAY, {255}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> uniform;
    // 1024 pixels fill the default 32 x 32 size of PngSpec.
    for (int i = 0; i < 1024; ++i) uniform.insert(uniform.end(), c.pixel.begin(), c.pixel.end());
    const auto one = compute_phash(png_of({.w = 1, .h = 1, .color_type = c.color_type}, c.pixel));
    // Needed before the comparison, because two failed decodes would compare equal.
    ASSERT_TRUE(one);
    EXPECT_EQ(one, compute_phash(png_of({.color_type = c.color_type}, uniform)));
  }
}

TEST(Phash, OtherContentHasNoHash) {
  const auto grid = pattern(false);
  Bytes half_png = grey_png(grid);
  half_png.resize(half_png.size() / 2);
  Bytes half_jpeg = jpeg_of(widen(grid, 3), 32, 32, 3);
  // libjpeg by itself only warns when the scan data ends early and fills in the rest, so getting
  // no hash depends on the decoder treating that as a failure.
  half_jpeg.resize(half_jpeg.size() * 2 / 3);
  Bytes half_gif = gif_of(32, 32, {grid});
  half_gif.resize(half_gif.size() / 2);
  Bytes half_webp = webp_of(widen(grid, 3), 32, 32, false);
  half_webp.resize(half_webp.size() / 2);
  // From here on come blobs of formats other than PNG, JPEG, GIF and WebP. They are expected to
  // give an empty optional, the same answer as for damaged images.
  const Bytes bmp = {'B', 'M', 58, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0,
                     0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0, 4, 0,  0, 0, 0, 0, 0, 0,
                     0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0};
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes ico = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0};
  Bytes mp4 = {0,   0,   0,   24,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
               'i', 's', 'o', 'm', 'i', 's', 'o', '2', 0,   0,   0,   8,   'm', 'd', 'a', 't'};
  Bytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", bytes_of("just some words, not a picture\n")},
      {"bmp", bmp},
      {"tiff", tiff},
      {"ico", ico},
      {"mp4", mp4},
      {"png signature alone", png_signature},
      {"truncated png", half_png},
      {"truncated jpeg", half_jpeg},
      {"truncated gif", half_gif},
      {"truncated webp", half_webp},
      {"cmyk jpeg", cmyk_jpeg(16, 16)},
  };
  for (const auto& c : cases) EXPECT_FALSE(compute_phash(c.blob)) << c.name;
}

// Headers claiming sizes just over 512 MiB of pixels: refused before a buffer exists, so
// a broken check would cost that memory here, not more.
TEST(Phash, ImagesOverTheMemoryLimitHaveNoHash) {
  const Bytes grey = grey_png(std::vector<std::uint8_t>(16, 0), 4, 4);
  const Bytes rgba16 = png_of({.w = 2, .h = 2, .color_type = PNG_COLOR_TYPE_RGBA, .depth = 16},
                              std::vector<std::uint8_t>(32, 0));
  const Bytes jpeg = jpeg_of(std::vector<std::uint8_t>(16 * 16 * 3, 0), 16, 16, 3);
  const Bytes gif = gif_of(4, 4, {std::vector<std::uint8_t>(16, 0)});
  const Bytes webp = webp_of(std::vector<std::uint8_t>(4 * 4 * 4, 0), 4, 4, true);
  struct Case {
    const char* name;
    Bytes blob;
  };
  // The limit is 536870912 bytes. 65536 x 8193 grey makes 536936448, one row too many, and so does
  // 8192 x 8193 at 8 bytes a pixel. The JPEG has 3 bytes a pixel: 16384 x 10923 x 3 is 536887296.
  // GIF counts 4 bytes a pixel, so 16384 x 8193 is over as well.
  const Case cases[] = {
      {"grey png 65536 x 8193", png_claiming(grey, 65536, 8193)},
      {"16-bit rgba png 8192 x 8193", png_claiming(rgba16, 8192, 8193)},
      {"png 2^31-1 square", png_claiming(rgba16, 0x7fffffff, 0x7fffffff)},
      {"rgb jpeg 16384 x 10923", jpeg_claiming(jpeg, 16384, 10923)},
      {"gif 16384 x 8193", gif_claiming(gif, 16384, 8193)},
      {"webp 16384 x 8193", webp_claiming(webp, 16384, 8193)},
  };
  for (const auto& c : cases) {
    // The decoder is asked on its own first, so a refusal that came only from a later hashing step
    // would not pass.
    EXPECT_FALSE(thumbnails::decode_image_native(c.blob)) << c.name;
    EXPECT_FALSE(compute_phash(c.blob)) << c.name;
  }
}

TEST(Phash, DecodeLimitCountsEverySampleByte) {
  struct Case {
    std::uint64_t w, h;
    std::uint32_t channels, sample_bytes;
    bool fits;
  };
  // The limit is inclusive: 65536 x 8192 is exactly 536870912 and fits. An empty side is refused
  // too. The product in the last case is 2^64, which a plain 64-bit multiplication would wrap to
  // 0, and it must be refused like other oversized images.
  const Case cases[] = {
      {65536, 8192, 1, 1, true},
      {65536, 8193, 1, 1, false},
      {8192, 8192, 4, 2, true},
      {8192, 8193, 4, 2, false},
      {8192, 8193, 4, 1, true},
      {536870912, 1, 1, 1, true},
      {1, 536870913, 1, 1, false},
      {0, 10, 1, 1, false},
      {0x7fffffff, 0x7fffffff, 4, 2, false},
      {1ull << 32, 1ull << 32, 1, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnails::fits_decode_limit(c.w, c.h, c.channels, c.sample_bytes), c.fits)
        << c.w << " x " << c.h << " x " << c.channels << " x " << c.sample_bytes;
  }
}

TEST(Phash, NativeDecodeKeepsLayoutAndSampleType) {
  const auto grid = pattern(false);
  // 0x8100 is grey 128 at 16 bits; its high byte alone would read as 129.
  const std::vector<std::uint16_t> deep = {0x8100, 0, 65535, 0x1234};
  const std::vector<png_color> palette = {{10, 20, 30}, {200, 100, 0}};
  struct Case {
    const char* name;
    Bytes image;
    std::uint32_t w, h, channels;
    // This is the index of the alternative held by the samples variant.
    std::size_t type;  // 0 8-bit, 1 16-bit
    // May be just the start of the image, but must not be longer than its sample count, because
    // the loop below indexes by it.
    std::vector<std::uint32_t> first_samples;
  };
  // Packed forms are expanded to 8-bit samples. With trns {0} palette entry 0 gets alpha 0 and
  // entry 1 stays at 255, while the 1-bit row 0xA0, bits 1010 0000, gives 255, 0, 255 and then
  // zeros. GIF and animated WebP come out with four channels even when opaque, whereas a still
  // WebP has three or four depending on its alpha.
  const Case cases[] = {
      {"16-bit grey png",
       png_of({.w = 2, .h = 2, .depth = 16}, big_endian(deep)),
       2,
       2,
       1,
       1,
       {0x8100, 0, 65535, 0x1234}},
      {"interlaced 16-bit rgb png",
       png_of({.w = 3, .h = 3, .color_type = PNG_COLOR_TYPE_RGB, .depth = 16, .interlaced = true},
              big_endian({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                          15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27})),
       3,
       3,
       3,
       1,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
      {"palette png with transparency",
       png_of({.w = 2, .h = 1, .color_type = PNG_COLOR_TYPE_PALETTE, .palette = palette, .trns = {0}},
              {0, 1}),
       2,
       1,
       4,
       0,
       {10, 20, 30, 0, 200, 100, 0, 255}},
      {"1-bit grey png",
       png_of({.w = 8, .h = 1, .depth = 1}, {0xA0}),
       8,
       1,
       1,
       0,
       {255, 0, 255, 0, 0, 0, 0, 0}},
      {"grey jpeg", jpeg_of(std::vector<std::uint8_t>(64, 90), 8, 8, 1), 8, 8, 1, 0, {90, 90}},
      {"full-size jpeg",
       jpeg_of(std::vector<std::uint8_t>(640 * 480 * 3, 0), 640, 480, 3),
       640,
       480,
       3,
       0,
       {0, 0, 0}},
      {"gif", gif_of(32, 32, {grid}), 32, 32, 4, 0, {grid[0], grid[0], grid[0], 255, grid[1]}},
      {"rgb webp",
       webp_of(widen(grid, 3), 32, 32, false),
       32,
       32,
       3,
       0,
       {grid[0], grid[0], grid[0], grid[1]}},
      {"rgba webp", webp_of(widen(grid, 3, 7), 32, 32, true), 32, 32, 4, 0, {grid[0], grid[0], grid[0], 7}},
      {"animated webp",
       webp_animation(
           32, 32, {webp_of(widen(grid, 3), 32, 32, false), webp_of(widen(pattern(true), 3), 32, 32, false)}),
       32,
       32,
       4,
       0,
       {grid[0], grid[0], grid[0], 255, grid[1], grid[1], grid[1], 255, grid[2]}},
  };
  for (const auto& c : cases) {
    const auto img = thumbnails::decode_image_native(c.image);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    EXPECT_EQ(img->channels, c.channels) << c.name;
    ASSERT_EQ(img->samples.index(), c.type) << c.name;
    std::visit(
        [&](const auto& s) {
          // An ASSERT here leaves only the lambda, so the remaining cases still run. It has to
          // stand before the indexing, since a short buffer would be read past its end.
          ASSERT_EQ(s.size(), std::size_t{c.w} * c.h * c.channels) << c.name;
          for (std::size_t i = 0; i < c.first_samples.size(); ++i) {
            EXPECT_EQ(static_cast<std::uint32_t>(s[i]), c.first_samples[i]) << c.name << " sample " << i;
          }
        },
        img->samples);
  }
}

TEST(Phash, ThumbnailDecodeStillConvertsCmyk) {
  // The same file that gets no hash must still work for thumbnails, where it comes out with three
  // channels.
  const auto img = thumbnails::decode_image(cmyk_jpeg(16, 16));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 3u);
}

TEST(Phash, GreyValues) {
  struct Case {
    const char* name;
    NativeRaster pixel;
    // Reducing to 8 bits rounds to nearest: 0x8100 is 33024, and 33024 / 257 is about 128.498,
    // giving 128, while 0.5 x 255 is 127.5 and also gives 128. A float above 1 is clamped to 255.
    std::uint8_t grey;
  };
  // The colour values agree with the Rec. 709 weights 0.2126, 0.7152 and 0.0722: (0, 30, 250)
  // comes to 21.456 + 18.05 = 39.506 and is expected as 39, so the fraction is dropped here. Red
  // comes to 54.213 and gives 54. Alpha does not enter the sum.
  const Case cases[] = {
      {"rgb (0, 30, 250)", raster8(1, 1, 3, {0, 30, 250}), 39},
      {"rgba (0, 30, 250) clear", raster8(1, 1, 4, {0, 30, 250, 0}), 39},
      {"rgb white", raster8(1, 1, 3, {255, 255, 255}), 255},
      {"rgb red", raster8(1, 1, 3, {255, 0, 0}), 54},
      {"grey and alpha", raster8(1, 1, 2, {201, 3}), 201},
      {"16-bit rgb (0, 30, 250)", NativeRaster{1, 1, 3, std::vector<std::uint16_t>{0, 30 * 257, 250 * 257}},
       39},
      {"16-bit grey 0x8100", NativeRaster{1, 1, 1, std::vector<std::uint16_t>{0x8100}}, 128},
      {"float grey 0.5", NativeRaster{1, 1, 1, std::vector<float>{0.5f}}, 128},
      {"float grey over range", NativeRaster{1, 1, 1, std::vector<float>{1.5f}}, 255},
  };
  for (const auto& c : cases) {
    // A 1 x 1 image widens to a uniform 32 x 32 one of the same value.
    const auto block = grey_block(resample_lanczos3(c.pixel, 32, 32));
    for (std::uint8_t g : block) ASSERT_EQ(g, c.grey) << c.name;
  }
  // Grey images keep their values: no weights are applied.
  std::vector<std::uint8_t> all(1024);
  // The cast wraps at 256, so the 1024 cells hold each grey level four times.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const auto block = grey_block(raster8(32, 32, 1, all));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), all.begin()));
}

TEST(Phash, ResamplingStretchesAndKeepsTheSampleType) {
  // 1000 x 10: black left half, white right half. Stretched, every row looks alike.
  std::vector<std::uint8_t> halves(1000 * 10);
  // The remainder i % 1000 is the column, so the edge falls between columns 499 and 500 in each of
  // the ten rows.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = i % 1000 < 500 ? 0 : 255;
  const auto wide = resample_lanczos3(raster8(1000, 10, 1, halves), 32, 32);
  ASSERT_EQ(wide.width, 32u);
  ASSERT_EQ(wide.height, 32u);
  const auto& s = std::get<std::vector<std::uint8_t>>(wide.samples);
  for (std::uint32_t y = 0; y < 32; ++y) {
    // One output column spans 1000 / 32 = 31.25 input columns, and the kernel reaches three of
    // those, 93.75, to each side. The outermost columns therefore see one colour only and must
    // keep it exactly.
    EXPECT_EQ(s[y * 32], 0) << y;
    EXPECT_EQ(s[y * 32 + 31], 255) << y;
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 32, s.begin() + y * 32)) << y;
  }
  // An image of the target size is left as it is.
  const auto grid = pattern(false);
  const auto same = resample_lanczos3(raster8(32, 32, 1, grid), 32, 32);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(same.samples), grid);
  // 16-bit stays 16-bit; float stays float and within 0..1 where the kernel overshoots.
  std::vector<std::uint16_t> deep(64 * 64, 0);
  // The hard edge down the middle provokes the overshoot: the negative lobes of the Lanczos kernel
  // push values beside it below 0 and above 1, so the result has to be clamped.
  std::vector<float> step(64 * 64, 0.0f);
  for (std::size_t i = 0; i < deep.size(); ++i) {
    if (i % 64 >= 32) deep[i] = 65535, step[i] = 1.0f;
  }
  const auto d = resample_lanczos3(NativeRaster{64, 64, 1, deep}, 32, 32);
  ASSERT_EQ(d.samples.index(), 1u);
  // Column 0 is too far from the edge for the kernel to reach it, so the extremes of the 16-bit
  // range must come through unchanged, with no detour through 8 bits.
  EXPECT_EQ(std::get<1>(d.samples)[0], 0);
  EXPECT_EQ(std::get<1>(d.samples)[31], 65535);
  const auto f = resample_lanczos3(NativeRaster{64, 64, 1, step}, 32, 32);
  ASSERT_EQ(f.samples.index(), 2u);
  for (float v : std::get<2>(f.samples)) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(Phash, BitsAndText) {
  // The median of the 63 terms is their middle one, and a term equal to it sets its bit:
  // a uniform black block has 64 zero terms and every bit set.
  EXPECT_EQ(content_filter::phash_bits(content_filter::GreyBlock{}), ~std::uint64_t{0});
  // Leading zeros are kept, so a small value still gives 16 lowercase digits.
  EXPECT_EQ(content_filter::phash_text(0x00000000000000abull), "00000000000000ab");
  EXPECT_EQ(content_filter::phash_text(0x8300008f4fefef9full), kPatternHash);
}

}  // namespace
}  // namespace qb::desktop::phash_test
