#include "core/src/node/network_settings.h"

namespace qb::core {

NetworkSettings NetworkSettings::built_in() {
  NetworkSettings s;
  // The deployment's shared key: any fixed 32 bytes that every node carries.
  s.psk = {0x51, 0x4c, 0x42, 0x4d, 0x33, 0x9a, 0x27, 0xe1, 0x6d, 0x0c, 0xb8, 0x44, 0xf3, 0x5e, 0x12, 0x7a,
           0xc9, 0x03, 0x88, 0x2f, 0x61, 0xd4, 0x9b, 0x70, 0x1e, 0xa5, 0x36, 0xcb, 0x58, 0x0f, 0xe2, 0x97};
  // No bootstrap node is published for this deployment yet; peers come from the peer
  // books, Nostr and the local network.
  s.echo_urls = {"https://api.ipify.org", "https://ipv4.icanhazip.com", "https://checkip.amazonaws.com"};
  return s;
}

}  // namespace qb::core
