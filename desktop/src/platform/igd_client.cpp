/*
 * Finds an Internet gateway with miniupnpc and sends it port mapping commands. A search yields an
 * IgdGateway holding the control URL and service type, and callers pass that value back into each
 * command, so the client itself keeps no state between calls. Library result codes become error
 * texts, and numbers travel as decimal strings in both directions.
 */
#include "desktop/src/platform/igd_client.h"

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>
#include <string_view>

namespace qb::desktop::platform {

namespace {

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// Each search waits this long for answers (it also makes the M-SEARCH's MX 3); three of them
// make the search's time-out of about 10 s.
constexpr int kSearchDelayMs = 3000;
constexpr int kSearchAttempts = 3;

const char* igd_protocol_text(IgdProtocol p) { return p == IgdProtocol::tcp ? "TCP" : "UDP"; }

// strupnperror gives null for codes it does not know, so the bare number is reported then.
std::string igd_command_error(int code) {
  const char* text = strupnperror(code);
  return text ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

// "http://10.0.0.1:5000/ctl/IPConn" as its IP and port (80 when it names none).
bool igd_split_control_url(std::string_view url, std::string& ip, std::uint16_t& port) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  url = url.substr(0, url.find('/'));
  const auto colon = url.rfind(':');
  port = 80;
  if (colon != std::string_view::npos && url.find(']') == std::string_view::npos) {
    std::uint16_t p = 0;
    const auto [end, ec] = std::from_chars(url.data() + colon + 1, url.data() + url.size(), p);
    // The port must be digits to the end and fit 16 bits: "80x" leaves a rest and "70000"
    // overflows, and either refuses the URL.
    if (ec != std::errc() || end != url.data() + url.size()) return false;
    port = p;
    url = url.substr(0, colon);
  }
  ip = std::string(url);
  return !ip.empty();
}

class MiniupnpcClient final : public IgdClient {
 public:
  std::expected<IgdGateway, std::string> search() override {
    // Holds the reason of the latest failed attempt, which is what the caller gets once all
    // attempts are used up.
    std::string last = "no answer";
    for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
      int error = 0;
      // The last arguments choose IPv4 and a multicast TTL of 2. A null list with error 0 means
      // that nobody answered in time.
      UPNPDev* devices = upnpDiscoverDevice(kGatewayType, kSearchDelayMs, nullptr, nullptr,
                                            UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      if (!devices) {
        last = error != 0 ? fmt::format("discovery error {}", error) : "no answer";
        continue;
      }
      UPNPUrls urls{};
      IGDdatas data{};
      char lan[64] = {};
      const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
      // The answers can go now, because urls and data hold their own copies of what was read from
      // them.
      freeUPNPDevlist(devices);
      // Results 1 and 2 both stand for an Internet gateway; other devices that answered are not
      // accepted.
      if (found == 1 || found == 2) {
        IgdGateway g;
        // The strings are copied into g before FreeUPNPUrls releases the library's own; reading
        // urls after that call would touch freed memory.
        g.control_url = urls.controlURL ? urls.controlURL : "";
        g.service_type = data.first.servicetype;
        const bool split = igd_split_control_url(g.control_url, g.control_ip, g.control_port);
        FreeUPNPUrls(&urls);
        if (split) return g;
        last = fmt::format("unusable control URL \"{}\"", g.control_url);
        continue;
      }
      // Other non-zero results may also have filled urls with allocated strings.
      if (found != 0) FreeUPNPUrls(&urls);
      last = "no Internet gateway among the answers";
    }
    return std::unexpected(last);
  }

  std::expected<void, std::string> add_port(const IgdGateway& g, std::uint16_t external_port,
                                            const IgdMapping& m) override {
    const std::string ext = std::to_string(external_port), in = std::to_string(m.internal_port),
                      lease = std::to_string(m.lease_seconds);
    // The null argument is the remote host: naming none leaves the mapping open to every peer. The
    // lease is in seconds.
    const int r = UPNP_AddPortMapping(g.control_url.c_str(), g.service_type.c_str(), ext.c_str(), in.c_str(),
                                      m.internal_ip.c_str(), m.description.c_str(),
                                      igd_protocol_text(m.protocol), nullptr, lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(igd_command_error(r));
    return {};
  }

  std::expected<std::uint16_t, std::string> add_any_port(const IgdGateway& g, const IgdMapping& m) override {
    const std::string in = std::to_string(m.internal_port), lease = std::to_string(m.lease_seconds);
    // Room for the five digits of 65535 and the terminator.
    char granted[8] = {};
    // The internal port is also passed as the wished external port; the gateway may grant another,
    // which it writes to granted.
    const int r = UPNP_AddAnyPortMapping(g.control_url.c_str(), g.service_type.c_str(), in.c_str(),
                                         in.c_str(), m.internal_ip.c_str(), m.description.c_str(),
                                         igd_protocol_text(m.protocol), nullptr, lease.c_str(), granted);
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(igd_command_error(r));
    std::uint16_t port = 0;
    const std::string_view text(granted);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The gateway's answer is checked like any foreign input: an empty text, trailing characters,
    // a number above 65535 and port 0 all count as failure, although the command itself succeeded.
    if (ec != std::errc() || end != text.data() + text.size() || port == 0)
      return std::unexpected(fmt::format("unusable granted port \"{}\"", text));
    return port;
  }

  std::expected<void, std::string> remove_port(const IgdGateway& g, IgdProtocol protocol,
                                               std::uint16_t external_port) override {
    const std::string ext = std::to_string(external_port);
    const int r = UPNP_DeletePortMapping(g.control_url.c_str(), g.service_type.c_str(), ext.c_str(),
                                         igd_protocol_text(protocol), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(igd_command_error(r));
    return {};
  }

  std::expected<std::string, std::string> external_address(const IgdGateway& g) override {
    // An IPv4 address in text form takes at most 16 bytes with its terminator. The text is passed
    // on without being parsed.
    char ip[40] = {};
    const int r = UPNP_GetExternalIPAddress(g.control_url.c_str(), g.service_type.c_str(), ip);
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(igd_command_error(r));
    return std::string(ip);
  }
};

}  // namespace

std::shared_ptr<IgdClient> make_igd_client() { return std::make_shared<MiniupnpcClient>(); }

}  // namespace qb::desktop::platform
