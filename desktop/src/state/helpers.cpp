/*
 * Independent helpers for text checks, path comparison, moving a side file, finding the local
 * address and reading the volunteer switch. They keep no state between calls and report failure
 * through their return value: an error code, an error text or an empty optional. Only paths_equal
 * relies on another function here, the private splitter above it.
 */
#include "desktop/src/state/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qb::desktop {

bool is_hex_string(std::string_view text) {
  for (char c : text) {
    // Explicit ranges keep the test independent of the locale, and bytes outside ASCII fail
    // whether char is signed or not.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<Bytes, std::string> sign_error_to_string(Result<Bytes> signed_bytes) {
  if (signed_bytes) return std::move(*signed_bytes);
  return std::unexpected("Sign error: " + signed_bytes.error().text());
}

std::error_code mime_side_file_move_fallback(std::error_code rename_result,
                                             const std::filesystem::path& source,
                                             const std::filesystem::path& target_dir, std::string_view cid) {
  // An empty error code means the rename worked, so there is nothing left to move.
  if (!rename_result) return {};
  const auto dest = target_dir / (std::string(cid) + ".mime");
  std::error_code ec;
  std::filesystem::copy_file(source, dest, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return ec;
  // Reached only after a complete copy, so a failed copy never costs the source. If the removal
  // fails, both files remain.
  std::filesystem::remove(source, ec);
  return ec;
}

std::string_view no_relays_error() { return "Error: sin relays"; }

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  // The root counts as a component of its own, so "/a" and "a" differ.
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    // "/a//b/" gives "/", "a", "b"; the test drops the empty piece after a trailing slash. "." and
    // ".." stay ordinary components.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::optional<std::string> bind_any_udp_socket(std::string_view destination_ip, std::uint16_t port) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  // inet_pton accepts only dotted IPv4 here, so host names and IPv6 texts end before a socket is
  // opened. It needs a terminated string, hence the copy.
  if (inet_pton(AF_INET, std::string(destination_ip).c_str(), &dest.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Stays empty unless every step below succeeds; all paths from here reach the close.
  std::optional<std::string> out;
  // Zeroed address and port mean any interface and a port the system picks.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // A connected UDP socket learns its route's source address without sending anything.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

bool is_bootstrap_volunteer_open(std::string_view nat_status, const core::SqliteStore& store) {
  if (nat_status != "Peer abierto") return false;
  auto v = store.get_config("bootstrap:volunteer");
  return v && *v && **v == "true";
}

std::string export_peer_suffix(std::string_view peer_text) {
  // 12 characters are kept whole; 13 are cut to the last 8, starting at index 5.
  return std::string(peer_text.size() > 12 ? peer_text.substr(peer_text.size() - 8) : peer_text);
}

}  // namespace qb::desktop
