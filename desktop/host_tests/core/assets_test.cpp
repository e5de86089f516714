/*
 * Checks the page assets compiled into the program against the built frontend directory, and the
 * content policy sent with the page. The tests walk the directory and the asset table in both
 * directions, decompress entries through decompress_asset, and look up request paths through
 * find_asset, which answers with the index page when a path has no entry of its own. They share
 * only the read-only table, so they need no order among themselves, but the frontend must have
 * been built first.
 */
#include "desktop/src/host/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "desktop/src/host/page_policy.h"
#include "desktop/src/main/build_settings.h"

namespace qb::desktop::host::assets_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes as they are for the comparison with the decompressed asset.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppAssets, HoldTheBuiltPageByteForByte) {
  const fs::path dist = QB_FRONTEND_DIST;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    SCOPED_TRACE(path);
    const AssetEntry* entry = find_asset(app_assets(), path);
    ASSERT_NE(entry, nullptr);
    // A non-null result proves little, since an unknown path is answered with /index.html; only
    // the equal path shows that this file has its own entry.
    EXPECT_EQ(entry->path, path);
    auto bytes = decompress_asset(*entry);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_file(e.path()));
    // Compression may add a little to a small file, but fewer than 16 bytes: a 100-byte file must
    // stay under 116.
    EXPECT_LT(entry->brotli.size(), entry->size + 16);
  }
  // Each file was found above, so equal counts also rule out stale table entries with no file
  // behind them.
  EXPECT_EQ(files, app_assets().entries.size());
  // One page, one script, one style sheet with 8-character hashes, and the icon.
  int html = 0, js = 0, css = 0, svg = 0;
  const std::regex hashed(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))");
  for (const auto& e : app_assets().entries) {
    const std::string p(e.path);
    html += p == "/index.html";
    // The pattern accepts both endings, so the separate ending test keeps scripts and style sheets
    // in their own counts.
    js += p.ends_with(".js") && std::regex_match(p, hashed);
    css += p.ends_with(".css") && std::regex_match(p, hashed);
    svg += p.ends_with(".svg");
  }
  EXPECT_EQ(html, 1);
  EXPECT_EQ(js, 1);
  EXPECT_EQ(css, 1);
  EXPECT_EQ(svg, 1);
}

// A deployment may list more support hosts; what we ship by default names only our own.
TEST(AppAssets, TheDefaultSupportHostsAreOurOwnInTheProgramAndThePage) {
  EXPECT_EQ(built_in_update_check_settings().support_hosts, std::vector<std::string>{"quillbeam.app"});
  for (const auto& e : app_assets().entries) {
    // A comma directly before or after our host would mean a second host in the list. The text is
    // searched after decompression, as the stored bytes would not show it.
    auto bytes = decompress_asset(e);
    ASSERT_TRUE(bytes) << e.path;
    // The list stands in the script as one text of hosts joined by commas.
    for (const char* other : {"quillbeam.app,", ",quillbeam.app", "telegram.me", "\"t.me\"", "`t.me`"})
      EXPECT_EQ(bytes->find(other), std::string::npos) << e.path << " holds " << other;
  }
}

TEST(AppAssets, LookupServesTablePathsAndIndexForTheRest) {
  const AssetTable& t = app_assets();
  std::string js;
  for (const auto& e : t.entries) {
    // The script's name contains a hash that changes with its content, so it is taken from the
    // table rather than written here.
    if (e.path.ends_with(".js")) js = std::string(e.path);
  }
  ASSERT_FALSE(js.empty());
  struct Case {
    std::string request;
    std::string served;
  };
  // A query or fragment is cut off before the lookup. Whatever then matches no entry gets the
  // index page, including page routes, a directory, and a script path without its leading slash.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?x=1", "/index.html"},
      {js, js},
      {js + "?v=2", js},
      {js + "#frag", js},
      {"/settings", "/index.html"},
      {"/assets/", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {js.substr(1), "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const AssetEntry* e = find_asset(t, c.request);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, c.served);
  }
  EXPECT_EQ(find_asset(t, "/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset(t, js)->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/a.png"), "");
  // The fallback needs an index entry; a table without one yields null, which callers must handle.
  EXPECT_EQ(find_asset(AssetTable{}, "/"), nullptr);
}

TEST(AppAssets, ADamagedStreamIsAnError) {
  const AssetEntry& good = app_assets().entries.front();
  std::vector<std::uint8_t> bad(good.brotli.begin(), good.brotli.end());
  // Half a stream ends before its final block, so the decoder must report an error rather than
  // return the part it managed to decode.
  bad.resize(bad.size() / 2);
  AssetEntry broken = good;
  broken.brotli = bad;
  EXPECT_FALSE(decompress_asset(broken));
}

TEST(PagePolicy, AdmitsOnlyThePageAndTheMediaServer) {
  EXPECT_EQ(
      content_security_policy({4321, std::nullopt, {}}),
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
      "http://localhost:4321; media-src blob: http://localhost:4321; connect-src http://localhost:4321; "
      "worker-src blob:; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
  // The second value is an optional bridge port: 5555 adds one ws source to connect-src, and
  // without it, as above, no ws source appears.
  const std::string with_bridge = content_security_policy({4321, 5555, {}});
  EXPECT_NE(with_bridge.find("connect-src http://localhost:4321 ws://127.0.0.1:5555;"), std::string::npos);
  EXPECT_EQ(with_bridge.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(with_bridge.find("sha256-"), std::string::npos);
}

}  // namespace
}  // namespace qb::desktop::host::assets_test
