// The one core behind both page transports (the window's script message handler and the
// test bridge's WebSocket): it serves the bridge's requests, keeps each page's event
// subscriptions, hands commands to the dispatcher and makes the application handle through
// which commands and tasks emit events. Every member is safe from any thread; callbacks
// given to it may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/host/app_handle.h"
#include "desktop/src/host/bridge_message.h"
#include "desktop/src/host/file_tokens.h"

namespace qb::desktop::host {

inline constexpr const char* kLogTarget = "quillbeam_desktop::host";

using PageId = std::uint64_t;

// The chosen paths of an open dialog; none when the user cancelled.
using DialogChoice = std::optional<std::vector<std::filesystem::path>>;

// How the core reaches one page.
struct PageLink {
  // Delivers one event to the page. Called in emission order with the core's lock held, so
  // it must only queue the event for the page's own thread.
  std::function<void(std::string_view name, const std::string& payload_json)> deliver;
  // Shows the open dialog for this page; `done` is called once, from any thread.
  std::function<void(DialogOptions options, std::function<void(DialogChoice)> done)> open_dialog;
};

struct BridgeServices {
  // The command dispatcher: true when it took the call (and will answer it).
  std::function<bool(Call&)> dispatch;
  // Opens an address that passed check_external_url with the system's handler.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // The data directory, whose files are never handed to the page.
  std::filesystem::path data_dir;
};

class BridgeCore {
 public:
  explicit BridgeCore(BridgeServices services);
  ~BridgeCore();
  BridgeCore(const BridgeCore&) = delete;
  BridgeCore& operator=(const BridgeCore&) = delete;

  PageId add_page(PageLink link);
  // A page gone (its socket closed, the view destroyed): its subscriptions end.
  void remove_page(PageId page);
  // A new document in the page: the old document's subscriptions end.
  void reset_page(PageId page);

  // Serves one request of `page`; `answer` is called exactly once, from any thread. Test
  // operations are the test bridge's and are refused here.
  void handle(PageId page, BridgeRequest request, std::function<void(BridgeAnswer)> answer);

  // Sends event `name` to every page that listens for it, in the order of the calls.
  void emit(std::string_view name, std::string payload_json);
  // A drag event of the window (or of the test bridge): the paths of a drag-drop payload
  // become file tokens first. `payload_json` must be a JSON value.
  void emit_drag(std::string_view name, std::string payload_json);

  // Chooses what AppHandle::restart does (the window or headless host sets it).
  void set_restart(std::function<void()> restart);
  // The application handle bound to this core; it outlives the core harmlessly (emits are
  // then dropped).
  std::shared_ptr<AppHandle> app() const;

  FileTokens& files();
  // The dialog's answer as the page receives it: null, one entry or a list; files become
  // tokens, folders stay paths.
  std::string dialog_answer_json(const DialogOptions& options, const DialogChoice& choice);

  // Subscriptions `page` holds (tests).
  std::size_t subscription_count(PageId page) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qb::desktop::host
