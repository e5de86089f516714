/*
 * Decodes one picture of a video file and scales it to a packed RGB raster. The path runs from
 * container to best video stream, decoder, packet loop and scaler, and a failure at a step that
 * yields no picture ends in an empty result. Each FFmpeg object is held by a unique_ptr with its
 * own deleter, so every early return releases what was opened so far.
 */
#include "desktop/src/platform/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace qb::desktop::platform {

namespace {

// FFmpeg's closing function wants the address of a pointer and sets it to null; here that is only
// the deleter's parameter.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Gives up after this many packets without a picture, so a broken file cannot keep a
// thumbnail thread busy.
constexpr int kMaxPackets = 2000;

std::optional<thumbnails::Raster> grab_frame(const std::filesystem::path& path, std::uint32_t bound) {
  if (bound == 0) return std::nullopt;
  AVFormatContext* raw = nullptr;
  // On failure FFmpeg leaves no context behind, so ownership is taken only after success.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), fmt->streams[stream]->codecpar) < 0)
    return std::nullopt;
  // Keeps decoding to a single thread per file.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!pkt || !frame) return std::nullopt;

  bool got = false;
  bool flushed = false;
  // Each pass reads at most one packet, and packets of audio or other streams count towards the
  // limit too.
  for (int n = 0; !got && n < kMaxPackets; ++n) {
    if (!flushed) {
      const int r = av_read_frame(fmt.get(), pkt.get());
      if (r < 0) {
        // At the end of the file a null packet switches the decoder to draining, so that pictures
        // it was still holding back come out. Short clips may give their first picture only then.
        avcodec_send_packet(ctx.get(), nullptr);
        flushed = true;
      } else {
        // A send error is not fatal: a damaged packet is dropped, and a later one may still give a
        // picture.
        if (pkt->stream_index == stream) avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
      }
    }
    // EAGAIN means the decoder wants more input, which can be supplied only before the flush.
    // After it, or on another error, no picture will follow.
    const int r = avcodec_receive_frame(ctx.get(), frame.get());
    if (r == 0)
      got = true;
    else if (r != AVERROR(EAGAIN) || flushed)
      break;
  }
  if (!got || frame->width <= 0 || frame->height <= 0) return std::nullopt;

  const auto [w, h] = thumbnails::fit_size(static_cast<std::uint32_t>(frame->width),
                                           static_cast<std::uint32_t>(frame->height), bound);
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), static_cast<int>(w),
      static_cast<int>(h), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!sws) return std::nullopt;
  // Rows are packed without padding, so the stride is exactly w * 3: a 256 x 144 picture has rows
  // of 768 bytes and 110592 bytes in all.
  thumbnails::Raster out{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int stride[4] = {static_cast<int>(w * 3), 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride) <= 0)
    return std::nullopt;
  return out;
}

}  // namespace

VideoFrameGrabber ffmpeg_video_frame_grabber() {
  // This log level holds for the whole process, so it silences other users of FFmpeg as well.
  av_log_set_level(AV_LOG_QUIET);
  return VideoFrameGrabber{grab_frame};
}

}  // namespace qb::desktop::platform
