/*
 * Decides whether an address from the page may go to the system's opener. Length and characters
 * are checked first, then the scheme is split off, the escapes are verified, and the rest is
 * examined by the rules of its scheme. The first failed check gives the error text, and an
 * accepted address is returned unchanged.
 */
#include "desktop/src/host/external_url.h"

#include <cctype>

namespace qb::desktop::host {

namespace {

// The cast matters: a negative char passed to isxdigit is undefined behaviour.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent signs must start an escape of two hex digits.
bool escapes_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes, "a%4" fails because the index two places
    // on is already the size.
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// "//" authority, then anything; the host must not be empty.
bool web_address_parses(std::string_view rest) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // A bracketed address needs its closing bracket and something inside, so "[]" is refused.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    host = host.substr(0, close + 1);
  } else {
    // The split is at the first colon, so in "a:b:80" the port part is ":b:80" and fails the digit
    // check.
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!host_char(c)) return false;
    }
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // Five digits at most keep value at 99999 or below, so it cannot overflow before the range
    // check. A bare colon with no digits passes.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> check_external_url(std::string_view url) {
  if (url.empty()) return std::unexpected("empty address");
  if (url.size() > kMaxExternalUrlBytes) return std::unexpected("address longer than 2048 bytes");
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return std::unexpected("address holds a control character or blank");
    if (c >= 0x80) return std::unexpected("address holds a character outside ASCII");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected("address has no scheme");
  // Lowered for the comparison alone, so "HTTPS:" is accepted and keeps its spelling in the
  // result.
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string_view rest = url.substr(colon + 1);
  if (!escapes_well_formed(rest)) return std::unexpected("address holds a malformed escape");
  if (scheme == "http" || scheme == "https") {
    if (!web_address_parses(rest)) return std::unexpected("address does not parse");
  } else if (scheme == "mailto" || scheme == "tel") {
    if (rest.empty() || rest.starts_with('/')) return std::unexpected("address does not parse");
  } else {
    return std::unexpected("scheme not allowed");
  }
  return std::string(url);
}

}  // namespace qb::desktop::host
