// Fuzz target: the strict JSON reader and the records read with it (the partial-download
// record, the storage-location marker, blocklist entries and documents, the shard-prefix
// setting). A refusal gives a reason with its place; whatever is accepted, written back out,
// reads back equal; and the shard-prefix reader agrees with the generic reader exactly.
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_writer.h"
#include "core/src/json/stored_records.h"
#include "core/src/json/value.h"
#include "core/src/media/partial.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz::targets::json_value {

namespace {

using qb::fuzz::check;
using namespace qb::core;

// Tells whether a read failed and, when it did, checks that the error text names a line. Callers
// rely on that second effect even where they ignore the answer.
template <class T>
bool refused(const qb::Result<T>& r) {
  if (r) return false;
  check(r.error().text().find(" at line ") != std::string::npos);
  return true;
}

// Writes a parsed value back out by recursion, so the call depth follows the nesting of the
// document.
void write_value(qb::JsonWriter& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      w.null();
      break;
    case json::Kind::boolean:
      w.boolean(v.as_bool());
      break;
    case json::Kind::number:
      // The number's stored text goes out as it is, so no numeric conversion can round or reformat
      // it before the comparison.
      w.raw(v.as_number().text);
      break;
    case json::Kind::string:
      w.string(v.as_string());
      break;
    case json::Kind::array:
      w.begin_array();
      for (const auto& item : v.items()) write_value(w, item);
      w.end_array();
      break;
    case json::Kind::object:
      w.begin_object();
      for (const auto& [name, member] : v.members()) {
        w.key(name);
        write_value(w, member);
      }
      w.end_object();
      break;
  }
}

std::string written(const json::Value& v) {
  std::string out;
  qb::JsonWriter w(out);
  write_value(w, v);
  return out;
}

void write_entry(qb::JsonWriter& w, const json::BlocklistEntry& e) {
  w.begin_object().field("hash", e.hash).field("type", e.type).field("category", e.category).end_object();
}

void generic(std::string_view text) {
  auto v = json::parse_json_value(text);
  auto prefixes = json::parse_shard_prefixes(text);
  if (!refused(v)) {
    auto again = json::parse_json_value(written(*v));
    check(again && *again == *v);
  }
  // Called only for its check of the error text; a refusal here is compared with the generic
  // reader's result below.
  refused(prefixes);
  // The setting is exactly a generic document that is an array of texts.
  const bool all_texts = v && json::to_string_list(*v).has_value();
  // For example, ["a","b"] must pass both readers, while ["a",1] must fail the shard-prefix reader
  // though it is valid JSON. Text that is not JSON leaves all_texts false, so both must refuse it.
  check(prefixes.has_value() == all_texts);
  // The check above ensures that v parsed and its text list exists, so both dereferences hold.
  if (prefixes) check(*prefixes == *json::to_string_list(*v));
}

void partial_meta(std::string_view text) {
  auto m = media::PartialMeta::deserialize(text);
  if (refused(m)) return;
  // A record with a zero chunk size must be refused by deserialize, not returned.
  check(m->chunk_size != 0u);
  const std::string once = m->serialize();
  auto back = media::PartialMeta::deserialize(once);
  check(back && back->total_size == m->total_size && back->mime_type == m->mime_type &&
        back->bytes_received == m->bytes_received && back->bitmap_hex == m->bitmap_hex &&
        back->chunk_size == m->chunk_size);
  // Beyond equal fields, the serialized text itself must be stable from the first writing on.
  check(back->serialize() == once);
}

// Writes an accepted marker in two forms, an object with named fields and an array by position,
// and requires both to read back equal to it.
void volume_marker(std::string_view text) {
  auto m = json::VolumeMarker::deserialize(text);
  if (refused(m)) return;
  std::string object, positional;
  qb::JsonWriter(object)
      .begin_object()
      .field("volume_id", m->volume_id)
      .field("role", m->role)
      .field("created_at", m->created_at)
      .field("version", m->version)
      .end_object();
  // The array carries no names, so the values must stay in the order volume_id, role, created_at,
  // version.
  qb::JsonWriter(positional)
      .begin_array()
      .string(m->volume_id)
      .string(m->role)
      .string(m->created_at)
      .u64(m->version)
      .end_array();
  auto a = json::VolumeMarker::deserialize(object);
  auto b = json::VolumeMarker::deserialize(positional);
  check(a && *a == *m && b && *b == *m);
}

void blocklist(std::string_view text) {
  // The single-entry reader gets the text first; its refusal does not end the function, because a
  // list is normally no valid entry.
  if (auto e = json::BlocklistEntry::deserialize(text); !refused(e)) {
    std::string out;
    qb::JsonWriter w(out);
    write_entry(w, *e);
    auto again = json::BlocklistEntry::deserialize(out);
    check(again && *again == *e);
  }
  auto list = json::parse_blocklist(text);
  if (refused(list)) return;
  std::string out;
  qb::JsonWriter w(out);
  // An empty list goes out as [] and must read back as an empty list.
  w.begin_array();
  for (const auto& e : *list) write_entry(w, e);
  w.end_array();
  auto again = json::parse_blocklist(out);
  check(again && *again == *list);
}

}  // namespace

QB_FUZZ_TARGET(json_value) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  generic(text);
  partial_meta(text);
  volume_marker(text);
  blocklist(text);
  return 0;
}

}  // namespace qb::fuzz::targets::json_value
