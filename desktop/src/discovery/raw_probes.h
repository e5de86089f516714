// The raw TCP probes with which the port scans tell what listens on a port of another host:
// each opens one connection, writes one fixed request whole, reads once into a zero-filled
// buffer of its own size and searches the text it read (bytes that are not UTF-8 read as
// U+FFFD) for fixed texts, case-sensitively. Every failure (no connection, a write or read
// error, end of stream, a time limit) answers false. Nothing is logged or kept.
//
// Each probe runs on the caller's executor and may run beside any number of others; its
// limits (3 s for the whole probe, 2 s for the read of three of them) run on the given Clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "base/src/runtime.h"

namespace qb::desktop::discovery {

inline constexpr Duration kProbeLimit = std::chrono::seconds(3);
inline constexpr Duration kProbeReadLimit = std::chrono::seconds(2);

inline constexpr std::size_t kHttpOkBuffer = 2048;
inline constexpr std::size_t kHttpReplyBuffer = 1024;
inline constexpr std::size_t kHttpBannerBuffer = 512;
inline constexpr std::size_t kMultistreamBuffer = 64;
inline constexpr std::size_t kUpgradeBuffer = 512;

// An IPv6 literal without its URL brackets ("[::1]" as "::1"); anything else as it is.
std::string_view host_without_brackets(std::string_view host);

// "host:port" as the probes connect to it and name it in their Host header; an IPv6 literal
// gets its brackets.
std::string probe_host_port(std::string_view host, std::uint16_t port);

// The three requests, byte for byte; `key` is the upgrade's Sec-WebSocket-Key.
std::string health_request(std::string_view host_port);
std::string upgrade_request(std::string_view host_port, std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64, as each handshake must send.
std::string fresh_websocket_key();
std::string multistream_header();

// "GET /health"; true when the first read holds "200 OK" and `expected` (an empty
// `expected` is always held). No read limit of its own.
Task<bool> probe_http_ok(Clock& clock, std::string host, std::uint16_t port, std::string expected);
// "GET /health"; true when the first read (within 2 s) holds "HTTP/".
Task<bool> probe_http_banner(Clock& clock, std::string host, std::uint16_t port);
// "GET /health"; true when the first read (within 2 s) holds "HTTP/" and `expected`.
Task<bool> probe_http_reply(Clock& clock, std::string host, std::uint16_t port, std::string expected);
// The multistream-select header; true when the first read (within 2 s) holds "multistream".
Task<bool> probe_multistream(Clock& clock, std::string host, std::uint16_t port);
// A WebSocket upgrade of "/"; true when the first read holds "101". No read limit of its own.
Task<bool> probe_websocket_upgrade(Clock& clock, std::string host, std::uint16_t port);

}  // namespace qb::desktop::discovery
