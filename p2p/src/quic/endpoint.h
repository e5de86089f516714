// One UDP socket and the QUIC connections on it: datagrams are routed to connections by
// connection id, Initial packets to a listening endpoint start new ones (other versions
// than 1 get a Version Negotiation answer), and dials leave from the same socket. The
// endpoint and all its connections live on one strand.
#pragma once

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "p2p/src/quic/connection.h"

namespace qb::p2p {

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  using Incoming = std::function<void(std::shared_ptr<QuicConnection>)>;
  // Binds `local`; when `listening`, peers may connect to it.
  static Result<std::shared_ptr<QuicEndpoint>> bind(asio::any_io_executor strand,
                                                    const quic::Udp::endpoint& local,
                                                    std::shared_ptr<const tls::TlsContext> tls,
                                                    QuicConfig config, bool listening);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  quic::Udp::endpoint local_endpoint() const { return local_; }
  // A connection to `remote`, once the handshake is confirmed; refused when the remote's
  // certificate does not name `expected` (when given).
  Task<Result<std::shared_ptr<QuicConnection>>> connect(quic::Udp::endpoint remote,
                                                        std::optional<PeerId> expected);
  // The next authenticated incoming connection; none once closed. Unused when a sink is set.
  Task<std::optional<std::shared_ptr<QuicConnection>>> accept();
  // Hands incoming connections to `sink` instead of the accept queue.
  void set_incoming_sink(Incoming sink) { sink_ = std::move(sink); }
  // Closes every connection and the socket; idempotent.
  void close();
  bool closed() const { return closed_; }
  // Sends one datagram outside any connection: a hole punch's packets, which only open
  // the NAT's mapping towards `to` and which the other end drops.
  void send_unconnected(ByteSpan datagram, const quic::Udp::endpoint& to) { send(datagram, to); }

  // Handshakes in progress that a listening endpoint admits at once.
  static constexpr std::size_t kMaxPendingIncoming = 64;

 private:
  friend class QuicConnection;
  QuicEndpoint(asio::any_io_executor strand, std::shared_ptr<const tls::TlsContext> tls, QuicConfig config,
               bool listening);
  Task<void> receive_loop();
  // Reads and handles the datagrams waiting on the socket, a batch at most; false when
  // none was waiting.
  bool receive_batch();
  void handle(ByteSpan datagram, const quic::Udp::endpoint& from);
  Task<void> admit(std::shared_ptr<QuicConnection> conn);
  void send(ByteSpan datagram, const quic::Udp::endpoint& to) { send(datagram, 0, to); }
  // Datagrams laid end to end, each `segment` bytes but the last (0: a single one).
  void send(ByteSpan datagrams, std::size_t segment, const quic::Udp::endpoint& to);
  void send_each(ByteSpan datagrams, std::size_t segment, const quic::Udp::endpoint& to);
  void route(ByteSpan cid, const std::weak_ptr<QuicConnection>& conn, bool added);

  asio::any_io_executor strand_;
  quic::Udp::socket socket_;
  quic::Udp::endpoint local_;
  std::shared_ptr<const tls::TlsContext> tls_;
  QuicConfig config_;
  bool listening_;
  bool closed_ = false;
  // Looked up by a datagram's id in place, without a copy.
  struct CidLess {
    using is_transparent = void;
    bool operator()(ByteSpan a, ByteSpan b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<Bytes, std::weak_ptr<QuicConnection>, CidLess> by_cid_;
  std::set<std::shared_ptr<QuicConnection>> handshaking_;
  std::deque<std::shared_ptr<QuicConnection>> accept_queue_;
  Incoming sink_;
  Notify accept_ready_;
  struct ReceiveBuffers;
  std::unique_ptr<ReceiveBuffers> rx_;
  // Connections that received datagrams of the batch being read; pumped after it.
  std::vector<std::shared_ptr<QuicConnection>> received_;
  // Whether the kernel segments a run of datagrams for us (UDP GSO).
  bool segmentation_ = true;
};

}  // namespace qb::p2p
