// QuillBeam desktop entry point.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/log.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/data_dir.h"

int main(int argc, char** argv) {
  auto data_dir = qb::desktop::resolve_data_dir(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to create data dir: %s\n", ec.message().c_str());
    return 101;
  }
  if (auto r = qb::log::init_logging(data_dir); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 101;
  }
  qb::log::info("quillbeam_desktop", "[INIT] data directory {}", data_dir.string());
  auto store = qb::core::SqliteStore::open(data_dir / "db");
  if (!store) {
    std::fprintf(stderr, "Failed to open storage: %s\n", store.error().text().c_str());
    return 101;
  }
  auto media_store = qb::core::SqliteStore::open(data_dir / "db");
  if (!media_store) {
    std::fprintf(stderr, "Failed to open media-server storage handle: %s\n", media_store.error().text().c_str());
    return 101;
  }
  qb::log::info("quillbeam_desktop", "[INIT] store ready");
  std::printf("QuillBeam: data directory %s, store ready. The network and the window are not built yet.\n",
              data_dir.c_str());
  if (auto* p = qb::log::installed()) p->flush();
  return 0;
}
