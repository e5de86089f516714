// Which peers vouch for which content: for each CID, the attesters whose attestations this
// node accepted and the newest timestamp of each. Bounded in both directions so that a
// flood of attestations cannot grow it without limit. Not synchronised: its owner keeps it
// behind one lock, held for one record, look-up or prune.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

struct AttestationBookLimits {
  std::size_t max_attesters_per_cid = 32;
  // Past this many CIDs the least recently updated one gives way.
  std::size_t max_cids = 65'536;
  // Older records carry no news of what a peer still holds.
  std::uint64_t max_age_nanos = 24ull * 3600 * 1'000'000'000;
};

struct AttesterStamp {
  p2p::PeerId attester;
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch

  bool operator==(const AttesterStamp&) const = default;
};

class AttestationBook {
 public:
  explicit AttestationBook(AttestationBookLimits limits = {});
  // The recency list points into the map, so a copy would point into the original.
  AttestationBook(const AttestationBook&) = delete;
  AttestationBook& operator=(const AttestationBook&) = delete;
  AttestationBook(AttestationBook&&) = default;
  AttestationBook& operator=(AttestationBook&&) = default;

  // Records that `attester` vouched for `cid` at `timestamp`: an attester's newer timestamp
  // replaces its older one, an older one changes nothing. A CID that already has the most
  // attesters takes a new one only in place of its oldest record, and only when the new
  // timestamp is later. Returns the number of attesters of `cid` afterwards; an error when
  // `cid` is not 64 lower-case hex digits.
  Result<std::size_t> record(std::string_view cid, const p2p::PeerId& attester, std::uint64_t timestamp);

  // The number of distinct attesters of `cid`; 0 when none.
  std::size_t count(std::string_view cid) const;
  // The attesters of `cid`, newest first (equal timestamps by peer id); empty when none.
  std::vector<AttesterStamp> attesters(std::string_view cid) const;
  // The number of CIDs with at least one attester.
  std::size_t cid_count() const { return cids_.size(); }

  // Drops every record older than the maximum age at `now_nanos` (one stamped in the
  // future stays) and every CID left without attesters. Returns how many records went.
  std::size_t prune(std::uint64_t now_nanos);

 private:
  struct Slot;
  using Cids = std::map<std::string, Slot, std::less<>>;
  // CIDs from least to most recently updated; each points at its key in `cids_`.
  using Order = std::list<const std::string*>;
  struct Slot {
    std::vector<AttesterStamp> attesters;
    Order::iterator order;
  };

  AttestationBookLimits limits_;
  Cids cids_;
  Order order_;
};

}  // namespace qb::core::vessa
