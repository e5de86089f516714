// The QUIC transport in multiaddress terms: listening on /ip4|ip6/A/udp/P/quic-v1 and
// dialing such addresses (with an optional trailing /p2p/ that the peer's certificate
// must match). Dials leave from a listening socket of the same family when there is one,
// so peers see our listening port. Used on one strand, like its endpoints.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "p2p/src/core/multiaddr.h"
#include "p2p/src/quic/endpoint.h"

namespace qb::p2p {

// The UDP endpoint and expected peer of a QUIC address; none for any other address.
struct QuicTarget {
  quic::Udp::endpoint endpoint;
  std::optional<PeerId> peer;
};
std::optional<QuicTarget> parse_quic_address(const Multiaddr& addr);
Multiaddr quic_address(const quic::Udp::endpoint& ep);

class QuicTransport : public std::enable_shared_from_this<QuicTransport> {
 public:
  static Result<std::shared_ptr<QuicTransport>> create(asio::any_io_executor strand, const Keypair& identity,
                                                       QuicConfig config = {});
  // Presents `tls` instead of a certificate of our own (tests present forged ones).
  static std::shared_ptr<QuicTransport> with_tls(asio::any_io_executor strand,
                                                 std::shared_ptr<const tls::TlsContext> tls,
                                                 QuicConfig config = {});
  ~QuicTransport();

  // Starts a listener; the address it listens on, with the port the system chose. Its
  // incoming connections go to `sink` when one is given, else to accept().
  Result<Multiaddr> listen(const Multiaddr& addr, QuicEndpoint::Incoming sink = {});
  // Closes the listener that listen() reported as `listened`, with every connection on its
  // socket; false when there is none.
  bool remove_listener(const Multiaddr& listened);
  std::vector<Multiaddr> listen_addresses() const;
  Task<Result<std::shared_ptr<QuicConnection>>> dial(const Multiaddr& addr);
  // Sends `payload` to a QUIC address from the listening socket a dial to it would use, so
  // our NAT maps it as it maps our dials; false when no listener could send it.
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload);
  // The next authenticated incoming connection of any listener; none once closed.
  Task<std::optional<std::shared_ptr<QuicConnection>>> accept();
  void close();

 private:
  QuicTransport(asio::any_io_executor strand, std::shared_ptr<const tls::TlsContext> tls, QuicConfig config);
  Result<std::shared_ptr<QuicEndpoint>> dial_endpoint(const quic::Udp::endpoint& remote);

  asio::any_io_executor strand_;
  std::shared_ptr<const tls::TlsContext> tls_;
  QuicConfig config_;
  std::vector<std::shared_ptr<QuicEndpoint>> listeners_, dialers_;
  std::deque<std::shared_ptr<QuicConnection>> incoming_;
  Notify incoming_ready_;
  bool closed_ = false;
};

}  // namespace qb::p2p
