// Helper program of the media benchmark (bench/media_bench/run drives it):
//   serve DATA_DIR          runs the media server over DATA_DIR, prints its port, runs until killed
//   package FILE            packages FILE as HLS; prints seconds and peak memory in KiB
//   thumb FILE SIZE QUALITY makes one thumbnail; prints seconds
//   mkjpeg W H OUT          writes a W x H test JPEG
//   road memory|streamed FILE OUTDIR [write]
//                           fast-start rewrite then HLS packaging of FILE, in memory or streamed
//                           from disk (segments written to OUTDIR when "write" is given);
//                           prints seconds, peak memory in KiB, segments, init CID, manifest CID
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/src/hls/faststart.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "desktop/src/media_server/server.h"
#include "desktop/src/thumbnails/raster.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace {

using Clock = std::chrono::steady_clock;

qb::Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  qb::Bytes out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int serve(const char* data_dir) {
  auto listener = qb::desktop::media_server::bind_media_listener();
  if (!listener) return 1;
  const auto port = listener->port();
  qb::desktop::media_server::MediaServerContext ctx;
  ctx.data_dir = data_dir;
  ctx.hls_cache = std::make_shared<qb::core::hls::SharedHlsCache>();
  const char* w = std::getenv("MEDIA_BENCH_WORKERS");
  const char* b = std::getenv("MEDIA_BENCH_BLOCKING");
  qb::desktop::media_server::ServerThreads threads;  // the application's own counts unless overridden
  if (w) threads.workers = static_cast<unsigned>(std::atoi(w));
  if (b) threads.blocking = static_cast<unsigned>(std::atoi(b));
  auto server = qb::desktop::media_server::setup_media_server(std::move(*listener), std::move(ctx), threads);
  if (!server) return 1;
  std::cout << port << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int package(const char* file) {
  const auto t = Clock::now();
  auto bytes = read_file(file);
  auto pkg = qb::core::hls::segment_video(bytes);
  if (!pkg) {
    std::cerr << pkg.error().text() << "\n";
    return 1;
  }
  const double s = seconds_since(t);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld %zu\n", s, ru.ru_maxrss, pkg->segments.size());
  return 0;
}

void write_bytes(const std::filesystem::path& path, qb::ByteSpan bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The packaging an upload does to a video: the fast-start rewrite into a new file, then the
// HLS package of the result.
int road(const std::string& kind, const char* file, const std::filesystem::path& out_dir, bool write) {
  namespace hls = qb::core::hls;
  const auto t = Clock::now();
  const auto rewritten = out_dir / "faststart.mp4";
  std::string init_cid, manifest_cid;
  std::size_t segments = 0;
  if (kind == "memory") {
    auto bytes = hls::faststart_mp4(read_file(file));
    write_bytes(rewritten, bytes);
    auto pkg = hls::segment_video(bytes);
    if (!pkg) {
      std::cerr << pkg.error().text() << "\n";
      return 1;
    }
    bytes = {};
    if (write) {
      write_bytes(out_dir / ("init_" + pkg->init_cid + ".mp4"), pkg->init_segment);
      for (std::size_t i = 0; i < pkg->segments.size(); ++i)
        write_bytes(out_dir / ("seg_" + pkg->segment_cids[i] + ".m4s"), pkg->segments[i].data);
    }
    init_cid = pkg->init_cid;
    manifest_cid = qb::sha256_hex(qb::as_bytes(pkg->manifest));
    segments = pkg->segments.size();
  } else {
    auto moved = hls::faststart_mp4_file(file, rewritten);
    if (!moved) {
      std::cerr << moved.error().text() << "\n";
      return 1;
    }
    const std::filesystem::path source = *moved ? rewritten : std::filesystem::path(file);
    auto pkg =
        hls::segment_video_file(source, [&](std::uint32_t, qb::Bytes bytes, double, const std::string& cid) {
          if (write) write_bytes(out_dir / ("seg_" + cid + ".m4s"), bytes);
        });
    if (!pkg) {
      std::cerr << pkg.error().text() << "\n";
      return 1;
    }
    if (write) write_bytes(out_dir / ("init_" + pkg->init_cid + ".mp4"), pkg->init_segment);
    init_cid = pkg->init_cid;
    manifest_cid = qb::sha256_hex(qb::as_bytes(pkg->manifest));
    segments = pkg->segment_cids.size();
  }
  const double s = seconds_since(t);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld %zu %s %s\n", s, ru.ru_maxrss, segments, init_cid.c_str(), manifest_cid.c_str());
  return 0;
}

// The file's bytes mapped read-only: the decoder reads them where the page cache holds them,
// as a reader streaming the file would, with no copy into fresh, zero-filled memory first.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  qb::ByteSpan bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

int thumb(const char* file, int size, int quality) {
  const MappedFile mapped(file);
  if (mapped.bytes().empty()) return 1;
  const auto t = Clock::now();
  auto out = qb::desktop::thumbnails::make_jpeg_thumbnail(mapped.bytes(), static_cast<std::uint32_t>(size),
                                                          static_cast<std::uint8_t>(quality));
  if (!out) return 1;
  std::printf("%.4f\n", seconds_since(t));
  return 0;
}

int mkjpeg(int w, int h, const char* out) {
  qb::desktop::thumbnails::Raster r{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, {}};
  r.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < r.pixels.size(); ++i) {
    x = x * 1103515245u + 12345u;
    const std::size_t px = i / 3;
    r.pixels[i] = static_cast<std::uint8_t>(((px % w) * 255 / w + (px / w) * 255 / h) / 2 + ((x >> 16) & 31));
  }
  auto jpeg = qb::desktop::thumbnails::encode_jpeg(r, 90);
  if (!jpeg) return 1;
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "package" && argc == 3) return package(argv[2]);
  if (cmd == "thumb" && argc == 5) return thumb(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "road" && (argc == 5 || argc == 6))
    return road(argv[2], argv[3], argv[4], argc == 6 && std::string(argv[5]) == "write");
  if (cmd == "mkjpeg" && argc == 5) return mkjpeg(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: media_bench serve DIR | package FILE | thumb FILE SIZE Q | mkjpeg W H OUT | road "
               "memory|streamed FILE OUTDIR [write]\n");
  return 2;
}
