/*
 * Stores bytes or already staged files in the media folders, and renames older group folders to
 * match their groups. In-memory writers hash the data, create the folder and go through
 * write_via_temp, while staged files go through place_staged. Named files in both forms get their
 * name from named_media_file_name; blobs use the CID itself. The no-replace rename, not the
 * path_exists check before it, settles a race between two writers of one name. The `.mime` side
 * file is written last, once the content has its place.
 */
#include "core/src/media/blob_writes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <random>
#include <vector>

#include "base/src/log.h"
#include "core/src/media/safe_move.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core::media {

namespace {

constexpr const char* kLog = "quillbeam::media";

// Guards strings that become one path component. "." and ".." would resolve to the folder itself
// or its parent, a separator would add levels, and a NUL would end the name early once the path is
// passed on through c_str().
bool plain_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// The process id separates processes, the shared counter separates threads and calls within one
// process, and the random part separates a run from leftovers of an earlier process with the same
// id. A result looks like "4242-9f3c-7".
std::string temp_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{:x}-{}", ::getpid(), rng(), counter.fetch_add(1));
}

// Takes the error number as an argument because close and unlink, which run before the message is
// built, may overwrite errno.
Error os_error(const char* what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Writes `data` under a temporary name in the target's folder, then moves it to `target`:
// without replacing a file of that name that appeared meanwhile (names of blobs are never
// rewritten), or replacing it.
Result<void> write_via_temp(const fs::path& target, ByteSpan data, bool replace) {
  // Staying in the target's folder keeps the temporary file on the same file system, which the
  // final rename needs. For "/m/a.jpg" the name is "/m/.a.jpg.<suffix>.tmp".
  const fs::path tmp =
      target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), temp_suffix());
  // O_EXCL turns a clash of temporary names into an error instead of letting two writers share one
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("cannot create", tmp, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // One write may take fewer bytes than asked, so `done` tracks the progress and the next call
    // resumes from there. Empty data skips the loop and yields an empty file.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(os_error("cannot write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error("cannot write", tmp, err));
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    // Without replacement, this means the name was taken after the caller looked. The existing
    // file stays, the temporary one is already gone, and the call counts as a success.
    if (err == EEXIST) return {};
    return std::unexpected(os_error("cannot move into place", target, err));
  }
  return {};
}

Result<void> write_new_file(const fs::path& target, ByteSpan data) {
  return write_via_temp(target, data, false);
}

Result<std::string> common_blob_write(const fs::path& folder, ByteSpan data, std::string_view mime) {
  const std::string cid = sha256_hex(data);
  if (auto d = ensure_dir(folder); !d) return std::unexpected(d.error());
  const fs::path blob = folder / cid;
  // The name is the hash of the content, so an existing file of that name stands for the same
  // bytes and nothing is written.
  if (path_exists(blob)) return cid;
  if (auto w = write_new_file(blob, data); !w) return std::unexpected(w.error());
  const fs::path side = folder / (cid + ".mime");
  if (!path_exists(side)) {
    if (auto w = write_new_file(side, as_bytes(mime)); !w) return std::unexpected(w.error());
  }
  return cid;
}

// Decodes one UTF-8 code point at `i`; none for an invalid sequence (then one byte is
// consumed).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the sequence length: 0x41 gives 1 and 0xC3 gives 2. A
  // stray continuation byte such as 0x82 gives 0 and is rejected. The caller must pass an `i`
  // below the size of `s`.
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return std::nullopt;
  }
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9 that
  // is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
  // decodes to 0x2F, which must be written as a single byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += n;
  return cp;
}

// Letters and numbers of any script, as the C library's UTF-8 character classes know them.
bool unicode_alnum(char32_t cp) {
  // Created once and kept for the life of the process, so the answer doesn't depend on the locale
  // the program has set. If it cannot be created, no character counts as alphanumeric and
  // group_folder_name turns all non-ASCII text into underscores.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (loc == nullptr) return false;
  return ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace

Result<void> replace_file_privately(const fs::path& target, ByteSpan data) {
  return write_via_temp(target, data, true);
}

Result<void> ensure_dir(const fs::path& path) {
  std::error_code ec;
  // A directory that already exists is not an error, so writers can call this before every write.
  fs::create_directories(path, ec);
  if (ec) {
    return fail(fmt::format("no se pudo crear el directorio {}: {} (volumen no disponible o ruta inválida)",
                            path.string(), ec.message()));
  }
  return {};
}

Result<std::string> store_blob(const fs::path& base, ByteSpan data, std::string_view mime) {
  return common_blob_write(base / "media", data, mime);
}

Result<std::string> store_shared_blob(const fs::path& data_dir, ByteSpan data, std::string_view mime) {
  return common_blob_write(base_media_dir(data_dir) / "_shared", data, mime);
}

Result<std::string> store_blob_in_subdir(const fs::path& base, std::string_view subdir, ByteSpan data,
                                         std::string_view mime) {
  if (!plain_component(subdir))
    return fail(fmt::format("invalid media folder name '{}'", std::string(subdir)));
  return common_blob_write(base / std::string(subdir), data, mime);
}

Result<std::string> store_fragment_blob(const fs::path& base, ByteSpan data, std::string_view mime) {
  return store_blob_in_subdir(base, "_fragments", data, mime);
}

std::optional<std::string> named_media_file_name(const fs::path& folder, std::string_view file_name,
                                                 std::string_view cid) {
  // Only the last component of a name from outside is used, so it cannot leave the folder.
  const auto cut = file_name.find_last_of("/\\");
  if (cut != std::string_view::npos) file_name = file_name.substr(cut + 1);
  // Also covers a name ending in a separator, such as "photos/", which is empty after the cut. The
  // file is then kept under its CID.
  if (!plain_component(file_name)) return std::string(cid);
  const fs::path existing = folder / std::string(file_name);
  if (!path_exists(existing)) return std::string(file_name);
  // Hashed in blocks: the file there may be far larger than memory.
  if (std::ifstream in(existing, std::ios::binary); in) {
    Sha256Hasher hasher;
    std::vector<char> block(1 << 20);
    // The last block is usually short: read then fails but gcount is above zero, so its bytes are
    // still hashed. A file that ends exactly on a block boundary leaves the loop on the next read,
    // which returns nothing.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      hasher.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(block.data()),
                             static_cast<std::size_t>(in.gcount())));
      if (in.eof()) break;
    }
    // After a read error the hash covers only part of the file, so it is not compared, and the new
    // data gets a tagged name.
    if (!in.bad() && hasher.finish_hex() == cid) return std::nullopt;
  }
  const auto dot = file_name.rfind('.');
  std::string_view stem = file_name, ext;
  bool has_ext = false;
  // A leading dot does not start an extension. With a CID beginning 0a1b2c3d, "a.tar.gz" becomes
  // "a.tar_0a1b2c3d.gz", ".notes" becomes ".notes_0a1b2c3d", and "notes." loses its dot and
  // becomes "notes_0a1b2c3d".
  if (dot != std::string_view::npos && dot != 0) {
    stem = file_name.substr(0, dot);
    ext = file_name.substr(dot + 1);
    has_ext = true;
  }
  const std::string tag(cid.substr(0, 8));
  if (has_ext && !ext.empty()) return fmt::format("{}_{}.{}", stem, tag, ext);
  return fmt::format("{}_{}", stem, tag);
}

Result<std::string> save_named_media_file(const fs::path& base, std::string_view subdir, ByteSpan data,
                                          std::string_view mime, std::string_view file_name) {
  if (!plain_component(subdir))
    return fail(fmt::format("invalid media folder name '{}'", std::string(subdir)));
  const std::string cid = sha256_hex(data);
  const fs::path folder = base / std::string(subdir);
  if (auto d = ensure_dir(folder); !d) return std::unexpected(d.error());
  auto name = named_media_file_name(folder, file_name, cid);
  if (!name) return cid;
  const fs::path target = folder / *name;
  // Reached with a tagged name that is in use, for example when the same data is saved a second
  // time while other content still holds the plain name.
  if (path_exists(target)) return cid;
  if (auto w = write_new_file(target, data); !w) return std::unexpected(w.error());
  // The side file is keyed by CID and lives apart from the named file. The result of ensure_dir is
  // not tested because a missing folder makes the side file's own write fail and report it.
  const fs::path fragments = base / "_fragments";
  (void)ensure_dir(fragments);
  const fs::path side = fragments / (cid + ".mime");
  if (!path_exists(side)) {
    if (auto w = write_new_file(side, as_bytes(mime)); !w) return std::unexpected(w.error());
  }
  return cid;
}

namespace {

// The staged file is not needed: its content is in place already.
void drop_staged(const fs::path& staged) { ::unlink(staged.c_str()); }

// Moves the staged file to `target` unless a file holds that name (then it is dropped).
Result<void> place_staged(const fs::path& staged, const fs::path& target) {
  // Checked first so that a file already in place costs no sync and no move.
  if (path_exists(target)) {
    drop_staged(staged);
    return {};
  }
  // The staged bytes reach the disk before their name appears.
  if (const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const int rc = ::fsync(fd);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error("cannot write", staged, err));
  }
  auto moved = move_file_no_replace(staged, target);
  if (!moved) return std::unexpected(moved.error());
  // Another writer took the name between the check above and the move, so the staged copy is
  // surplus.
  if (*moved == MoveResult::kTargetTaken) drop_staged(staged);
  return {};
}

}  // namespace

Result<std::string> place_named_media_file(const fs::path& base, std::string_view subdir,
                                           const fs::path& staged, std::string_view cid,
                                           std::string_view mime, std::string_view file_name) {
  if (!plain_component(subdir))
    return fail(fmt::format("invalid media folder name '{}'", std::string(subdir)));
  // The CID comes from the caller here instead of being computed, and it goes into file names, so
  // its form is checked before any path is built from it.
  if (!is_cid(cid)) return fail("not a media content id");
  const fs::path folder = base / std::string(subdir);
  if (auto d = ensure_dir(folder); !d) return std::unexpected(d.error());
  auto name = named_media_file_name(folder, file_name, cid);
  // The same content already sits under the plain name, so only the staged copy has to go.
  if (!name) {
    drop_staged(staged);
    return std::string(cid);
  }
  if (auto placed = place_staged(staged, folder / *name); !placed) return std::unexpected(placed.error());
  const fs::path fragments = base / "_fragments";
  (void)ensure_dir(fragments);
  const fs::path side = fragments / (std::string(cid) + ".mime");
  if (!path_exists(side)) {
    if (auto w = write_new_file(side, as_bytes(mime)); !w) return std::unexpected(w.error());
  }
  return std::string(cid);
}

Result<std::string> place_shared_blob(const fs::path& data_dir, const fs::path& staged, std::string_view cid,
                                      std::string_view mime) {
  // The CID becomes the blob's file name, so it must have the right form first.
  if (!is_cid(cid)) return fail("not a media content id");
  const fs::path folder = base_media_dir(data_dir) / "_shared";
  if (auto d = ensure_dir(folder); !d) return std::unexpected(d.error());
  if (auto placed = place_staged(staged, folder / std::string(cid)); !placed)
    return std::unexpected(placed.error());
  const fs::path side = folder / (std::string(cid) + ".mime");
  if (!path_exists(side)) {
    if (auto w = write_new_file(side, as_bytes(mime)); !w) return std::unexpected(w.error());
  }
  return std::string(cid);
}

std::string group_folder_name(std::string_view group_id, std::string_view group_name) {
  std::string mapped;
  for (std::size_t i = 0; i < group_name.size();) {
    // Remembers where the character starts, so that its original bytes can be copied whole once
    // `i` has moved past it.
    const std::size_t from = i;
    const auto cp = next_code_point(group_name, i);
    // An invalid sequence consumes one byte, so each bad byte gives one underscore; E2 82 at the
    // end of a name gives two.
    if (!cp) {
      mapped += '_';
    } else if (*cp < 0x80) {
      const char c = static_cast<char>(*cp);
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      mapped += keep ? c : '_';
    } else if (unicode_alnum(*cp)) {
      mapped.append(group_name.substr(from, i - from));
    } else {
      mapped += '_';
    }
  }
  const auto first = mapped.find_first_not_of('_');
  // An empty name, or one made up of nothing but replaced characters, still needs a readable first
  // part. Otherwise the outer underscores are trimmed: "Fam & Co!" maps to "Fam___Co_" and ends as
  // "Fam___Co".
  if (first == std::string::npos) {
    mapped = "group";
  } else {
    mapped = mapped.substr(first, mapped.find_last_not_of('_') - first + 1);
  }
  // Cut at 60 bytes, before any character that would cross the limit.
  if (mapped.size() > 60) {
    // Byte 60 is the first one dropped. If it continues a character, the cut steps back to that
    // character's lead byte: 59 ASCII letters followed by C3 A9 are cut to 59 bytes.
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(mapped[cut]) & 0xC0) == 0x80) --cut;
    mapped.resize(cut);
  }
  std::string id;
  for (const char c : group_id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Unlike the name, the id is neither trimmed nor shortened.
    id += keep ? c : '_';
  }
  return fmt::format("{}_{}", mapped, id);
}

GroupFolderStore group_folder_store(std::shared_ptr<SqliteStore> store) {
  GroupFolderStore out;
  // Both functions hold their own shared_ptr, so the store lives as long as either of them does.
  out.list_groups = [store]() -> std::optional<std::vector<GroupRef>> {
    auto groups = store->list_groups();
    // A failed read stays distinct from an empty list of groups.
    if (!groups) return std::nullopt;
    std::vector<GroupRef> refs;
    for (const auto& g : *groups) refs.push_back({g.id, g.name});
    return refs;
  };
  out.rewrite_media_paths = [store](const std::string& old_folder, const std::string& new_folder) {
    (void)store->rewrite_media_paths(old_folder, new_folder);
  };
  return out;
}

void migrate_group_folders(const fs::path& media_root, const GroupFolderStore& store) {
  std::error_code ec;
  fs::directory_iterator it(media_root, ec);
  if (ec) return;
  // Names are gathered before anything is renamed, because changing a directory while iterating
  // over it may skip or repeat entries.
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (const auto& old_name : names) {
    // Requires eight hex digits, an underscore and at least one more character, as in
    // "1a2b3c4d_Family".
    if (old_name.size() <= 9 || old_name[8] != '_' ||
        !std::all_of(old_name.begin(), old_name.begin() + 8, is_hex)) {
      continue;
    }
    // Groups are requested only after a folder has passed the name test, so a media root without
    // such folders causes no store lookup.
    if (!store.list_groups) return;
    auto groups = store.list_groups();
    if (!groups) continue;
    const GroupRef* match = nullptr;
    for (const auto& g : *groups) {
      // The length test ensures that a full eight characters are compared; a shorter id cannot
      // match. The first group with the prefix wins.
      if (g.id.size() >= 8 && g.id.compare(0, 8, old_name, 0, 8) == 0) {
        match = &g;
        break;
      }
    }
    if (!match) continue;
    const std::string new_name = group_folder_name(match->id, match->name);
    if (new_name == old_name) continue;
    const fs::path from = media_root / old_name, to = media_root / new_name;
    // Folders are not merged: if the new name exists, the old folder stays. The check is needed
    // because rename may replace an empty directory.
    if (!path_exists(from) || path_exists(to)) continue;
    std::error_code rec;
    fs::rename(from, to, rec);
    if (rec) continue;
    log::info(kLog, "[MIGRATE] Renamed folder: {} -> {}", old_name, new_name);
    // Runs only after the rename has succeeded; otherwise the index would point to a folder that
    // does not exist.
    if (store.rewrite_media_paths) store.rewrite_media_paths(old_name, new_name);
  }
}

}  // namespace qb::core::media
