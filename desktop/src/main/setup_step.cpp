#include "desktop/src/main/setup_step.h"

#include <limits>

#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "core/src/moderation/group_score.h"
#include "desktop/src/commands/media/chosen_file.h"
#include "desktop/src/commands/storage/volume_checks.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/discovery/port_scan.h"
#include "desktop/src/discovery/rendezvous.h"
#include "desktop/src/discovery/upnp_mapping.h"
#include "desktop/src/main/fatal.h"
#include "desktop/src/main/migrations.h"
#include "desktop/src/main/task_table.h"
#include "desktop/src/media_fetch/hubra_fetch.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroupStatsMarker = "group_stats:initialized";
// The media server never waits to hand over a segment request.
constexpr std::size_t kSegmentRequestQueue = std::numeric_limits<std::size_t>::max();

std::optional<std::string> custom_media_path(const core::SqliteStore& store) {
  auto v = store.get_config("media:custom_path");
  if (!v) return std::nullopt;
  return *v;
}

Task<void> nothing_to_wait_for() { co_return; }

// The API port of a hubra node connected from `host`.
Task<std::optional<std::uint16_t>> scan_live_hubra(Clock* clock, std::string host, std::string peer_id) {
  auto found = co_await discovery::scan_port_range(std::move(host), std::move(peer_id),
                                                   discovery::ScanTarget::live_connection,
                                                   discovery::ScanOptions::application(*clock));
  if (!found) co_return std::nullopt;
  co_return found->api_port;
}

// The network task's own hooks into the rest of the application, then its start and loop
// on the swarm's strand.
void start_network_task(StartupParts& p, std::shared_ptr<AppHandle> app) {
  p.network_task = make_network_task_state(std::move(*p.swarm), std::move(*p.command_receiver), p.state,
                                           std::move(app), *p.clock);
  p.swarm.reset();
  p.command_receiver.reset();
  NetworkTaskState& st = *p.network_task;
  st.blocking = &p.runtime->blocking_pool();
  st.gossip.blocking = &p.runtime->blocking_pool();
  st.gossip.scorer = std::make_shared<core::moderation::StoreGroupScorer>(*p.clock);
  if (p.new_directory_groups)
    st.gossip.on_new_directory_group = [feed = *p.new_directory_groups](const std::string& id) {
      feed.send(id);
    };
  if (p.content_filter) {
    st.is_blocked_cid = [filter = p.content_filter](std::string_view cid) {
      return content_filter::string_set_contains(filter->sha256_set, cid);
    };
    st.is_blocked_media = [filter = p.content_filter, store = p.state->store](ByteSpan data,
                                                                              std::string_view source) {
      return !content_filter::check_media_blocked(data, *filter, *store, source);
    };
  }

  // The peers gossip arrives from become the rendezvous loop's targets; a full queue drops
  // one, which the peer's next message announces again.
  if (p.rendezvous_targets)
    st.gossip.on_gossip_forwarder = [targets = *p.rendezvous_targets](const PeerId& peer) mutable {
      (void)targets.try_send(peer);
    };
  if (p.dead_peers) st.failures.dead_peers = p.dead_peers;
  // A hubra node's API is looked for only on the address of its live connection.
  st.scan_port_range = [clock = p.clock](std::string host, std::string peer_id) {
    return scan_live_hubra(clock, std::move(host), std::move(peer_id));
  };

  // The router's port mapping, once both listen ports are known; its gateway calls block.
  st.listeners.start_port_mapping = [pool = &p.runtime->blocking_pool(), clock = p.clock,
                                     ex = p.runtime->executor()](NetworkTaskState& s, std::uint16_t tcp,
                                                                 std::uint16_t udp) {
    spawn_logged(ex, "[UPnP]",
                 [local = s.shared->local_peer_id, net = s.shared->network, status = s.shared->network_status,
                  tcp, udp, pool, clock] {
                   return discovery::run_upnp_mapping(local, net, status, tcp, udp,
                                                      discovery::UpnpOptions::application(pool, *clock));
                 });
  };

  // The thumbnail fallback runs off the network strand: it hashes, filters and writes whole
  // files, and the network task never waits for it.
  st.fetch_media_from_hubra = [app = st.app, state = p.state, clock = p.clock, ex = p.runtime->executor()](
                                  std::string cid, std::string group_id) -> Task<void> {
    std::optional<std::string> group;
    if (!group_id.empty()) group = std::move(group_id);
    spawn_logged(ex, "[MEDIA]", [app, state, clock, cid = std::move(cid), group = std::move(group)] {
      return media_fetch::fetch_media_from_hubra(app, state->data_dir, cid, group, state->store,
                                                 state->content_filter_state, *clock);
    });
    return nothing_to_wait_for();
  };

  NetworkTaskInputs inputs{p.runtime->executor(), p.new_directory_groups};
  NetworkStartOptions options;
  options.fallback_bootstrap = p.network_settings.fallback_bootstrap;
  options.echo_urls = p.network_settings.echo_urls;
  options.background = wired_spawners(network_background_slots(inputs));
  options.spawn_ingest = network_ingest_spawner(inputs);
  options.storage_role = wired_spawners(network_storage_role_slots(inputs));
  spawn_logged(p.network_strand, "[NET]",
               [&st, options = std::move(options)]() -> Task<void> { return run_network_task(st, options); });
}

}  // namespace

void rebuild_group_stats_once(const core::SqliteStore& store) {
  auto marker = store.get_config(kGroupStatsMarker);
  if (marker && *marker && **marker == "1") return;
  auto n = store.rebuild_group_stats();
  if (!n) {
    // No marker: the next start tries again.
    log::warn(kStartupLog, "[GROUP-STATS] Initial rebuild failed: {}", n.error().text());
    return;
  }
  log::info(kStartupLog, "[GROUP-STATS] Rebuilt rolling stats for {} groups", *n);
  (void)store.set_config(kGroupStatsMarker, "1");
}

void setup_app(StartupParts& p, const host::HostSession& session) {
  const auto& store = *p.state->store;

  // 1. Both storage locations, each outcome reported to the page.
  if (session.app) check_all_storage_volumes(store, p.data_dir, p.state->volume_roots, *session.app);

  // 2. Group folders of the older naming get their current names.
  const fs::path media_root = core::media::media_root_dir(p.data_dir, custom_media_path(store));
  core::media::migrate_group_folders(media_root, core::media::group_folder_store(p.state->store));

  // 3. Legacy HLS files, once.
  cleanup_legacy_hls_fragments(store, p.data_dir);
  if (const std::size_t spools = remove_stale_spool_files(p.data_dir); spools > 0)
    log::info(kStartupLog, "[MEDIA] Removed {} unfinished upload copies", spools);
  // A download cut short after its file arrived by another road is of no use any more.
  if (const std::size_t partials = core::media::remove_partials_of_filed_media(store, p.data_dir);
      partials > 0)
    log::info(kStartupLog, "[MEDIA] Removed the partial downloads of {} files already stored", partials);

  // 4. Group statistics, once per installation.
  rebuild_group_stats_once(store);

  // 5-7. The segment-request channel, then the media server's thread with its disk cap.
  Channel<std::string> segment_requests(p.runtime->executor(), kSegmentRequestQueue);
  media_server::MediaServerContext ctx;
  ctx.store = media_server::media_server_store(p.media_store);
  ctx.data_dir = p.data_dir;
  ctx.seek_tx = [net = p.state->network](media_server::SeekRequest r) {
    net.request_seek(std::move(r.cid), r.byte_offset);
  };
  ctx.hls_request_tx = [tx = segment_requests](std::string cid) mutable {
    (void)tx.try_send(std::move(cid));
  };
  ctx.hls_cache = p.state->hls_cache;
  ctx.allowed_origins = session.media_origins;
  auto server = media_server::setup_media_server(std::move(*p.media_listener), std::move(ctx));
  p.media_listener.reset();
  if (server) {
    p.media_server = std::move(*server);
  } else if (server.error().text() == "spawn media-server thread") {
    fatal_exit("spawn media-server thread", "the system refused a new thread");
  } else {
    // Only the media server is lost; the rest of the application goes on without it.
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
  }

  // 8. The eleven tasks, the network task last.
  SetupTaskInputs inputs;
  inputs.executor = p.runtime->executor();
  inputs.blocking = &p.runtime->blocking_pool();
  inputs.state = p.state;
  inputs.app = session.app;
  inputs.clock = p.clock;
  inputs.hls_segment_requests = segment_requests;
  p.rendezvous_targets.emplace(p.runtime->executor(), discovery::kRendezvousTargetQueue);
  p.dead_peers = make_cell<DeadPeers>();
  inputs.rendezvous_targets = p.rendezvous_targets;
  inputs.dead_peers = p.dead_peers;
  inputs.start_network_task = [&p, app = session.app] { start_network_task(p, app); };
  spawn_setup_tasks(setup_task_slots(), inputs);
}

}  // namespace qb::desktop
