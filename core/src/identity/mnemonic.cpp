/*
 * Converts between entropy and BIP39 phrases and stretches a phrase into its seed. Entropy
 * followed by the first bits of its SHA-256 is read as a run of 11-bit numbers, each the position
 * of a word in the list; decoding reverses this through a lookup map and compares the checksum.
 * Word lookup and seed derivation use the bytes they are given, so typed text has to go through
 * nfkd first.
 */
#include "core/src/identity/mnemonic.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <unordered_map>

#include "base/src/proto.h"

namespace qb::core::bip39 {

namespace {

// The reverse of the word list, built on first use and kept until the process ends. Its keys are
// views, so the list they point into must live just as long.
const std::unordered_map<std::string_view, int>& word_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, int>();
    const auto& words = english_words();
    for (int i = 0; i < static_cast<int>(words.size()); ++i)
      m->emplace(words[static_cast<std::size_t>(i)], i);
    return m;
  }();
  return *index;
}

// Returns views into `s`, which must outlive them. Runs of spaces give no empty words, but a tab
// or line break stays part of a word.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The order is part of the phrase format: moving one word would change the meaning of existing
// phrases.
const std::vector<std::string_view>& english_words() {
  static const std::vector<std::string_view> words = {
#include "core/src/identity/bip39_english.inc"
  };
  return words;
}

Result<std::string> mnemonic_from_entropy(ByteSpan entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    return fail(fmt::format("entropy of {} bytes is not 16 to 32 in steps of 4", n));
  const auto hash = sha256(entropy);
  // One checksum bit for every 32 bits of entropy makes the total a multiple of 11: 16 bytes give
  // 128 + 4 = 132 bits or 12 words, 32 bytes give 256 + 8 = 264 bits or 24 words.
  const std::size_t checksum_bits = n * 8 / 32;
  const std::size_t total_bits = n * 8 + checksum_bits;
  // Numbers the bits from the most significant bit of the first byte and runs on into the hash.
  // For 16 bytes, bit 128 is the top bit of hash[0].
  auto bit = [&](std::size_t i) -> int {
    if (i < n * 8) return entropy[i / 8] >> (7 - i % 8) & 1;
    i -= n * 8;
    return hash[i / 8] >> (7 - i % 8) & 1;
  };
  std::string out;
  for (std::size_t w = 0; w < total_bits / 11; ++w) {
    int index = 0;
    // Eleven bits reach at most 2047, the last position of the list.
    for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit(w * 11 + b);
    if (!out.empty()) out.push_back(' ');
    out += english_words()[static_cast<std::size_t>(index)];
  }
  return out;
}

Result<std::string> generate_mnemonic(int words) {
  if (words < 12 || words > 24 || words % 3 != 0)
    return fail(fmt::format("unsupported word count {}", words));
  // libsodium has to be initialised before its random source is used. A repeated call returns 1,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return fail("no secure random source");
  // Multiplied before dividing to stay exact: 12 words need 16 bytes, 24 need 32.
  Bytes entropy(static_cast<std::size_t>(words) * 4 / 3);
  randombytes_buf(entropy.data(), entropy.size());
  auto phrase = mnemonic_from_entropy(entropy);
  sodium_memzero(entropy.data(), entropy.size());
  return phrase;
}

Result<Bytes> entropy_from_mnemonic(std::string_view phrase) {
  auto words = split_words(phrase);
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0)
    return fail(fmt::format("invalid number of words: {}", count));
  std::vector<int> indexes;
  for (std::size_t i = 0; i < count; ++i) {
    auto it = word_index().find(words[i]);
    // Names the position, counted from 1, and not the word, which keeps pieces of a phrase out of
    // error texts.
    if (it == word_index().end()) return fail(fmt::format("unknown word at position {}", i + 1));
    indexes.push_back(it->second);
  }
  const std::size_t total_bits = count * 11;
  // Of each 33 bits one is checksum: 12 words hold 132 bits, so 4 are checksum and 128 make 16
  // bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  // The top bit of each 11-bit index comes first. Bit 13 is the third bit of the second word,
  // hence a shift by 8.
  auto bit = [&](std::size_t i) { return indexes[i / 11] >> (10 - i % 11) & 1; };
  Bytes entropy(entropy_bytes, 0);
  for (std::size_t i = 0; i < entropy_bytes * 8; ++i) {
    entropy[i / 8] = static_cast<std::uint8_t>(entropy[i / 8] | bit(i) << (7 - i % 8));
  }
  const auto hash = sha256(entropy);
  // With 12 words only 4 bits are compared, so about one in 16 random sequences of listed words
  // still passes.
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    if (bit(entropy_bytes * 8 + i) != (hash[i / 8] >> (7 - i % 8) & 1)) return fail("invalid checksum");
  }
  return entropy;
}

Result<std::string> nfkd(std::string_view text) {
  if (!proto::is_utf8(as_bytes(text))) return fail("text is not UTF-8");
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);  // ASCII is its own NFKD form
  }
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFKDInstance(&err);
  if (U_FAILURE(err)) return fail("no NFKD normaliser");
  // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count is enough room.
  std::u16string in(text.size(), u'\0');
  int32_t in_len = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(in.data()), static_cast<int32_t>(in.size()), &in_len, text.data(),
                static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return fail("text is not UTF-8");
  in.resize(static_cast<std::size_t>(in_len));
  // Decomposition can lengthen text. A result that does not fit sets the error code and is
  // refused, not cut short.
  std::u16string out(in.size() * 4 + 16, u'\0');
  int32_t out_len =
      unorm2_normalize(norm, reinterpret_cast<const UChar*>(in.data()), in_len,
                       reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
  if (U_FAILURE(err)) return fail("NFKD normalisation failed");
  // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string utf8(static_cast<std::size_t>(out_len) * 3 + 4, '\0');
  int32_t utf8_len = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len,
              reinterpret_cast<const UChar*>(out.data()), out_len, &err);
  if (U_FAILURE(err)) return fail("NFKD normalisation failed");
  utf8.resize(static_cast<std::size_t>(utf8_len));
  return utf8;
}

// The salt prefix, the round count and the hash are fixed by BIP39; changing one would give every
// existing phrase a different key.
std::array<std::uint8_t, 64> seed_from_mnemonic(std::string_view phrase, std::string_view passphrase) {
  std::array<std::uint8_t, 64> seed{};
  const std::string salt = "mnemonic" + std::string(passphrase);
  PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                    EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  return seed;
}

}  // namespace qb::core::bip39
