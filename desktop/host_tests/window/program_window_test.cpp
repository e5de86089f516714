// The program itself with its window under Xvfb: it opens the window from its own shared
// object, the application's page boots in it, and SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/test_support.h"
#include "desktop/host_tests/support/host_harness.h"

namespace qb::desktop::program_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `file` holds `text`; false when the patience ran out first.
bool wait_for_text(const fs::path& file, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + host_harness::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProgramWindow, OpensFromItsOwnObjectBootsThePageAndStopsOnSigterm) {
  qb::testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  host_harness::Child child(
      {QB_PROGRAM, "--data-dir", data.string(), "--test-bridge-port", "0"},
      {"QB_TEST_BRIDGE_TOKEN=" + host_harness::make_token(), "QUILLBEAM_LOG=quillbeam_desktop=debug"});
  ASSERT_TRUE(child.wait_line("TEST-BRIDGE"));
  // The page's last start-up subscription.
  ASSERT_TRUE(wait_for_text(data / "quillbeam.log", "[BRIDGE] listen new-message"))
      << read_text(data / "quillbeam.log");
  const std::string maps = read_text(fs::path("/proc") / std::to_string(child.pid()) / "maps");
  EXPECT_NE(maps.find("/quillbeam-window.so"), std::string::npos);
  EXPECT_NE(maps.find("/libwebkit2gtk-4.1.so"), std::string::npos);
  EXPECT_EQ(child.stop(), 0);
}

}  // namespace
}  // namespace qb::desktop::program_window_test
