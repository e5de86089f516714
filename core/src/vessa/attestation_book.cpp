/*
 * Keeps two structures in step: a map from CID to attesters, and a list of pointers to the map's
 * keys in order of last update. Recording touches both, so the front of the list is the CID to
 * give up when the map is full, and pruning takes a CID out of both together. Each list entry must
 * point at a key still in the map; this works because map nodes do not move.
 */
#include "core/src/vessa/attestation_book.h"

#include <algorithm>

#include "base/src/encoding.h"

namespace qb::core::vessa {

AttestationBook::AttestationBook(AttestationBookLimits limits) : limits_(limits) {
  // Zero limits become one: record reads the front of the recency list and the minimum of a full
  // attester list, and neither may be empty there.
  limits_.max_attesters_per_cid = std::max<std::size_t>(limits_.max_attesters_per_cid, 1);
  limits_.max_cids = std::max<std::size_t>(limits_.max_cids, 1);
}

Result<std::size_t> AttestationBook::record(std::string_view cid, const p2p::PeerId& attester,
                                            std::uint64_t timestamp) {
  if (!is_cid(cid)) return fail("attested content id is not a CID");

  auto it = cids_.find(cid);
  if (it == cids_.end()) {
    if (cids_.size() >= limits_.max_cids) {
      // The map entry goes first because its key is found through the list's front; the pointer
      // then dangles and is popped unread.
      cids_.erase(cids_.find(*order_.front()));
      order_.pop_front();
    }
    it = cids_.emplace(std::string(cid), Slot{}).first;
    it->second.order = order_.insert(order_.end(), &it->first);
  } else {
    // Splicing relinks the node without replacing it, so the iterator kept in the slot stays
    // valid. The CID moves to the back even when the record then changes no timestamp.
    order_.splice(order_.end(), order_, it->second.order);
  }

  auto& list = it->second.attesters;
  auto same =
      std::find_if(list.begin(), list.end(), [&](const AttesterStamp& s) { return s.attester == attester; });
  if (same != list.end()) {
    same->timestamp = std::max(same->timestamp, timestamp);
  } else if (list.size() < limits_.max_attesters_per_cid) {
    list.push_back({attester, timestamp});
  } else {
    auto oldest = std::min_element(
        list.begin(), list.end(),
        [](const AttesterStamp& a, const AttesterStamp& b) { return a.timestamp < b.timestamp; });
    // With a full list stamped 5, 7 and 9, a new attester at 6 replaces the 5, while one at 5 is
    // dropped.
    if (timestamp > oldest->timestamp) *oldest = {attester, timestamp};
  }
  return list.size();
}

std::size_t AttestationBook::count(std::string_view cid) const {
  auto it = cids_.find(cid);
  return it == cids_.end() ? 0 : it->second.attesters.size();
}

std::vector<AttesterStamp> AttestationBook::attesters(std::string_view cid) const {
  auto it = cids_.find(cid);
  if (it == cids_.end()) return {};
  auto out = it->second.attesters;
  std::sort(out.begin(), out.end(), [](const AttesterStamp& a, const AttesterStamp& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.attester < b.attester;
  });
  return out;
}

std::size_t AttestationBook::prune(std::uint64_t now_nanos) {
  std::size_t dropped = 0;
  for (auto it = cids_.begin(); it != cids_.end();) {
    dropped += std::erase_if(it->second.attesters, [&](const AttesterStamp& s) {
      // The first comparison keeps the unsigned subtraction from wrapping: at 100, a stamp of 130
      // would otherwise look immensely old.
      return now_nanos > s.timestamp && now_nanos - s.timestamp > limits_.max_age_nanos;
    });
    if (it->second.attesters.empty()) {
      order_.erase(it->second.order);
      it = cids_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace qb::core::vessa
