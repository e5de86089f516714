// Codecs of the history protocols: group sync ("/qlbm3/sync/1.0.0"), which returns a
// group's name, description and frame lists of messages, likes and reports after a cursor,
// and directory sync ("/qlbm3/dir-sync/1.0.0"), which returns the directory's groups after
// a cursor as one frame list. The blocks are carried as bytes (see frames.h). Stateless
// values: safe from any thread, one exchange per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::core {

inline constexpr std::string_view kSyncProtocol = "/qlbm3/sync/1.0.0";
inline constexpr std::string_view kDirSyncProtocol = "/qlbm3/dir-sync/1.0.0";

struct SyncRequest {
  std::string group_id;        // at most 256 bytes
  std::uint64_t after_ts = 0;  // the asker's paging cursor, carried unchanged

  bool operator==(const SyncRequest&) const = default;
};

struct SyncResponse {
  std::string name;         // at most 1024 bytes
  std::string description;  // at most 4096 bytes
  Bytes messages_data;      // frame list of ChatMessage, at most 0x500000 bytes
  Bytes likes_data;         // frame list of ContentLike; empty when absent
  Bytes reports_data;       // frame list of ContentReport; empty when absent

  bool operator==(const SyncResponse&) const = default;
};

struct SyncCodec {
  using Request = SyncRequest;
  using Response = SyncResponse;

  Task<io::IoResult<SyncRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  // Reads name, description and messages; the likes and reports tail that follows is
  // optional, and nothing that happens inside it fails the read.
  Task<io::IoResult<SyncResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s, SyncRequest req) const;
  // Always writes both tail counts, 0 for an empty block.
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          SyncResponse resp) const;
};

struct DirSyncRequest {
  std::uint64_t after_ts = 0;

  bool operator==(const DirSyncRequest&) const = default;
};

struct DirSyncResponse {
  Bytes groups_data;  // frame list of Group, at most 0x200000 bytes; empty means no groups

  bool operator==(const DirSyncResponse&) const = default;
};

struct DirSyncCodec {
  using Request = DirSyncRequest;
  using Response = DirSyncResponse;

  Task<io::IoResult<DirSyncRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<DirSyncResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         DirSyncRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          DirSyncResponse resp) const;
};

}  // namespace qb::core
