// A secured and multiplexed connection as the swarm drives it, whatever carries it (Yamux
// over Noise, or QUIC): the authenticated remote peer, outbound and inbound streams, close
// and the count of streams that keep the connection alive. A muxer and its streams live on
// one strand: every call, and every coroutine using a stream, runs there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/src/byte_stream.h"
#include "base/src/result.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p {

// One stream of a muxer; dropping it finishes our side.
class MuxedStream : public io::ByteStream {
 public:
  // Abandons both directions at once, so the remote sees an error rather than an end.
  virtual void reset() = 0;
  // Long-lived protocol streams (ping) do not keep an idle connection open.
  virtual void set_ignore_for_keep_alive() = 0;
};

// Resets `s` when it is a muxed stream.
void reset_stream(io::ByteStream& s);

class StreamMuxer {
 public:
  virtual ~StreamMuxer() = default;
  // The peer as the handshake authenticated it.
  virtual const PeerId& remote_peer() const = 0;
  // A new outbound stream; an error once the connection is closed.
  virtual Task<Result<std::unique_ptr<MuxedStream>>> open_stream() = 0;
  // The next stream the remote opened; none once the connection is closed.
  virtual Task<std::optional<std::unique_ptr<MuxedStream>>> accept_stream() = 0;
  // Closes the connection with `reason`; idempotent.
  virtual void close(std::string reason) = 0;
  virtual Task<void> wait_closed() = 0;
  virtual bool closed() const = 0;
  // Why the connection ended, once closed.
  virtual const std::string& close_reason() const = 0;
  // Open streams that keep the connection alive.
  virtual std::size_t active_streams() const = 0;
  // Called whenever active_streams() may have changed or the connection closed.
  virtual void on_activity(std::function<void()> f) = 0;
};

}  // namespace qb::p2p
