// Frame lists: the blocks of the sync and directory sync responses that carry records, a
// sequence of frames each made of a u32 big-endian length and one encoded record. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/wire/gossip.h"

namespace qb::core {

// The messages block a sync answer sends at most; the reader refuses more than 5 MiB.
inline constexpr std::size_t kSyncMessagesCap = 4 * 1024 * 1024;
// What the sync reader accepts in one likes or reports block.
inline constexpr std::size_t kSyncBlockLimit = 0x500000;
// What the directory sync reader accepts in its one block.
inline constexpr std::size_t kDirSyncBlockLimit = 0x200000;

struct FrameBlob {
  Bytes data;
  // How many of the given records the data covers, from the front: those it holds and those
  // in `skipped`.
  std::size_t taken = 0;
  std::vector<std::size_t> skipped;  // positions of records left out as larger than the cap alone
};

// Frames of `messages` in order, stopping before the first message that would make the data
// larger than `cap`. A message whose frame alone is larger than `cap` is skipped (and listed
// in `skipped`), since no answer could ever carry it and paging must get past it.
FrameBlob encode_messages_blob(std::span<const ChatMessage> messages, std::size_t cap);
// Frames of likes, reports or groups in order, stopping before the first record that would
// make the data larger than `cap`: a block the peer's reader would refuse is never sent.
FrameBlob encode_frames(std::span<const ContentLike> likes, std::size_t cap = kSyncBlockLimit);
FrameBlob encode_reports_blob(std::span<const ContentReport> reports, std::size_t cap = kSyncBlockLimit);
FrameBlob encode_groups_blob(std::span<const Group> groups, std::size_t cap = kDirSyncBlockLimit);

// The records of a frame list: a frame that fails to decode is skipped; a length that runs
// past the end of the data ends the list.
std::vector<ChatMessage> decode_messages_blob(ByteSpan data);
std::vector<ContentLike> decode_frames(ByteSpan data);
std::vector<ContentReport> decode_reports_blob(ByteSpan data);
std::vector<Group> decode_groups_blob(ByteSpan data);

}  // namespace qb::core
