/*
 * Serves the page's files over loopback HTTP and bridge messages over a WebSocket, on one thread
 * that runs the io_context. start binds the listener and launches accept_loop; serve_connection
 * answers plain requests or hands an accepted upgrade to run_socket, which registers a page with
 * the core and feeds its texts to handle_text. Answers and events go through sender, which posts
 * them to the bridge's thread, where enqueue and write_loop send them in order. The connection
 * sets have no lock and depend on that single thread.
 */
#include "desktop/src/host/test_bridge.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/src/log.h"
#include "base/src/runtime.h"
#include "desktop/src/host/page_scripts.h"

namespace qb::desktop::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept, so malformed input does not fail: "a%2Bb" gives
// "a+b" and "100%" stays as it is. A '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of query parameter `name` of a request target, percent-decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The first match wins, and names are compared undecoded. A bare name without '=' counts as
    // present with an empty value, while a missing one gives nullopt.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// An Origin of a page on this machine: plain http on 127.0.0.1 or localhost, any port.
bool loopback_origin(std::string_view origin) {
  for (std::string_view base : {"http://127.0.0.1", "http://localhost"}) {
    if (!origin.starts_with(base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    // Only a colon and one to five digits may follow the host, so localhost:4000 passes while a
    // longer host name that merely starts with localhost is refused.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

struct TestBridge::Impl {
  // One WebSocket connection. `out` holds the texts not yet fully written, `writing` is true while
  // a write_loop runs for it, and once `closed` is set enqueue takes nothing more.
  struct Session {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> out;
    bool writing = false;
    bool closed = false;
    PageId page = 0;
  };

  // Held by reference, so the core must outlive the bridge.
  BridgeCore& core;
  TestBridgeConfig config;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  // Keeps run() from returning for lack of work until stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io->get_executor()};
  tcp::acceptor acceptor{*io};
  std::thread thread;
  std::uint16_t port = 0;
  std::string policy;
  std::set<std::shared_ptr<Session>> sessions;         // touched on the bridge's thread only
  std::set<std::shared_ptr<beast::tcp_stream>> plain;  // HTTP connections, likewise
  std::mutex answers_mu;
  std::deque<DialogChoice> dialog_answers;
  bool stopped = false;

  Impl(BridgeCore& c, TestBridgeConfig cfg) : core(c), config(std::move(cfg)) {}

  // Must run on the bridge's thread. Beast allows one write at a time on a stream, so a text
  // queued while write_loop is busy waits in `out`, and a new loop starts only when none is
  // running.
  static void enqueue(const std::shared_ptr<Session>& s, std::string text) {
    if (s->closed) return;
    s->out.push_back(std::move(text));
    if (s->writing) return;
    s->writing = true;
    asio::co_spawn(s->ws.get_executor(), write_loop(s), asio::detached);
  }

  static Task<void> write_loop(std::shared_ptr<Session> s) {
    while (!s->out.empty() && !s->closed) {
      boost::system::error_code ec;
      s->ws.text(true);
      // The buffer points into the front text, so that is popped only after the write ends;
      // push_back on a deque leaves the reference valid meanwhile.
      co_await s->ws.async_write(asio::buffer(s->out.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s->closed = true;
        break;
      }
      s->out.pop_front();
    }
    s->out.clear();
    s->writing = false;
  }

  // Posts `text` to the session from any thread.
  std::function<void(std::string)> sender(const std::shared_ptr<Session>& s) {
    // Weak references let an answer that comes after the session or the context has gone be
    // dropped, and keep a stored callback from holding either alive.
    std::weak_ptr<Session> weak = s;
    std::weak_ptr<asio::io_context> wio = io;
    return [weak, wio](std::string text) {
      auto ioc = wio.lock();
      if (!ioc) return;
      asio::post(*ioc, [weak, text = std::move(text)]() mutable {
        if (auto s = weak.lock()) enqueue(s, std::move(text));
      });
    };
  }

  http::response<http::string_body> plain_response(http::status status, std::string body,
                                                   const http::request<http::string_body>& req) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // The Host header must name this listener with its port: on port 4000, "localhost:4000" passes,
  // while "localhost" alone, another name or a missing header does not.
  bool host_allowed(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::host);
    if (it == req.end()) return false;
    std::string_view host = it->value();
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  http::response<http::string_body> serve_file(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return plain_response(http::status::method_not_allowed, "method not allowed\n", req);
    }
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::string body;
    std::string_view type;
    if (path == kLinkScriptPath) {
      body = link_script();
      type = asset_content_type(".js");
    } else {
      const AssetEntry* entry = config.assets ? find_asset(*config.assets, target) : nullptr;
      if (!entry) return plain_response(http::status::not_found, "no page\n", req);
      auto bytes = decompress_asset(*entry);
      if (!bytes) return plain_response(http::status::internal_server_error, bytes.error() + "\n", req);
      body = entry->path == "/index.html" ? with_link_script_tag(*bytes) : std::move(*bytes);
      type = entry->content_type;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, type);
    res.set("Content-Security-Policy", policy);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // A HEAD answer states the length GET would send but has no body; prepare_payload would
      // compute the length from the empty body.
      res.content_length(body.size());
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
    return res;
  }

  // Why an upgrade is refused, or none.
  std::optional<std::pair<http::status, std::string>> refuse_upgrade(
      const http::request<http::string_body>& req) {
    std::string_view target = req.target();
    if (target.substr(0, target.find('?')) != "/bridge")
      return std::pair{http::status::not_found, "no such socket\n"};
    // The link script copies the token from the URL hash undecoded, so query_param's decoding is
    // needed for a token with escaped characters to match.
    auto token = query_param(target, "token");
    if (!token || !secrets_equal(*token, config.token))
      return std::pair{http::status::unauthorized, "token required\n"};
    // A request without an Origin header passes this check, having already shown the token.
    if (auto it = req.find(http::field::origin); it != req.end() && !loopback_origin(it->value())) {
      return std::pair{http::status::forbidden, "origin refused\n"};
    }
    return std::nullopt;
  }

  Task<void> serve_connection(tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    plain.insert(stream);
    // Removes the stream on every way out of the coroutine, so close_all does not meet finished
    // connections; erasing one already removed for an upgrade does nothing.
    struct Forget {
      Impl* self;
      std::shared_ptr<beast::tcp_stream> s;
      ~Forget() { self->plain.erase(s); }
    } forget{this, stream};
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      boost::system::error_code ec;
      // Also ends idle kept-alive connections, whose next read fails after 60 seconds.
      stream->expires_after(std::chrono::seconds(60));
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      std::optional<http::response<http::string_body>> res;
      if (!host_allowed(req)) {
        res = plain_response(http::status::forbidden, "host refused\n", req);
      } else if (websocket::is_upgrade(req)) {
        if (auto why = refuse_upgrade(req)) {
          res = plain_response(why->first, why->second, req);
        } else {
          // The WebSocket stream has its own timeouts, so the HTTP deadline ends here. The
          // released socket moves into the Session, so this stream no longer belongs in `plain`.
          stream->expires_never();
          plain.erase(stream);
          co_await run_socket(stream->release_socket(), std::move(req));
          co_return;
        }
      } else {
        res = serve_file(req);
      }
      co_await http::async_write(*stream, *res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res->keep_alive()) {
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  // Takes the answers queued by TestDialogAnswerOp first in, first out, from one queue for all
  // sessions. `done` is called after the lock is released, so it can lead to another dialog
  // without blocking on answers_mu.
  void open_dialog(DialogOptions, std::function<void(DialogChoice)> done) {
    DialogChoice answer;
    {
      std::lock_guard lock(answers_mu);
      if (!dialog_answers.empty()) {
        answer = std::move(dialog_answers.front());
        dialog_answers.pop_front();
      }
    }
    done(std::move(answer));  // nothing queued: as if cancelled
  }

  void handle_text(const std::shared_ptr<Session>& s, std::string_view text) {
    auto send = sender(s);
    auto req = parse_bridge_request(text, /*allow_test_ops=*/true);
    if (!req) {
      send(format_answer(BridgeAnswer::error(req.error().message), req.error().id_json));
      return;
    }
    // Copied because *req is moved into the core below while `answer` still needs the id.
    auto id = req->id_json;
    auto answer = [send, id](BridgeAnswer a) { send(format_answer(a, id)); };
    if (auto* op = std::get_if<TestDialogAnswerOp>(&req->op)) {
      DialogChoice choice;
      // Without paths the choice stays empty, which stands for a cancelled dialog; an empty list
      // is a choice with no files.
      if (op->paths) {
        choice.emplace();
        for (auto& p : *op->paths) choice->emplace_back(p);
      }
      {
        std::lock_guard lock(answers_mu);
        dialog_answers.push_back(std::move(choice));
      }
      answer(BridgeAnswer::value("null"));
      return;
    }
    if (auto* op = std::get_if<TestDragOp>(&req->op)) {
      core.emit_drag(op->event, op->payload_json);
      answer(BridgeAnswer::value("null"));
      return;
    }
    core.handle(s->page, std::move(*req), answer);
  }

  // Runs one session from handshake to end. The page is added only after the handshake succeeds,
  // so a failed one leaves nothing to undo in the core.
  Task<void> run_socket(tcp::socket socket, http::request<http::string_body> req) {
    auto s = std::make_shared<Session>(std::move(socket));
    s->ws.read_message_max(kMaxMessageBytes);
    s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    sessions.insert(s);
    auto send = sender(s);
    // Both closures may be kept by the core. The first holds the session weakly, but the dialog
    // one has a bare `this` and must not be called once Impl is gone.
    s->page = core.add_page(PageLink{
        [send](std::string_view name, const std::string& payload) { send(format_event(name, payload)); },
        [this](DialogOptions o, std::function<void(DialogChoice)> done) {
          open_dialog(std::move(o), std::move(done));
        },
    });
    beast::flat_buffer buffer;
    for (;;) {
      co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!s->ws.got_text()) {
        send(format_answer(BridgeAnswer::error("bridge messages are text")));
      } else {
        const auto data = buffer.cdata();
        handle_text(s, std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    s->closed = true;
    core.remove_page(s->page);
    sessions.erase(s);
  }

  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // close_all closes the acceptor, which ends the pending accept with an error; is_open
        // tells that end from other failures, which are logged and retried.
        if (!acceptor.is_open()) co_return;
        log::warn(kLogTarget, "[TEST-BRIDGE] accept error: {}", ec.message());
        continue;
      }
      asio::co_spawn(*io, serve_connection(std::move(socket)), asio::detached);
    }
  }

  // Must run on the bridge's thread. Closing the sockets makes pending reads and writes fail, so
  // their coroutines end and leave the sets; those completions run later, not while the loops here
  // walk the sets.
  void close_all() {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : sessions) {
      s->closed = true;
      beast::get_lowest_layer(s->ws).socket().close(ec);
    }
    for (auto& p : plain) p->socket().close(ec);
  }
};

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBridge::~TestBridge() { stop(); }

Result<std::unique_ptr<TestBridge>> TestBridge::start(BridgeCore& core, TestBridgeConfig config) {
  auto impl = std::make_unique<Impl>(core, std::move(config));
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), impl->config.port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(
        fmt::format("test bridge cannot listen on 127.0.0.1:{}: {}", impl->config.port, ec.message()));
  // A restart replaces the process image; the listener must not survive into it.
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->port = impl->acceptor.local_endpoint().port();
  impl->config.policy.bridge_port = impl->port;
  impl->policy = content_security_policy(impl->config.policy);
  asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = impl->io] { io->run(); });
  log::info(kLogTarget, "[TEST-BRIDGE] listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

std::uint16_t TestBridge::port() const { return impl_->port; }

std::string TestBridge::address() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }

// A repeated call does nothing, so the destructor can follow an explicit stop. It must not be
// called on the bridge's own thread, which cannot join itself.
void TestBridge::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // The raw pointer stays valid because the join below comes before Impl is destroyed. run()
  // returns once the guard is reset and the remaining coroutines have ended.
  asio::post(*impl_->io, [impl = impl_.get()] { impl->close_all(); });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Whatever is still queued (answers that arrived late) is dropped with the context.
}

}  // namespace qb::desktop::host
