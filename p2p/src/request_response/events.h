// Events and failure kinds of request-response, with the kind names the network task logs
// ("DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "ResponseOmission",
// "Io(<error>)"). Values.
#pragma once

#include <string>

#include "base/src/channel.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/swarm/transport.h"

namespace qb::p2p::request_response {

using RequestId = std::uint64_t;

// Why a sent request got no response. io_error may also be filled for kinds other than io, since
// exchange stores the stream's message there, but both functions below use it for io only.
struct OutboundFailure {
  enum class Kind { dial_failure, timeout, connection_closed, unsupported_protocols, io } kind;
  std::string io_error;
  // Short name for logs: an io failure with the text "reset" gives "Io(reset)".
  std::string kind_name() const {
    switch (kind) {
      case Kind::dial_failure:
        return "DialFailure";
      case Kind::timeout:
        return "Timeout";
      case Kind::connection_closed:
        return "ConnectionClosed";
      case Kind::unsupported_protocols:
        return "UnsupportedProtocols";
      case Kind::io:
        return "Io(" + io_error + ")";
    }
    // Reached only for a value outside the enum. With no default case, compilers can warn when a
    // new kind is not handled.
    return "?";
  }
  // Full sentence for the same kinds; a new kind needs a case here as well as in kind_name.
  std::string text() const {
    switch (kind) {
      case Kind::dial_failure:
        return "Failed to dial the requested peer";
      case Kind::timeout:
        return "Timeout while waiting for a response";
      case Kind::connection_closed:
        return "Connection was closed before a response was received";
      case Kind::unsupported_protocols:
        return "The remote supports none of the requested protocols";
      case Kind::io:
        return "IO error on outbound stream: " + io_error;
    }
    return "?";
  }
};

// Why a received request was not answered successfully. response_omission exists only on this
// side, for a channel dropped unanswered.
struct InboundFailure {
  enum class Kind { timeout, connection_closed, unsupported_protocols, response_omission, io } kind;
  std::string io_error;
  std::string kind_name() const {
    switch (kind) {
      case Kind::timeout:
        return "Timeout";
      case Kind::connection_closed:
        return "ConnectionClosed";
      case Kind::unsupported_protocols:
        return "UnsupportedProtocols";
      case Kind::response_omission:
        return "ResponseOmission";
      case Kind::io:
        return "Io(" + io_error + ")";
    }
    return "?";
  }
};

// Where the answer to one inbound request goes; dropping it unanswered is a
// ResponseOmission for the remote. Safe to send from any thread.
template <class Response>
struct ResponseChannel {
  // Takes a single answer. The inbound exchange waits on the other half until its deadline.
  OneShotSender<Response> sender;
};

// Groups the events for one pair of message types. The trailing underscores are needed because a
// nested type may not reuse a template parameter's name.
template <class Request, class Response>
struct Events {
  struct Request_ {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
    Request request;
    // Must be kept until the answer is ready, as destroying it ends the exchange.
    ResponseChannel<Response> channel;
  };
  struct Response_ {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
    Response response;
  };
  // Carries no connection id, because a request can fail in dialing, before it has a connection.
  struct OutboundFailure_ {
    PeerId peer;
    RequestId request_id;
    OutboundFailure error;
  };
  struct InboundFailure_ {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
    InboundFailure error;
  };
  // Pushed after the response is written and the write side closed.
  struct ResponseSent {
    PeerId peer;
    ConnectionId connection_id;
    RequestId request_id;
  };
  using Event = std::variant<Request_, Response_, OutboundFailure_, InboundFailure_, ResponseSent>;
};

}  // namespace qb::p2p::request_response
