/*
 * Starts desktop programs and restarts the application, keeping its descriptors out of whatever
 * runs next. Links go straight to spawn_detached, while showing a file first tries a D-Bus call
 * and spawns xdg-open only if that fails. Both spawn_detached and exec_self mark the descriptors
 * before they start anything.
 */
#include "desktop/src/platform/system_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/src/log.h"

extern char** environ;

namespace qb::desktop::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quillbeam_desktop::platform";
constexpr int kShowItemsTimeoutMs = 5000;

// The pointers borrow the strings of argv, which must outlive the result and stay unchanged. The
// closing null is what exec and spawn use to find the end.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// FileManager1.ShowItems([uri], ""); false when no service answered.
bool show_items(const fs::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::debug(kLogTarget, "[REVEAL] no session bus: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  // Needs an absolute path; a relative one gives null, and the caller falls back to xdg-open.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  // Building the "(ass)" tuple uses up the items builder, and the call takes over the floating
  // tuple, so neither is released here. The wait for an answer is limited to 5 s.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    log::debug(kLogTarget, "[REVEAL] FileManager1 unavailable: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to start");
  // The program must not inherit our listeners or files: a browser it starts may outlive us.
  close_descriptors_on_exec();
  auto args = c_argv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program gets no input of ours; its output goes where ours goes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  // Without a waitpid the ended child would stay a zombie. The thread holds only its copy of pid,
  // so it may outlast this call; an interrupting signal just repeats the wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> open_url_with_system(const std::string& url) { return spawn_detached({"xdg-open", url}); }

Result<void> reveal_in_file_manager(const fs::path& path) {
  if (show_items(path)) return {};
  std::error_code ec;
  // A path that is missing or cannot be examined counts as a file here. A bare "a.txt" has an
  // empty parent, which becomes ".".
  const fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
  return spawn_detached({"xdg-open", folder.empty() ? std::string(".") : folder.string()});
}

void close_descriptors_on_exec() {
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC (Linux 5.11); older kernels take the loop below.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Passes over "." and "..", the three standard streams, and the descriptor this loop is
    // reading from.
    if (*end != '\0' || fd <= 2 || fd == own) continue;
    // Fails when another thread has closed the descriptor since it was listed; that one is left
    // alone.
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Because descriptors are only marked and not closed, they are all still open in this process if
// exec fails.
Error exec_self(const std::vector<std::string>& argv) {
  close_descriptors_on_exec();
  auto args = c_argv(argv);
  ::execv("/proc/self/exe", args.data());
  return Error(fmt::format("restart failed: {}", std::strerror(errno)));
}

}  // namespace qb::desktop::platform
