/*
 * Lower-cases UTF-8 text, byte by byte when it is pure ASCII and otherwise through ICU, which
 * decodes to UTF-16, maps and encodes back. If the text is too long or an ICU step fails, the
 * input comes back unchanged, so callers have no error to handle.
 */
#include "desktop/src/commands/groups/directory_text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace qb::desktop {

namespace lower_case {
namespace {

constexpr UChar32 kReplacementChar = 0xFFFD;

// The cast is needed where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's preflight-then-fill pattern: the first call reports the length it needs.
template <class Fill>
bool fill_buffer(std::vector<UChar>& out, Fill fill) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t need = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(need));
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // second call.
    status = U_ZERO_ERROR;
    need = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  // A buffer filled exactly, with no room for a terminator, sets only a warning, which does not
  // count as failure.
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(need));
  return true;
}

}  // namespace
}  // namespace lower_case

std::string full_lower_case(std::string_view text) {
  if (lower_case::is_ascii(text)) {
    // The root locale maps ASCII letters to ASCII letters and nothing else in ASCII.
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU takes int32_t lengths, so oversized text leaves before the narrowing casts below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return std::string(text);

  // UTF-16 needs no more units than UTF-8 has bytes, so this size also leaves room for a
  // terminator.
  std::vector<UChar> wide(text.size() + 1);
  const bool decoded = lower_case::fill_buffer(wide, [&](UChar* dest, int32_t cap, UErrorCode* status) {
    int32_t len = 0;
    u_strFromUTF8WithSub(dest, cap, &len, text.data(), static_cast<int32_t>(text.size()),
                         lower_case::kReplacementChar, nullptr, status);
    return len;
  });
  if (!decoded) return std::string(text);

  // The slack covers a few mappings that grow, such as "İ" becoming two units; larger growth takes
  // the retry.
  std::vector<UChar> lowered(wide.size() + 8);
  const bool mapped = lower_case::fill_buffer(lowered, [&](UChar* dest, int32_t cap, UErrorCode* status) {
    return u_strToLower(dest, cap, wide.data(), static_cast<int32_t>(wide.size()), "", status);
  });
  if (!mapped) return std::string(text);

  // One UTF-16 unit becomes at most three UTF-8 bytes, so this conversion needs no retry.
  std::string out(lowered.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, lowered.data(),
              static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace qb::desktop
