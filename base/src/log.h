// Process-wide logging: records carry a source name ("quillbeam::storage::sqlite_store")
// and a level; a filter of target=level directives decides what is written; finished lines
// go through a bounded queue (full means dropped) to one writer thread that owns a
// size-rotated file. Logging is safe from any thread and never blocks on the file.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace qb::log {

using Level = spdlog::level::level_enum;

struct Directive {
  std::string target;  // a prefix of source names; empty for all of them
  Level level;
};

// "quillbeam=debug,libp2p=warn"; a bare level ("debug") names every target. None when any
// directive does not parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);
// Info for the application's own modules and for the peer-to-peer stack.
std::vector<Directive> default_filter();
// The least severe level that `directives` admit for `source`; off when none names it.
Level admitted_level(const std::vector<Directive>& directives, std::string_view source);

// The environment variable that overrides the default filter.
inline constexpr const char* kFilterEnv = "QUILLBEAM_LOG";

struct Options {
  std::filesystem::path file;
  std::uint64_t max_bytes = 20ull * 1024 * 1024;
  int rotated_files = 4;
  std::size_t queue_lines = 128'000;
  std::vector<Directive> filter = default_filter();
};

// The queue, the writer thread and the rotating file. Usually one per process (installed
// by init_logging); tests make their own.
class Pipeline {
 public:
  explicit Pipeline(Options options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A logger for `source` whose level follows the filter; loggers are cached per name.
  std::shared_ptr<spdlog::logger> logger(std::string_view source);
  // Waits until every queued line is written and the file is flushed (tests, log export).
  void flush();
  // Lines dropped because the queue was full.
  std::uint64_t dropped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Joins `data_dir` with "quillbeam.log", reads the filter from the environment, and
// installs the pipeline for the process. Fails when one is already installed.
Result<void> init_logging(const std::filesystem::path& data_dir);
// The installed pipeline, or null before init_logging.
Pipeline* installed();

std::shared_ptr<spdlog::logger> logger(std::string_view source);

template <class... A>
void info(std::string_view source, fmt::format_string<A...> f, A&&... args) {
  if (auto l = logger(source)) l->info(f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view source, fmt::format_string<A...> f, A&&... args) {
  if (auto l = logger(source)) l->warn(f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view source, fmt::format_string<A...> f, A&&... args) {
  if (auto l = logger(source)) l->error(f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view source, fmt::format_string<A...> f, A&&... args) {
  if (auto l = logger(source)) l->debug(f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view source, fmt::format_string<A...> f, A&&... args) {
  if (auto l = logger(source)) l->trace(f, std::forward<A>(args)...);
}

// Formats one line as the log file holds it (without the line end).
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view source, std::string_view message);

}  // namespace qb::log
