// Window memory benchmark: the real program with its window, from exec to the page's first
// screen (the page's start-up subscriptions reach the host), and the proportional set size
// (PSS, /proc/PID/smaps_rollup) of the program and every process it started (the web view's
// web process and network process) summed there, beside their resident sizes. It is set
// beside the same program started headless on the same data directory, measured in the same
// run, and printed as the ratio window / headless. The installation has acknowledged its
// phrase on an earlier headless start, so the window opens on the app itself. Runs under
// a private display in a network namespace of its own (bench/window_bench/run).
// Usage: window_bench [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop/testing/program_harness.h"

namespace {

namespace fs = std::filesystem;
namespace ph = qb::desktop::program_harness;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "window_bench: %s\n", what.c_str());
  std::exit(1);
}

struct ProcSize {
  std::string name;
  std::uint64_t pss_kib = 0;
  std::uint64_t rss_kib = 0;
};

std::uint64_t field_kib(const std::string& text, std::string_view key) {
  const auto at = text.find(std::string("\n") + std::string(key));
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + 1 + key.size(), nullptr, 10);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `pid` and every process below it, each with its PSS and resident size.
std::vector<ProcSize> tree_sizes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    const std::string stat = read_all(e.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const pid_t pid = std::atoi(n.c_str());
    names[pid] = stat.substr(open + 1, close - open - 1);
    // After ") S ": the parent's pid.
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<ProcSize> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const std::string rollup = "\n" + read_all(fmt::format("/proc/{}/smaps_rollup", p));
    out.push_back({names[p], field_kib(rollup, "Pss:"), field_kib(rollup, "Rss:")});
    for (const auto& [child, par] : parent)
      if (par == p) todo.push_back(child);
  }
  return out;
}

double mib(std::uint64_t kib) { return kib / 1024.0; }

struct Sample {
  std::uint64_t pss_kib = 0, rss_kib = 0;
  std::string detail;
};

Sample summed(const std::vector<ProcSize>& procs) {
  Sample s;
  for (const auto& p : procs) {
    s.pss_kib += p.pss_kib;
    s.rss_kib += p.rss_kib;
    s.detail += fmt::format("{}{} {:.0f}", s.detail.empty() ? "" : " + ", p.name, mib(p.pss_kib));
  }
  return s;
}

// The program headless on `data_dir`, at its first answered command.
Sample headless_once(const fs::path& program, const fs::path& data_dir) {
  ph::ProgramOptions options;
  options.data_dir = data_dir;
  options.program = program;
  ph::ProgramNode node(std::move(options));
  const auto port = node.wait_bridge_port();
  if (!port) die("headless: no test bridge line; stderr: " + node.stderr_text());
  ph::BridgeClient bridge(*port, node.token());
  if (!bridge.connected() || !bridge.call("get_app_version")) die("headless: no answer");
  Sample s = summed(tree_sizes(node.pid()));
  if (node.stop() != 0) die("headless: bad exit; stderr: " + node.stderr_text());
  return s;
}

// The program with its window on `data_dir`, at the page's first screen.
Sample window_once(const fs::path& program, const fs::path& data_dir) {
  ph::ProgramOptions options;
  options.data_dir = data_dir;
  options.program = program;
  options.window = true;
  options.env = {"QUILLBEAM_LOG=quillbeam_desktop=debug"};
  ph::ProgramNode node(std::move(options));
  const auto mark = node.log_mark();
  if (!node.wait_bridge_port()) die("window: no test bridge line; stderr: " + node.stderr_text());
  // The page's last start-up subscription: it has drawn its first screen by then.
  if (!node.wait_log("[BRIDGE] listen new-message", mark))
    die("window: the page did not start; " + node.report());
  Sample s = summed(tree_sizes(node.pid()));
  if (node.stop() != 0) die("window: bad exit; stderr: " + node.stderr_text());
  return s;
}

template <class F>
std::uint64_t median_of(std::vector<Sample> v, F f) {
  std::vector<std::uint64_t> x;
  for (const auto& s : v) x.push_back(f(s));
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path program = ph::program_path();
  if (!fs::exists(program)) die("no program at " + program.string() + " (set QB_QUILLBEAM)");
  if (!std::getenv("DISPLAY")) die("no DISPLAY: run through bench/window_bench/run");
  char pattern[] = "/tmp/qb-window-bench.XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp");
  const fs::path data = fs::path(pattern) / "data";
  {
    ph::ProgramOptions options;
    options.data_dir = data;
    options.program = program;
    ph::ProgramNode node(std::move(options));
    const auto port = node.wait_bridge_port();
    if (!port) die("first start: no test bridge line; stderr: " + node.stderr_text());
    ph::BridgeClient bridge(*port, node.token());
    if (!bridge.connected() || !bridge.call("acknowledge_seed_phrase")) die("first start: no answer");
    if (node.stop() != 0) die("first start: bad exit");
  }
  // The web view's first start makes its profile: once, before the runs.
  window_once(program, data);

  std::vector<Sample> windows, headless;
  for (int i = 0; i < runs; ++i) {
    windows.push_back(window_once(program, data));
    headless.push_back(headless_once(program, data));
    std::printf("  run %d: window PSS %.0f MiB (%s), resident %.0f MiB; headless PSS %.0f MiB\n", i + 1,
                mib(windows.back().pss_kib), windows.back().detail.c_str(), mib(windows.back().rss_kib),
                mib(headless.back().pss_kib));
  }
  const auto w_pss = median_of(windows, [](const Sample& s) { return s.pss_kib; });
  const auto w_rss = median_of(windows, [](const Sample& s) { return s.rss_kib; });
  const auto h_pss = median_of(headless, [](const Sample& s) { return s.pss_kib; });
  std::printf("window on its first screen, all its processes, median of %d\n", runs);
  std::printf("  PSS %.0f MiB (resident %.0f MiB)   headless node PSS %.0f MiB   ratio %.2f\n", mib(w_pss),
              mib(w_rss), mib(h_pss), static_cast<double>(w_pss) / static_cast<double>(h_pss));
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return 0;
}
