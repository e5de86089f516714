// Our stack against real js-libp2p peers (node processes on 127.0.0.1), both directions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/tests/test_util.h"

extern char** environ;

namespace qb::net {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

const std::string kPskFile =
    "/key/swarm/psk/1.0.0/\n/base16/\n0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829\n";

// One js-libp2p peer process talking JSON lines over its stdin and stdout.
class JsPeer {
 public:
  JsPeer(asio::any_io_executor ex, bool with_psk) : out_(ex) {
    std::string dir =
        std::string(std::getenv("QB_SOURCE_DIR") ? std::getenv("QB_SOURCE_DIR") : ".") + "/tests/interop";
    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.push_back(*e);
    if (with_psk) env_s.push_back("QB_PSK_FILE=" + kPskFile);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {"node", "--import", "./polyfill.mjs", "peer.mjs", nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_.assign(out_pipe[0]);
  }
  ~JsPeer() {
    // Killed, not stopped: a graceful stop would wait for our side, whose thread this blocks.
    ::kill(pid_, SIGKILL);
    ::close(in_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  void kill_now() { ::kill(pid_, SIGKILL); }
  void command(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line; {"event": "eof"} when the peer is gone or silent for 30 s.
  Task<nlohmann::json> next() {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto r =
        co_await (asio::async_read_until(out_, buf_, '\n', asio::redirect_error(asio::use_awaitable, ec)) ||
                  Clock::real().sleep_for(30s));
    if (r.index() == 1 || ec) co_return nlohmann::json{{"event", "eof"}};
    std::size_t n = std::get<0>(r);
    std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    co_return nlohmann::json::parse(line);
  }
  Task<nlohmann::json> next_event(const std::string& name) {
    while (true) {
      auto j = co_await next();
      if (j.value("event", "") == name || j.value("event", "") == "eof" || j.value("event", "") == "error")
        co_return j;
    }
  }

 private:
  pid_t pid_ = 0;
  int in_fd_ = -1;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
};

struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  Multiaddr addr;
};

Task<Ours> our_node(asio::any_io_executor ex, bool with_psk) {
  SwarmConfig cfg;
  cfg.upgrade_timeout = 5s;
  if (with_psk) cfg.upgrade.psk = *PreSharedKey::parse_key_file(kPskFile);
  Ours n;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0", "qb-interop/1"});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping::Config{});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  while (true) {
    auto e = co_await n.swarm->next_event();
    if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e)) {
      n.addr = l->address;
      break;
    }
  }
  co_return n;
}

class Interop : public ::testing::TestWithParam<bool> {};

TEST_P(Interop, BothDirectionsIdentifyAndPing) {
  bool with_psk = GetParam();
  run([with_psk](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, with_psk);
    auto hello = co_await js.next();
    CO_ASSERT_TRUE(hello.contains("peer"));
    auto js_addr = *Multiaddr::parse(hello["addrs"][0].get<std::string>());
    auto js_id = *PeerId::parse(hello["peer"].get<std::string>());
    auto ours = co_await our_node(ex, with_psk);
    // We dial js.
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{js_id, {js_addr}}));
    std::optional<identify::Info> got;
    while (!got) {
      auto e = co_await ours.id->next_event();
      if (auto* r = std::get_if<identify::event::Received>(&e)) got = r->info;
      if (auto* er = std::get_if<identify::event::Error>(&e)) {
        ADD_FAILURE() << er->error;
        co_return;
      }
    }
    EXPECT_EQ(got->agent_version, "js-interop/1.0");
    auto p = co_await ours.ping->next_event();
    EXPECT_TRUE(p.result) << p.result.error();
    auto jid = co_await js.next_event("identify");
    EXPECT_EQ(jid.value("agent", ""), "qb-interop/1");
    EXPECT_EQ(jid.value("protocolVersion", ""), "/qb-interop/1.0.0");
    // A second js peer dials us and pings.
    JsPeer js2(ex, with_psk);
    co_await js2.next();
    js2.command("ping " + ours.addr.to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58());
    auto pinged = co_await js2.next_event("pinged");
    EXPECT_EQ(pinged.value("event", ""), "pinged") << pinged.dump();
    ours.swarm->shutdown();
  });
}

TEST(InteropPnet, WrongKeyFailsCleanly) {
  run([](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, true);
    auto hello = co_await js.next();
    CO_ASSERT_TRUE(hello.contains("peer"));
    auto ours = co_await our_node(ex, false);  // no key at all
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{*PeerId::parse(hello["peer"].get<std::string>()),
                                             {*Multiaddr::parse(hello["addrs"][0].get<std::string>())}}));
    while (true) {
      auto e = co_await ours.swarm->next_event();
      if (std::holds_alternative<swarm_event::ConnectionEstablished>(e)) {
        ADD_FAILURE() << "connected without the key";
        break;
      }
      if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) break;
    }
    ours.swarm->shutdown();
  });
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKey, Interop, ::testing::Bool());

}  // namespace
}  // namespace qb::net
