// BIP39 phrases with the English word list: entropy to words and back with the checksum,
// NFKD normalisation of typed text, and the PBKDF2-HMAC-SHA512 seed. Pure functions; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::bip39 {

// The 2048 English words in list order.
const std::vector<std::string_view>& english_words();

// Words for 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words), joined by one space.
Result<std::string> mnemonic_from_entropy(ByteSpan entropy);
// A new phrase of `words` words (12, 15, 18, 21 or 24) from the system's secure random source.
Result<std::string> generate_mnemonic(int words = 12);
// Checks the words and the checksum of an NFKD-normalised phrase; the entropy it encodes.
Result<Bytes> entropy_from_mnemonic(std::string_view phrase);
// NFKD normalisation of UTF-8 text; an error for text that is not UTF-8.
Result<std::string> nfkd(std::string_view text);
// The 64-byte seed: PBKDF2-HMAC-SHA512 over the phrase, salt "mnemonic" + passphrase, 2048 rounds.
std::array<std::uint8_t, 64> seed_from_mnemonic(std::string_view phrase, std::string_view passphrase = "");

}  // namespace qb::core::bip39
