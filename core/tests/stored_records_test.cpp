// The stored and fetched JSON records: the storage-location marker, the blocklist and its
// entries, the shard-prefix setting, and the record rules they share.
#include "core/src/json/stored_records.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::core::stored_records_test {
namespace {

using json::BlocklistEntry;
using json::VolumeMarker;

// Folds a result into one text, so a table can list "ok" beside the exact error messages.
template <class T>
std::string reason(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Gives `depth` arrays nested in one another, 2 * depth characters long, which matters for the
// column numbers expected below.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A record may be written as an object with its keys in any order or as an array in the fixed
// order volume_id, role, created_at, version. A version left out, in either form, becomes 1.
TEST(VolumeMarkerReading, Values) {
  struct Case {
    std::string text;
    VolumeMarker want;
  };
  const Case cases[] = {
      {R"({"volume_id":"v1","role":"media","created_at":"2024-05-01T10:00:00Z"})",
       {"v1", "media", "2024-05-01T10:00:00Z", 1}},
      {R"({"version":4294967295,"created_at":"c","role":"r","volume_id":"v"})", {"v", "r", "c", 4294967295u}},
      {R"(["v","r","c"])", {"v", "r", "c", 1}},
      {R"(["v","r","c",7])", {"v", "r", "c", 7}},
      // Keys after escapes are decoded; texts are kept as written, unchecked.
      {R"({"volume\u005fid":"\u00e9","role":"","created_at":"not a date"})",
       {"\xC3\xA9", "", "not a date", 1}},
      // Unknown keys, also differing only in case, and their well-formed values of any depth.
      {R"({"Role":5,"volume_id":"v","x":{"y":[1,{"z":null}]},"role":"r","created_at":"c","x":2})",
       {"v", "r", "c", 1}},
      {"\r\n {\"volume_id\":\"v\",\"role\":\"r\",\"created_at\":\"c\"}\n", {"v", "r", "c", 1}},
  };
  for (const auto& c : cases) {
    auto m = VolumeMarker::deserialize(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.text;
  }
}

// Messages are compared in full, position included. A wrong scalar is reported at its last
// character: in the role case the 5 is character 25. A wrong length or a missing key is reported
// at the closing bracket.
TEST(VolumeMarkerReading, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  // 4294967296 is one above the largest u32, which the test before accepts. Leaving out the
  // version gives the default, but writing null for it is refused. Arrays of three or four
  // elements pass, so lengths of 2 and 5 are both errors, although the message names just 4.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"volume_id\":\"v\",\"role\":\"r\",\"created_at\":\"c\"}",
       "expected a value, found a byte-order mark at line 1 column 1"},
      {R"({"volume_id":"v","role":"r","created_at":"c","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
      {R"({"volume_id":"v","role":"r","created_at":"c","version":null})",
       "invalid type: null, expected u32 at line 1 column 59"},
      {R"({"volume_id":"v","role":"r","created_at":"c","version":"2"})",
       R"(invalid type: string "2", expected u32 at line 1 column 58)"},
      {R"({"volume_id":"v","role":5,"created_at":"c"})",
       "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"({"volume_id":null,"role":"r","created_at":"c"})",
       "invalid type: null, expected a string at line 1 column 17"},
      // The first absent key in key order is named, where the object ends.
      {R"({"created_at":"c"})", "missing field `volume_id` at line 1 column 18"},
      {R"({"volume_id":"v","created_at":"c"})", "missing field `role` at line 1 column 34"},
      {"{}", "missing field `volume_id` at line 1 column 2"},
      {R"(["v","r"])", "invalid length 2, expected struct VolumeMarker with 4 elements at line 1 column 9"},
      {R"(["v","r","c",1,null])",
       "invalid length 5, expected struct VolumeMarker with 4 elements at line 1 column 20"},
      {R"(["v","r","c",null])", "invalid type: null, expected u32 at line 1 column 17"},
      {"[]", "invalid length 0, expected struct VolumeMarker with 4 elements at line 1 column 2"},
      {R"("v")", R"(invalid type: string "v", expected struct VolumeMarker at line 1 column 3)"},
      {"null", "invalid type: null, expected struct VolumeMarker at line 1 column 4"},
      {"", "unexpected end of input, expected a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(VolumeMarker::deserialize(c.text)), c.want) << c.text;
}

// The rules every record shares, shown on the blocklist entry.
TEST(RecordRules, SharedRules) {
  // Holds the other two keys and the closing brace, so each case can put its one peculiarity in
  // front of an otherwise complete record.
  const std::string tail = R"("type":"sha256","category":"c"})";
  struct Case {
    std::string text;
    std::string want;
  };
  // Some columns worked out: the duplicate is reported at 18, the end of the second key, before
  // its value is read. For the depth limit, 8 characters come before the brackets and the record
  // takes one level itself, so the 128th bracket, at 8 + 128 = 136, is one too many. The
  // four-element array has 13 characters, 600 from `deep(300)` and the closing bracket, hence 614:
  // surplus elements are read through and counted before the length is refused.
  const Case cases[] = {
      {R"({"hash":"a","hash":"b",)" + tail, "duplicate field `hash` at line 1 column 18"},
      // A duplicate is refused even when both values are fine, and before a bad value.
      {R"({"hash":"a","hash":5,)" + tail, "duplicate field `hash` at line 1 column 18"},
      {R"({"hash":"a","x":1,"x":[],)" + tail, "ok"},
      // An unknown key's value must be well-formed, at any depth; it is never read.
      {R"({"hash":"a","x":)" + deep(5000) + "," + tail, "ok"},
      {R"({"hash":"a","x":{"y":[1,]},)" + tail, "trailing comma in an array at line 1 column 25"},
      {R"({"hash":"a","x":tru,)" + tail, "invalid literal, expected `true` at line 1 column 20"},
      {R"({"hash":"a","x":"\ud800",)" + tail, "lone high surrogate in a \\u escape at line 1 column 23"},
      {R"({"hash":"a","x":1e400,)" + tail, "ok"},
      // A known key's value is read: with the record around it, it nests at most 128 deep,
      // and it must have its type.
      {R"({"hash":)" + std::string(128, '['), "recursion limit exceeded at line 1 column 136"},
      {R"({"hash":["a"],)" + tail, "invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"hash":{},)" + tail, "invalid type: map, expected a string at line 1 column 10"},
      // The record ends where its object does.
      {R"({"hash":"a",)" + tail + "\n", "ok"},
      {R"({"hash":"a",)" + tail + "x", "trailing characters at line 1 column 44"},
      {R"({"hash":"a",)" + tail + "}", "trailing characters at line 1 column 44"},
      {R"({"hash":"a",)" + tail + " {}", "trailing characters at line 1 column 45"},
      {R"({"hash":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"hash":"a","type":"t","category":"c")",
       "unexpected end of input in an object at line 1 column 37"},
      {R"({"hash":"a" "type":"t"})", "expected `,` or `}` in an object at line 1 column 13"},
      {R"(["h","t","c"])", "ok"},
      {R"(["h","t"])", "invalid length 2, expected struct BlocklistEntry with 3 elements at line 1 column 9"},
      {R"(["h","t","c",)" + deep(300) + "]",
       "invalid length 4, expected struct BlocklistEntry with 3 elements at line 1 column 614"},
      {R"(["h","t","c",])", "trailing comma in an array at line 1 column 14"},
      {R"(["h",1,"c"])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct BlocklistEntry at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct BlocklistEntry at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(BlocklistEntry::deserialize(c.text)), c.want) << c.text;
  auto e = BlocklistEntry::deserialize(R"({"category":"csam","type":"sha256","hash":"ab12"})");
  ASSERT_TRUE(e);
  // The keys were given in reverse, so this shows that values are placed by name and not by
  // position.
  EXPECT_EQ(*e, (BlocklistEntry{"ab12", "sha256", "csam"}));
}

TEST(BlocklistDocument, WholeDocumentOrNothing) {
  // Object and array entries may be mixed in one document. Order and repeats are kept, so a caller
  // that wants distinct hashes has to remove the repeats itself, and the unknown "note" key is
  // ignored.
  auto two = json::parse_blocklist(
      R"([{"hash":"h1","type":"sha256","category":"csam"},["h2","md5","spam"],)"
      R"({"hash":"h1","type":"sha256","category":"csam","note":"dup entries are kept"}])");
  ASSERT_TRUE(two) << two.error().text();
  const std::vector<BlocklistEntry> want{
      {"h1", "sha256", "csam"}, {"h2", "md5", "spam"}, {"h1", "sha256", "csam"}};
  EXPECT_EQ(*two, want);

  // An empty list is a valid blocklist, unlike the empty text below, and whitespace is allowed
  // inside and after the brackets.
  auto empty = json::parse_blocklist(" [ ] \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string text;
    std::string want;
  };
  // Positions are counted over the whole document: the second entry lacks its category, and its
  // closing brace is character 65. A top-level map is refused at its opening brace. In the depth
  // case the list and the entry take two levels, so the 127th bracket is the 129th level, at
  // column 9 + 127 = 136.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"({"entries":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"("[]")", R"(invalid type: string "[]", expected a sequence at line 1 column 4)"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"", "unexpected end of input, expected a value at line 1 column 0"},
      {"\xEF\xBB\xBF[]", "expected a value, found a byte-order mark at line 1 column 1"},
      // One bad entry refuses all: the good first entry is not given back.
      {R"([{"hash":"h1","type":"t","category":"c"},{"hash":"h2","type":"t"}])",
       "missing field `category` at line 1 column 65"},
      {R"([{"hash":"h1","type":"t","category":"c"},null])",
       "invalid type: null, expected struct BlocklistEntry at line 1 column 45"},
      {R"([["h","t","c"],["h","t"]])",
       "invalid length 2, expected struct BlocklistEntry with 3 elements at line 1 column 24"},
      {R"([["h","t","c"],])", "trailing comma in an array at line 1 column 16"},
      {R"([["h","t","c"]] [])", "trailing characters at line 1 column 17"},
      {R"([["h","t","c"])", "unexpected end of input in an array at line 1 column 14"},
      // Entries are read at the second level: a known value may open 126 more.
      {"[{\"hash\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(json::parse_blocklist(c.text)), c.want) << c.text;
}

// The setting must be a JSON array of strings. It is read whole, so one element of another type
// refuses the valid ones before it as well.
TEST(ShardPrefixSetting, TextsOrNothing) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // An empty array is valid, and an empty text is kept as an element. Order is kept too.
  const Case good[] = {
      {R"(["0","a"])", {"0", "a"}},
      {"[]", {}},
      {R"([ "ff" , "" , "0" ])", {"ff", "", "0"}},
  };
  for (const auto& c : good) {
    auto p = json::parse_shard_prefixes(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(*p, c.want) << c.text;
  }
  // A nested array is reported at its last character, column 10, while a top-level map is reported
  // at its first. A bare comma list such as 0,a fails on its type: the 0 is read as an integer,
  // and that error comes before any complaint about the rest.
  const std::pair<std::string, std::string> bad[] = {
      {R"("0")", R"(invalid type: string "0", expected a sequence at line 1 column 3)"},
      {R"({"0":1})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["0",null])", "invalid type: null, expected a string at line 1 column 9"},
      {R"(["0",["a"]])", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"(["0"] x)", "trailing characters at line 1 column 7"},
      {"", "unexpected end of input, expected a value at line 1 column 0"},
      {"0,a", "invalid type: integer `0`, expected a sequence at line 1 column 1"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(reason(json::parse_shard_prefixes(text)), want) << text;
}

}  // namespace
}  // namespace qb::core::stored_records_test
