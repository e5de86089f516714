/*
 * Turns the list of known storage peers into JSON text and back, and keeps that text on disk.
 * Loading reads the file, parses it and then filters by age; a failed read or parse ends in an
 * empty registry. Parsing has two stages: the field table fills a plain RegistryFileEntry, then a
 * loop checks the values that need meaning and moves them into a VessaPeer. Expiry is applied on
 * load alone, so saving writes whatever entries it is given, through an atomic replace.
 */
#include "core/src/vessa/registry_file.h"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/src/atomic_file.h"
#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/json/record_reader.h"
#include "core/src/vessa/shard.h"

namespace qb::core::vessa {

namespace {

namespace fs = std::filesystem;
using json::Field;
using json::optional_field;
using json::RecordRules;
using json::required_field;

// One entry as the file spells it; the peer id and the reachability are checked after
// the text has been read.
struct RegistryFileEntry {
  std::string peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::vector<std::string> multiaddrs;
  std::uint64_t last_seen = 0;
  // Stands when the key is absent. It goes through the same lookup as text from the file, so it
  // must remain a spelling that reachability_text returns.
  std::string reachability = "unknown";
};

// The order is part of the format, because an entry given as a bare array is matched to these
// fields by position. A new field also needs a struct member, a line in encode_registry_json and a
// transfer in parse_registry_json.
constexpr std::array<Field<RegistryFileEntry>, 8> kRegistryEntryFields = {
    required_field<&RegistryFileEntry::peer_id>("peer_id"),
    required_field<&RegistryFileEntry::shard_prefixes>("shard_prefixes"),
    required_field<&RegistryFileEntry::shard_bits>("shard_bits"),
    required_field<&RegistryFileEntry::capacity_gb>("capacity_gb"),
    required_field<&RegistryFileEntry::used_gb>("used_gb"),
    required_field<&RegistryFileEntry::multiaddrs>("multiaddrs"),
    required_field<&RegistryFileEntry::last_seen>("last_seen"),
    optional_field<&RegistryFileEntry::reachability>("reachability"),
};
constexpr RecordRules<RegistryFileEntry> kRegistryEntryRules{"VessaPeer", kRegistryEntryFields};

// Inverts reachability_text by trying each listed value, so the spellings live in one place. The
// match is exact, including case. A new enumerator has to join this list, or a file that contains
// its text is refused as a whole.
std::optional<Reachability> reachability_from_text(std::string_view text) {
  for (auto r : {Reachability::Unknown, Reachability::Open, Reachability::Relay, Reachability::Closed})
    if (reachability_text(r) == text) return r;
  return std::nullopt;
}

std::uint64_t wall_unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which would become a huge unsigned time and
  // expire the entries. With 0 the loader computes age 0 and keeps them.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// Writes the keys that kRegistryEntryFields reads. Values are not checked here, so callers must
// pass peers with a valid shard width: a shard_bits of 6 would be written, and the next load would
// refuse the file.
std::string encode_registry_json(std::span<const VessaPeer> peers) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& p : peers) {
    w.begin_object();
    w.key("peer_id").string(p.peer_id.to_base58());
    w.key("shard_prefixes").begin_array();
    for (const auto& s : p.shard_prefixes) w.string(s);
    w.end_array();
    w.key("shard_bits").u64(p.shard_bits);
    w.key("capacity_gb").u64(p.capacity_gb);
    w.key("used_gb").u64(p.used_gb);
    w.key("multiaddrs").begin_array();
    for (const auto& a : p.multiaddrs) w.string(a);
    w.end_array();
    w.key("last_seen").u64(p.last_seen);
    w.key("reachability").string(reachability_text(p.reachability));
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<std::vector<VessaPeer>> parse_registry_json(std::string_view text) {
  // Syntax, key and type errors end the parse here, before any entry is converted.
  auto entries = json::read_list_document<RegistryFileEntry>(
      text, [](json::Reader& in, RegistryFileEntry& e, std::size_t depth) {
        return json::read_record(in, kRegistryEntryRules, e, depth);
      });
  if (!entries) return std::unexpected(entries.error());
  std::vector<VessaPeer> out;
  out.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto& e = (*entries)[i];
    auto id = p2p::PeerId::parse(e.peer_id);
    if (!id)
      return fail(fmt::format("entry {}: invalid peer_id \"{}\": {}", i, e.peer_id, id.error().text()));
    // The reader only ensures that the number fits its type; this narrows it to the permitted
    // widths, so 8 passes while 6 and 16 are refused.
    if (auto bits = validate_shard_bits(e.shard_bits); !bits)
      return fail(fmt::format("entry {}: {}", i, bits.error()));
    auto reach = reachability_from_text(e.reachability);
    if (!reach) return fail(fmt::format("entry {}: unknown reachability \"{}\"", i, e.reachability));
    VessaPeer p;
    // The strings are moved out of the entry from here on, so checks whose messages quote it have
    // to stay above.
    p.peer_id = std::move(*id);
    p.shard_prefixes = std::move(e.shard_prefixes);
    p.shard_bits = e.shard_bits;
    p.capacity_gb = e.capacity_gb;
    p.used_gb = e.used_gb;
    p.multiaddrs = std::move(e.multiaddrs);
    p.last_seen = e.last_seen;
    p.reachability = *reach;
    out.push_back(std::move(p));
  }
  return out;
}

VessaRegistry load_vessa_registry(const fs::path& path, std::uint64_t now_unix) {
  std::error_code ec;
  // Only a definite "not there" is silent. If the existence test itself fails, control goes on to
  // read_file, so that a failing read is logged.
  if (!fs::exists(path, ec) && !ec) return VessaRegistry();
  auto bytes = read_file(path);
  if (!bytes) {
    log::warn(kRegistryLogTarget, "[VESSA] no pude leer registry de {}: {}", path.string(),
              bytes.error().text());
    return VessaRegistry();
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto entries = parse_registry_json(text);
  if (!entries) {
    log::warn(kRegistryLogTarget, "[VESSA] JSON corrupto en {} ({}), arranco con registry vacío",
              path.string(), entries.error().text());
    return VessaRegistry();
  }
  std::vector<VessaPeer> alive;
  std::size_t dropped = 0;
  for (auto& p : *entries) {
    // A last_seen ahead of the clock counts as age 0. With now 1000 and last_seen 1060, a plain
    // unsigned subtraction would wrap to an enormous age and drop the peer.
    const std::uint64_t age = now_unix > p.last_seen ? now_unix - p.last_seen : 0;
    if (age <= kRegistryEntryLifetimeSecs) {
      alive.push_back(std::move(p));
    } else {
      ++dropped;
    }
  }
  // When every entry has expired, nothing is logged and the registry starts empty.
  if (!alive.empty())
    log::info(kRegistryLogTarget,
              "[VESSA] Registry hidratado de disco: {} entries vivas ({} descartadas por TTL)", alive.size(),
              dropped);
  return VessaRegistry(std::move(alive));
}

VessaRegistry load_vessa_registry(const fs::path& path) {
  return load_vessa_registry(path, wall_unix_seconds());
}

Result<void> save_vessa_registry(const fs::path& path, std::span<const VessaPeer> peers) {
  std::error_code ec;
  // A bare file name has no parent, and an empty path cannot be created. The error code is tested
  // because create_directories also returns false when the folder already exists.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  }
  // The encoded string is a temporary that lives until the end of this full expression, so the
  // view stays valid during the call.
  return replace_file_atomic(path, std::string_view(encode_registry_json(peers)), TempName::json_tmp);
}

}  // namespace qb::core::vessa
