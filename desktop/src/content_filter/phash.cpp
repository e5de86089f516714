#include "desktop/src/content_filter/phash.h"

#include <new>

#include "desktop/src/content_filter/phash_lanczos.h"
#include "desktop/src/content_filter/phash_transform.h"
#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::content_filter {

std::optional<std::string> compute_phash(ByteSpan data) {
  try {
    const auto decoded = thumbnails::decode_image_native(data);
    if (!decoded) return std::nullopt;
    const auto small = resample_lanczos3(*decoded, kPhashSide, kPhashSide);
    return phash_text(phash_bits(grey_block(small)));
  } catch (const std::bad_alloc&) {
    // An image within the decode limit can still need more memory than is free; it then
    // has no hash and the filter relies on the content hash alone.
    return std::nullopt;
  }
}

}  // namespace qb::desktop::content_filter
