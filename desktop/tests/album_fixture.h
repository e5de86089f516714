// What the shared-file and album command tests share: the command fixture with files chosen
// from a folder outside the data directory, real PNG images, the shared_files rows as the
// store holds them, and the content filter loaded with chosen digests.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/src/atomic_file.h"
#include "base/src/encoding.h"
#include "base/src/guarded.h"
#include "core/src/moderation/content_filter.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::album_fixture {

namespace fs = std::filesystem;
using testing::Answer;

// A w x h RGB PNG whose pixels depend on `seed`.
inline Bytes png_image_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13 + seed * 29);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

inline bool is_jpeg(const Bytes& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

inline void write_bytes(const fs::path& p, ByteSpan data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_bytes(const fs::path& p) { return read_file(p).value_or(Bytes{}); }

inline bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every regular file below `dir`, relative to it, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

struct AlbumCommandTest : testing::CommandTest {
  fs::path outside = tmp / "outside";
  fs::path shared_dir() const { return data_dir / "media" / "_shared"; }
  fs::path thumbs() const { return data_dir / "thumbs"; }
  fs::path thumbs_hq() const { return data_dir / "thumbs_hq"; }

  // Puts the bytes in a file outside the data directory and chooses it.
  std::string chosen(const std::string& name, ByteSpan data) {
    write_bytes(outside / name, data);
    return host.choose_file(outside / name);
  }

  static std::string json_list(const std::vector<std::string>& items) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : items) a.push_back(s);
    return a.dump();
  }
  Answer share(const std::vector<std::string>& tokens) {
    return call("share_files", R"({"paths":)" + json_list(tokens) + "}");
  }

  // Each shared_files row as "cid|filename|mime_type|size|added_at|album_id", by cid.
  std::vector<std::string> shared_rows() {
    auto c = raw();
    auto rows = c.query(
        "SELECT cid || '|' || filename || '|' || mime_type || '|' || size || '|' || added_at || '|' || "
        "album_id "
        "FROM shared_files ORDER BY cid",
        [](const core::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }
  std::optional<std::string> index_path(const std::string& cid) {
    auto p = store->get_media_path(cid);
    return p ? *p : std::nullopt;
  }

  // The filter's digest set holds exactly these SHA-256 texts.
  void block_digests(std::vector<std::string> digests) {
    auto filter = core::moderation::new_content_filter_state();
    filter->sha256_set.replace(std::unordered_set<std::string>(digests.begin(), digests.end()));
    if (!state->content_filter_state)
      state->content_filter_state =
          std::make_shared<SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>>();
    state->content_filter_state->write(
        [&](std::shared_ptr<core::moderation::ContentFilterState>& f) { f = filter; });
  }
};

}  // namespace qb::desktop::album_fixture
