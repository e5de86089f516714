#include "desktop/src/main/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <signal.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/src/log.h"
#include "core/src/identity/identity.h"
#include "core/src/identity/profile.h"
#include "core/src/media/store_layout.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/registry_file.h"
#include "desktop/src/commands/command_registry.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/commands/storage/volume_checks.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/data_dir.h"
#include "desktop/src/discovery/lan_beacon.h"
#include "desktop/src/host/host_options.h"
#include "desktop/src/main/build_id.h"
#include "desktop/src/main/fatal.h"
#include "desktop/src/main/migrations.h"
#include "desktop/src/main/setup_step.h"
#include "desktop/src/main/startup_identity.h"
#include "desktop/src/main/startup_parts.h"
#include "desktop/src/platform/volume_roots.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop {

namespace {

namespace fs = std::filesystem;

// The window context is built on a thread of its own with this stack.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Worker threads of the shared runtime. One on purpose: the network task is one strand, and
// with two workers it moved between them, each hop a wake-up that on a loaded machine waits
// for a free core. Work that blocks has the runtime's own pool of blocking threads.
constexpr unsigned kSharedRuntimeThreads = 1;

// A stop asked for before the host has taken over SIGINT and SIGTERM; the setup step hands
// it on to the host, so that a stop during start-up ends the run like any other.
volatile std::sig_atomic_t g_early_stop = 0;

void remember_stop(int sig) { g_early_stop = sig; }

void catch_early_stops() {
  struct sigaction sa {};
  sa.sa_handler = remember_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::uint64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The legacy server-node list takes its current name; every error is ignored.
void rename_legacy_hubra_list(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path old_list = data_dir / "pinner_nodes.txt";
  const fs::path new_list = data_dir / "hubra_nodes.txt";
  if (fs::exists(old_list, ec) && !fs::exists(new_list, ec) && !ec) fs::rename(old_list, new_list, ec);
}

// Runs `fn` on a new thread with a stack of `bytes` and waits for it.
Result<void> run_with_stack(std::size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  pthread_attr_setstacksize(&attr, bytes);
  auto* job = new std::function<void()>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* f = static_cast<std::function<void()>*>(arg);
        (*f)();
        delete f;
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return fail(std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

// Builds the swarm on its strand and blocks the main thread until it is built.
std::expected<core::BuiltSwarm, std::string> build_swarm_blocking(asio::any_io_executor strand,
                                                                  const p2p::Keypair& keypair) {
  std::promise<std::expected<core::BuiltSwarm, std::string>> done;
  auto result = done.get_future();
  asio::post(strand, [&] {
    core::SwarmOptions options;
    options.agent = agent_string();
    options.relay_server = false;
    options.hubra_sync = false;
    try {
      done.set_value(core::build_swarm_with_agent(strand, keypair, options));
    } catch (const std::exception& e) {
      done.set_value(std::unexpected(std::string(e.what())));
    }
  });
  return result.get();
}

// The listener's error in the fatal table's words.
[[noreturn]] void media_listener_failed(const std::string& text) {
  constexpr std::string_view kBind = "Failed to bind media server";
  if (text.starts_with(kBind)) {
    std::string_view cause = std::string_view(text).substr(kBind.size());
    if (cause.starts_with(": ")) cause.remove_prefix(2);
    fatal_exit(kBind, cause);
  }
  if (text == "set media listener nonblocking") fatal_exit(text, "fcntl refused O_NONBLOCK");
  fatal_exit("Failed to bind media server", text);
}

}  // namespace

void run_app(int argc, char** argv, HostRunner run_host) {
  catch_early_stops();

  // 1-3. The data directory, then the log inside it.
  const fs::path data_dir = resolve_data_dir(argc, argv);
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (!ec && !fs::is_directory(data_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) fatal_exit("Failed to create data dir", ec.message());
  }
  if (auto r = log::init_logging(data_dir); !r) fatal_exit("Failed to start logging", r.error().text());

  // 4-5. Identity and profile.
  auto identity = load_start_identity(data_dir);
  if (!identity) fatal_exit("Failed to load identity", identity.error().text());
  Bytes identity_key = core::encode_identity_key(identity->keypair);
  const PeerId peer_id = core::peer_id_of_keypair(*identity);
  auto profile = core::load_or_create_profile(data_dir, peer_id.to_bytes(), unix_now());
  if (!profile) fatal_exit("Failed to load profile", profile.error().text());

  // 6-8. The legacy list's name, the store twice, the placeholder names.
  rename_legacy_hubra_list(data_dir);
  auto store = core::SqliteStore::open(data_dir / "db");
  if (!store) fatal_exit("Failed to open storage", store.error().text());
  auto media_store = core::SqliteStore::open(data_dir / "db");
  if (!media_store) fatal_exit("Failed to open media-server storage handle", media_store.error().text());
  if (auto fixed = (*store)->repair_placeholder_group_names(); fixed && *fixed > 0)
    log::info(kStartupLog, "[INIT] Fixed {} directory stub names", *fixed);

  // 9. Both storage locations, checked before any window exists (log lines only).
  check_all_storage_volumes_at_start(**store, data_dir, platform::mounted_volume_roots);

  // 10. The node, built on the shared runtime, which this first use creates.
  static Runtime runtime(kSharedRuntimeThreads);
  const asio::any_io_executor strand = asio::make_strand(runtime.io());
  auto swarm = build_swarm_blocking(strand, identity->keypair);
  if (!swarm) fatal_exit("Failed to build swarm", swarm.error());

  // 11-13. The command channel, the LAN beacon on it (before the network task runs, on a
  //    strand of its own: its sender and receiver share one socket), the download
  //    scheduler's two queues, the network handle.
  NetworkChannels channels = make_network_channels(strand);
  if (!local_discovery_switched_off())
    spawn_logged(asio::make_strand(runtime.executor()), "[LAN-BCAST]", [peer_id, commands = channels.commands] {
      return discovery::run_lan_broadcast(peer_id, commands);
    });
  NetworkHandle network(strand, channels.commands, channels.downloads, channels.seeks, Clock::real());

  // 14. The hubra settings.
  const bool hubra_enabled = migrate_hubra_settings(**store);

  // 15. The media listener.
  auto listener = media_server::bind_media_listener();
  if (!listener) media_listener_failed(listener.error().text());
  const std::uint16_t media_port = listener->port();

  // 16-17. The storage role's settings and folder.
  migrate_vessa_setting_prefix(**store);
  core::vessa::VessaConfig vessa_config = core::vessa::load_vessa_config(**store, peer_id);
  log::info(kStartupLog, "Vessa config loaded: enabled={} capacity={}GB bits={} prefixes={}",
            vessa_config.enabled, vessa_config.capacity_gb, vessa_config.shard_bits,
            vessa_config.shard_prefixes);
  // A folder still holding fragments not yet moved stays in use until they are.
  core::media::set_vessa_dir_override(vessa_root_at_start(**store, repair_vessa_paths(**store, data_dir)));

  // 18. The registry of storage peers.
  const fs::path registry_path = data_dir / core::vessa::kRegistryFile;
  core::vessa::VessaRegistry registry = core::vessa::load_vessa_registry(registry_path);

  // 19. The key pair again from its encoding, and the broadcast of new directory groups.
  auto keypair = core::decode_identity_key(identity_key);
  if (!keypair) fatal_exit("identity keypair bytes are valid", keypair.error().text());
  DirectoryGroupFeed new_directory_groups(runtime.executor());

  // 20. The content filter with the store's blocklist.
  auto content_filter = core::moderation::new_content_filter_state();
  if (auto loaded = core::moderation::load_blocklist_into_memory(*content_filter, **store); !loaded)
    log::error(kStartupLog, "[CONTENT-FILTER] Failed to load blocklist into memory: {}",
               loaded.error().text());

  // 21. The shared state.
  auto state = build_app_state(AppStateParts{
      .data_dir = data_dir,
      .local_peer_id = peer_id,
      .identity_key_bytes = std::move(identity_key),
      .identity_is_new = identity->is_new,
      .seed_phrase = identity->mnemonic,
      .profile = std::move(*profile),
      .media_server_port = media_port,
      .store = *store,
      .network = network,
      .vessa_config = std::move(vessa_config),
      .vessa_registry = std::move(registry),
      .hubra_enabled = hubra_enabled,
  });
  state->content_filter_state->write([&](auto& slot) { slot = content_filter; });
  state->blocking_pool = &runtime.blocking_pool();

  static StartupParts parts;
  parts.runtime = &runtime;
  parts.network_strand = strand;
  parts.data_dir = data_dir;
  parts.registry_path = registry_path;
  parts.state = state;
  parts.media_store = *media_store;
  parts.swarm.emplace(std::move(*swarm));
  parts.command_receiver.emplace(channels.commands);
  parts.media_listener.emplace(std::move(*listener));
  parts.content_filter = content_filter;
  parts.new_directory_groups.emplace(new_directory_groups);
  static const std::vector<CommandRow> commands = application_command_table();
  static Dispatcher dispatcher(runtime.executor(), state.get(), commands);

  // 22-23. The window host's configuration, made on a thread with a large stack.
  host::HostConfig config;
  auto made = run_with_stack(kContextStackBytes, [&] {
    auto options = host::host_options_from_process(argc, argv);
    if (!options) fatal_exit("Failed to create window context", options.error().message);
    config.options = std::move(*options);
    for (int i = 0; i < argc; ++i) config.argv.emplace_back(argv[i]);
    config.data_dir = data_dir;
    config.media_port = media_port;
    config.dispatch = [](Call& call) { return dispatcher.invoke_handler(call); };
    config.setup = [](const host::HostSession& session) {
      setup_app(parts, session);
      if (const int sig = g_early_stop) ::raise(sig);
    };
    config.shutdown_hooks.push_back([] {
      if (auto* p = log::installed()) p->flush();
    });
  });
  if (!made) fatal_exit("unable to create thread with 8MiB stack", made.error().text());

  // 24. Run the host until the window closes (or, headless, until SIGINT or SIGTERM).
  const int status = run_host(std::move(config));
  if (status != 0) {
    std::fprintf(stderr, "Failed to run window application: the window host ended with status %d\n", status);
  }
  // The tasks are never joined and run to the last moment; the store is safe at any
  // instant and the host's shutdown hook has flushed the log.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace qb::desktop
