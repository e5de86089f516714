/*
 * Turns the parts that start-up hands over into the one shared AppState, and supplies the initial
 * values that go into it: the built-in relay list, the Nostr status derived from it, and two
 * switches read from the store. build_app_state reads the filter switch itself, while the hubra
 * switch arrives as a finished part. Everything is set in a single initialiser, so no task can see
 * a half-built state.
 */
#include "desktop/src/state/app_state.h"

#include "desktop/src/platform/volume_roots.h"

namespace qb::desktop {

const std::vector<std::string>& builtin_nostr_relays() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // program ends, so callers may hold the reference.
  static const std::vector<std::string> relays = {
      "wss://relay.damus.io",
      "wss://nos.lol",
      "wss://relay.nostr.band",
      "wss://relay.snort.social",
      "wss://nostr.wine",
      "wss://relay.primal.net",
      "wss://nostr.mom",
      "wss://relay.nostr.bg",
      "wss://nostr.oxtr.dev",
      "wss://relay.nostr.wirednet.jp",
      "wss://nostr-pub.wellorder.net",
      "wss://relay.mostr.pub",
      "wss://nostr.bitcoiner.social",
      "wss://relay.nostrplebs.com",
      "wss://nostr.fmt.wiz.biz",
      "wss://relay.current.fyi",
      "wss://nostr.zebedee.cloud",
      "wss://offchain.pub",
      "wss://relay.nostrati.com",
      "wss://nostr.rocks",
      "wss://relay.orangepill.dev",
      "wss://nostr.land",
      "wss://purplepag.es",
      "wss://relay.nos.social",
      "wss://nostr.einundzwanzig.space",
      "wss://relay.noswhere.com",
      "wss://nostr.data.haus",
      "wss://relay.nostr.net",
      "wss://nostr21.com",
      "wss://relay.fountain.fm",
  };
  return relays;
}

NostrStatus initial_nostr_status() {
  NostrStatus s;
  // Keeps the list's order, so the status at index i belongs to relay i.
  for (const auto& url : builtin_nostr_relays())
    s.relays.push_back(EndpointStatus{url, "pending", std::nullopt});
  return s;
}

bool read_filter_enabled(const core::SqliteStore& store) {
  auto v = store.get_config("moderation:filter_enabled");
  // `!v` is a failed read and `!*v` an absent setting. Only a stored text can turn the filter off,
  // and any text but "true" does: "1" and "TRUE" both give false.
  if (!v || !*v) return true;
  return **v == "true";
}

bool read_hubra_enabled(const core::SqliteStore& store) {
  auto v = store.get_config("hubra:enabled");
  // The default is the reverse of the filter's: a failed read or an absent setting gives false.
  return v && *v && **v == "true";
}

std::shared_ptr<AppState> build_app_state(AppStateParts parts) {
  // Must run before the initialiser below, which moves the store pointer out of `parts` and leaves
  // it null. Without a store the filter starts on.
  const bool filter_on = parts.store ? read_filter_enabled(*parts.store) : true;
  // Designated initialisers must follow the order in which AppState declares its fields, so a new
  // field goes at the matching place here. Two fields are left to their defaults: blocking_pool
  // stays null and identity_on_disk makes its own empty cell. std::make_shared cannot forward such
  // an initialiser, hence the plain `new`. For volume_roots a source given in the parts wins;
  // otherwise the function mounted_volume_roots itself is stored, not its result, so no volumes
  // are read here and later searches see the mounts of their own time.
  return std::shared_ptr<AppState>(new AppState{
      .data_dir = std::move(parts.data_dir),
      .local_peer_id = std::move(parts.local_peer_id),
      .identity_key_bytes = std::make_shared<const Bytes>(std::move(parts.identity_key_bytes)),
      .identity_is_new = parts.identity_is_new,
      .seed_phrase = make_async_cell(std::move(parts.seed_phrase)),
      .profile = make_async_cell(std::move(parts.profile)),
      .media_server_port = parts.media_server_port,
      .store = std::move(parts.store),
      .network = std::move(parts.network),
      .network_status = make_cell(NetworkStatus{}),
      .nostr_status = make_async_cell(initial_nostr_status()),
      .hubra_enabled = make_cell(parts.hubra_enabled),
      .hubra_scope = make_cell(std::string("all")),
      .filter_enabled = make_atomic_cell(filter_on),
      .vessa_config = make_async_cell(std::move(parts.vessa_config)),
      .vessa_registry = make_async_cell(std::move(parts.vessa_registry)),
      .content_filter_state =
          std::make_shared<SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>>(),
      .hls_cache = std::make_shared<core::hls::SharedHlsCache>(parts.hls_cache_bytes),
      .attestation_book = std::make_shared<Guarded<core::vessa::AttestationBook>>(),
      .attestation_counts = make_cell<AttestationCountUpdates>(),
      .vessa_hits_today = make_atomic_cell<std::uint64_t>(0),
      .vessa_hits_day = make_atomic_cell<std::int64_t>(0),
      .served_cids = make_cell<std::map<std::string, TimePoint>>(),
      .vessa_task_channel = make_async_cell<std::optional<Channel<core::vessa::IngestRequest>>>(),
      .connected_peers = make_cell<PeerIdSet>(),
      .listed_peers = make_cell<PeerIdSet>(),
      .relay_server_peers = make_cell<PeerIdSet>(),
      .hubra_peer_ids = make_cell<PeerIdSet>(),
      .mdns_peers = make_cell<PeerIdSet>(),
      .desktop_peer_ids = make_cell<PeerIdSet>(),
      .peers_changed = make_atomic_cell(false),
      .current_group = make_cell<std::optional<std::string>>(),
      .group_member_counts = make_cell<std::map<std::string, std::uint64_t>>(),
      .hubra_nodes = make_async_cell<std::vector<HubraNodeView>>(),
      .hubra_stats = make_cell<std::map<std::string, HubraStatsEntry>>(),
      .holder_lists = make_cell<std::map<std::string, HolderList>>(),
      .live_hubra_addresses = make_cell<TextSet>(),
      .own_media = make_cell<std::vector<OwnMediaEntry>>(),
      .cancelled_downloads = make_cell<TextSet>(),
      .cancel_all_downloads = make_atomic_cell(false),
      .foreground_download = make_cell<std::optional<std::string>>(),
      .reprioritise_downloads = make_atomic_cell(false),
      .active_downloads = make_cell<TextSet>(),
      .foreground_until_ms = make_atomic_cell<std::uint64_t>(0),
      .uploads = make_async_cell<std::map<std::string, std::shared_ptr<UploadEntry>>>(),
      .volume_roots = parts.volume_roots ? std::move(parts.volume_roots) : platform::mounted_volume_roots,
  });
}

}  // namespace qb::desktop
