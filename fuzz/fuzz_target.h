// The fuzz targets share one program: each target file registers its entry under its own
// name with QB_FUZZ_TARGET, and the program runs the one that QB_FUZZ_TARGET in the
// environment names (fuzz_main.cpp). One program, compiled in batches, builds in a fraction
// of the time that a program per target took.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::fuzz {

using TargetEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target; a second target of the same name stops the program at its start.
bool register_target(const char* name, TargetEntry entry);

}  // namespace qb::fuzz

// Defines the entry of the target `name`: the body that follows takes `data` and `size`.
#define QB_FUZZ_TARGET(name)                                            \
  static int qb_fuzz_entry(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool qb_fuzz_registered =               \
      ::qb::fuzz::register_target(#name, &qb_fuzz_entry);               \
  static int qb_fuzz_entry(const std::uint8_t* data, std::size_t size)
