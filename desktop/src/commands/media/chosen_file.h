// The files the user hands the commands: a token of the open dialog or a drop, never a
// path, turned back into the recorded path and opened with the checks that keep the data
// directory private; then read whole, or, for a file too large to hold, copied in blocks
// into a private temporary file of the media folder while it is hashed. Blocking file work;
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

// An opened chosen file. Move-only; closes its descriptor.
class ChosenFile {
 public:
  ChosenFile() = default;
  ChosenFile(ChosenFile&& o) noexcept;
  ChosenFile& operator=(ChosenFile&& o) noexcept;
  ChosenFile(const ChosenFile&) = delete;
  ChosenFile& operator=(const ChosenFile&) = delete;
  ~ChosenFile();

  std::filesystem::path path;  // as recorded by the host
  std::string display_name;    // last component when valid UTF-8, else "file"
  std::string save_name;       // last component when valid UTF-8, else empty
  std::uint64_t size = 0;      // from the open descriptor
  int fd = -1;
};

// Resolves `token` and opens its file. Refusals (each prefixed "Error leyendo archivo: "):
// "archivo no elegido en esta sesión" (a raw path or unknown token), "no es un archivo
// normal" (a folder, FIFO, device...), "los archivos de la carpeta de datos no se
// comparten" (the opened file's real path lies in the data directory), or the system's text.
std::expected<ChosenFile, std::string> open_chosen_file(const CommandContext& ctx, std::string_view token);

// Reads the whole file, adding each block's size to `progress` when given.
// Failure: "Error leyendo archivo: " + the system's text.
std::expected<Bytes, std::string> read_chosen_file(ChosenFile& file, std::atomic<std::uint64_t>* progress);

// A private temporary file in <data_dir>/media; removed on destruction unless released
// (after it was moved into place). Move-only.
class SpooledFile {
 public:
  SpooledFile() = default;
  explicit SpooledFile(std::filesystem::path p) : path_(std::move(p)) {}
  SpooledFile(SpooledFile&& o) noexcept;
  SpooledFile& operator=(SpooledFile&& o) noexcept;
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  ~SpooledFile();

  const std::filesystem::path& path() const { return path_; }
  // Forgets the file: it was moved or is owned by someone else now.
  void release() { path_.clear(); }

  std::string cid;  // lower-case hex SHA-256 of the content
  std::uint64_t size = 0;

 private:
  std::filesystem::path path_;
};

// A fresh name for a private temporary file in <data_dir>/media (the folder is created);
// nothing is created at the name.
std::expected<SpooledFile, std::string> new_spool_name(const std::filesystem::path& data_dir);

// Copies the file in blocks into a new private temporary file while hashing it, adding
// each block to `progress` when given. Failure: "Error leyendo archivo: " + the system's
// text (the temporary file is removed).
std::expected<SpooledFile, std::string> spool_chosen_file(ChosenFile& file,
                                                          const std::filesystem::path& data_dir,
                                                          std::atomic<std::uint64_t>* progress);

// Removes the spool files an interrupted run left in <data_dir>/media; returns how many.
// Only for start-up, before any upload runs.
std::size_t remove_stale_spool_files(const std::filesystem::path& data_dir);

// SHA-256 (lower-case hex) of a file read in blocks.
std::expected<std::string, std::string> hash_file(const std::filesystem::path& path);

}  // namespace qb::desktop
