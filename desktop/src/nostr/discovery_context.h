// What the Nostr discovery's tasks share for the run: the application state and page
// handle, the clock, the relay list, the pauses, the contact rule, the client once it is
// built, and the discovery's own memory: the distinct peers discovered, the time of the
// last announcement applied to each registry entry, the announced hubra API URLs held
// apart until their node proves itself, and the (host, peer id) pairs already scanned or
// probed. Every map is bounded. Created once by the discovery task and shared by
// reference; the memory is behind one blocking lock, held only for a look-up or an insert.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "desktop/src/discovery/http_get.h"
#include "desktop/src/discovery/port_scan.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/nostr/contact_rule.h"
#include "desktop/src/nostr/nostr_client.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::nostr {

using namespace std::chrono_literals;

struct DiscoveryTimings {
  Duration before_key = 3s;
  Duration after_connect = 3s;
  Duration before_announce = 7s;
  Duration fetch_limit = 30s;
  Duration reannounce_first = 30s;
  Duration reannounce_period = 300s;
  Duration status_period = 5s;
  Duration health_first = 3s;
  Duration health_period = 30s;
  Duration health_limit = 5s;
  // How long a probe's dial may take to make its peer a relay server before nothing is saved.
  Duration probe_save_wait = 20s;
};

inline constexpr std::size_t kMaxDiscoveredPeers = 100'000;
inline constexpr std::size_t kMaxAnnouncedHubraUrls = 256;
inline constexpr std::size_t kMaxContactedHosts = 4096;
inline constexpr std::size_t kHostScansAtOnce = 2;
inline constexpr std::size_t kHealthProbesAtOnce = 16;
inline constexpr std::size_t kNostrPeerEntries = 100;
inline constexpr std::string_view kNostrEntryPrefix = "Nostr → ";
inline constexpr const char* kDiscoveryLog = "quillbeam_desktop::nostr";

struct DiscoveryOptions {
  std::vector<std::string> relays;
  DiscoveryTimings timings;
  ContactRule contact = ContactRule::application();
  // The scans' own settings (ranges, direct ports); their clock is the discovery's.
  discovery::ScanOptions scan = discovery::ScanOptions::application();
  ClientOptions client;
};

struct DiscoveryMemory {
  std::set<std::string> discovered_peers;
  std::map<PeerId, std::int64_t> last_applied;
  // Announced API URL -> the peer id text it was announced for.
  std::map<std::string, std::string> announced_hubra_urls;
  std::set<std::pair<std::string, std::string>> contacted;
};

class DiscoveryContext {
 public:
  DiscoveryContext(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                   DiscoveryOptions options, asio::any_io_executor ex)
      : state(std::move(state)),
        app(std::move(app)),
        clock(&clock),
        options(std::move(options)),
        own_text(this->state->local_peer_id.to_base58()),
        host_permits(ex, kHostScansAtOnce) {
    this->options.scan.clock = &clock;
    this->options.scan.allow_loopback = this->options.contact.allow_loopback;
    if (this->options.contact.is_global) this->options.scan.is_global = this->options.contact.is_global;
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  Clock* clock;
  DiscoveryOptions options;
  std::string own_text;
  std::shared_ptr<NostrClient> client;
  Guarded<DiscoveryMemory> memory;
  // Scans and probes of announced hosts run two at a time: a send takes a place.
  Channel<bool> host_permits;

  // The GET options for an address taken from an announcement: every connection passes the
  // contact rule.
  discovery::HttpGetOptions announced_get(std::size_t cap) const {
    discovery::HttpGetOptions o;
    o.cap = cap;
    o.allow_loopback = options.contact.allow_loopback;
    o.admit = [rule = options.contact](const boost::asio::ip::address& a) { return rule.admits(a); };
    return o;
  }

  // Marks (host, peer) as contacted; false when it was already, or the memory is full.
  bool first_contact(const std::string& host, const std::string& peer) {
    return memory.with([&](DiscoveryMemory& m) {
      if (m.contacted.size() >= kMaxContactedHosts) return false;
      return m.contacted.emplace(host, peer).second;
    });
  }
};

}  // namespace qb::desktop::nostr
