// The AutoNAT behaviour's events as the network task reads them: probes served, probes
// sent, and changes of the status, each with a text form that names its kind. Values.
#pragma once

#include <string>
#include <variant>

#include "p2p/src/autonat/nat_status.h"

namespace qb::p2p::autonat {

namespace event {
// A client's probe that this node served: the dialed-back address or the refusal's text.
struct InboundProbe {
  PeerId client;
  std::expected<Multiaddr, std::string> result;
};
// A probe this node asked a server for: the confirmed address or the failure's text.
struct OutboundProbe {
  PeerId server;
  std::expected<Multiaddr, std::string> result;
};
struct StatusChanged {
  NatStatus old_status, new_status;
};
}  // namespace event

using Event = std::variant<event::InboundProbe, event::OutboundProbe, event::StatusChanged>;

// "InboundProbe(PEER, Ok(ADDR))", "OutboundProbe(PEER, Err(TEXT))",
// "StatusChanged { old: Unknown, new: Public(ADDR) }".
inline std::string event_text(const Event& e) {
  auto result = [](const std::expected<Multiaddr, std::string>& r) {
    return r ? "Ok(" + r->to_string() + ")" : "Err(" + r.error() + ")";
  };
  if (auto* in = std::get_if<event::InboundProbe>(&e))
    return "InboundProbe(" + in->client.to_base58() + ", " + result(in->result) + ")";
  if (auto* out = std::get_if<event::OutboundProbe>(&e))
    return "OutboundProbe(" + out->server.to_base58() + ", " + result(out->result) + ")";
  const auto& c = std::get<event::StatusChanged>(e);
  return "StatusChanged { old: " + c.old_status.text() + ", new: " + c.new_status.text() + " }";
}

}  // namespace qb::p2p::autonat
