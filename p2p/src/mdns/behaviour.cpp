/*
 * Finds peers on the local network over multicast DNS and answers others' queries with our listen
 * addresses. Once attached, three coroutines run on the strand: one receives packets, one sends a
 * query at each interval, one expires cached peers. handle() feeds answers into cache_ and wakes
 * the expiry loop through changed_; Discovered and Expired events go out through events_. stop()
 * sets stopped_ and then wakes all three so that they can end.
 */
#include "p2p/src/mdns/behaviour.h"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.h"

namespace qb::p2p::mdns {
namespace {
constexpr const char* kLog = "libp2p_mdns";
using boost::asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace

std::string event_text(const Event& e) {
  // Both event types carry the same kind of `peers` list, so one visitor can return a reference to
  // either without copying.
  const auto& peers = std::visit(
      [](const auto& v) -> const auto& { return v.peers; }, e);
  std::string list;
  for (const auto& [peer, addr] : peers) {
    if (!list.empty()) list += ", ";
    list += fmt::format("({}, {})", peer.to_base58(), addr.to_string());
  }
  return fmt::format("{}([{}])", std::holds_alternative<event::Discovered>(e) ? "Discovered" : "Expired",
                     list);
}

Behaviour::Behaviour(asio::any_io_executor strand, PeerId local, Config config)
    : strand_(strand),
      local_(std::move(local)),
      config_(std::move(config)),
      socket_(strand),
      events_(strand),
      changed_(strand),
      stopping_(strand) {
  // A random lower-case name of 32 characters, as mDNS peers expect; never the peer id,
  // which can outgrow a DNS label.
  std::uint8_t random[16];
  randombytes_buf(random, sizeof random);
  peer_name_ = hex_encode(ByteSpan(random, sizeof random));
}

// Each setup step runs only while ec is clear, so the first error is the one reported. The object
// is made as a shared_ptr because attach() and send() call shared_from_this().
Result<std::shared_ptr<Behaviour>> Behaviour::create(asio::any_io_executor strand, PeerId local,
                                                     Config config) {
  auto b = std::make_shared<Behaviour>(strand, std::move(local), std::move(config));
  boost::system::error_code ec;
  auto& s = b->socket_;
  s.open(udp::v4(), ec);
  // Has to come before bind, so that several processes on this machine can share the mDNS port.
  if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) s.bind(udp::endpoint(boost::asio::ip::address_v4::any(), b->config_.group.port()), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::join_group(b->config_.group.address()), ec);
  // Other nodes on this machine listen on the same group.
  if (!ec) s.set_option(boost::asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s.set_option(boost::asio::ip::multicast::hops(255), ec);
  if (ec) return fail(fmt::format("mDNS socket could not be set up: {}", ec.message()));
  return b;
}

void Behaviour::attach(Swarm& swarm) {
  p2p::Behaviour::attach(swarm);
  // Each coroutine holds `self`, which keeps the object alive until its loop ends. The loops end
  // only after stop(), so dropping the other references is not enough to destroy it.
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->receive_loop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->query_loop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->expiry_loop(); }, asio::detached);
}

// The flag is set first, so each loop finds it when it wakes. Closing the socket ends a pending
// receive, changed_ wakes the expiry loop and stopping_ the query loop.
void Behaviour::stop() {
  stopped_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  changed_.notify_all();
  stopping_.notify_all();
}

void Behaviour::query_now() { send(build_query(config_.service_name)); }

// Returns without waiting for the send. The packet is moved into the coroutine's lambda, so the
// buffer lives until the send is done; a failure is only logged.
void Behaviour::send(Bytes packet) {
  if (stopped_ || packet.empty()) return;
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, packet = std::move(packet)]() -> Task<void> {
        boost::system::error_code ec;
        co_await self->socket_.async_send_to(boost::asio::buffer(packet), self->config_.group,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) log::debug(kLog, "mDNS send failed: {}", ec.message());
      },
      asio::detached);
}

Task<void> Behaviour::receive_loop() {
  std::array<std::uint8_t, 9000> buf;
  while (!stopped_) {
    boost::system::error_code ec;
    udp::endpoint from;
    auto n = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Tested before ec, because stop() closes the socket and the resulting error is expected.
    if (stopped_) co_return;
    if (ec) {
      log::debug(kLog, "mDNS receive failed: {}", ec.message());
      // A failed receive costs one packet, not the loop.
      continue;
    }
    handle(ByteSpan(buf.data(), n));
  }
}

void Behaviour::handle(ByteSpan packet) {
  auto m = dns::decode(packet);
  if (!m) {
    log::debug(kLog, "Dropping malformed mDNS packet: {}", m.error().text());
    return;
  }
  if (asks_for(*m, config_.service_name)) {
    // Without a swarm the answer is built from an empty address list.
    std::vector<Multiaddr> addrs = swarm_ ? swarm_->listen_addresses() : std::vector<Multiaddr>{};
    auto answer = build_response(config_.service_name, peer_name_, local_, addrs, config_.ttl);
    if (answer) send(std::move(*answer));
    return;
  }
  auto now = config_.clock->now();
  event::Discovered found;
  for (const auto& a : parse_response(*m, config_.service_name)) {
    // Loopback is enabled, so our own answers arrive here as well and must not be reported as
    // discoveries.
    if (a.peer == local_) continue;
    // The ttl counts from arrival: received at 100 s with a ttl of 120 s, the address expires at
    // 220 s. Only pairs for which insert() returns true are announced.
    if (cache_.insert(a.peer, a.address, now + a.ttl)) found.peers.emplace_back(a.peer, a.address);
  }
  // Sent even when nothing new was found, so the expiry loop reads the next expiry again after the
  // inserts.
  changed_.notify_all();
  if (!found.peers.empty()) events_.push(std::move(found));
}

Task<void> Behaviour::query_loop() {
  while (!stopped_) {
    // Queries before the first sleep, so discovery starts as soon as the behaviour is attached.
    query_now();
    auto sleep = config_.clock->sleep_for(config_.query_interval);
    auto stop = stopping_.wait();
    // The first of the two to finish cancels the other, so stop() need not wait out the interval.
    // changed_ would not do here: each answer would trigger another query.
    co_await (std::move(sleep) || std::move(stop));
  }
}

Task<void> Behaviour::expiry_loop() {
  while (!stopped_) {
    auto gone = cache_.expire(config_.clock->now());
    if (!gone.empty()) events_.push(event::Expired{std::move(gone)});
    auto next = cache_.next_expiry();
    if (!next) {
      // With nothing cached there is no time to sleep until, so only an answer or stop() can wake
      // the loop.
      co_await changed_.wait();
      continue;
    }
    // Wakes at the next expiry or when an answer or stop() changed the picture.
    auto sleep = config_.clock->sleep_until(*next);
    auto change = changed_.wait();
    co_await (std::move(sleep) || std::move(change));
  }
}

}  // namespace qb::p2p::mdns
