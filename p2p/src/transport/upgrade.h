// The connection upgrade: the optional pre-shared-key layer, then "/noise" and
// "/yamux/1.0.0" agreed by multistream-select. Runs on the swarm's strand; the caller
// bounds it with the upgrade timeout.
#pragma once

#include <memory>
#include <optional>

#include "p2p/src/core/peer_id.h"
#include "p2p/src/transport/pnet.h"
#include "p2p/src/transport/yamux.h"

namespace qb::p2p {

struct UpgradeConfig {
  std::optional<PreSharedKey> psk;
  YamuxConfig yamux;
};

struct UpgradedConnection {
  PeerId peer;
  std::shared_ptr<YamuxSession> session;
};

Task<Result<UpgradedConnection>> upgrade_connection(asio::any_io_executor strand,
                                                    std::unique_ptr<io::ByteStream> raw,
                                                    const Keypair& identity, const UpgradeConfig& config,
                                                    bool dialer);

}  // namespace qb::p2p
