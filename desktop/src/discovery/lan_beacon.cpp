/*
 * Announces this node on the LAN by UDP broadcast and turns the beacons of others into dial
 * requests. run_lan_broadcast opens one socket and runs a sender and a receiver loop on it side by
 * side; both borrow the socket and options from its frame. The sender fetches the current listen
 * addresses from the network task before each beacon and lets build_lan_beacon filter them. The
 * receiver passes a datagram through parse_lan_beacon, beacon_dial_addresses and
 * LanDialLimiter::admit, in that order, before it asks for a dial.
 */
#include "desktop/src/discovery/lan_beacon.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/channel.h"
#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;
constexpr const char* kLanLog = "quillbeam_desktop::lan_broadcast";

// Decodes with replacement and compares with the input: invalid bytes become U+FFFD, so the two
// differ. A lone 0xFF, for example, grows to three bytes and fails on size. The size test also
// keeps std::equal from reading past the end of the input.
bool beacon_is_utf8(ByteSpan bytes) {
  const std::string decoded = lossy_utf8(bytes);
  return decoded.size() == bytes.size() &&
         std::equal(decoded.begin(), decoded.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Lines at LF, one CR before it dropped; a last piece without LF counts when not empty.
std::vector<std::string_view> lan_beacon_lines(std::string_view text) {
  // The pieces are views into the text and live only as long as it does. "a\r\nb" gives "a" and
  // "b", "a\n" gives just "a", and a CR on a last piece without LF is kept.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto lf = text.find('\n', from);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(from));
      break;
    }
    std::string_view line = text.substr(from, lf - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    from = lf + 1;
  }
  return out;
}

// The sender loop: a beacon on every tick that finds a LAN listen address.
Task<void> lan_send_beacons(udp::socket& socket, std::string own_text, NetworkCommandChannel commands,
                            const LanBroadcastOptions& o) {
  const auto ex = co_await asio::this_coro::executor;
  error_code ec;
  // A destination that does not parse does not end the loop: ec stays set, and each beacon that
  // was ready to go is logged as failed instead.
  const auto address = asio::ip::make_address(o.destination, ec);
  const udp::endpoint destination(address, o.port);
  Interval ticker(*o.clock, kLanBeaconPeriod, Duration::zero(), MissedTicks::CatchUp);
  for (;;) {
    co_await ticker.tick();
    auto reply = make_oneshot<std::vector<std::string>>(ex);
    // When the request cannot be queued, this beacon is skipped and the next tick tries again; a
    // missing reply below is handled the same way.
    if (!commands.try_send(NetworkCommand{net_cmd::GetListenAddrs{std::move(reply.sender)}})) continue;
    auto addrs = co_await reply.receiver.receive();
    if (!addrs) continue;
    const std::string text = build_lan_beacon(own_text, *addrs);
    if (text.empty()) continue;
    if (ec) {
      log::debug(kLanLog, "[LAN-BCAST] send failed: {}", ec.message());
      continue;
    }
    error_code send_ec;
    co_await socket.async_send_to(asio::buffer(text), destination,
                                  asio::redirect_error(asio::use_awaitable, send_ec));
    if (send_ec) log::debug(kLanLog, "[LAN-BCAST] send failed: {}", send_ec.message());
  }
}

// The receiver loop: every admitted beacon of another node becomes one dial request.
Task<void> lan_receive_beacons(udp::socket& socket, std::string own_text, NetworkCommandChannel commands,
                               const LanBroadcastOptions& o) {
  std::vector<std::uint8_t> buffer(kLanBeaconBuffer);
  LanDialLimiter limiter;
  for (;;) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::debug(kLanLog, "[LAN-BCAST] recv error: {}", ec.message());
      // Without the pause, an error that keeps coming back would turn this loop into a busy spin.
      co_await o.clock->sleep_for(kLanReceiveErrorPause);
      continue;
    }
    auto beacon = parse_lan_beacon(ByteSpan(buffer.data(), n), own_text);
    if (!beacon) continue;
    auto source = from.address();
    if (source.is_v6() && source.to_v6().is_v4_mapped())
      source = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
    if (!source.is_v4()) continue;
    auto addrs = beacon_dial_addresses(*beacon, source.to_v4());
    // The limiter comes last because admitting a peer spends budget: a beacon without a usable
    // address must neither use one of the slots nor block the same peer's next beacon.
    if (addrs.empty() || !limiter.admit(beacon->peer, o.clock->now())) continue;
    (void)commands.try_send(NetworkCommand{net_cmd::DialAddress{std::move(addrs), beacon->peer}});
  }
}

}  // namespace

std::optional<LanBeacon> parse_lan_beacon(ByteSpan bytes, std::string_view own_peer_id) {
  if (!beacon_is_utf8(bytes)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto lines = lan_beacon_lines(text);
  if (lines.size() < 2 || lines[0] != kLanBeaconMagic) return std::nullopt;
  // A broadcast can come back to the socket that sent it. The comparison is on text, so
  // own_peer_id must be in the same form as the line that build_lan_beacon wrote.
  if (lines[1] == own_peer_id) return std::nullopt;
  auto peer = PeerId::parse(lines[1]);
  if (!peer) return std::nullopt;
  LanBeacon out{*peer, {}};
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // An address that does not parse costs only its own line, not the whole beacon.
    if (auto a = Multiaddr::parse(lines[i])) out.addrs.push_back(std::move(*a));
  }
  // Keeps the promise of LanBeacon that addrs is never empty.
  if (out.addrs.empty()) return std::nullopt;
  return out;
}

std::string build_lan_beacon(std::string_view peer_text, const std::vector<std::string>& listen_addrs) {
  // Pointers into listen_addrs, which the caller keeps alive for the whole call, so no address is
  // copied before the text is built.
  std::vector<const std::string*> lan;
  for (const auto& a : listen_addrs)
    if (core::is_lan_addr(a)) lan.push_back(&a);
  if (lan.empty()) return {};
  std::string text;
  // Only an estimate to save reallocations: two addresses reserve 160 bytes, and longer text still
  // grows as needed.
  text.reserve(64 + 48 * lan.size());
  text.append(kLanBeaconMagic).push_back('\n');
  text.append(peer_text).push_back('\n');
  for (const auto* a : lan) text.append(*a).push_back('\n');
  return text;
}

std::vector<Multiaddr> beacon_dial_addresses(const LanBeacon& beacon,
                                             const boost::asio::ip::address_v4& source) {
  std::vector<Multiaddr> out;
  const std::string source_text = source.to_string();
  for (const auto& a : beacon.addrs) {
    // Counts accepted addresses, so unusable ones at the front do not use up the allowance.
    if (out.size() == kLanBeaconMaxAddresses) break;
    if (!core::is_lan_addr(a.to_string()) || a.contains(p2p::Protocol::p2p_circuit)) continue;
    bool ours = !a.components().empty() && a.components().front().protocol == p2p::Protocol::ip4 &&
                a.components().front().value_text() == source_text;
    for (const auto& c : a.components()) {
      const bool other_host = c.protocol == p2p::Protocol::ip6 || c.protocol == p2p::Protocol::dns ||
                              c.protocol == p2p::Protocol::dns4 || c.protocol == p2p::Protocol::dns6 ||
                              c.protocol == p2p::Protocol::dnsaddr ||
                              (c.protocol == p2p::Protocol::ip4 && c.value_text() != source_text);
      const bool other_peer = c.protocol == p2p::Protocol::p2p && c.value != beacon.peer.to_bytes();
      if (other_host || other_peer) ours = false;
    }
    if (ours) out.push_back(a);
  }
  return out;
}

// Expired entries leave from the front, which relies on now not running backwards between calls.
// With 16 entries, the oldest at 0 s, a new peer is refused at 4 s and admitted at 5 s, when that
// entry is exactly one window old. Refusals are not recorded, so repeated beacons do not lengthen
// the wait.
bool LanDialLimiter::admit(const PeerId& peer, TimePoint now) {
  while (!recent_.empty() && now - recent_.front().first >= kLanDialWindow) recent_.pop_front();
  if (recent_.size() >= kLanDialsPerWindow) return false;
  for (const auto& [at, p] : recent_)
    if (p == peer) return false;
  recent_.emplace_back(now, peer);
  return true;
}

Task<void> run_lan_broadcast(PeerId own, NetworkCommandChannel commands, LanBroadcastOptions options) {
  using namespace asio::experimental::awaitable_operators;
  udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(udp::v4(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
  // warning. The broadcast option is needed because sockets refuse to send to a broadcast address
  // without it.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    log::warn(kLanLog, "[LAN-BCAST] could not bind UDP :{} ({}). Local broadcast discovery disabled.",
              options.port, ec.message());
    co_return;
  }
  log::info(kLanLog, "[LAN-BCAST] multicast-free local discovery active (UDP broadcast :{})", options.port);
  // Serves both as the id line of outgoing beacons and as the text by which the receiver
  // recognises them.
  const std::string own_text = own.to_base58();
  // Neither loop returns by itself, so this waits until it is cancelled or one loop throws, in
  // which case the operator cancels the other.
  co_await (lan_send_beacons(socket, own_text, commands, options) &&
            lan_receive_beacons(socket, own_text, commands, options));
}

}  // namespace qb::desktop::discovery
