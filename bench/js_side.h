// Runs a js-libp2p benchmark script with node in its folder under the source tree and
// returns the JSON line it prints last; none (with the reason) when node or the folder's
// modules are missing or the script fails, so the caller can skip the js lines.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qb::bench {

inline std::string source_dir() {
  if (const char* s = std::getenv("QB_SOURCE_DIR")) return s;
  return QB_SOURCE_DIR;
}

struct JsResult {
  std::optional<nlohmann::json> value;
  std::string why_not;
};

inline JsResult run_js(const std::string& folder, const std::string& script, const std::string& args) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(source_dir()) / folder;
  if (std::system("command -v node >/dev/null 2>&1") != 0) return {std::nullopt, "node is not installed"};
  if (!fs::exists(dir / "node_modules"))
    return {std::nullopt, folder + "/node_modules is missing (scripts/setup)"};
  // Bounded: a peer set that stops making progress must not hold the benchmark up.
  std::string cmd =
      "cd '" + dir.string() + "' && timeout 300 node --import ./polyfill.mjs " + script + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {std::nullopt, "node could not be started"};
  std::string out, last;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) last = out.substr(start, end - start);
    start = end + 1;
  }
  if (rc != 0 || last.empty()) return {std::nullopt, script + " failed (exit " + std::to_string(rc) + ")"};
  auto j = nlohmann::json::parse(last, nullptr, false);
  if (j.is_discarded()) return {std::nullopt, script + " printed no result"};
  return {j, ""};
}

// The q-quantile (0..1) of the samples, nearest rank.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace qb::bench
