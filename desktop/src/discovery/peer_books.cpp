/*
 * Keeps books of peer addresses as text files, one entry a line with the newest last, either as a
 * bare address or as "timestamp|address". A change reads the whole file, edits the lines in memory
 * and replaces the file, all under the mutex that list_file_lock gives for that path.
 * remember_peer_address and append_peer_address share upsert, while purge_peer_from_file and
 * normalize_peer_file do their own pass. read_lines_file and write_lines_file take no lock
 * themselves, and the mutex is not recursive, so a caller must not hold it when calling one of the
 * four changing functions.
 */
#include "desktop/src/discovery/peer_books.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/src/atomic_file.h"
#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPeerBookLog = "quillbeam_desktop::net_discovery";
constexpr std::string_view kPeerMarker = "/p2p/";
// U+FFFD in UTF-8, which lossy decoding puts in place of bad bytes. A line that really contains
// this character counts as damaged too.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lines that came out of bytes which were not UTF-8 cannot be addresses; the books leave
// them behind on their next rewrite.
bool is_damaged(std::string_view line) { return line.find(kReplacement) != std::string_view::npos; }

// For changes that drop damaged lines silently. normalize_peer_file reads the raw lines instead,
// because finding a damaged one is a reason for it to rewrite the file.
std::vector<std::string> read_book_lines(const fs::path& path) {
  auto lines = read_lines_file(path);
  std::erase_if(lines, [](const std::string& l) { return is_damaged(l); });
  return lines;
}

// Puts no line end after the last line; purge_peer_from_file adds one itself.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool write_book(const fs::path& path, std::string_view text) {
  return replace_file_atomic(path, as_bytes(text), TempName::part).has_value();
}

// The timestamp of a known-peer line: the text before its first "|" as an unsigned 64-bit
// decimal with an optional leading "+".
std::optional<std::uint64_t> line_timestamp(std::string_view line) {
  const auto bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(0, bar);
  // from_chars accepts no plus sign, so it is removed first: "+12|x" gives 12, while "+|x" has no
  // digits left and gives none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects a number too large for 64 bits as well as one followed by other characters, such as
  // "12a|x".
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The text after the first "|" (the whole line without one): what the private test of the
// timestamped book looks at.
std::string_view after_first_bar(std::string_view line) {
  const auto bar = line.find('|');
  return bar == std::string_view::npos ? line : line.substr(bar + 1);
}

bool acceptable_new_address(std::string_view address) {
  // A line break inside an address would turn one entry into two lines of the book.
  return !address.empty() && address.find_first_of("\r\n") == std::string_view::npos &&
         !core::is_private_addr(address);
}

// The shared upsert: drops the lines of the address's peer and the private ones, appends
// `new_line` and keeps the newest `bound`.
template <class PrivatePart>
void upsert(const fs::path& path, std::string_view address, std::string new_line, std::size_t bound,
            PrivatePart private_part) {
  // Held from the read to the write; otherwise two updates at once could both start from the same
  // lines and the later write would lose the other's entry.
  std::lock_guard lock(list_file_lock(path));
  auto lines = read_book_lines(path);
  // All lines of the same peer go, whatever their address, so the new line becomes its only one.
  // An address that names no peer replaces nothing.
  if (const auto peer = named_peer(address)) {
    std::erase_if(lines, [&](const std::string& l) { return named_peer(l) == peer; });
  }
  std::erase_if(lines, [&](const std::string& l) { return core::is_private_addr(private_part(l)); });
  lines.push_back(std::move(new_line));
  // New lines are appended, so the surplus is cut from the front: 5 lines with a bound of 3 lose
  // the first 2.
  if (lines.size() > bound) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(bound));
  (void)write_lines_file(path, lines);
}

// Drops every further copy of the trailing "/p2p/<id>" in front of it.
std::string collapse_repeated_peer(std::string_view address) {
  const auto at = address.rfind(kPeerMarker);
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view suffix = address.substr(at);
  std::string_view base = address.substr(0, at);
  while (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  return fmt::format("{}{}", base, suffix);
}

// An address relayed through two hops: two or more "/p2p/" before its first "/p2p-circuit".
bool doubly_relayed(std::string_view address) {
  const auto circuit = address.find("/p2p-circuit");
  if (circuit == std::string_view::npos) return false;
  // Only the part before the circuit counts, so the target named after it does not:
  // "/p2p/A/p2p-circuit/p2p/T" has one hop, "/p2p/A/p2p/B/p2p-circuit" has two.
  const std::string_view before = address.substr(0, circuit);
  int count = 0;
  for (auto at = before.find(kPeerMarker); at != std::string_view::npos;
       at = before.find(kPeerMarker, at + 1))
    ++count;
  return count >= 2;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    // Steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut never falls
    // inside a character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

bool write_lines_file(const fs::path& path, const std::vector<std::string>& lines) {
  return write_book(path, join_lines(lines));
}

std::mutex& list_file_lock(const fs::path& path) {
  static std::mutex registry_mu;
  // Keyed by a handful of list files of the data directory; a node's mutex never moves.
  static std::map<std::string, std::mutex> locks;
  std::error_code ec;
  // Different spellings of one path must share a mutex: "data/x/../peers" and "data/peers" end up
  // under the same key.
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  // Guards only the map. The returned mutex is locked later by the caller, and the reference stays
  // valid because entries are never erased.
  std::lock_guard lock(registry_mu);
  return locks.try_emplace(key.lexically_normal().string()).first->second;
}

std::vector<std::string> read_lines_file(const fs::path& path) {
  // Only regular files: a folder fails to read and a pipe would block the caller.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  Result<Bytes> bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception&) {
    return {};
  }
  if (!bytes) return {};
  const std::string text = lossy_utf8(*bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes the size itself, so a text ending in LF yields one more empty piece, which
  // is dropped below. Moving start to end + 1 then passes the size and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = trim_unicode_space(piece);
    if (!piece.empty()) lines.emplace_back(piece);
    start = end + 1;
  }
  return lines;
}

// Takes the last marker, so a relayed address names its target and not the relay:
// "/p2p/R/p2p-circuit/p2p/T" gives T. The result is a view into the line and must not outlive it.
std::optional<std::string_view> named_peer(std::string_view line) {
  const auto at = line.rfind(kPeerMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(at + kPeerMarker.size());
  id = id.substr(0, id.find('/'));
  if (id.empty()) return std::nullopt;
  return id;
}

void remember_peer_address(const fs::path& path, std::string_view address, Clock& clock) {
  if (!acceptable_new_address(address)) return;
  // A clock before 1970 is written as 0, since line_timestamp would not read a negative number
  // back.
  const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
  // The private test gets the text after the bar, because these lines begin with a timestamp and
  // not with the address.
  upsert(path, address, fmt::format("{}|{}", now, address), kKnownPeersBound, after_first_bar);
}

void append_peer_address(const fs::path& path, std::string_view address) {
  if (!acceptable_new_address(address)) return;
  upsert(path, address, std::string(address), kBootstrapBookBound,
         [](std::string_view line) { return line; });
}

void purge_peer_from_file(const fs::path& path, std::string_view peer_id) {
  if (peer_id.empty()) return;
  std::size_t removed = 0;
  {
    std::lock_guard lock(list_file_lock(path));
    auto lines = read_book_lines(path);
    if (lines.empty()) return;
    // Matches the peer a line leads to; lines that only pass through it as a relay to another peer
    // stay.
    removed = std::erase_if(lines, [&](const std::string& l) { return named_peer(l) == peer_id; });
    // Without a match the file is not touched, so damaged lines remain in it as well.
    if (removed == 0) return;
    // When the last entry goes, the book is left as an empty file and not deleted.
    const std::string text = lines.empty() ? std::string() : join_lines(lines) + "\n";
    if (!write_book(path, text)) return;
  }
  log::info(kPeerBookLog, "[GHOST] Purgadas {} entrada(s) de {} para identidad fantasma {}", removed,
            path.string(), first_chars(peer_id, 8));
}

std::vector<std::string> normalize_peer_file(const fs::path& path, Clock& clock) {
  const std::int64_t now = clock.unix_seconds();
  std::vector<std::string> addresses;
  std::size_t purged = 0;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(list_file_lock(path));
    const auto all = read_lines_file(path);
    bool changed = false;
    std::vector<std::string> survivors;
    for (const auto& line : all) {
      if (is_damaged(line)) {
        changed = true;
        continue;
      }
      const auto stamp = line_timestamp(line);
      // A line without a readable timestamp is taken whole as an address, and it never expires.
      const std::string_view address = stamp ? after_first_bar(line) : std::string_view(line);
      // With a clock at or before 1970 no age can be worked out, so nothing expires.
      if (stamp && now > 0) {
        const auto current = static_cast<std::uint64_t>(now);
        // A stamp in the future counts as age 0; the plain unsigned subtraction would wrap to a
        // huge age and drop the entry.
        const std::uint64_t age = current > *stamp ? current - *stamp : 0;
        if (age > static_cast<std::uint64_t>(kKnownPeerMaxAgeSeconds)) {
          changed = true;
          continue;
        }
      }
      if (core::is_private_addr(address) || doubly_relayed(address)) {
        changed = true;
        continue;
      }
      std::string normalised = collapse_repeated_peer(address);
      if (normalised != address) changed = true;
      if (stamp) {
        // The stamp is copied as it was written, so normalising an address does not make its entry
        // look fresher.
        const std::string_view stamp_text(line.data(), line.find('|'));
        survivors.push_back(fmt::format("{}|{}", stamp_text, normalised));
      } else {
        survivors.push_back(normalised);
      }
      addresses.push_back(std::move(normalised));
    }
    // A book already in order is neither rewritten nor logged.
    if (!changed) return addresses;
    // Counts dropped lines only: 5 lines with 3 survivors give 2, while a line whose address was
    // merely shortened adds nothing.
    purged = all.size() > survivors.size() ? all.size() - survivors.size() : 0;
    remaining = survivors.size();
    (void)write_lines_file(path, survivors);
  }
  log::info(kPeerBookLog, "[PEER-TTL] Purged {} stale/malformed peers, {} remaining after normalisation",
            purged, remaining);
  // The caller gets the cleaned addresses in file order even if the rewrite failed.
  return addresses;
}

}  // namespace qb::desktop::discovery
