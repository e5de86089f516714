// A client of the local network's UPnP Internet Gateway Device (IGD:1, WANIPConnection:1):
// the SSDP search for a gateway, the two ways of asking for a port mapping, its removal and the
// question for the external address. Every call blocks on the network (callers on the runtime go
// through run_blocking) and may be made from any thread, one call at a time per client.
// Error texts only go into log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace qb::desktop::platform {

enum class IgdProtocol { tcp, udp };

// A gateway found by the search: its control address and what its SOAP calls need.
struct IgdGateway {
  std::string control_ip;
  std::uint16_t control_port = 0;
  std::string control_url;
  std::string service_type;
};

struct IgdMapping {
  IgdProtocol protocol = IgdProtocol::tcp;
  std::string internal_ip;
  std::uint16_t internal_port = 0;
  std::uint32_t lease_seconds = 0;
  std::string description;
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // An M-SEARCH for an InternetGatewayDevice:1 from a socket on 0.0.0.0:0 to
  // 239.255.255.250:1900 (MX 3), then the device and service descriptions of the first
  // answer; an error when none is usable within about 10 s.
  virtual std::expected<IgdGateway, std::string> search() = 0;
  // AddPortMapping on `external_port`.
  virtual std::expected<void, std::string> add_port(const IgdGateway& gateway, std::uint16_t external_port,
                                                    const IgdMapping& mapping) = 0;
  // AddAnyPortMapping: the external port the gateway grants.
  virtual std::expected<std::uint16_t, std::string> add_any_port(const IgdGateway& gateway,
                                                                 const IgdMapping& mapping) = 0;
  // DeletePortMapping of `external_port`.
  virtual std::expected<void, std::string> remove_port(const IgdGateway& gateway, IgdProtocol protocol,
                                                       std::uint16_t external_port) = 0;
  // GetExternalIPAddress, as the gateway writes it.
  virtual std::expected<std::string, std::string> external_address(const IgdGateway& gateway) = 0;
};

// The client built on miniupnpc.
std::shared_ptr<IgdClient> make_igd_client();

}  // namespace qb::desktop::platform
