// The transport interface the swarm drives: listeners that report addresses and incoming
// connections, and dials that yield one. A connection is either a raw byte stream that the
// swarm secures and multiplexes itself, or a muxer that arrives so already (QUIC).
// Implementations are called and report only on the swarm's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/src/byte_stream.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/transport/muxer.h"

namespace qb::p2p {

using ListenerId = std::uint64_t;
using ConnectionId = std::uint64_t;

struct TransportError {
  enum class Kind { not_supported, io } kind = Kind::io;
  std::string message;
  std::string text() const {
    return kind == Kind::not_supported ? "Multiaddr is not supported: " + message : message;
  }
};

enum class PortUse { reuse, fresh };

using TransportConnection = std::variant<std::unique_ptr<io::ByteStream>, std::shared_ptr<StreamMuxer>>;
using DialResult = std::expected<TransportConnection, TransportError>;

namespace transport_event {
struct NewAddress {
  Multiaddr address;
};
struct AddressExpired {
  Multiaddr address;
};
struct Incoming {
  TransportConnection connection;
  Multiaddr local_addr, send_back_addr;
};
struct Error {
  std::string error;
};
struct Closed {
  std::optional<std::string> error;
};
}  // namespace transport_event

using TransportEvent =
    std::variant<transport_event::NewAddress, transport_event::AddressExpired, transport_event::Incoming,
                 transport_event::Error, transport_event::Closed>;

class Transport {
 public:
  using ListenerSink = std::function<void(ListenerId, TransportEvent)>;
  virtual ~Transport() = default;
  // Starts a listener whose events go to `sink`; not_supported for a foreign address.
  virtual std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                                     ListenerSink sink) = 0;
  // Closes a listener; it reports Closed. False when unknown.
  virtual bool remove_listener(ListenerId id) = 0;
  virtual Task<DialResult> dial(const Multiaddr& addr, PortUse port_use) = 0;
  // Sends `payload` as one datagram to `addr` from the socket we listen on, opening our
  // NAT's mapping towards it for a hole punch; false when this transport cannot.
  virtual bool send_hole_punch(const Multiaddr& /*addr*/, ByteSpan /*payload*/) { return false; }
};

}  // namespace qb::p2p
