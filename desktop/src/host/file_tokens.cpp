/*
 * Maps random tokens to recorded paths in memory. mint adds an entry and returns its token;
 * resolve looks the token up, then compares the path with the data directory at that moment, so a
 * link changed since mint still counts. One mutex guards the map and is released before resolve
 * touches the file system.
 */
#include "desktop/src/host/file_tokens.h"

#include <sodium.h>

#include <array>

#include "base/src/encoding.h"

namespace qb::desktop::host {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it; both already made canonical.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, so /data2 does not count as lying below /data.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path canonical_or_weak(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

FileTokens::FileTokens(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

std::string FileTokens::mint(const fs::path& path) {
  std::array<unsigned char, 16> id{};
  randombytes_buf(id.data(), id.size());
  std::string name = path.filename().string();
  // A path that ends in a separator has no filename: "/home/pics/" gives "pics".
  if (name.empty()) name = path.parent_path().filename().string();
  std::string token = std::string(kFileTokenPrefix) + hex_encode(ByteSpan(id.data(), id.size())) + "/" + name;
  std::lock_guard lock(mu_);
  paths_[token] = path;
  return token;
}

std::expected<fs::path, std::string> FileTokens::resolve(std::string_view token) const {
  fs::path path;
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(std::string(token));
    if (it == paths_.end()) return std::unexpected("unknown file token");
    path = it->second;
  }
  if (!data_dir_.empty() && is_within(canonical_or_weak(path), canonical_or_weak(data_dir_))) {
    return std::unexpected(std::string(kFileInDataDir));
  }
  return path;
}

bool FileTokens::looks_like_token(std::string_view text) {
  if (!text.starts_with(kFileTokenPrefix)) return false;
  text.remove_prefix(kFileTokenPrefix.size());
  // 34 is the 32 digits, the slash and at least one character of name.
  if (text.size() < 34 || text[32] != '/') return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qb::desktop::host
