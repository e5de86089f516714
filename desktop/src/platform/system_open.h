// Opening things with the desktop's own programs: a link with xdg-open, a file shown in the
// file manager (the FileManager1 service on the session bus, else xdg-open on its folder).
// Programs are started from an argument vector, never through a shell, and reaped in the
// background. Safe from any thread; the calls do not wait for the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/result.h"

namespace qb::desktop::platform {

// Starts `argv[0]` (looked up on PATH) with `argv`; its exit is collected by a thread of
// its own. An error when it cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// `xdg-open url`. The caller checks the address first (host::check_external_url).
Result<void> open_url_with_system(const std::string& url);

// Shows `path` selected in the file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus, else `xdg-open` on the folder that holds it (on `path` itself when it is a
// folder). An error only when neither could be started.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);

// Marks every descriptor above standard error close-on-exec, so that a program started
// anew by exec keeps none of them (listeners, the log file).
void close_descriptors_on_exec();

// Replaces the process image with /proc/self/exe and `argv`, after close_descriptors_on_exec.
// Returns only when exec failed.
Error exec_self(const std::vector<std::string>& argv);

}  // namespace qb::desktop::platform
