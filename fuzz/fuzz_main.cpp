// The fuzzing engine's entry points for the program of every target: the target is chosen
// once, at the start, from QB_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"

namespace qb::fuzz {
namespace {

std::map<std::string, TargetEntry>& registry() {
  static std::map<std::string, TargetEntry> targets;
  return targets;
}

bool duplicate = false;
TargetEntry chosen = nullptr;

}  // namespace

bool register_target(const char* name, TargetEntry entry) {
  if (!registry().emplace(name, entry).second) duplicate = true;
  return true;
}

}  // namespace qb::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace qb::fuzz;
  if (duplicate) {
    std::fprintf(stderr, "two fuzz targets share a name\n");
    std::abort();
  }
  const char* name = std::getenv("QB_FUZZ_TARGET");
  auto it = name ? registry().find(name) : registry().end();
  if (it == registry().end()) {
    std::fprintf(stderr, "QB_FUZZ_TARGET names no target (%s); the targets:\n", name ? name : "unset");
    for (const auto& [n, e] : registry()) std::fprintf(stderr, "  %s\n", n.c_str());
    std::exit(2);
  }
  chosen = it->second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::chosen(data, size);
}
