// One CID the storage role is asked to take into its fragment store. Plain data.
#pragma once

#include <optional>
#include <string>

#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

struct IngestRequest {
  std::optional<p2p::PeerId> peer_hint;  // the peer that announced the CID, asked first
  std::string cid;
  std::optional<std::string> mime;
};

}  // namespace qb::core::vessa
