/*
 * Turns relay states into display text and feeds a relay's outgoing queue, whose bell wakes the
 * coroutine waiting on it.
 */
#include "desktop/src/nostr/relay.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::desktop::nostr {

std::string_view relay_status_name(RelayStatus status) {
  switch (status) {
    case RelayStatus::initialized:
      return "Initialized";
    case RelayStatus::pending:
      return "Pending";
    case RelayStatus::connecting:
      return "Connecting";
    case RelayStatus::connected:
      return "Connected";
    case RelayStatus::disconnected:
      return "Disconnected";
    case RelayStatus::terminated:
      return "Terminated";
  }
  return "Terminated";
}

bool Relay::send(std::string text) {
  if (link.outbox.size() >= link.max_outbox) return false;
  link.outbox.push_back(std::move(text));
  // When a ring is already waiting this one is dropped, which loses nothing: the writer empties
  // the whole queue after a wake.
  link.bell.try_send(boost::system::error_code{});
  return true;
}

Task<void> wait_for_bell(Relay::Bell& bell) {
  // Taking the error as a code makes a closed channel end the wait instead of throwing.
  boost::system::error_code ec;
  co_await bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qb::desktop::nostr
