// An in-process stand-in for the window host: it hands calls to a dispatcher the way the
// host does and records every answer and event, so tests can wait for them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/host/app_handle.h"

namespace qb::desktop::testing {

struct Answer {
  bool ok = false;
  std::string text;  // the result JSON, or the error text
};

class HostDouble {
 public:
  HostDouble() {
    app = std::make_shared<AppHandle>();
    app->emit = [this](std::string_view name, std::string payload) {
      std::lock_guard l(mu_);
      events.emplace_back(std::string(name), std::move(payload));
      cv_.notify_all();
    };
    app->restart = [this] {
      std::lock_guard l(mu_);
      ++restarts;
    };
    app->resolve_file = [this](std::string_view token) -> std::expected<std::filesystem::path, std::string> {
      std::lock_guard l(mu_);
      auto it = files_.find(std::string(token));
      if (it == files_.end()) return std::unexpected("unknown file token");
      return it->second;
    };
  }

  // What the open dialog or a drop does: records `path` and hands out its token.
  std::string choose_file(const std::filesystem::path& path) {
    std::lock_guard l(mu_);
    std::string token = fmt::format("qbfile:{:032x}/{}", ++token_counter_, path.filename().string());
    files_[token] = path;
    return token;
  }

  // Returns the index of the call's answer slot.
  std::size_t call(Dispatcher& d, std::string name,
                   std::variant<std::string, Bytes> args = std::string("{}")) {
    std::size_t slot;
    {
      std::lock_guard l(mu_);
      slot = answers_.size();
      answers_.emplace_back();
    }
    Call c;
    c.name = std::move(name);
    c.arguments = std::move(args);
    c.reply.resolve = [this, slot](std::string json) { put(slot, {true, std::move(json)}); };
    c.reply.reject = [this, slot](std::string error) { put(slot, {false, std::move(error)}); };
    c.app = app;
    if (!d.invoke_handler(c)) c.reply.reject(command_not_found(c.name));
    return slot;
  }

  // Waits for the answer of `slot` (bounded so a lost answer fails instead of hanging).
  std::optional<Answer> answer(std::size_t slot, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return answers_[slot].has_value(); });
    return answers_[slot];
  }
  // Answers in the order they arrived.
  std::vector<std::size_t> order() {
    std::lock_guard l(mu_);
    return order_;
  }
  std::size_t answer_count(std::size_t slot) {
    std::lock_guard l(mu_);
    return counts_.size() > slot ? counts_[slot] : 0;
  }

  std::shared_ptr<AppHandle> app;
  std::vector<std::pair<std::string, std::string>> events;
  int restarts = 0;

 private:
  std::map<std::string, std::filesystem::path> files_;
  unsigned token_counter_ = 0;
  void put(std::size_t slot, Answer a) {
    std::lock_guard l(mu_);
    if (counts_.size() <= slot) counts_.resize(slot + 1);
    ++counts_[slot];
    if (!answers_[slot]) answers_[slot] = std::move(a);
    order_.push_back(slot);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Answer>> answers_;
  std::vector<std::size_t> counts_;
  std::vector<std::size_t> order_;
};

}  // namespace qb::desktop::testing
