// Where the MP4 readers take their bytes from: a buffer held whole, or a file read by
// position, so that the in-memory and the streamed packagers run the same planning code.
// A source is used by one thread at a time (the file source keeps a small read-ahead).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::hls {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Length of the whole file, fixed when the source was opened.
  virtual std::uint64_t size() const = 0;
  // Fills `dst` with the bytes at `offset`; an error when they cannot all be read (the
  // range lies past the end, or the file shrank or failed).
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> dst) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteSpan data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> dst) const override;

 private:
  ByteSpan data_;
};

// An open regular file, read with pread; small reads (box headers) go through a 64 KiB
// read-ahead so a walk over many small boxes costs few system calls.
class FileSource final : public ByteSource {
 public:
  // Errors: the file cannot be opened, is not a regular file, or cannot be stat'ed.
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> dst) const override;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSource(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  Result<void> read_direct(std::uint64_t offset, std::span<std::uint8_t> dst) const;

  int fd_;
  std::uint64_t size_;
  std::filesystem::path path_;
  mutable Bytes ahead_;
  mutable std::uint64_t ahead_at_ = 0;
};

}  // namespace qb::core::hls
