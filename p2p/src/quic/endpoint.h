// One UDP socket and the QUIC connections on it: datagrams are routed to connections by
// connection id, Initial packets to a listening endpoint start new ones (other versions
// than 1 get a Version Negotiation answer), and dials leave from the same socket. The
// endpoint and all its connections live on one strand.
#pragma once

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
  void handle(ByteSpan datagram, const quic::Udp::endpoint& from);
  Task<void> admit(std::shared_ptr<QuicConnection> conn);
  void send(ByteSpan datagram, const quic::Udp::endpoint& to);
  void route(ByteSpan cid, const std::weak_ptr<QuicConnection>& conn, bool added);

  asio::any_io_executor strand_;
  quic::Udp::socket socket_;
  quic::Udp::endpoint local_;
  std::shared_ptr<const tls::TlsContext> tls_;
  QuicConfig config_;
  bool listening_;
  bool closed_ = false;
  std::map<Bytes, std::weak_ptr<QuicConnection>> by_cid_;
  std::set<std::shared_ptr<QuicConnection>> handshaking_;
  std::deque<std::shared_ptr<QuicConnection>> accept_queue_;
  Incoming sink_;
  Notify accept_ready_;
};

}  // namespace qb::p2p
