// Codecs of the media protocols: whole-file media v1 ("/qlbm3/media/1.0.0": the request is
// a CID running to the end of the stream, the response a MIME type and the file's bytes
// running to the end) and chunked media v2 ("/qlbm3/media/2.0.0": a file's metadata, or one
// byte range of it, or an error text). Stateless values: safe from any thread, one exchange
// per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::core {

inline constexpr std::string_view kMediaProtocolV1 = "/qlbm3/media/1.0.0";
inline constexpr std::string_view kMediaProtocolV2 = "/qlbm3/media/2.0.0";

// Bounds on the media v1 fields that run to the end of the stream, so a peer cannot make
// the reader hold more: a CID is 64 characters, and larger files move through media v2.
inline constexpr std::size_t kMediaRequestMax = 1024;
inline constexpr std::size_t kMediaDataMax = std::size_t{1} << 30;

struct MediaRequest {
  std::string cid;

  bool operator==(const MediaRequest&) const = default;
};

struct MediaResponse {
  std::string mime_type;  // at most 256 bytes
  Bytes data;

  bool operator==(const MediaResponse&) const = default;
};

struct MediaCodec {
  using Request = MediaRequest;
  using Response = MediaResponse;

  Task<io::IoResult<MediaRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<MediaResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         MediaRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          MediaResponse resp) const;
};

// The most data bytes one chunk response may carry (4 MiB plus 1 KiB).
inline constexpr std::uint32_t kMediaChunkDataMax = 0x400400;
// The most bytes one chunk request may ask for; a responder never has to read more.
inline constexpr std::uint32_t kMediaChunkRequestMax = 4194304;
// An error text is cut to this many bytes on writing and reading.
inline constexpr std::size_t kMediaErrorMax = 1024;

// The variants, outside the record so that their member defaults are usable in it.
namespace chunk_request {
struct Meta {
  std::string cid;
  bool operator==(const Meta&) const = default;
};
struct Chunk {
  std::string cid;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // at most kMediaChunkRequestMax
  bool operator==(const Chunk&) const = default;
};
}  // namespace chunk_request

struct MediaChunkRequest {
  using Meta = chunk_request::Meta;
  using Chunk = chunk_request::Chunk;
  using Variant = std::variant<Meta, Chunk>;  // type byte = index

  Variant value;
  bool operator==(const MediaChunkRequest&) const = default;
};

// The variants, outside the record so that their member defaults are usable in it.
namespace chunk_response {
struct Meta {
  std::uint64_t total_size = 0;
  std::string mime_type;
  bool from_vessa = false;  // found among the storage role's fragments
  bool operator==(const Meta&) const = default;
};
struct Chunk {
  std::uint64_t offset = 0;  // the offset of the request it answers
  Bytes data;
  bool operator==(const Chunk&) const = default;
};
struct Error {
  std::string message;  // the responder's reason; an answer, not a failed exchange
  bool operator==(const Error&) const = default;
};
}  // namespace chunk_response

struct MediaChunkResponse {
  using Meta = chunk_response::Meta;
  using Chunk = chunk_response::Chunk;
  using Error = chunk_response::Error;
  using Variant = std::variant<Meta, Chunk, Error>;  // type byte = index

  Variant value;
  bool operator==(const MediaChunkResponse&) const = default;
};

struct MediaChunkCodec {
  using Request = MediaChunkRequest;
  using Response = MediaChunkResponse;

  Task<io::IoResult<MediaChunkRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<MediaChunkResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  // A CID or MIME type longer than its 16-bit length can say fails before anything is written.
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         MediaChunkRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          MediaChunkResponse resp) const;
};

}  // namespace qb::core
