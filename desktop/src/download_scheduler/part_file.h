// The open data file of one chunked download. Chunks are written at their offsets with
// positioned writes, so the scheduler may hand writes to the blocking pool while the media
// server reads the same file through its own descriptor. Closed when the last owner lets go.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/src/encoding.h"

namespace qb::desktop::download_scheduler {

class PartFile {
 public:
  // Opens `path` for reading and writing, creating it when absent, never truncating.
  static std::expected<std::shared_ptr<PartFile>, std::string> open(const std::filesystem::path& path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The present length; none when it cannot be read.
  std::optional<std::uint64_t> length() const;
  // Extends (or cuts) the file to `n` bytes without writing them.
  std::expected<void, std::string> set_length(std::uint64_t n);
  // Writes all of `data` at `offset`.
  std::expected<void, std::string> write_at(std::uint64_t offset, ByteSpan data);
  // Up to `n` bytes at `offset`; fewer only at the end of the file.
  std::expected<Bytes, std::string> read_at(std::uint64_t offset, std::size_t n) const;

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qb::desktop::download_scheduler
