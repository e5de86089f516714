// Scans and probes of hosts that announcements name: the hubra API-port scan (one host
// live, or the start-up batch's list) and the outside probe of a provider host's announced
// port range. A host comes from a peer's word, so every scan and probe goes by the peer
// claim policy (resolved once, global, at most 1024 ports), happens once per (host, peer
// id) per process and two at a time, and never for a peer already connected. A probe
// remembers its best candidate only once the candidate's dial made the peer a relay server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/discovery/port_scan.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

struct HubraScanHit {
  std::string host;  // the address the host resolved to, as scanned
  discovery::HubraPorts ports;
};

// The scan of one announced hubra host; none when the policy refuses it or nothing answers.
Task<std::optional<HubraScanHit>> scan_announced_hubra(std::shared_ptr<DiscoveryContext> ctx, std::string host,
                                                       std::string peer_id);

// One hubra of the start-up batch without an API URL.
struct HubraScanRequest {
  std::string name;
  std::string host;
  std::string peer_id;
};

// One pass over the requests in order: each found URL goes into its hubra record (only
// api_url changes; a record is appended within the bound when there is none) and is held
// apart like an announced one; then "hubra-discovered" with 1.
Task<void> scan_hubra_api_ports(std::shared_ptr<DiscoveryContext> ctx, std::vector<HubraScanRequest> requests);

struct HostProbe {
  std::string host;
  std::string port_range;
  std::string peer_id;
  std::string name;
  std::string kind;  // "bootstrap" or "peer", for the log lines
  bool save = false;
};

// Finds the candidates, dials them all in order and, when asked to save, appends the first
// to bootstrap_nodes.txt through the book's upsert once the peer has become a relay server.
Task<void> probe_announced_host(std::shared_ptr<DiscoveryContext> ctx, HostProbe probe);

}  // namespace qb::desktop::nostr
