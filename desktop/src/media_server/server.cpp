#include "desktop/src/media_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/media_server/connection.h"
#include "desktop/src/media_server/disk_concurrency.h"

namespace qb::desktop::media_server {

namespace fs = std::filesystem;

MediaServerStore media_server_store(std::shared_ptr<core::SqliteStore> store) {
  MediaServerStore out;
  out.get_config = [store](const std::string& key) -> std::optional<std::string> {
    auto v = store->get_config(key);
    if (!v) return std::nullopt;
    return *v;
  };
  out.get_media_path = [store](const std::string& cid) -> std::optional<std::string> {
    auto v = store->get_media_path(cid);
    if (!v) return std::nullopt;
    return *v;
  };
  out.get_hls_manifest = [store](const std::string& cid) -> std::optional<std::string> {
    auto v = store->get_hls_manifest(cid);
    if (!v) return std::nullopt;
    return *v;
  };
  return out;
}

MediaListener::~MediaListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<MediaListener> bind_media_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("Failed to bind media server: {}", std::strerror(errno)));
  MediaListener guard(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return fail(fmt::format("Failed to bind media server: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(fmt::format("read media listener address: {}", std::strerror(errno)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("set media listener nonblocking");
  const std::uint16_t port = ntohs(addr.sin_port);
  log::info(kLogTarget, "Media server bound to port {}", port);
  return MediaListener(guard.release(), port);
}

struct MediaServer::Impl {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  MediaServerContext ctx;
  // One context per worker thread: a connection stays on one worker, so workers never
  // contend for one scheduler. Declared first so they go last: operations still queued
  // elsewhere hold sockets of these contexts.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  // Threads for file and store work, started as requests need them; the queued work holds
  // coroutines of the workers, so the pool goes first.
  std::unique_ptr<ElasticPool> blocking;
  asio::io_context io;  // the accept loop's own context
  std::vector<Work> work;
  // Connections in flight per worker, counted by the accept loop and by the connection.
  std::unique_ptr<std::atomic<int>[]> in_flight;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::thread main_thread;
  bool stopped = false;
};

namespace {

// Linux keeps 15 characters of a thread name, so the names show cut short in tools. The
// starting thread names each one, so that every thread bears its name once the server runs.
void name_thread(std::thread& thread, std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(thread.native_handle(), cut.c_str());
}

// The context outlives every connection (the server joins its threads before it goes), so
// connections share it rather than copy it.
Task<void> handle_media_request(tcp::socket socket, const MediaServerContext& ctx, ElasticPool* blocking) {
  using namespace asio::experimental::awaitable_operators;
  const std::string default_origin =
      ctx.allowed_origins.empty() ? std::string() : ctx.allowed_origins.front();
  Connection c{socket, ctx, *blocking, Responses{default_origin}, ctx.clock->now()};
  // The header block is read until its empty line, bounded in size and time.
  std::string head;
  std::optional<std::size_t> head_end;
  std::array<char, 4096> buf{};
  boost::system::error_code nb_ec;
  socket.native_non_blocking(true, nb_ec);
  // A client usually sends its request with the connection: what has arrived is taken at
  // once, and only a request still on its way needs the timed wait below.
  if (!nb_ec) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n > 0) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      head_end = header_block_end(head);
    }
  }
  const TimePoint deadline = ctx.clock->now() + ctx.waits.header_timeout;
  while (!head_end) {
    boost::system::error_code ec;
    auto r =
        co_await (socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)) ||
                  ctx.clock->wait_until(deadline));
    if (r.index() == 1) co_return;
    const std::size_t n = std::get<0>(r);
    if (ec || n == 0) co_return;
    head.append(buf.data(), n);
    head_end = header_block_end(head);
    if (!head_end && head.size() > kMaxHeaderBytes) {
      co_await write_all(c, Responses::header_too_large());
      co_return;
    }
  }
  head.resize(*head_end);
  if (head.size() > kMaxHeaderBytes) {
    co_await write_all(c, Responses::header_too_large());
    co_return;
  }
  auto req = parse_request(head);
  if (!req || req->method != "GET") {
    co_await write_all(c, Responses::method_not_allowed());
    co_return;
  }
  // Only the page may use the server: pages of other sites (or rebinding host names) get
  // nothing, and CORS names the page's origin alone.
  const bool origin_admitted = !req->origin || ctx.allowed_origins.empty() ||
                               std::find(ctx.allowed_origins.begin(), ctx.allowed_origins.end(),
                                         *req->origin) != ctx.allowed_origins.end();
  if (!req->host || !host_allowed(*req->host, ctx.port) || !origin_admitted) {
    co_await write_all(c, Responses::forbidden());
    co_return;
  }
  // CORS names the origin that asked, so each admitted page may read the answer.
  if (req->origin && !ctx.allowed_origins.empty()) c.responses.origin = *req->origin;
  const auto after_accept =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->now() - c.started).count();
  log::info(kLogTarget, "[MEDIA-SERVER] {} {} range={} (after_accept={}ms)", req->method, req->path,
            format_range(req->range), after_accept);
  const std::string& path = req->path;
  auto id_after = [&](std::string_view prefix) { return path.substr(prefix.size()); };
  // A well-formed media request reads the setting in the route's own blocking unit, beside
  // the file look-up: one trip to the blocking threads instead of two.
  if (path.starts_with("/media/")) {
    const std::string cid = id_after("/media/");
    if (!cid.empty() && is_hex_string(cid)) {
      co_await serve_media(c, cid, std::nullopt, req->range);
      co_return;
    }
  }
  auto custom =
      (co_await on_blocking(*blocking, [&] { return read_custom_media_path(ctx); })).value_or(std::nullopt);
  const fs::path root = core::media::media_root_dir(ctx.data_dir, custom);

  if (path.starts_with("/hls/")) {
    co_await serve_hls(c, id_after("/hls/"), root);
    co_return;
  }
  const bool hq = path.starts_with("/thumb_hq/");
  const bool thumb = !hq && path.starts_with("/thumb/");
  const bool media = path.starts_with("/media/");
  if (!hq && !thumb && !media) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  const std::string cid = id_after(hq ? "/thumb_hq/" : thumb ? "/thumb/" : "/media/");
  if (cid.empty() || !is_hex_string(cid)) {
    co_await write_all(c, Responses::bad_request());
    co_return;
  }
  co_await serve_thumbnail(c, cid, root, hq);
}

// A worker takes this many connections before the next one is woken for a new one: few
// connections wake few threads, many still spread over all of them.
constexpr int kConnectionsPerWorker = 4;

std::size_t pick_worker(const MediaServer::Impl& impl) {
  std::size_t least = 0;
  int least_count = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < impl.workers.size(); ++i) {
    const int n = impl.in_flight[i].load(std::memory_order_relaxed);
    if (n < kConnectionsPerWorker) return i;
    if (n < least_count) {
      least = i;
      least_count = n;
    }
  }
  return least;
}

Task<void> run_media_http_server(MediaServer::Impl& impl) {
  const auto ep = impl.acceptor->local_endpoint();
  log::info(kLogTarget, "Media HTTP server running on {}:{} (disk concurrency cap: {})",
            ep.address().to_string(), ep.port(),
            impl.ctx.disk_permits ? impl.ctx.disk_permits->available() : 0);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t chosen = pick_worker(impl);
    auto& worker = *impl.workers[chosen];
    tcp::socket socket =
        co_await impl.acceptor->async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !impl.acceptor->is_open()) co_return;
    if (ec) {
      log::warn(kLogTarget, "Media server accept error: {}", ec.message());
      // Out of descriptors the error repeats at once; a short pause keeps the loop from
      // spinning and flooding the log until connections close.
      co_await impl.ctx.clock->sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    impl.in_flight[chosen].fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(worker,
                   handle_media_request(std::move(socket), std::as_const(impl.ctx), impl.blocking.get()),
                   [&impl, chosen](std::exception_ptr) {
                     impl.in_flight[chosen].fetch_sub(1, std::memory_order_relaxed);
                   });
  }
}

}  // namespace

Result<std::unique_ptr<MediaServer>> MediaServer::start(MediaListener listener, MediaServerContext context,
                                                        ServerThreads threads) {
  // A client that goes away in the middle of a body must not end the process: sendfile
  // has no per-call way to suppress the signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<MediaServer> server(new MediaServer(listener.port()));
  server->impl_ = std::make_unique<Impl>();
  auto& impl = *server->impl_;
  impl.ctx = std::move(context);
  impl.ctx.port = listener.port();
  if (!impl.ctx.disk_permits) impl.ctx.disk_permits = std::make_shared<DiskPermits>(8);
  if (!impl.ctx.clock) impl.ctx.clock = &Clock::real();
  impl.work.push_back(asio::make_work_guard(impl.io));
  impl.blocking =
      std::make_unique<ElasticPool>("media-server-worker", threads.blocking, kBlockingThreadIdleLimit);
  impl.in_flight = std::make_unique<std::atomic<int>[]>(std::max(1u, threads.workers));
  for (unsigned i = 0; i < std::max(1u, threads.workers); ++i) {
    impl.workers.push_back(std::make_unique<asio::io_context>(1));
    impl.work.push_back(asio::make_work_guard(*impl.workers.back()));
  }
  boost::system::error_code ec;
  impl.acceptor.emplace(impl.io);
  const int listen_fd = listener.release();
  // A connection is handed over once its request has begun to arrive: the worker then
  // reads it at once instead of waking a second time for it. A client that stays silent
  // is still accepted after a few seconds and then meets the header time-out.
  const int defer_seconds = 2;
  (void)::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  impl.acceptor->assign(tcp::v4(), listen_fd, ec);
  if (ec) return fail("convert media listener to async");
  try {
    for (auto& w : impl.workers) {
      impl.threads.emplace_back([ctx = w.get()] { ctx->run(); });
      name_thread(impl.threads.back(), "media-server-worker");
    }
    impl.main_thread = std::thread([&impl] {
      asio::co_spawn(impl.io, run_media_http_server(impl), asio::detached);
      impl.io.run();
    });
    name_thread(impl.main_thread, "media-server-runtime");
  } catch (const std::system_error&) {
    server->stop();
    return fail("spawn media-server thread");
  }
  return server;
}

void MediaServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  });
  impl_->work.clear();
  impl_->io.stop();
  for (auto& w : impl_->workers) w->stop();
  impl_->blocking->stop();
  if (impl_->main_thread.joinable()) impl_->main_thread.join();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Result<std::unique_ptr<MediaServer>> setup_media_server(MediaListener listener, MediaServerContext context,
                                                        ServerThreads threads) {
  std::optional<std::string> custom;
  if (context.store.get_config) custom = context.store.get_config("media:custom_path");
  const fs::path root = core::media::media_root_dir(context.data_dir, custom);
  const auto cap = detect_disk_concurrency_cap(root, context.store.get_config);
  log::info(kLogTarget, "[MEDIA-SERVER] disk concurrency cap = {} (disk kind: {}{})", cap.cap,
            disk_kind_name(cap.kind), cap.manual ? ", manual override" : "");
  context.disk_permits = std::make_shared<DiskPermits>(cap.cap);
  return MediaServer::start(std::move(listener), std::move(context), threads);
}

MediaServer::MediaServer(std::uint16_t port) : port_(port) {}

MediaServer::~MediaServer() { stop(); }

}  // namespace qb::desktop::media_server
