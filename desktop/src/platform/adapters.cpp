/*
 * Lists the machine's IPv4 addresses in two walks over one getifaddrs list, since the system
 * reports an interface's hardware address and its IPv4 addresses as separate entries. The first
 * walk notes by interface name which ones have a hardware address, and the second looks that up.
 */
#include "desktop/src/platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <string>

namespace qb::desktop::platform {

std::vector<core::InterfaceAddress> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // First pass: which interfaces carry a real hardware address.
  std::map<std::string, bool> has_hw;
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
    const int len = std::min<int>(ll->sll_halen, 8);
    has_hw[p->ifa_name] =
        len > 0 && std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
  }
  std::vector<core::InterfaceAddress> out;
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto ip = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    int prefix = 0;
    if (p->ifa_netmask) {
      prefix = __builtin_popcount(ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr));
    }
    const bool running = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
    // A name that the first walk did not record reads as false here.
    out.push_back({ip, prefix, running && has_hw[p->ifa_name]});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qb::desktop::platform
