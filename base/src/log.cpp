/*
 * Turns log calls from many threads into lines of one rotated file. A spdlog logger from
 * Pipeline::logger carries the level the filter gives its name; what passes reaches QueueSink,
 * which formats the line on the calling thread and pushes it to Pipeline::Impl. The writer thread
 * in Impl::run takes the whole queue at a time and hands it to RotatingFile, which that thread
 * alone touches once it runs. The mutex mu guards the queue, the stop flag, the burst flag and the
 * flush counters, while loggers_mu guards only the logger cache. init_logging must succeed before
 * the free logger function returns anything but null.
 */
#include "base/src/log.h"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace qb::log {

namespace fs = std::filesystem;

namespace {

// Case is ignored, so "WARN" and "Warning" both give Level::warn. Unknown words, "critical" among
// them, give none, which makes parse_filter reject the whole text.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::err;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts letters, digits and the four marks that source names may hold, so "quillbeam::storage"
// passes while an empty target or one with a space inside fails.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// Each text is five characters wide, so the source names that follow line up in the file. Critical
// shares the text of err.
const char* level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::err: return "ERROR";
    case Level::critical: return "ERROR";
    default: return "  OFF";
  }
}

}  // namespace

// Splits on commas and then on the first '='. "debug, libp2p=warn" gives {"", debug} and
// {"libp2p", warn}. Empty items, as after a trailing comma, are skipped, but one bad item voids
// the whole text, and so does a text with no items; init_logging then keeps the default filter.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A bare level is the level of every target.
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        out.push_back({std::string(), *level});
      } else {
        auto target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<Directive> default_filter() {
  return {{"quillbeam", Level::info}, {"libp2p", Level::info}};
}

// Targets match as plain text prefixes, and spdlog's levels grow with severity, so the smallest
// match wins whatever the order or length of the targets. With "debug,libp2p=warn" the source
// "libp2p" gets debug, because the empty target matches it too.
Level admitted_level(const std::vector<Directive>& directives, std::string_view source) {
  Level best = Level::off;
  for (const auto& d : directives) {
    if (source.starts_with(d.target) && d.level < best) best = d.level;
  }
  return best;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view source,
                        std::string_view message) {
  // Written digit by digit: fmt's chrono formatting took about half of a short line's cost,
  // and the network task logs several lines for each message and each stored fragment.
  using namespace std::chrono;
  auto micros_total = floor<microseconds>(when).time_since_epoch().count();
  // Rounding down rather than toward zero keeps the time within the day non-negative even before
  // 1970, which the digit writer below relies on.
  auto day = floor<days>(sys_time<microseconds>(microseconds(micros_total)));
  year_month_day ymd{day};
  auto in_day = micros_total - duration_cast<microseconds>(day.time_since_epoch()).count();
  auto secs_in_day = in_day / 1'000'000;
  auto micros = in_day % 1'000'000;
  char stamp[32];
  char* o = stamp;
  // Fills its field from the right and pads with zeros: put(7, 2) writes "07". The value must be
  // non-negative and fit the width, since higher digits are cut off.
  const auto put = [&o](long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) o[i] = static_cast<char>('0' + v % 10);
    o += width;
  };
  // The clamp keeps the year at four digits; the whole stamp with its trailing space then takes 28
  // of the 32 characters.
  put(std::clamp(static_cast<int>(ymd.year()), 0, 9999), 4);
  *o++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *o++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *o++ = 'T';
  // For 3723 seconds into the day, the three parts come out as 01, 02 and 03.
  put(secs_in_day / 3600, 2);
  *o++ = ':';
  put(secs_in_day / 60 % 60, 2);
  *o++ = ':';
  put(secs_in_day % 60, 2);
  *o++ = '.';
  put(micros, 6);
  *o++ = 'Z';
  *o++ = ' ';
  std::string_view level_name = level_text(level);
  std::string line;
  // The extra four are the space, the colon and space, and the line end that QueueSink appends, so
  // that append needs no new allocation.
  line.reserve(static_cast<std::size_t>(o - stamp) + level_name.size() + source.size() + message.size() + 4);
  line.append(stamp, o).append(level_name).append(1, ' ').append(source).append(": ").append(message);
  return line;
}

// The file writer: appends lines, and moves quillbeam.log to .1, .1 to .2 ... before a
// line that would take the file past its limit; the oldest beyond the kept count goes.
class RotatingFile {
 public:
  RotatingFile(fs::path path, std::uint64_t max_bytes, int keep)
      : path_(std::move(path)), max_(max_bytes), keep_(keep) {
    open();
  }
  ~RotatingFile() {
    if (f_) std::fclose(f_);
  }
  // Tries to open the file again if an earlier open failed; while that keeps failing, lines are
  // discarded without being counted in dropped().
  void write(const std::string& line) {
    if (!f_) open();
    if (!f_) return;
    // With a limit of 100 and 80 bytes written, a line of 20 still fits and one of 30 rotates
    // first. An empty file is never rotated, so a line longer than the limit is written whole.
    if (size_ > 0 && size_ + line.size() > max_) rotate();
    if (!f_) return;
    if (std::fwrite(line.data(), 1, line.size(), f_) == line.size()) size_ += line.size();
  }
  void flush() {
    if (f_) std::fflush(f_);
  }

 private:
  fs::path numbered(int n) const { return fs::path(path_.string() + "." + std::to_string(n)); }
  // Appends to what an earlier run left, and takes the size from the disk so that the limit counts
  // those bytes too.
  void open() {
    f_ = std::fopen(path_.c_str(), "ab");
    if (!f_) return;
    std::error_code ec;
    auto s = fs::file_size(path_, ec);
    size_ = ec ? 0 : s;
  }
  // Works from the oldest file down so that no rename lands on a file still to be moved. With
  // keep_ at 4, .4 is removed, .3 becomes .4, .2 becomes .3, .1 becomes .2, and the current file
  // becomes .1. With 0 the current file is simply removed.
  void rotate() {
    std::fclose(f_);
    f_ = nullptr;
    std::error_code ec;
    fs::remove(numbered(keep_), ec);
    for (int n = keep_ - 1; n >= 1; --n) {
      if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    if (keep_ >= 1) {
      fs::rename(path_, numbered(1), ec);
    } else {
      fs::remove(path_, ec);
    }
    open();
  }
  fs::path path_;
  std::uint64_t max_;
  int keep_;
  std::FILE* f_ = nullptr;
  std::uint64_t size_ = 0;
};

struct Pipeline::Impl {
  // Must stay declared before file, whose constructor reads the path and limits from it.
  Options options;
  RotatingFile file;
  std::mutex mu;
  std::condition_variable cv_work, cv_idle;
  std::deque<std::string> queue;
  bool stopping = false;
  // The writer is in a burst: it looks at the queue again within kBurstNap unasked, so a
  // line needs no wake-up of its own. Waking it for every line cost the thread that logs
  // a futex call each, about a tenth of the network task's time under a stream of chat.
  bool in_burst = false;
  static constexpr auto kBurstNap = std::chrono::milliseconds(2);
  // Both only grow and are guarded by mu. A flush is complete once flushes_done has reached the
  // number that the request drew.
  std::uint64_t flush_requests = 0, flushes_done = 0;
  std::atomic<std::uint64_t> dropped{0};
  std::thread writer;
  std::shared_mutex loggers_mu;
  // Looked up by the caller's view of the name: every line asks for its logger, and
  // building a string key for it cost an allocation for most names.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, NameHash, std::equal_to<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;

  explicit Impl(Options o) : options(std::move(o)), file(options.file, options.max_bytes, options.rotated_files) {
    // Started in the body, when every member that run() uses is already constructed.
    writer = std::thread([this] { run(); });
  }

  // Never waits for the file: the lock is held only to look at the queue and add to it. The limit
  // counts lines still queued, not the batch the writer has already taken.
  void push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (queue.size() >= options.queue_lines) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Only the first line into an empty queue outside a burst needs a wake-up. Reading in_burst
      // under mu makes this sound, because the writer clears it under the same lock after seeing
      // the queue empty.
      wake = !in_burst && queue.empty();
      queue.push_back(std::move(line));
    }
    if (wake) cv_work.notify_one();
  }

  // Holds mu except while it writes a batch. The inner loop drains the queue before flush requests
  // or the stop flag are acted on, so lines queued before either one are handled first.
  void run() {
    std::unique_lock lock(mu);
    while (true) {
      cv_work.wait(lock, [&] { return stopping || !queue.empty() || flush_requests > flushes_done; });
      while (!queue.empty()) {
        auto batch = std::move(queue);
        // A moved-from deque is valid but its content is unspecified, so it is emptied explicitly
        // before other threads push to it again.
        queue.clear();
        in_burst = true;
        lock.unlock();
        for (auto& l : batch) file.write(l);
        // Each batch reaches the file at once: the log is read while the program runs
        // (and nothing flushes it at exit).
        file.flush();
        lock.lock();
        // A flush or the end still wakes the nap at once.
        cv_work.wait_for(lock, kBurstNap, [&] { return stopping || flush_requests > flushes_done; });
      }
      in_burst = false;
      if (flush_requests > flushes_done) {
        file.flush();
        // The queue is empty and the lock is held here, so one flush answers every request made so
        // far; hence notify_all for the waiting callers.
        flushes_done = flush_requests;
        cv_idle.notify_all();
      }
      if (stopping) break;
    }
    file.flush();
  }
};

namespace {
// Connects spdlog to the queue. It does not own the Impl, so loggers that callers still hold must
// not log after their Pipeline is destroyed.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(Pipeline::Impl* p) : p_(p) {}
  // The views into the message are valid only during this call, so the finished line is built here
  // as a string of its own before it goes to the writer.
  void log(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    auto line = format_line(msg.time, msg.level, name, payload);
    line.push_back('\n');
    p_->push(std::move(line));
  }
  // The writer flushes after each batch, so spdlog's flush has nothing to do; Pipeline::flush is
  // the call that waits. Patterns and formatters are ignored because format_line fixes the layout.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Pipeline::Impl* p_;
};
}  // namespace

Pipeline::Pipeline(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->sink = std::make_shared<QueueSink>(impl_.get());
}

// The flag is set under mu so that the writer cannot miss it between testing its condition and
// going to sleep. The join waits for the remaining queue to be written and must come before impl_
// is freed.
Pipeline::~Pipeline() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv_work.notify_one();
  impl_->writer.join();
}

std::shared_ptr<spdlog::logger> Pipeline::logger(std::string_view source) {
  {
    std::shared_lock lock(impl_->loggers_mu);
    auto it = impl_->loggers.find(source);
    if (it != impl_->loggers.end()) return it->second;
  }
  std::string key(source);
  std::unique_lock lock(impl_->loggers_mu);
  // Another thread may have added the logger between the two locks; the slot is then already
  // filled and is returned as it is. A new one gets its level before the lock is released, so no
  // caller sees it without the filter applied.
  auto& slot = impl_->loggers[key];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(key, impl_->sink);
    slot->set_level(admitted_level(impl_->options.filter, source));
  }
  return slot;
}

// Each caller draws a number and waits until the writer has passed it, so several threads can
// flush at once. With 3 requests done and 2 callers arriving, they wait for 4 and 5, and one pass
// may serve both.
void Pipeline::flush() {
  std::unique_lock lock(impl_->mu);
  auto ticket = ++impl_->flush_requests;
  impl_->cv_work.notify_one();
  impl_->cv_idle.wait(lock, [&] { return impl_->flushes_done >= ticket; });
}

std::uint64_t Pipeline::dropped() const { return impl_->dropped.load(); }

namespace {
std::atomic<Pipeline*> g_pipeline{nullptr};
}

Result<void> init_logging(const fs::path& data_dir) {
  Options o;
  o.file = data_dir / "quillbeam.log";
  if (const char* env = std::getenv(kFilterEnv)) {
    if (auto f = parse_filter(env)) o.filter = std::move(*f);
  }
  // Checked before the pipeline is built, because building one opens the file and starts a thread.
  // The exchange below settles the case of two threads that both get past this point.
  if (g_pipeline.load() != nullptr) return fail("a process-wide logger is already installed");
  // Lives until the process ends; nothing flushes it at exit.
  auto* p = new Pipeline(std::move(o));
  Pipeline* expected = nullptr;
  if (!g_pipeline.compare_exchange_strong(expected, p)) {
    delete p;
    return fail("a process-wide logger is already installed");
  }
  return {};
}

Pipeline* installed() { return g_pipeline.load(); }

std::shared_ptr<spdlog::logger> logger(std::string_view source) {
  auto* p = g_pipeline.load();
  return p ? p->logger(source) : nullptr;
}

}  // namespace qb::log
