/*
 * Finds a blob by probing a fixed list of folders, and builds the reads on top of that search. A
 * content id must pass is_cid, and a stored relative path must pass is_safe_relative_path through
 * hinted, before either is used to reach a blob. find_media_file returns the first hit, and the
 * size and range reads work on that path; the existence checks and the whole-blob load probe
 * shorter lists of their own. MIME text is looked up separately, in side files named after the
 * content id. The only process-wide state is the storage-role override, guarded by a reader-writer
 * lock.
 */
#include "core/src/media/store_layout.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/src/buffer_pool.h"

namespace qb::core::media {

namespace {

std::shared_mutex g_vessa_mu;
std::optional<fs::path> g_vessa_override;

// Decodes each sequence to its code point instead of only matching bit patterns, because overlong
// forms and surrogates have valid patterns. The bytes C0 80 look like a two-byte sequence but
// decode to 0, so they are refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Zero marks a byte that cannot start a sequence, such as a stray continuation byte. The
    // length test keeps the inner loop inside the text when the last sequence is cut off.
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point it may carry. E2 82 AC gives 0x20AC, which is above
    // 0x800 and passes as three bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The caller checks the id with is_cid first. An id starting "ab12" lies in the folder "ab" of the
// storage-role folder, under its full name.
fs::path shard_path(const fs::path& data_dir, std::string_view cid) {
  // Content ids are lower case already; the shard folder is the first two characters.
  return vessa_storage_dir(data_dir) / std::string(cid.substr(0, 2)) / std::string(cid);
}

// An absent hint and a refused one both give none, so callers simply go on to the fixed places.
// Whether the file exists is left to the caller.
std::optional<fs::path> hinted(const fs::path& media_root, const std::optional<std::string>& relative_path) {
  if (!relative_path || !is_safe_relative_path(*relative_path)) return std::nullopt;
  return media_root / fs::path(*relative_path);
}

std::string side_name(std::string_view cid) { return std::string(cid) + ".mime"; }

std::unexpected<Error> not_found() { return fail(kMediaNotFound); }

Result<Bytes> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // is_not_found compares the error text, so a missing file must give exactly that text and a
    // file that exists but will not open must give another.
    if (!path_exists(p)) return not_found();
    return fail(fmt::format("cannot open {}", p.string()));
  }
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg reports failure as -1; cast to an unsigned size it would ask for an enormous buffer.
  if (size < 0) return fail(fmt::format("cannot read {}", p.string()));
  in.seekg(0);
  Bytes out(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), size);
  // A file that shrank after it was measured is an error; otherwise the tail of the buffer would
  // pass for content.
  if (in.gcount() != size) return fail(fmt::format("cannot read {}", p.string()));
  return out;
}

}  // namespace

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

fs::path media_root_dir(const fs::path& data_dir, const std::optional<std::string>& custom) {
  if (custom && !custom->empty()) return fs::path(*custom);
  return base_media_dir(data_dir);
}

fs::path base_media_dir(const fs::path& data_dir) { return data_dir / "media"; }

fs::path vessa_storage_dir(const fs::path& data_dir) {
  {
    // The path is copied out while the shared lock is held, so a concurrent override cannot change
    // it during the copy. The block ends the lock before the default path is built.
    std::shared_lock lock(g_vessa_mu);
    if (g_vessa_override) return *g_vessa_override;
  }
  return base_media_dir(data_dir) / "vessa";
}

// None restores the default folder. Later lookups see the change at once, but a MediaPresenceProbe
// keeps the folder it was built with.
void set_vessa_dir_override(std::optional<fs::path> path) {
  std::unique_lock lock(g_vessa_mu);
  g_vessa_override = std::move(path);
}

bool is_safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // The loop also runs when start equals the size, so that a trailing slash is caught: "a/" leaves
  // start at 2, the last part is empty and the path is refused. "a//b" fails on its empty middle
  // part.
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const auto part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<fs::path> find_media_file(const fs::path& data_dir, const fs::path& media_root,
                                        std::string_view cid,
                                        const std::optional<std::string>& relative_path) {
  if (!is_cid(cid)) return std::nullopt;
  const std::string name(cid);
  // A hint whose file is gone is not an error; the search goes on as if there were no hint.
  if (auto p = hinted(media_root, relative_path); p && path_exists(*p)) return p;
  // Each place is built only when the one before it missed: most files are in the first.
  auto at = [](fs::path p) -> std::optional<fs::path> {
    if (path_exists(p)) return p;
    return std::nullopt;
  };
  if (auto p = at(media_root / name)) return p;
  if (auto p = at(media_root / "_fragments" / name)) return p;
  if (auto p = at(base_media_dir(data_dir) / "_shared" / name)) return p;
  if (auto p = at(shard_path(data_dir, cid))) return p;
  if (auto p = at(base_media_dir(data_dir) / name)) return p;
  // Last resort, since it lists the root and probes each folder in it: one level of group folders,
  // not their subfolders. The listing has no fixed order, so with copies in two groups either may
  // be returned.
  std::error_code ec;
  fs::directory_iterator it(media_root, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code lets one entry that cannot be examined be skipped without ending the
    // scan, which stops only when the listing itself fails.
    std::error_code dec;
    if (!it->is_directory(dec) || dec) continue;
    const auto p = it->path() / name;
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// Costs a few probes and never a folder listing. False therefore does not prove that
// find_media_file would find nothing.
bool media_file_exists(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                       const std::optional<std::string>& relative_path) {
  if (!is_cid(cid)) return false;
  const std::string name(cid);
  if (auto p = hinted(media_root, relative_path); p && path_exists(*p)) return true;
  return path_exists(media_root / name) || path_exists(base_media_dir(data_dir) / "_shared" / name) ||
         path_exists(shard_path(data_dir, cid)) || path_exists(base_media_dir(data_dir) / name);
}

MediaPresenceProbe::MediaPresenceProbe(const fs::path& data_dir, const fs::path& media_root)
    : media_root_(media_root),
      shared_(base_media_dir(data_dir) / "_shared"),
      shards_(vessa_storage_dir(data_dir)),
      base_(base_media_dir(data_dir)) {}

// Both answers are remembered for the probe's lifetime, so a folder created after the first look
// still counts as missing. The map has no lock: use a probe from one thread at a time.
bool MediaPresenceProbe::folder_exists(const fs::path& folder) {
  auto known = folders_.find(folder);
  if (known == folders_.end()) known = folders_.emplace(folder, path_exists(folder)).first;
  return known->second;
}

bool MediaPresenceProbe::in_folder(const fs::path& folder, const std::string& name) {
  return folder_exists(folder) && path_exists(folder / name);
}

// The hinted path is probed directly, without the folder cache. The shards' parent is checked
// before the shard itself, so when it is missing the up to 256 shard folders are neither looked at
// nor added to the map.
bool MediaPresenceProbe::exists(std::string_view cid, const std::optional<std::string>& relative_path) {
  if (!is_cid(cid)) return false;
  const std::string name(cid);
  if (auto p = hinted(media_root_, relative_path); p && path_exists(*p)) return true;
  // The same places in the same order as media_file_exists; the base folder is the root
  // unless the user chose another.
  return in_folder(media_root_, name) || in_folder(shared_, name) ||
         (folder_exists(shards_) && in_folder(shards_ / std::string(cid.substr(0, 2)), name)) || (base_ != media_root_ && in_folder(base_, name));
}

bool legacy_media_exists(const fs::path& data_dir, std::string_view cid) {
  return is_cid(cid) && path_exists(base_media_dir(data_dir) / std::string(cid));
}

Result<std::uint64_t> media_file_size(const fs::path& data_dir, const fs::path& media_root,
                                      std::string_view cid, const std::optional<std::string>& relative_path) {
  auto p = find_media_file(data_dir, media_root, cid, relative_path);
  if (!p) return not_found();
  // The file can vanish between the search and this call. That gives a size error, which
  // is_not_found does not recognise as an absent blob.
  std::error_code ec;
  const auto size = fs::file_size(*p, ec);
  if (ec) return fail(fmt::format("cannot read size of {}: {}", p->string(), ec.message()));
  return size;
}

Result<Bytes> read_media_range(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                               const std::optional<std::string>& relative_path, std::uint64_t offset,
                               std::uint32_t length) {
  auto p = find_media_file(data_dir, media_root, cid, relative_path);
  if (!p) return not_found();
  std::ifstream in(*p, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", p->string()));
  std::error_code ec;
  const std::uint64_t size = fs::file_size(*p, ec);
  if (ec) return fail(fmt::format("cannot read size of {}: {}", p->string(), ec.message()));
  // This return also keeps the subtraction below from wrapping around.
  if (offset >= size) return Bytes{};
  // With a size of 1000, an offset of 900 and a length of 300, n is 100: the range is cut at the
  // end of the file.
  const std::uint64_t n = std::min<std::uint64_t>(length, size - offset);
  in.seekg(static_cast<std::streamoff>(offset));
  // A chunk-sized range lands in a kept buffer; the chunk's writer gives it back.
  Bytes out = n >= kPooledChunkMin ? chunk_buffers().take(static_cast<std::size_t>(n))
                                   : Bytes(static_cast<std::size_t>(n));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  // n was already fitted to the file's size, so fewer bytes mean a failed read or a file that
  // shrank, not a normal end.
  if (static_cast<std::uint64_t>(in.gcount()) != n) return fail(fmt::format("cannot read {}", p->string()));
  return out;
}

std::optional<std::string> read_side_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty side file gives empty text, not none, so a search through several places stops at it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  return text;
}

// The search does not depend on where the blob was found, so the text may come from another folder
// than the blob. A group folder is consulted only when the hint leads there.
std::string read_media_mime(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                            const std::optional<std::string>& relative_path) {
  if (!is_cid(cid)) return kDefaultMime;
  const std::string side = side_name(cid);
  // Each place is built only when the one before it had no side file.
  if (auto p = hinted(media_root, relative_path)) {
    if (auto text = read_side_file(p->parent_path() / side)) return *text;
  }
  if (auto text = read_side_file(media_root / side)) return *text;
  // Files kept under their own names have their side file in _fragments.
  if (auto text = read_side_file(media_root / "_fragments" / side)) return *text;
  if (auto text = read_side_file(base_media_dir(data_dir) / "_shared" / side)) return *text;
  // Dropping the id from the shard path leaves the shard folder, where the side file sits beside
  // the blob.
  if (auto text = read_side_file(shard_path(data_dir, cid).parent_path() / side)) return *text;
  if (auto text = read_side_file(base_media_dir(data_dir) / side)) return *text;
  return kDefaultMime;
}

Result<MediaWithMime> load_media_with_mime(const fs::path& data_dir, const fs::path& media_root,
                                           std::string_view cid,
                                           const std::optional<std::string>& relative_path) {
  if (!is_cid(cid)) return not_found();
  const std::string name(cid);
  std::vector<fs::path> places;
  if (auto p = hinted(media_root, relative_path)) places.push_back(*p);
  places.push_back(media_root / name);
  places.push_back(base_media_dir(data_dir) / "_shared" / name);
  // The first place that exists decides: if its file cannot be read, that error is returned and
  // later copies are not tried.
  for (const auto& p : places) {
    if (!path_exists(p)) continue;
    auto bytes = read_whole(p);
    if (!bytes) return std::unexpected(bytes.error());
    // A side file next to the blob wins; the wider search runs only when there is none.
    auto mime = read_side_file(p.parent_path() / side_name(cid));
    return MediaWithMime{std::move(*bytes),
                         mime ? *mime : read_media_mime(data_dir, media_root, cid, relative_path)};
  }
  return read_legacy_media_with_mime(data_dir, cid);
}

Result<MediaWithMime> read_legacy_media_with_mime(const fs::path& data_dir, std::string_view cid) {
  if (!is_cid(cid)) return not_found();
  const fs::path p = base_media_dir(data_dir) / std::string(cid);
  auto bytes = read_whole(p);
  if (!bytes) return std::unexpected(bytes.error());
  auto mime = read_side_file(base_media_dir(data_dir) / side_name(cid));
  return MediaWithMime{std::move(*bytes), mime ? *mime : std::string(kDefaultMime)};
}

// Walks with its own stack, so deep trees do not use up the call stack. Folders that cannot be
// listed and files that cannot be sized are left out, which makes the totals a best effort and
// never an error.
std::pair<std::uint64_t, std::uint64_t> media_dir_stats(const fs::path& folder) {
  std::uint64_t count = 0, bytes = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    // The path is moved out first because pop_back destroys the element.
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (it->path().extension() == ".mime") continue;
      std::error_code zec;
      const auto size = fs::file_size(it->path(), zec);
      if (zec) continue;
      ++count;
      bytes += size;
    }
  }
  return {count, bytes};
}

}  // namespace qb::core::media
