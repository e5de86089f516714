// Fuzz target: the MP4 reader and the HLS packager over it. Every table a file describes is
// bounded by the file; an accepted movie packages or is refused with a reason; a package
// starts with its init segment's ftyp and moov, names one content id per segment, and its
// playlist lists every segment and passes the media server's check for stored playlists.
#include <string>

#include "core/src/hls/mp4_box.h"
#include "core/src/hls/segmenter.h"
#include "desktop/src/media_server/request.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz::targets::mp4_movie {

QB_FUZZ_TARGET(mp4_movie) {
  using qb::fuzz::check;
  namespace hls = qb::core::hls;
  const qb::ByteSpan file(data, size);
  auto movie = hls::read_movie(file);
  if (!movie) {
    check(!movie.error().text().empty());
  } else {
    for (const auto& t : movie->tracks) check(t.samples.size() <= size);
  }
  auto pkg = hls::segment_video(file);
  if (!pkg) {
    check(!pkg.error().text().empty());
    return 0;
  }
  check(movie.has_value());
  check(!pkg->segments.empty());
  check(pkg->segment_cids.size() == pkg->segments.size());
  check(pkg->init_cid == hls::compute_cid(pkg->init_segment));
  auto init = hls::parse_top_level(pkg->init_segment);
  check(init && init->size() == 2 && (*init)[0].is("ftyp") && (*init)[1].is("moov"));
  check(qb::desktop::media_server::playlist_is_safe(pkg->manifest));
  for (std::size_t i = 0; i < pkg->segments.size(); ++i) {
    check(pkg->segment_cids[i] == hls::compute_cid(pkg->segments[i].data));
    check(pkg->manifest.find(pkg->segment_cids[i]) != std::string::npos);
  }
  return 0;
}

}  // namespace qb::fuzz::targets::mp4_movie
