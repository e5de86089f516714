/*
 * Serves page requests and fans events out to the pages that subscribed. Each request becomes a
 * dispatcher call, a change of subscriptions, a dialog or an opened address, and its outcome goes
 * back through the answer callback. The page table, the id counters, the restart function and the
 * closed flag sit in one shared State under one mutex. The application handle and a pending dialog
 * hold that State weakly, so their callbacks can still run after the core is gone.
 */
#include "desktop/src/host/bridge_core.h"

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/host/external_url.h"

namespace qb::desktop::host {

namespace fs = std::filesystem;

struct BridgeCore::State {
  explicit State(BridgeServices s) : services(std::move(s)), files(services.data_dir) {}

  struct Page {
    PageLink link;
    // The transparent comparison lets emit look up a string_view without building a string.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> subs;  // event name -> subscription ids
  };

  BridgeServices services;
  FileTokens files;
  mutable std::mutex mu;
  std::map<PageId, Page> pages;
  PageId next_page = 1;
  std::uint64_t next_sub = 1;
  std::function<void()> restart;
  std::shared_ptr<AppHandle> app;
  bool closed = false;

  // The lock is held through all deliveries, so concurrent emits reach the pages in one common
  // order. A deliver that called back into the core would block on this same mutex. A page with
  // several subscriptions to one event is handed it once.
  void emit(std::string_view name, const std::string& payload) {
    std::lock_guard lock(mu);
    if (closed) return;
    for (auto& [id, page] : pages) {
      auto it = page.subs.find(name);
      if (it != page.subs.end() && !it->second.empty() && page.link.deliver) page.link.deliver(name, payload);
    }
  }
};

namespace {

std::string json_text(std::string_view s) {
  std::string out;
  JsonWriter(out).string(s);
  return out;
}

}  // namespace

BridgeCore::BridgeCore(BridgeServices services) : state_(std::make_shared<State>(std::move(services))) {
  auto app = std::make_shared<AppHandle>();
  // State owns the handle through its app field, so a shared pointer captured here would form a
  // cycle and neither would be freed.
  std::weak_ptr<State> weak = state_;
  app->emit = [weak](std::string_view name, std::string payload) {
    if (auto s = weak.lock()) s->emit(name, payload);
  };
  app->restart = [weak] {
    // The function is copied under the lock and run after its release, so it may use the core
    // itself. Until set_restart has been called the copy is empty and nothing happens.
    std::function<void()> restart;
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      restart = s->restart;
    }
    if (restart) restart();
  };
  app->resolve_file = [weak](std::string_view token) -> std::expected<fs::path, std::string> {
    if (auto s = weak.lock()) return s->files.resolve(token);
    return std::unexpected("unknown file token");
  };
  state_->app = std::move(app);
}

// Taking the lock waits for an emit in progress. Afterwards the flag and the empty table keep a
// State that is still held elsewhere from delivering to a page.
BridgeCore::~BridgeCore() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->pages.clear();
}

PageId BridgeCore::add_page(PageLink link) {
  std::lock_guard lock(state_->mu);
  const PageId id = state_->next_page++;
  state_->pages[id].link = std::move(link);
  return id;
}

void BridgeCore::remove_page(PageId page) {
  std::lock_guard lock(state_->mu);
  state_->pages.erase(page);
}

void BridgeCore::reset_page(PageId page) {
  std::lock_guard lock(state_->mu);
  // Unlike remove_page, this keeps the page's id and link, so the new document can listen again at
  // once.
  if (auto it = state_->pages.find(page); it != state_->pages.end()) it->second.subs.clear();
}

std::size_t BridgeCore::subscription_count(PageId page) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->pages.find(page);
  if (it == state_->pages.end()) return 0;
  std::size_t n = 0;
  for (const auto& [name, subs] : it->second.subs) n += subs.size();
  return n;
}

void BridgeCore::set_restart(std::function<void()> restart) {
  std::lock_guard lock(state_->mu);
  state_->restart = std::move(restart);
}

std::shared_ptr<AppHandle> BridgeCore::app() const { return state_->app; }

FileTokens& BridgeCore::files() { return state_->files; }

void BridgeCore::emit(std::string_view name, std::string payload_json) { state_->emit(name, payload_json); }

void BridgeCore::emit_drag(std::string_view name, std::string payload_json) {
  if (name == "drag-drop") {
    // Parsing without exceptions turns bad text into a discarded value, which is not an object, so
    // such a payload goes out unchanged.
    auto doc = nlohmann::json::parse(payload_json, nullptr, false);
    if (doc.is_object()) {
      if (auto it = doc.find("paths"); it != doc.end() && it->is_array()) {
        for (auto& p : *it) {
          // Other members and entries that are not texts stay as they are:
          // {"paths":["/a/b.png"],"x":3} keeps x and gets a token for the path.
          if (p.is_string()) p = state_->files.mint(fs::path(p.get<std::string>()));
        }
        payload_json = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  }
  state_->emit(name, payload_json);
}

namespace {

std::string dialog_answer_text(FileTokens& files, const DialogOptions& options, const DialogChoice& choice) {
  // An empty list counts as a cancelled dialog, which also keeps front() below valid.
  if (!choice || choice->empty()) return "null";
  auto entry = [&](const fs::path& p) {
    return options.directory ? json_text(p.string()) : json_text(files.mint(p));
  };
  // Without multiple, the first path alone is answered as a bare text; with it, even a single
  // choice comes back as a list.
  if (!options.multiple) return entry(choice->front());
  std::string out = "[";
  for (std::size_t i = 0; i < choice->size(); ++i) {
    if (i) out.push_back(',');
    out.append(entry((*choice)[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string BridgeCore::dialog_answer_json(const DialogOptions& options, const DialogChoice& choice) {
  return dialog_answer_text(state_->files, options, choice);
}

void BridgeCore::handle(PageId page, BridgeRequest request, std::function<void(BridgeAnswer)> answer) {
  auto& s = *state_;
  if (auto* op = std::get_if<InvokeOp>(&request.op)) {
    log::debug(kLogTarget, "[BRIDGE] invoke {}", op->cmd);
    // The dispatcher answers once; a second answer (a bug in a command) is dropped here.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Both reply functions need the answer, so they share one copy of it and one flag. The
    // exchange gives false to the first caller alone, also when two threads answer together.
    auto shared_answer = std::make_shared<std::function<void(BridgeAnswer)>>(std::move(answer));
    Call call;
    call.name = op->cmd;
    call.arguments = std::move(op->args_json);
    call.reply.resolve = [once, shared_answer](std::string json) {
      if (!once->exchange(true)) (*shared_answer)(BridgeAnswer::value(std::move(json)));
    };
    call.reply.reject = [once, shared_answer](std::string text) {
      if (!once->exchange(true)) (*shared_answer)(BridgeAnswer::error(std::move(text)));
    };
    call.app = s.app;
    // Copied before dispatch, which gets the call by reference and could move the reply out of it.
    auto reject = call.reply.reject;
    const bool taken = s.services.dispatch && s.services.dispatch(call);
    if (!taken) reject(command_not_found(op->cmd));
    return;
  }
  if (auto* op = std::get_if<ListenOp>(&request.op)) {
    log::debug(kLogTarget, "[BRIDGE] listen {}", op->event);
    std::uint64_t sub = 0;
    {
      std::lock_guard lock(s.mu);
      auto it = s.pages.find(page);
      if (it == s.pages.end()) {
        answer(BridgeAnswer::error("page not connected"));
        return;
      }
      sub = s.next_sub++;
      // The number is stored before the answer goes out, so an event emitted after the page learns
      // it is not missed. One counter serves all pages, so no two subscriptions share a number.
      it->second.subs[op->event].insert(sub);
    }
    answer(BridgeAnswer::value(std::to_string(sub)));
    return;
  }
  if (auto* op = std::get_if<UnlistenOp>(&request.op)) {
    {
      std::lock_guard lock(s.mu);
      if (auto it = s.pages.find(page); it != s.pages.end()) {
        if (auto e = it->second.subs.find(op->event); e != it->second.subs.end()) {
          e->second.erase(op->sub);
          // Dropping the emptied set keeps the map from growing with event names nobody listens
          // to.
          if (e->second.empty()) it->second.subs.erase(e);
        }
      }
    }
    // An unknown page, event or number also ends in null, so unlistening twice does no harm.
    answer(BridgeAnswer::value("null"));
    return;
  }
  if (auto* op = std::get_if<DialogOp>(&request.op)) {
    // The opener is copied out so that it runs without the lock; otherwise emits would stall for
    // as long as the call takes.
    std::function<void(DialogOptions, std::function<void(DialogChoice)>)> open;
    {
      std::lock_guard lock(s.mu);
      if (auto it = s.pages.find(page); it != s.pages.end()) open = it->second.link.open_dialog;
    }
    if (!open) {
      answer(BridgeAnswer::error("no dialog in this page"));
      return;
    }
    std::weak_ptr<State> weak = state_;
    // The callback needs directory and multiple later, and the original is moved into the opener
    // on the next line.
    DialogOptions options = op->options;
    open(std::move(op->options), [weak, options, answer = std::move(answer)](DialogChoice choice) {
      auto alive = weak.lock();
      if (!alive) {
        answer(BridgeAnswer::error("host closed"));
        return;
      }
      answer(BridgeAnswer::value(dialog_answer_text(alive->files, options, choice)));
    });
    return;
  }
  if (auto* op = std::get_if<OpenOp>(&request.op)) {
    auto checked = check_external_url(op->url);
    if (!checked) {
      // The address may be anything the page was led to show; only its size is logged.
      log::warn(kLogTarget, "[BRIDGE] refused to open an address ({} bytes): {}", op->url.size(),
                checked.error());
      answer(BridgeAnswer::error("address refused: " + checked.error()));
      return;
    }
    if (!s.services.open_url) {
      answer(BridgeAnswer::error("no system opener"));
      return;
    }
    auto opened = s.services.open_url(*checked);
    answer(opened ? BridgeAnswer::value("null") : BridgeAnswer::error(opened.error()));
    return;
  }
  // What remains are the two test operations, which have no branch above.
  answer(BridgeAnswer::error("operation not available on this transport"));
}

}  // namespace qb::desktop::host
