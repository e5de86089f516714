// A unicast DNS stub resolver over UDP: one question to one configured server, answers
// read with our own codec. The server is a setting so that tests point it at a local DNS
// server. Each resolver is used on one executor (the swarm's strand); queries may overlap.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "p2p/src/dns/message.h"

namespace qb::p2p::dns {

struct ResolverConfig {
  boost::asio::ip::udp::endpoint server;
  Duration timeout = 5s;  // for each attempt
  int attempts = 2;
  Clock* clock = &Clock::real();
};

// The first "nameserver" line of a resolv.conf file; an error when the file cannot be read
// or names no usable server.
Result<ResolverConfig> system_resolver_config(const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

class Resolver {
 public:
  Resolver(asio::any_io_executor ex, ResolverConfig config) : ex_(ex), config_(config) {}

  // The answer records of `type` for `name` (after any CNAME the server followed); empty when
  // the name does not exist or has no such record; an error when the server fails, does not
  // answer in time or answers with a malformed message.
  Task<Result<std::vector<Record>>> query(std::string name, RecordType type);
  // A (ipv4) or AAAA records as addresses.
  Task<Result<std::vector<boost::asio::ip::address>>> lookup_ip(std::string name, bool ipv6);
  // Every character string of every TXT record, in answer order.
  Task<Result<std::vector<std::string>>> lookup_txt(std::string name);

  const ResolverConfig& config() const { return config_; }

 private:
  Task<Result<Message>> exchange(const Bytes& query, std::uint16_t id);
  asio::any_io_executor ex_;
  ResolverConfig config_;
};

}  // namespace qb::p2p::dns
