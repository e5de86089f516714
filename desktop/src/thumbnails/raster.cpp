/*
 * Decodes JPEG, PNG, GIF and WebP bytes into tightly packed, interleaved pixels, and scales,
 * strips and re-encodes such pixels as JPEG. The leading bytes choose the decoder, through one
 * entry that yields 8-bit images and may shrink a JPEG while decoding, and another that keeps full
 * size and 16-bit PNG samples. Each decoder checks the dimensions against the decode limit before
 * it allocates its pixels, so a small file cannot demand a huge buffer. Failures come back as
 * empty results. The libjpeg code and the native PNG reader leave errors by longjmp, which
 * dictates where their buffers live.
 */
#include "desktop/src/thumbnails/raster.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace qb::desktop::thumbnails {

namespace {

// Checks 8-bit samples, one byte each.
bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  return fits_decode_limit(w, h, static_cast<std::uint32_t>(channels), 1);
}

struct JpegError {
  // Must stay the first member: the callbacks get a pointer to it and cast that to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // libjpeg pads a stream that stops early with grey and only warns.
  bool ended_early = false;
};

// Replaces libjpeg's default handler, which would end the process. It must not return, so it jumps
// back to the setjmp in the decoder.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
// Keeps the encoder's warnings and trace messages off stderr.
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_note_warning(j_common_ptr cinfo, int level) {
  // Negative levels are warnings, the others trace messages. Only the early end is remembered; the
  // rest is dropped without output.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<JpegError*>(cinfo->err)->ended_early = true;
  }
}

// All libjpeg state lives in plain structs so the longjmp of an error skips no destructor.
// `native` keeps the stored layout: CMYK is refused rather than converted, and a stream
// that stops early is a failure rather than a grey-padded image.
bool decode_jpeg_into(ByteSpan data, std::uint32_t hint_w, std::uint32_t hint_h, Raster* out,
                      std::uint32_t* sw, std::uint32_t* sh, bool native = false) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // jpeg_std_error fills in all the handlers, so the two overrides have to come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_note_warning;
  JSAMPARRAY row = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *sw = cinfo.image_width;
  *sh = cinfo.image_height;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (native && cmyk) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // YCCK is taken out as CMYK because libjpeg does not turn either into RGB; the loop below does
  // that. Grey keeps its single channel.
  cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  // Decode at 1/2, 1/4 or 1/8 when the result stays at least twice the thumbnail.
  if (hint_w > 0 && hint_h > 0) {
    // For a 4000x3000 image and a 200x200 hint, 1/2 gives 2000x1500 and 1/4 gives 1000x750, both
    // at least 400 a side. 1/8 would give a height of 375, so the loop stops at 4.
    unsigned denom = 1;
    while (denom < 8 && cinfo.image_width / (denom * 2) >= 2ull * hint_w &&
           cinfo.image_height / (denom * 2) >= 2ull * hint_h) {
      denom *= 2;
    }
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
  }
  // Works out the scaled size without starting the decoder, so the limit applies to the pixels
  // really produced and a large photo can pass when it is shrunk.
  jpeg_calc_output_dimensions(&cinfo);
  const std::uint32_t comps = static_cast<std::uint32_t>(cinfo.output_components);
  if (!within_limit(cinfo.output_width, cinfo.output_height, comps)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->channels = cmyk ? 3 : comps;
  // The vector belongs to the caller, so an error while reading rows jumps over no destructor.
  // CMYK has four components per row but is stored as three.
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * out->channels);
  // The row comes from libjpeg's image pool and is released by jpeg_destroy_decompress, on the
  // error path too.
  row =
      (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, out->width * comps, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, row, 1);
    std::uint8_t* dst = out->pixels.data() + y * out->width * out->channels;
    if (cmyk) {
      // Adobe files store CMYK inverted: each channel times K gives the colour.
      for (std::uint32_t x = 0; x < out->width; ++x) {
        const std::uint8_t* p = row[0] + x * 4;
        // Adding 127 rounds the division to the nearest value: 200 with K 128 is 25600, and 25727
        // / 255 gives 100.
        for (int c = 0; c < 3; ++c) dst[x * 3 + c] = static_cast<std::uint8_t>((p[c] * p[3] + 127) / 255);
      }
    } else {
      std::memcpy(dst, row[0], static_cast<std::size_t>(out->width) * comps);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Outside native mode a cut-off stream still counts as a success, with its missing part grey.
  return !(native && err.ended_early);
}

std::optional<Raster> decode_png(ByteSpan data, std::uint32_t* sw, std::uint32_t* sh) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified API requires a cleared struct with its version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Keeps colour and alpha as the file has them but asks for a plain 8-bit layout, so palettes are
  // expanded and 16-bit samples reduced.
  image.format =
      color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  Raster out;
  out.width = image.width;
  out.height = image.height;
  out.channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  *sw = out.width;
  *sh = out.height;
  // Leaving before png_image_finish_read means the reader's state has to be freed by hand.
  if (!within_limit(out.width, out.height, out.channels)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows without padding, which is the layout Raster users index by.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct PngSource {
  ByteSpan data;
  std::size_t pos = 0;
};

void png_source_read(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // pos stays at or below the size, so the subtraction cannot wrap. A short read must end in
  // png_error, since libpng has no partial result; it jumps to read_png_native's setjmp.
  if (n > src->data.size() - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
}
// Jumps straight back without printing the message, as libpng's own handler would.
[[noreturn]] void png_native_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_native_warn(png_structp, png_const_charp) {}

// Channels after expansion: palettes become RGB, and a tRNS chunk adds an alpha channel.
std::uint32_t png_expanded_channels(int color_type, bool trns) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return trns ? 2 : 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      return trns ? 4 : 3;
    default:
      return 4;
  }
}

// libpng reports errors by longjmp, so this frame holds only plain values; `out` owns the
// samples. Rows are read one at a time straight into them (for an interlaced image, once
// per pass), so no table of row pointers grows with the height.
bool read_png_native(ByteSpan data, NativeRaster* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_native_fail, png_native_warn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{data};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Only the memory limit bounds the size, not libpng's default million pixels a side.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, &src, png_source_read);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const std::uint32_t sample_bytes = depth == 16 ? 2 : 1;
  // The channel count is predicted from the header because the limit has to be checked before
  // libpng allocates for the expanded rows.
  const std::uint32_t channels =
      png_expanded_channels(png_get_color_type(png, info), png_get_valid(png, info, PNG_INFO_tRNS) != 0);
  // Before png_read_update_info, which allocates libpng's own row buffers.
  if (!fits_decode_limit(width, height, channels, sample_bytes)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Turns palettes into RGB, grey below 8 bits into 8 bits, and tRNS into an alpha channel, the
  // same changes that png_expanded_channels predicts.
  png_set_expand(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The buffer is sized from the prediction, while libpng writes rows by its own figures. If the
  // two differed, png_read_row could write past the end of a row.
  if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != (depth == 16 ? 16 : 8)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out->width = width;
  out->height = height;
  out->channels = channels;
  const std::size_t count = std::size_t{width} * height * channels;
  const std::size_t row_bytes = std::size_t{width} * channels * sample_bytes;
  png_bytep base = nullptr;
  if (sample_bytes == 2) {
    base = reinterpret_cast<png_bytep>(out->samples.emplace<std::vector<std::uint16_t>>(count).data());
  } else {
    base = out->samples.emplace<std::vector<std::uint8_t>>(count).data();
  }
  // Each pass of an interlaced image fills in more pixels of the same rows, so all passes must
  // write to the same buffer. Other images take a single pass.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, base + y * row_bytes, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (sample_bytes == 2) {
    // PNG stores 16-bit samples big-endian; read each pair of bytes in place.
    auto& samples = std::get<std::vector<std::uint16_t>>(out->samples);
    // Going through bytes gives the same result on any host: 0x12 then 0x34 becomes 0x1234. Both
    // bytes are read before the sample over them is written.
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    for (std::size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
  }
  return true;
}

struct GifSource {
  ByteSpan data;
  std::size_t pos = 0;
};
// Gives fewer bytes than asked at the end of the data, which giflib treats as a read error.
int gif_read(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// The first frame on the logical screen, as RGBA; pixels it does not cover are clear.
std::optional<Raster> decode_gif(ByteSpan data, std::uint32_t* sw, std::uint32_t* sh) {
  GifSource src{data};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (!gif) return std::nullopt;
  struct Closer {
    GifFileType* g;
    ~Closer() { DGifCloseFile(g, nullptr); }
  } closer{gif};
  // Checked against the whole logical screen, since that is what gets allocated, however small the
  // frame.
  if (!within_limit(gif->SWidth, gif->SHeight, 4)) return std::nullopt;
  Raster out;
  out.width = static_cast<std::uint32_t>(gif->SWidth);
  out.height = static_cast<std::uint32_t>(gif->SHeight);
  out.channels = 4;
  *sw = out.width;
  *sh = out.height;
  // All zero means clear black, the state of pixels that the frame does not cover or marks
  // transparent.
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::nullopt;
      // ext[0] is the block's length, bit 0 of ext[1] says that a transparent colour is set, and
      // ext[4] is its palette index. The block precedes the image it applies to.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks must be read through to reach the next record.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
    const auto& d = gif->Image;
    // A frame's own palette takes precedence over the global one; with neither, the indices have
    // no colours and the decode fails.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // The copy below does no clipping, so a frame that reaches outside the screen is refused here.
    if (!map || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth ||
        d.Top + d.Height > gif->SHeight) {
      return std::nullopt;
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    std::vector<int> rows;
    if (d.Interlace) {
      // Interlaced lines arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9. `rows` maps each line, as it arrives, to its place.
      for (int start : {0, 4, 2, 1})
        for (int y = start; y < d.Height; y += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2))
          rows.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::nullopt;
      std::uint8_t* dst = out.pixels.data() + (static_cast<std::size_t>(d.Top + y) * out.width + d.Left) * 4;
      for (int x = 0; x < d.Width; ++x) {
        const int idx = line[static_cast<std::size_t>(x)];
        // Pixels with the transparent index, or an index beyond the palette, stay clear. The
        // second test also keeps the colour lookup in bounds.
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType c = map->Colors[idx];
        dst[x * 4] = c.Red;
        dst[x * 4 + 1] = c.Green;
        dst[x * 4 + 2] = c.Blue;
        dst[x * 4 + 3] = 255;
      }
    }
    // The first image ends the decode, so later frames are not read; Closer releases the file here
    // as on each failure above.
    return out;
  }
}

std::optional<Raster> decode_webp(ByteSpan data, std::uint32_t* sw, std::uint32_t* sh) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  // Counts four channels even for an opaque image, because the animated path below writes RGBA
  // regardless.
  if (!within_limit(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), 4)) {
    return std::nullopt;
  }
  Raster out;
  out.width = static_cast<std::uint32_t>(f.width);
  out.height = static_cast<std::uint32_t>(f.height);
  *sw = out.width;
  *sh = out.height;
  if (f.has_animation) {
    WebPData wd{data.data(), data.size()};
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return std::nullopt;
    opts.color_mode = MODE_RGBA;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) return std::nullopt;
    std::uint8_t* frame = nullptr;
    int ts = 0;
    WebPAnimInfo info;
    // The first call yields the first frame already composed onto the full canvas, so its size is
    // the canvas size and not that of the frame's own rectangle.
    if (!WebPAnimDecoderGetInfo(dec, &info) || !WebPAnimDecoderGetNext(dec, &frame, &ts)) {
      WebPAnimDecoderDelete(dec);
      return std::nullopt;
    }
    out.width = info.canvas_width;
    out.height = info.canvas_height;
    out.channels = 4;
    // The frame buffer belongs to the decoder, so it must be copied before the decoder is deleted.
    out.pixels.assign(frame, frame + static_cast<std::size_t>(out.width) * out.height * 4);
    WebPAnimDecoderDelete(dec);
    return out;
  }
  out.channels = f.has_alpha ? 4 : 3;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.channels);
  const int stride = static_cast<int>(out.width * out.channels);
  const auto* ok =
      f.has_alpha ? WebPDecodeRGBAInto(data.data(), data.size(), out.pixels.data(), out.pixels.size(), stride)
                  : WebPDecodeRGBInto(data.data(), data.size(), out.pixels.data(), out.pixels.size(), stride);
  if (!ok) return std::nullopt;
  return out;
}

// One output position's share of the source: a run of neighbours starting at `first`, whose
// weights add up to 1, so flat areas keep their value.
struct Tap {
  std::uint32_t first;
  std::vector<float> weights;
};

// For each output position, the source positions it reads and their weights.
std::vector<Tap> taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Tap> out(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // When shrinking, each output covers a span of the source and weighs each pixel by its
    // overlap. From 5 to 2 the scale is 2.5: output 0 takes pixels 0, 1, 2 with 0.4, 0.4, 0.2, and
    // output 1 takes pixels 2, 3, 4 with 0.2, 0.4, 0.4.
    if (scale >= 1.0) {
      const double start = i * scale, end = (i + 1) * scale;
      const auto j0 = static_cast<std::uint32_t>(std::floor(start));
      const auto j1 = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(end)));
      out[i].first = j0;
      for (std::uint32_t j = j0; j < j1; ++j) {
        const double w = std::min(end, j + 1.0) - std::max(start, static_cast<double>(j));
        out[i].weights.push_back(static_cast<float>(w / scale));
      }
    } else {
      // When enlarging, two neighbours are blended by distance between pixel centres. From 2 to 4,
      // output 1 has its centre at 0.25 and takes 0.75 and 0.25. Output 0 would fall at -0.25 and
      // is clamped to pixel 0.
      const double centre = (i + 0.5) * scale - 0.5;
      const double c = std::clamp(centre, 0.0, static_cast<double>(src - 1));
      const auto j0 = static_cast<std::uint32_t>(std::floor(c));
      const double t = c - j0;
      out[i].first = j0;
      out[i].weights.push_back(static_cast<float>(1.0 - t));
      // At the last source pixel there is no right neighbour; the clamp has made t zero there, so
      // the weight left out is nothing.
      if (j0 + 1 < src) out[i].weights.push_back(static_cast<float>(t));
    }
  }
  return out;
}

void jpeg_quiet_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Expects 1 or 3 channels, which encode_jpeg checks. The output pointer and length live in the
// caller's frame, outside the reach of the longjmp.
bool encode_jpeg_into(const Raster& img, int quality, unsigned char** buf, unsigned long* len) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_quiet_error;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, len);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = static_cast<int>(img.channels);
  cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; the quality comes after
  // because the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes a non-const row pointer but only reads from it, so the source image is not
    // changed.
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) *
                                                                img.width * img.channels);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// An empty image is refused too, so callers that pass this check have at least one pixel.
bool fits_decode_limit(std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                       std::uint32_t sample_bytes) {
  const std::uint64_t pixel_bytes = std::uint64_t{channels} * sample_bytes;
  if (width == 0 || height == 0 || pixel_bytes == 0) return false;
  // A pixel takes at least one byte, so a side longer than the limit cannot fit. Ruling such sides
  // out first keeps the product below small.
  if (width > kDecodeLimitBytes || height > kDecodeLimitBytes) return false;
  return width * height <= kDecodeLimitBytes / pixel_bytes;
}

std::optional<ImageFormat> detect_image_format(ByteSpan d) {
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return ImageFormat::jpeg;
  if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0)) {
    return ImageFormat::gif;
  }
  // Bytes 4 to 7 hold the RIFF length and are skipped; "WEBP" at 8 tells it from other RIFF files.
  if (d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::webp;
  }
  return std::nullopt;
}

// The hints matter only for JPEG; the other formats come out at full size. sw and sh receive the
// size before any shrinking, and may be written even when the decode then fails.
std::optional<Raster> decode_image(ByteSpan data, std::uint32_t hint_w, std::uint32_t hint_h,
                                   std::uint32_t* sw, std::uint32_t* sh) {
  std::uint32_t w = 0, h = 0;
  // Null size pointers are redirected to locals, so the decoders can write through them without a
  // check.
  if (!sw) sw = &w;
  if (!sh) sh = &h;
  const auto format = detect_image_format(data);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::jpeg: {
      Raster out;
      if (!decode_jpeg_into(data, hint_w, hint_h, &out, sw, sh)) return std::nullopt;
      return out;
    }
    case ImageFormat::png:
      return decode_png(data, sw, sh);
    case ImageFormat::gif:
      return decode_gif(data, sw, sh);
    case ImageFormat::webp:
      return decode_webp(data, sw, sh);
  }
  return std::nullopt;
}

// Only PNG can yield 16-bit samples; the other formats are decoded to 8 bits and their pixels
// moved into the native form.
std::optional<NativeRaster> decode_image_native(ByteSpan data) {
  const auto format = detect_image_format(data);
  if (!format) return std::nullopt;
  std::uint32_t sw = 0, sh = 0;
  std::optional<Raster> eight_bit;
  switch (*format) {
    case ImageFormat::png: {
      NativeRaster out;
      if (!read_png_native(data, &out)) return std::nullopt;
      return out;
    }
    case ImageFormat::jpeg: {
      Raster r;
      // Zero hints turn shrinking off, and the last argument refuses CMYK and streams that stop
      // early.
      if (!decode_jpeg_into(data, 0, 0, &r, &sw, &sh, true)) return std::nullopt;
      eight_bit = std::move(r);
      break;
    }
    case ImageFormat::gif:
      eight_bit = decode_gif(data, &sw, &sh);
      break;
    case ImageFormat::webp:
      eight_bit = decode_webp(data, &sw, &sh);
      break;
  }
  if (!eight_bit || eight_bit->channels < 1 || eight_bit->channels > 4) return std::nullopt;
  NativeRaster out{eight_bit->width, eight_bit->height, eight_bit->channels, std::move(eight_bit->pixels)};
  return out;
}

// Scales both sides by the same factor so that the image just fits a square: 4000x3000 with a
// bound of 200 becomes 200x150. Smaller images are enlarged: 100x50 becomes 200x100.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t bound) {
  const double ratio = std::min(static_cast<double>(bound) / w, static_cast<double>(bound) / h);
  // Keeps very narrow images from vanishing: 10000x10 with a bound of 200 has a height of 0.2,
  // which rounds to 0 and is raised to 1.
  const auto nw = static_cast<std::uint32_t>(std::max(1.0, std::round(w * ratio)));
  const auto nh = static_cast<std::uint32_t>(std::max(1.0, std::round(h * ratio)));
  return {nw, nh};
}

// Both sizes must be above zero. The values between the two passes stay in float, so rounding to
// bytes happens once, at the end.
Raster resample_area(const Raster& src, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t c = src.channels;
  const auto tx = taps(src.width, width);
  const auto ty = taps(src.height, height);
  // Horizontal pass for every source row, then vertical; the box weights are separable.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * c);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.width * c;
    float* out = mid.data() + static_cast<std::size_t>(y) * width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& t = tx[x];
      for (std::uint32_t k = 0; k < c; ++k) {
        float acc = 0;
        for (std::size_t j = 0; j < t.weights.size(); ++j) acc += t.weights[j] * row[(t.first + j) * c + k];
        out[x * c + k] = acc;
      }
    }
  }
  Raster dst{width, height, c, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * c)};
  std::vector<float> acc(static_cast<std::size_t>(width) * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const auto& t = ty[y];
    // Adds whole weighted rows instead of walking down columns, so memory is read in order.
    for (std::size_t j = 0; j < t.weights.size(); ++j) {
      const float w = t.weights[j];
      const float* row = mid.data() + static_cast<std::size_t>(t.first + j) * width * c;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    std::uint8_t* out = dst.pixels.data() + static_cast<std::size_t>(y) * width * c;
    for (std::size_t i = 0; i < acc.size(); ++i) {
      // Rounds to the nearest byte; the clamp catches float sums that land slightly outside the
      // range.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return dst;
}

// Discards alpha without blending it against a background, so a pixel shows its stored colour: the
// clear parts of a decoded GIF turn black.
Raster drop_alpha(Raster src) {
  if (src.channels == 1 || src.channels == 3) return src;
  // Grey with alpha keeps its grey channel and RGBA keeps RGB, which are the two layouts
  // encode_jpeg takes.
  const std::uint32_t keep = src.channels == 2 ? 1 : 3;
  Raster out{src.width, src.height, keep, {}};
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  out.pixels.resize(n * keep);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t k = 0; k < keep; ++k) out.pixels[i * keep + k] = src.pixels[i * src.channels + k];
  }
  return out;
}

// Images with an alpha channel are refused, so drop_alpha has to run first. The quality is clamped
// to 1..100.
std::optional<Bytes> encode_jpeg(const Raster& img, int quality) {
  if (img.width == 0 || img.height == 0 || (img.channels != 1 && img.channels != 3)) return std::nullopt;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const bool ok = encode_jpeg_into(img, std::clamp(quality, 1, 100), &buf, &len);
  std::optional<Bytes> out;
  if (ok && buf) out = Bytes(buf, buf + len);
  // jpeg_mem_dest allocates with malloc when it is handed a null buffer, so the memory is released
  // with free, after the copy.
  std::free(buf);
  return out;
}

}  // namespace qb::desktop::thumbnails
