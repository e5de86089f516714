/*
 * Dials nodes that the user types, keeps the bootstrap and hubra lists as text files in the data
 * directory, stores the volunteer setting and binds the network rows of the command table. Typed
 * text becomes a dial target or a normalised address before it is recorded. Changes to a list go
 * through three helpers that read, edit and rewrite the file under that file's lock. Both adding
 * commands answer the text that stands for the entry, which is the form the removing commands
 * need, as they compare exactly.
 */
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "desktop/src/commands/network/network_commands.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNodeListLog = "quillbeam_desktop::commands::network";
constexpr const char* kBootstrapList = "bootstrap_nodes.txt";
constexpr const char* kHubraList = "hubra_nodes.txt";
constexpr const char* kDefaultNodePort = "4001";

std::unexpected<std::string> node_list_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

JsonText json_list(const std::vector<std::string>& entries) {
  JsonText out;
  JsonWriter(out.text).value(entries);
  return out;
}

// Appends `entry` unless an entry equals it; the file is rewritten whole under its lock.
void append_list_entry(const fs::path& file, const std::string& entry) {
  // The lock covers the read as well as the write. If only the write were covered, two appends
  // could start from the same lines and the later one would drop the other's entry.
  std::lock_guard lock(discovery::list_file_lock(file));
  auto lines = discovery::read_lines_file(file);
  if (std::find(lines.begin(), lines.end(), entry) != lines.end()) return;
  lines.push_back(entry);
  (void)discovery::write_lines_file(file, lines);
}

// A hubra address as the list keeps it: the scheme in lower case (http when none was typed,
// as for "IP:puerto"), no trailing "/". None when it is not an http or https address.
std::optional<std::string> normalised_hubra_address(std::string_view text) {
  // Typed "Nodo:3000/" keeps "Nodo:3000" behind an http scheme. Only the scheme is put in lower
  // case; the rest keeps its typed case.
  std::string scheme = "http";
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = std::string(text.substr(0, sep));
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7f can be as plain char.
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    text.remove_prefix(sep + 3);
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // With trailing slashes gone, an empty text means that only a scheme was typed, and a leading
  // "/" or ":" means that the host is absent.
  if (text.empty() || text.starts_with('/') || text.starts_with(':')) return std::nullopt;
  // Spaces and control characters are refused. A line break among them would split one entry into
  // two in a file that is read by lines. Bytes above 0x7f pass.
  if (std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return std::nullopt;
  return scheme + "://" + std::string(text);
}

// Adds the hubra address unless an entry of the same normalised form is listed; the entry
// the list holds for it.
std::string add_hubra_entry(const fs::path& file, const std::string& entry) {
  std::lock_guard lock(discovery::list_file_lock(file));
  auto lines = discovery::read_lines_file(file);
  // Each stored line is normalised for the comparison, so a line with a trailing slash or a scheme
  // in capitals still matches. A line that cannot be normalised is compared as it stands. The
  // stored spelling is returned, because that is what a later removal has to name.
  for (const auto& line : lines)
    if (normalised_hubra_address(line).value_or(line) == entry) return line;
  lines.push_back(entry);
  (void)discovery::write_lines_file(file, lines);
  return entry;
}

// Drops every entry equal to `entry` and rewrites the file, also when none was dropped.
void remove_list_entry(const fs::path& file, const std::string& entry) {
  std::lock_guard lock(discovery::list_file_lock(file));
  auto lines = discovery::read_lines_file(file);
  // Every copy of a repeated line goes, and an entry that is not listed is no error.
  std::erase(lines, entry);
  (void)discovery::write_lines_file(file, lines);
}

// addr is what gets dialled and label is what the list records. For a host name, addr holds the IP
// found now while label keeps the name.
struct DialTarget {
  p2p::Multiaddr addr;
  std::string label;
};

// The first IPv4 address the system resolver gives for host and port, in its order.
std::expected<std::string, std::string> resolve_ipv4(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Both address families are requested and the loop skips everything but IPv4, so a host with
  // only IPv6 addresses ends in the second error text, not in the resolver's own.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(fmt::format("No se pudo resolver '{}': {}", host, ::gai_strerror(rc)));
  std::optional<std::string> ip;
  for (const addrinfo* a = found; a && !ip; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // s_addr is in network byte order but address_v4 takes a number in host order, hence ntohl:
    // the bytes 10, 0, 0, 5 become 0x0A000005. The text is copied out here, before the list that a
    // points into is freed.
    ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
  }
  ::freeaddrinfo(found);
  if (!ip) return std::unexpected(fmt::format("No se encontro IPv4 para '{}'", host));
  return *ip;
}

// What the user typed, as a multiaddr to dial and the label to record.
std::expected<DialTarget, std::string> dial_target(std::string_view typed) {
  // Spaces go first, since a leading one would hide the scheme prefix and a trailing one the
  // slashes. The prefixes are matched in lower case only.
  std::string_view text = discovery::trim_unicode_space(typed);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.ends_with('/')) text.remove_suffix(1);
  // A leading slash marks a multiaddr. It must be complete, as no default port is added, and its
  // label is the parsed address written back as text.
  if (text.starts_with('/')) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) return std::unexpected("Multiaddr invalido: " + addr.error().text());
    std::string label = addr->to_string();
    return DialTarget{std::move(*addr), std::move(label)};
  }
  // The host ends at the first colon and the port at the second, if there is one: "nodo:9000:x"
  // gives "nodo" and "9000". Without a colon, find returns npos, substr takes the whole text and
  // the port stays 4001.
  const auto first = text.find(':');
  const std::string host(text.substr(0, first));
  std::string port = kDefaultNodePort;
  if (first != std::string_view::npos) {
    const std::string_view rest = text.substr(first + 1);
    port = std::string(rest.substr(0, rest.find(':')));
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(host, ec);
  std::string ip = host;
  // An error here only means that the host is not an IPv4 literal, so it is looked up as a name. A
  // literal skips the resolver.
  if (ec) {
    auto resolved = resolve_ipv4(host, port);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    ip = std::move(*resolved);
  }
  // For a literal host the port text has not been checked before, so this parse decides whether it
  // is accepted.
  auto addr = p2p::Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", ip, port));
  if (!addr) return std::unexpected("Direccion invalida: " + addr.error().text());
  // The label always carries the port: "nodo" typed alone is recorded as "nodo:4001".
  return DialTarget{std::move(*addr), host + ":" + port};
}

}  // namespace

Task<CommandAnswer> connect_to_node(const CommandContext& ctx, std::string address) {
  AppState* state = ctx.state;
  if (!state) co_return node_list_state_missing();
  auto target = dial_target(address);
  if (!target) co_return std::unexpected(std::move(target.error()));
  log::info(kNodeListLog, "Dialing: {} (resolved from '{}')", target->addr.to_string(), address);
  Task<TextOutcome> dial = state->network.dial_and_wait(target->addr);
  // A failed dial returns before the list is touched. Success here means that the dial was
  // started, which is also all that the log line below claims.
  const TextOutcome dialled = co_await std::move(dial);
  if (!dialled) co_return std::unexpected("Error al conectar: " + dialled.error());
  log::info(kNodeListLog, "Dial initiated successfully");
  // Dialling a node that is already listed still succeeds: the file stays as it is and the same
  // label is answered.
  append_list_entry(state->data_dir / kBootstrapList, target->label);
  JsonText out;
  JsonWriter(out.text).string(target->label);
  co_return out;
}

Task<CommandAnswer> get_bootstrap_nodes(const CommandContext& ctx) {
  if (!ctx.state) co_return node_list_state_missing();
  co_return json_list(discovery::read_lines_file(ctx.state->data_dir / kBootstrapList));
}

Task<CommandAnswer> remove_bootstrap_node(const CommandContext& ctx, std::string address) {
  if (!ctx.state) co_return node_list_state_missing();
  // The address must equal the stored label, port included. The answer is null whether or not a
  // line matched.
  remove_list_entry(ctx.state->data_dir / kBootstrapList, address);
  co_return JsonText{"null"};
}

Task<CommandAnswer> add_hubra_node(const CommandContext& ctx, std::string address) {
  if (!ctx.state) co_return node_list_state_missing();
  const std::string typed(discovery::trim_unicode_space(address));
  // Blank input is caught before normalising so that it gets its own message instead of the one
  // about unsupported schemes.
  if (typed.empty()) co_return std::unexpected(std::string("Direccion vacia"));
  const auto entry = normalised_hubra_address(typed);
  if (!entry)
    co_return std::unexpected(
        fmt::format("Direccion invalida: {} (solo se admiten direcciones http:// y https://)", typed));
  // Only logged: the address is stored without being contacted.
  log::info(kNodeListLog, "Testing hubra connection: {}/health", *entry);
  // This can differ from the normalised entry when the list already holds the address in another
  // spelling.
  const std::string listed = add_hubra_entry(ctx.state->data_dir / kHubraList, *entry);
  JsonText out;
  JsonWriter(out.text).string(listed);
  co_return out;
}

Task<CommandAnswer> get_hubra_nodes(const CommandContext& ctx) {
  if (!ctx.state) co_return node_list_state_missing();
  co_return json_list(discovery::read_lines_file(ctx.state->data_dir / kHubraList));
}

Task<CommandAnswer> remove_hubra_node(const CommandContext& ctx, std::string address) {
  if (!ctx.state) co_return node_list_state_missing();
  // The text is not normalised here, so it has to be the entry as listed, scheme included.
  remove_list_entry(ctx.state->data_dir / kHubraList, address);
  co_return JsonText{"null"};
}

Task<CommandAnswer> toggle_bootstrap_volunteer(const CommandContext& ctx, bool enabled) {
  // Unlike the list commands, this one needs the store, because the setting is a config value and
  // not a line in a file.
  if (!ctx.state || !ctx.state->store) co_return node_list_state_missing();
  // The setting is stored as the word "true" or "false", so whoever reads the key has to compare
  // text.
  const char* value = enabled ? "true" : "false";
  if (auto stored = ctx.state->store->set_config("bootstrap:volunteer", value); !stored)
    co_return std::unexpected(stored.error().text());
  log::info(kNodeListLog, "Bootstrap volunteer toggled: {}", value);
  co_return JsonText{"null"};
}

// Also binds the handlers for status and node information, which are only declared in the shared
// header. Handlers that take nothing but the context use an empty typed_body<>; the others list
// their parameter types in order. A name that matches no row raises no error, and an unmatched row
// keeps the body it had.
void register_network_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_network_status")
      row.body = typed_body<>(get_network_status);
    else if (row.name == "get_node_info")
      row.body = typed_body<>(get_node_info);
    else if (row.name == "get_network_stats")
      row.body = typed_body<>(get_network_stats);
    else if (row.name == "get_peers")
      row.body = typed_body<>(get_peers);
    else if (row.name == "get_nostr_status")
      row.body = typed_body<>(get_nostr_status);
    else if (row.name == "connect_to_node")
      row.body = typed_body<std::string>(connect_to_node);
    else if (row.name == "get_bootstrap_nodes")
      row.body = typed_body<>(get_bootstrap_nodes);
    else if (row.name == "remove_bootstrap_node")
      row.body = typed_body<std::string>(remove_bootstrap_node);
    else if (row.name == "add_hubra_node")
      row.body = typed_body<std::string>(add_hubra_node);
    else if (row.name == "get_hubra_nodes")
      row.body = typed_body<>(get_hubra_nodes);
    else if (row.name == "remove_hubra_node")
      row.body = typed_body<std::string>(remove_hubra_node);
    else if (row.name == "toggle_bootstrap_volunteer")
      row.body = typed_body<bool>(toggle_bootstrap_volunteer);
  }
}

}  // namespace qb::desktop
