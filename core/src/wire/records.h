// The records that travel in gossip and are kept as rows of the store: plain values, one
// field per protocol-buffer field, in field-number order. Encoders and decoders live
// beside them in the wire module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/encoding.h"

namespace qb::core {

// The encoder leaves out fields at their default, so an empty string or a zero cannot be told from
// an absent field after decoding. A plain text message therefore spends no bytes on the media,
// thumb, hls and reshare fields.
struct ChatMessage {
  std::string id;                             // 1
  std::string group_id;                       // 2
  Bytes sender_peer_id;                       // 3, byte form
  std::string sender_name;                    // 4
  std::int64_t timestamp = 0;                 // 5
  std::string text;                           // 6
  std::string reply_to_id;                    // 7
  std::string media_cid;                      // 8
  std::string media_type;                     // 9
  std::string media_filename;                 // 10
  std::int64_t media_size = 0;                // 11
  std::uint32_t media_width = 0;              // 12
  std::uint32_t media_height = 0;             // 13
  std::string thumb_cid;                      // 14
  Bytes thumb_data;                           // 15
  std::string hls_manifest;                   // 16
  std::string hls_init_cid;                   // 17
  std::vector<std::string> hls_segment_cids;  // 18
  std::string reshare_of_msg_id;              // 19

  // Compares every field, not just the id: two copies with the same id but a different text are
  // unequal.
  bool operator==(const ChatMessage&) const = default;
};

// Travels under two envelope types, GroupMeta and GroupAnnounce. Nothing in the record tells them
// apart, so a receiver has to go by the envelope.
struct Group {
  std::string id;                      // 1
  std::string name;                    // 2
  std::string description;             // 3
  std::string avatar_cid;              // 4
  Bytes creator_peer_id;               // 5, byte form
  std::int64_t created_at = 0;         // 6
  // Order counts in comparisons: a group with topics a, b is not equal to one with b, a.
  std::vector<std::string> topic_ids;  // 7
  std::vector<std::string> tags;       // 8
  std::uint32_t member_count = 0;      // 9
  std::string creator_name;            // 10

  bool operator==(const Group&) const = default;
};

struct ContentReport {
  std::string id;              // 1
  std::string message_id;      // 2
  std::string group_id;        // 3
  // Because of the two forms, the same report taken from gossip and from the store compares
  // unequal; bring both to one form before comparing them.
  Bytes reporter_peer_id;      // 4: byte form in gossip, UTF-8 of the text form from the store
  double reporter_score = 0;   // 5
  std::string reason;          // 6
  std::int64_t timestamp = 0;  // 7
  Bytes signature;             // 8

  bool operator==(const ContentReport&) const = default;
};

// Close to ContentReport but without a reason, so timestamp and signature are numbered 6 and 7
// here, not 7 and 8. The two encodings are not interchangeable.
struct ContentLike {
  std::string id;              // 1
  std::string message_id;      // 2
  std::string group_id;        // 3
  Bytes voter_peer_id;         // 4: byte form in gossip, UTF-8 of the text form from the store
  double voter_score = 0;      // 5
  std::int64_t timestamp = 0;  // 6
  Bytes signature;             // 7

  bool operator==(const ContentLike&) const = default;
};

// Has no id of its own and is tied to its message by message_id and group_id. It names no issuer
// either; in gossip the sender is found in the envelope's sender_peer_id.
struct ContentTombstone {
  std::string message_id;          // 1
  std::string group_id;            // 2
  double weighted_report_sum = 0;  // 3
  std::int64_t hidden_at = 0;      // 4

  bool operator==(const ContentTombstone&) const = default;
};

// The payload of EnvelopeType::DeleteMessage, in spite of the different name. It carries the
// message's id as well as the media CID.
struct DeleteMediaSignal {
  std::string message_id;      // 1
  std::string group_id;        // 2
  std::string media_cid;       // 3
  Bytes sender_peer_id;        // 4, byte form
  std::int64_t timestamp = 0;  // 5
  Bytes signature;             // 6

  bool operator==(const DeleteMediaSignal&) const = default;
};

// Identified by group_id alone, the group that the signal is about.
struct DeleteGroupSignal {
  std::string group_id;        // 1
  Bytes creator_peer_id;       // 2, byte form
  std::int64_t timestamp = 0;  // 3
  Bytes signature;             // 4

  bool operator==(const DeleteGroupSignal&) const = default;
};

struct NetworkStats {
  std::uint64_t total_groups = 0;            // 1
  std::uint64_t total_messages = 0;          // 2
  std::int64_t timestamp = 0;                // 3
  std::string hubra_id;                      // 4
  std::vector<std::string> group_ids;        // 5
  std::uint64_t storage_bytes = 0;           // 6
  std::uint64_t media_count = 0;             // 7
  // A sender that leaves this field out is read as version 0, the same as one that sets it to 0.
  std::int32_t schema_version = 0;           // 8
  std::vector<std::string> client_peer_ids;  // 9

  bool operator==(const NetworkStats&) const = default;
};

}  // namespace qb::core
