// UPnP port mapping against a fake Internet gateway written here: it answers the SSDP search
// on 239.255.255.250:1900 (multicast is routed to lo in the test's namespace), serves the
// device and service descriptions and answers the SOAP control calls as the test scripts
// them, recording every request. The mapping task runs on a ManualClock with the real
// miniupnpc client, so its 2700 s renewals and its retries take no time.
#include "desktop/src/discovery/upnp_mapping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "desktop/src/state/helpers.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::desktop::upnp_mapping_test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// This string is both the serviceType in the device description and the namespace of the success
// answers, so the two can't drift apart. Incoming calls aren't checked against it: serve_one drops
// the part of SOAPAction before the '#'.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// What the gateway answers, changed by the test between passes. An error code of 0 is success.
struct IgdScript {
  // Refusals are scripted per protocol and per action, so a test can refuse the requested port and
  // still let AddAnyPortMapping grant another one.
  int add_port_tcp = 0, add_port_udp = 0;
  int any_port_tcp = 0, any_port_udp = 0;
  // The port AddAnyPortMapping reports when it succeeds, whatever port the call asked for.
  std::uint16_t granted_tcp = 40001, granted_udp = 40002;
  int external_error = 0;
  std::string external_ip = "198.51.100.20";
  // When false, a search gets no reply but is still recorded.
  bool answer_search = true;
};

struct SoapCall {
  std::string action;  // "AddPortMapping", ...
  std::string body;
  std::string arg(std::string_view name) const {
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    const auto a = body.find(open);
    if (a == std::string::npos) return "<none>";
    const auto b = body.find(close, a);
    return body.substr(a + open.size(), b - a - open.size());
  }
};

// The coroutines run on one thread of the object's own, while the test scripts and reads from
// another; the script and the three logs they share are guarded by mu_. A search leads the client
// to the HTTP port, where serve_one hands SOAP calls to control().
class FakeIgd {
 public:
  // HTTP listens on port 0, so the system picks a free port; answer_searches reads the real one
  // back for its LOCATION header. The setup calls take no error code, so a failure such as port
  // 1900 being unavailable throws out of the constructor.
  FakeIgd() : ssdp_(io_), http_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ssdp_.open(udp::v4());
    ssdp_.set_option(asio::socket_base::reuse_address(true));
    ssdp_.bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
    // The second address selects the interface to join on, here lo.
    ssdp_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"),
                                                     asio::ip::make_address_v4("127.0.0.1")));
    asio::co_spawn(io_, answer_searches(), asio::detached);
    asio::co_spawn(io_, serve_http(), asio::detached);
    // Started last: both coroutines are already queued, so run() has work and doesn't return at
    // once, and the thread finds the members it uses constructed.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go, since the coroutines it runs use them. After
  // stop() pending operations aren't resumed, so an open connection doesn't delay the join.
  ~FakeIgd() {
    io_.stop();
    thread_.join();
  }

  // `change` runs with mu_ held, so control() sees a change of several fields either whole or not
  // at all. It must not call the accessors of this object, which lock the same non-recursive
  // mutex. Fields it leaves alone keep their values from earlier changes.
  void script(const std::function<void(IgdScript&)>& change) {
    std::lock_guard lock(mu_);
    change(script_);
  }
  std::vector<std::string> searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }
  std::vector<std::string> fetched() const {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  std::vector<SoapCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // `from` is an index into the log of all actions, not into the filtered result. A test keeps
  // calls().size() as a mark before a step and passes it here to see just the calls made since; a
  // mark at the end of the log gives an empty result.
  std::vector<SoapCall> calls_of(std::string_view action, std::size_t from = 0) const {
    std::vector<SoapCall> out;
    const auto all = calls();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].action == action) out.push_back(all[i]);
    return out;
  }

 private:
  Task<void> answer_searches() {
    char buf[2048];
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await ssdp_.async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
      // A receive error ends the coroutine, and the gateway then answers no further searches.
      if (ec) co_return;
      const std::string text(buf, n);
      // Other datagrams reaching port 1900 are neither recorded nor answered, so searches() counts
      // M-SEARCH requests alone.
      if (!text.starts_with("M-SEARCH")) continue;
      bool answer = false;
      {
        // The search is logged and the flag read under one lock, in a block that ends before the
        // send below: the mutex must not stay held while the coroutine is suspended.
        std::lock_guard lock(mu_);
        searches_.push_back(text);
        answer = script_.answer_search;
      }
      if (!answer) continue;
      // The reply names the InternetGatewayDevice type whatever ST the search asked for. It goes
      // by unicast to the sender, and its LOCATION is how the client learns the HTTP port.
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
          "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: "
          "uuid:fake-igd::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Linux "
          "UPnP/1.1 "
          "fake/1\r\nLOCATION: http://127.0.0.1:{}/rootDesc.xml\r\n\r\n",
          http_.local_endpoint().port());
      co_await ssdp_.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Task<void> serve_http() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await http_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a slow client doesn't keep the next one
      // from being accepted.
      asio::co_spawn(io_, serve_one(std::move(socket)), asio::detached);
    }
  }

  static std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
  }
  // A refusal in the form UPnP control uses: HTTP status 500 with the error code inside a
  // UPnPError element. The code is what the client gets to see as the reason.
  static std::pair<int, std::string> fault(int code) {
    return {
        500,
        envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                 "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                 std::to_string(code) +
                 "</errorCode><errorDescription>Refused</errorDescription></UPnPError></detail></s:Fault>")};
  }
  // The response element is the action's name plus "Response", and `args` is ready-made XML put
  // inside it unescaped.
  static std::pair<int, std::string> ok(const std::string& action, const std::string& args = "") {
    return {200, envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + args + "</u:" + action +
                          "Response>")};
  }

  std::pair<int, std::string> control(const SoapCall& c) {
    // Held for the whole call, so the answer comes from one state of the script. That is fine here
    // because this is a plain function that never suspends.
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so refused calls show up in calls() as well.
    calls_.push_back(c);
    const bool tcp_call = c.arg("NewProtocol") == "TCP";
    if (c.action == "GetStatusInfo")
      return ok(c.action,
                "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                "</NewLastConnectionError><NewUptime>100</NewUptime>");
    if (c.action == "AddPortMapping") {
      const int e = tcp_call ? script_.add_port_tcp : script_.add_port_udp;
      return e ? fault(e) : ok(c.action);
    }
    if (c.action == "AddAnyPortMapping") {
      const int e = tcp_call ? script_.any_port_tcp : script_.any_port_udp;
      const auto port = tcp_call ? script_.granted_tcp : script_.granted_udp;
      return e ? fault(e) : ok(c.action, "<NewReservedPort>" + std::to_string(port) + "</NewReservedPort>");
    }
    // Deleting succeeds even for a mapping that was never added, as the gateway keeps no table;
    // tests check the recorded calls instead.
    if (c.action == "DeletePortMapping") return ok(c.action);
    if (c.action == "GetExternalIPAddress")
      return script_.external_error
                 ? fault(script_.external_error)
                 : ok(c.action, "<NewExternalIPAddress>" + script_.external_ip + "</NewExternalIPAddress>");
    return fault(401);
  }

  // Serves one request and then lets the socket close with the coroutine, which the "Connection:
  // close" header announces to the client.
  Task<void> serve_one(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Stays 404 for paths that aren't served, such as /WANCfg.xml, which the device description
    // mentions.
    std::pair<int, std::string> answer{404, ""};
    const std::string target(req.target());
    if (req.method() == http::verb::get) {
      {
        std::lock_guard lock(mu_);
        fetched_.push_back(target);
      }
      if (target == "/rootDesc.xml") answer = {200, root_description()};
      if (target == "/WANIPCn.xml") answer = {200, "<?xml version=\"1.0\"?><scpd/>"};
    } else if (req.method() == http::verb::post && target == "/ctl/IPConn") {
      // Keeps what follows the '#' and drops the closing quote, so the quoted header ends up as
      // AddPortMapping. Without a '#', find() gives npos, npos + 1 wraps to 0 and the whole value
      // is kept; such an action then gets the 401 fault from control().
      std::string action(req["SOAPAction"]);
      // "urn:...:WANIPConnection:1#AddPortMapping", quoted.
      action = action.substr(action.find('#') + 1);
      if (!action.empty() && action.back() == '"') action.pop_back();
      answer = control(SoapCall{action, req.body()});
    }
    http::response<http::string_body> res(static_cast<http::status>(answer.first), 11);
    res.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    res.set(http::field::connection, "close");
    res.body() = answer.second;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Nests the devices as the standard gateway does: InternetGatewayDevice, WANDevice,
  // WANConnectionDevice, with the kService entry innermost. Its controlURL, /ctl/IPConn, must
  // match the path serve_one accepts for POST. The URLs are relative, so the client resolves them
  // against the address it fetched this from.
  static std::string root_description() {
    return std::string(
               "<?xml version=\"1.0\"?>\r\n<root "
               "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1"
               "</major><minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:"
               "InternetGatewayDevice:1</deviceType><friendlyName>Fake "
               "gateway</friendlyName><UDN>uuid:fake-igd</UDN>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</"
               "deviceType><serviceList>"
               "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</"
               "controlURL>"
               "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></"
               "serviceList>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</"
               "deviceType>"
               "<serviceList><service><serviceType>") +
           kService +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn"
           "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>"
           "</serviceList></device></deviceList></device></deviceList></device></root>";
  }

  // Declared first because the sockets below are built from it and must be destroyed before it.
  asio::io_context io_;
  udp::socket ssdp_;
  tcp::acceptor http_;
  mutable std::mutex mu_;
  IgdScript script_;
  std::vector<std::string> searches_;
  std::vector<std::string> fetched_;
  std::vector<SoapCall> calls_;
  std::thread thread_;
};

// The mapping task on a thread of its own with a ManualClock, and what it sends the network.
class UpnpRun {
 public:
  UpnpRun(std::uint16_t tcp_port, std::uint16_t udp_port)
      : local_(p2p::Keypair::generate().peer_id()), status_(make_cell<NetworkStatus>()) {
    auto channels = make_network_channels(io_.get_executor());
    // The test keeps the receiving side of the command channel: collect() stands in for the
    // network task, so the addresses the mapping task registers can be read from address_log().
    commands_.emplace(channels.commands);
    NetworkHandle net(io_.get_executor(), channels.commands, channels.downloads, channels.seeks, clock_);
    discovery::UpnpOptions o;
    o.client = platform::make_igd_client();
    // The client's blocking calls go to this pool, which leaves the io thread free to run the
    // coroutines meanwhile.
    o.blocking = &pool_;
    o.clock = &clock_;
    // The documentation range stands for the public internet here.
    o.is_global = [](const boost::asio::ip::address& a) {
      return p2p::autonat::is_global_ip(a) ||
             (a.is_v4() && (a.to_v4().to_uint() >> 8) == ((198u << 16) | (51u << 8) | 100u));
    };
    o.local_ipv4 = [](std::string_view ip, std::uint16_t port) { return bind_any_udp_socket(ip, port); };
    asio::co_spawn(io_, discovery::run_upnp_mapping(local_, net, status_, tcp_port, udp_port, std::move(o)),
                   asio::detached);
    asio::co_spawn(io_, collect(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The io thread ends first, so no coroutine can hand the pool new work; join() then waits for a
  // client call still in progress before the members are destroyed.
  ~UpnpRun() {
    io_.stop();
    thread_.join();
    pool_.join();
  }

  ManualClock& clock() { return clock_; }
  std::string peer_prefix() const { return local_.to_base58().substr(0, 8); }
  // Both fields are read in one with() call, so the pair belongs to one state of the cell.
  std::pair<std::string, std::string> status() const {
    return status_->with([](const NetworkStatus& s) { return std::pair{s.upnp_status, s.upnp_detail}; });
  }
  // The same result is also published as an entry in the strategies list; nullopt means that no
  // entry named "UPnP" exists yet.
  std::optional<NamedStatus> strategy() const {
    return status_->with([](const NetworkStatus& s) -> std::optional<NamedStatus> {
      for (const auto& e : s.strategies)
        if (e.name == "UPnP") return e;
      return std::nullopt;
    });
  }
  // "+addr" for every address registered, "-addr" for every one withdrawn, in order.
  std::vector<std::string> address_log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Waits (bounded) until the task shows `state` with `detail` and sleeps on the clock.
  bool wait_settled(const std::string& state, const std::string& detail) {
    // 3000 rounds of 10 ms, so about 30 s of real time; the manual clock doesn't move here.
    for (int i = 0; i < 3000; ++i) {
      // The sleeper matters as much as the text: the test may advance the clock only once the task
      // waits on it, or the step would not count towards that wait. Successive stages of the test
      // expect different texts, so a status left over from the stage before can't match.
      if (status() == std::pair{state, detail} && clock_.sleepers() == 1) {
        // Checked once, with no further polling: when the strategies entry disagrees with the
        // status the task has settled on, the result is false at once.
        auto s = strategy();
        return s && s->status == state && s->detail == detail;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "still " << status().first << " / " << status().second << " awaiting " << state << " / "
                  << detail;
    return false;
  }

 private:
  // Runs until receive() yields nothing. Commands other than the two address ones are taken and
  // dropped. The lock is taken after the wait and released at the end of each round, so it isn't
  // held across a suspension.
  Task<void> collect() {
    for (;;) {
      auto cmd = co_await commands_->receive();
      if (!cmd) co_return;
      std::lock_guard lock(mu_);
      if (auto* a = std::get_if<net_cmd::AddExternalAddress>(&*cmd))
        log_.push_back("+" + a->addr.to_string());
      if (auto* r = std::get_if<net_cmd::RemoveExternalAddress>(&*cmd))
        log_.push_back("-" + r->addr.to_string());
    }
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  ManualClock clock_;
  PeerId local_;
  Cell<NetworkStatus> status_;
  std::optional<NetworkCommandChannel> commands_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::thread thread_;
};

// One long scenario in which each stage starts from the state the last one left: the script's
// fields, the registered addresses and the retry count all carry over, so stages can't be
// reordered or removed on their own.
TEST(UpnpMapping, MapsRenewsFailsWithdrawsAndRetries) {
  FakeIgd igd;
  constexpr std::uint16_t kTcp = 4101, kUdp = 4102;
  const std::string tcp_listen = "/ip4/198.51.100.20/tcp/4101",
                    udp_listen = "/ip4/198.51.100.20/udp/4102/quic-v1";
  // First pass: the listen port is refused for TCP, another one granted.
  igd.script([](IgdScript& s) { s.add_port_tcp = 718; });
  // The constructor starts the first pass, so the script has to be set before this line. Declared
  // after `igd`, the run is destroyed first, while its gateway still exists.
  UpnpRun run(kTcp, kUdp);
  // 40001 is granted_tcp, reached through AddAnyPortMapping after the refusal; UDP keeps its
  // listen port 4102 because its first request succeeds.
  ASSERT_TRUE(run.wait_settled("ok", "Puertos mapeados: TCP:40001 + UDP:4102 (IP: 198.51.100.20)"));
  EXPECT_EQ(run.address_log(), (std::vector<std::string>{"+/ip4/198.51.100.20/tcp/40001", "+" + udp_listen}));
  {
    ASSERT_EQ(igd.searches().size(), 1u);
    const std::string m = igd.searches()[0];
    EXPECT_TRUE(m.starts_with("M-SEARCH * HTTP/1.1\r\n")) << m;
    for (const char* line :
         {"HOST: 239.255.255.250:1900\r\n", "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n",
          "MAN: \"ssdp:discover\"\r\n", "MX: 3\r\n"})
      EXPECT_NE(m.find(line), std::string::npos) << line << " in " << m;
    EXPECT_EQ(igd.fetched().front(), "/rootDesc.xml");
    const auto adds = igd.calls_of("AddPortMapping");
    // Two calls although one was refused: TCP, which failed, and UDP. The single AddAnyPortMapping
    // below shows that only the refused protocol falls back.
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].arg("NewProtocol"), "TCP");
    EXPECT_EQ(adds[0].arg("NewExternalPort"), "4101");
    EXPECT_EQ(adds[0].arg("NewInternalPort"), "4101");
    EXPECT_EQ(adds[0].arg("NewInternalClient"), "127.0.0.1");
    // The lease is 900 s longer than the 2700 s between renewals, so a mapping is renewed before
    // it runs out.
    EXPECT_EQ(adds[0].arg("NewLeaseDuration"), "3600");
    EXPECT_EQ(adds[0].arg("NewPortMappingDescription"), "QuillBeam TCP " + run.peer_prefix());
    EXPECT_EQ(adds[1].arg("NewProtocol"), "UDP");
    EXPECT_EQ(adds[1].arg("NewExternalPort"), "4102");
    EXPECT_EQ(adds[1].arg("NewPortMappingDescription"), "QuillBeam UDP " + run.peer_prefix());
    const auto any = igd.calls_of("AddAnyPortMapping");
    ASSERT_EQ(any.size(), 1u);
    EXPECT_EQ(any[0].arg("NewProtocol"), "TCP");
    EXPECT_EQ(any[0].arg("NewInternalPort"), "4101");
    EXPECT_EQ(any[0].arg("NewLeaseDuration"), "3600");
    EXPECT_EQ(any[0].arg("NewPortMappingDescription"), "QuillBeam TCP " + run.peer_prefix());
  }

  // Renewal after 2700 s: the listen port is asked for first again; UDP is refused both ways,
  // so only TCP is registered and the addresses of the first pass that lead nowhere now go.
  std::size_t mark = igd.calls().size();
  igd.script([](IgdScript& s) {
    s.add_port_tcp = 0;
    s.add_port_udp = 718;
    s.any_port_udp = 728;
  });
  // Stopping one second short and finding no new call pins the renewal to 2700 s exactly; the next
  // second sets it off.
  run.clock().advance(2699s);
  EXPECT_EQ(igd.calls().size(), mark);
  run.clock().advance(1s);
  ASSERT_TRUE(run.wait_settled("ok", "TCP:4101 mapeado (UDP falló) (IP: 198.51.100.20)"));
  EXPECT_EQ(igd.calls_of("AddPortMapping", mark).at(0).arg("NewExternalPort"), "4101");
  EXPECT_EQ(igd.searches().size(), 1u);  // the gateway is kept
  // The whole log is compared, so the order counts too: both old addresses are withdrawn before
  // the new TCP one is added.
  EXPECT_EQ(run.address_log(),
            (std::vector<std::string>{"+/ip4/198.51.100.20/tcp/40001", "+" + udp_listen,
                                      "-/ip4/198.51.100.20/tcp/40001", "-" + udp_listen, "+" + tcp_listen}));

  // Both refused at the next renewal: no external-address request, the address taken back,
  // and a new search after 60 s.
  mark = igd.calls().size();
  // UDP needs no change: its refusals, 718 and 728, are still in force from the previous stage, so
  // now both protocols fail both ways.
  igd.script([](IgdScript& s) {
    s.add_port_tcp = 718;
    s.any_port_tcp = 728;
  });
  run.clock().advance(2700s);
  ASSERT_TRUE(run.wait_settled("fail", "No se pudieron mapear puertos"));
  EXPECT_TRUE(igd.calls_of("GetExternalIPAddress", mark).empty());
  EXPECT_EQ(run.address_log().back(), "-" + tcp_listen);
  // The baseline for the two stages that follow, which must register and withdraw nothing.
  const std::size_t logged = run.address_log().size();

  // A private answer, then 0.0.0.0: nothing registered, the mappings just made are deleted
  // again, and each retry waits twice as long.
  auto deleted_since = [&](std::size_t from) {
    std::vector<std::string> out;
    for (const auto& c : igd.calls_of("DeletePortMapping", from))
      out.push_back(c.arg("NewProtocol") + ":" + c.arg("NewExternalPort"));
    return out;
  };
  const std::vector<std::string> both = {"TCP:4101", "UDP:4102"};
  igd.script([](IgdScript& s) {
    // With both first requests accepted again, the any-port refusals still in the script no longer
    // matter. The passes now fail on the external address alone, after the mappings were made.
    s.add_port_tcp = s.add_port_udp = 0;
    s.external_ip = "10.0.0.1";
  });
  run.clock().advance(59s);
  EXPECT_EQ(igd.searches().size(), 1u);
  // Marked just before the second that starts the retry, so deleted_since() counts the deletions
  // of this pass only.
  mark = igd.calls().size();
  run.clock().advance(1s);
  ASSERT_TRUE(run.wait_settled("fail", "IP externa no pública: 10.0.0.1"));
  EXPECT_EQ(igd.searches().size(), 2u);
  EXPECT_EQ(deleted_since(mark), both);
  igd.script([](IgdScript& s) { s.external_ip = "0.0.0.0"; });
  // This is the second failure in a row, so the wait is 120 s: nothing after 119, a new search
  // with the next second. The third failure makes it 240 s.
  run.clock().advance(119s);
  EXPECT_EQ(igd.searches().size(), 2u);
  mark = igd.calls().size();
  run.clock().advance(1s);
  ASSERT_TRUE(run.wait_settled("fail", "IP externa no pública: 0.0.0.0"));
  EXPECT_EQ(deleted_since(mark), both);
  EXPECT_EQ(run.address_log().size(), logged);

  // After 240 s a good pass, then a renewal whose external-address request is refused: the
  // addresses go, and the wait starts at 60 s again.
  igd.script([](IgdScript& s) { s.external_ip = "198.51.100.20"; });
  // The good pass after this wait also puts the next one back to the 2700 s renewal interval.
  run.clock().advance(240s);
  ASSERT_TRUE(run.wait_settled("ok", "Puertos mapeados: TCP:4101 + UDP:4102 (IP: 198.51.100.20)"));
  igd.script([](IgdScript& s) { s.external_error = 501; });
  run.clock().advance(2700s);
  ASSERT_TRUE(run.wait_settled("fail", "No se pudo obtener IP externa"));
  const auto tail = run.address_log();
  // Guards the iterator arithmetic below: end() - 4 is undefined on a shorter log.
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(tail.end() - 4, tail.end()),
      (std::vector<std::string>{"+" + tcp_listen, "+" + udp_listen, "-" + tcp_listen, "-" + udp_listen}));

  // The gateway is gone: the search fails and is tried again 120 s later.
  igd.script([](IgdScript& s) { s.answer_search = false; });
  const std::size_t searches = igd.searches().size();
  // 60 s is enough because the good pass reset the failure count; had it run on, the wait would be
  // longer than 240 s.
  run.clock().advance(60s);
  ASSERT_TRUE(run.wait_settled("fail", "Gateway no encontrado"));
  // Compared with "greater" and not an exact count, since a client that gets no answer may send
  // more than one search.
  EXPECT_GT(igd.searches().size(), searches);
}

// The wait is 60 s doubled per further failure: the sixth gives 60 * 32 = 1920 s, and the seventh
// would give 3840 s but is cut to 2700 s. The count of 100 checks that the cap still holds where
// plain doubling would overflow.
TEST(UpnpMapping, RetryWaitsDoubleUpTo2700s) {
  EXPECT_EQ(discovery::upnp_retry_delay(1), 60s);
  EXPECT_EQ(discovery::upnp_retry_delay(2), 120s);
  EXPECT_EQ(discovery::upnp_retry_delay(6), 1920s);
  EXPECT_EQ(discovery::upnp_retry_delay(7), 2700s);
  EXPECT_EQ(discovery::upnp_retry_delay(100), 2700s);
}

}  // namespace
}  // namespace qb::desktop::upnp_mapping_test
