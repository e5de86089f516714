// Error and result conventions shared by every library: a fallible operation returns
// Result<T>; absence that is normal is std::optional, not an error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qb {

// A human-readable failure with optional context lines in front of it ("while doing X").
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // Returns a copy with `ctx` as the outermost context line.
  Error with_context(const std::string& ctx) const { return Error(ctx + ": " + message); }
  const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace qb
