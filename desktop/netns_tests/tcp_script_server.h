// Scripted TCP listeners for the probe and scan tests: each port answers every connection
// with its script (bytes, then close; silence with the connection held open; a reply in two
// parts, the second only once the test releases it), and every request is recorded with the
// port and a sequence number across all ports, so a test sees the order of the probes. The
// listeners run on a thread of their own; every method is safe from any thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/channel.h"
#include "base/src/runtime.h"

namespace qb::desktop::testing {

struct TcpScript {
  std::string reply;
  bool hold_open = false;   // after the reply (or instead of one), keep the connection
  std::string second_part{};  // sent once release() is called
};

struct TcpRequest {
  std::uint16_t port = 0;
  std::string bytes;
  int seq = 0;
};

class TcpScriptServer {
 public:
  TcpScriptServer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TcpScriptServer() {
    asio::post(io_, [this] {
      for (auto& a : acceptors_) a.close();
      for (auto& s : held_) {
        boost::system::error_code ec;
        s.close(ec);
      }
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Listens on `address`:`port` with `script`; false when the port cannot be bound.
  bool listen(std::uint16_t port, TcpScript script, const std::string& address = "127.0.0.1") {
    std::promise<bool> bound;
    auto f = bound.get_future();
    asio::post(io_, [&, port, script] {
      auto& a = acceptors_.emplace_back(io_);
      boost::system::error_code ec;
      asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
      a.open(ep.protocol(), ec);
      if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) a.bind(ep, ec);
      if (!ec) a.listen(1024, ec);
      bound.set_value(!ec);
      if (!ec) asio::co_spawn(io_, accept_loop(a, port, script), asio::detached);
    });
    return f.get();
  }

  // Lets every connection waiting on its second part send it.
  void release() {
    asio::post(io_, [this] {
      released_ = true;
      for (auto& c : waiting_) c.try_send(true);
    });
  }

  std::vector<TcpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (bounded) until `n` requests are recorded.
  bool wait_requests(std::size_t n, std::chrono::seconds patience = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return requests_.size() >= n; });
  }
  std::vector<std::uint16_t> ports_in_order() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : requests()) out.push_back(r.port);
    return out;
  }

 private:
  Task<void> accept_loop(asio::ip::tcp::acceptor& a, std::uint16_t port, TcpScript script) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket), port, script), asio::detached);
    }
  }

  // The request ends at its empty line, or after the 20 bytes of a multistream header.
  static bool complete(const std::string& r) {
    if (!r.empty() && r[0] == '\x13') return r.size() >= 20;
    return r.find("\r\n\r\n") != std::string::npos;
  }

  Task<void> serve(asio::ip::tcp::socket socket, std::uint16_t port, TcpScript script) {
    boost::system::error_code ec;
    std::string request;
    char buf[4096];
    while (!complete(request)) {
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      request.append(buf, n);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back({port, request, static_cast<int>(requests_.size())});
    }
    cv_.notify_all();
    if (!script.reply.empty())
      co_await asio::async_write(socket, asio::buffer(script.reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!script.second_part.empty()) {
      if (!released_) {
        auto& gate = waiting_.emplace_back(io_.get_executor(), 1);
        (void)co_await gate.receive();
      }
      co_await asio::async_write(socket, asio::buffer(script.second_part),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script.hold_open) held_.push_back(std::move(socket));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::list<asio::ip::tcp::acceptor> acceptors_;
  std::list<asio::ip::tcp::socket> held_;
  std::list<Channel<bool>> waiting_;
  bool released_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TcpRequest> requests_;
  std::thread thread_;
};

}  // namespace qb::desktop::testing
