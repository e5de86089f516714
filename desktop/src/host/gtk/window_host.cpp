// The QuillBeam window: one GTK 3 window holding a WebKitGTK web view that shows the page
// from the quillbeam scheme, with the bridge's script message handler and injected shim,
// the open dialog, the message box, file drags and links opened with the system. Every
// GTK and WebKit object here is touched on the main thread only; answers and events from
// other threads are moved there first.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "desktop/src/host/bridge_core.h"
#include "desktop/src/host/external_url.h"
#include "desktop/src/host/gtk/run_window.h"
#include "desktop/src/host/gtk/window_icon.h"
#include "desktop/src/host/headless_host.h"
#include "desktop/src/host/page_policy.h"
#include "desktop/src/host/page_scripts.h"
#include "desktop/src/host/test_bridge.h"
#include "desktop/src/platform/system_open.h"

namespace qb::desktop::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProductName = "QuillBeam";
constexpr const char* kScheme = "quillbeam";
constexpr int kRestoredWidth = 1100, kRestoredHeight = 700;
constexpr int kMinWidth = 800, kMinHeight = 500;
constexpr guint kMemoryLimitMb = 256;

// Runs `fn` on the main thread's loop, later, in the order of the calls.
void on_main(std::function<void()> fn) {
  // GLib passes a callback one plain pointer, so the function is boxed on the heap. The destroy
  // notifier frees the box when the source goes away, which covers a source removed before it ran.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_page_origin(std::string_view uri) {
  const std::string base = std::string(kPageOrigin) + "/";
  return uri.starts_with(base) || uri == kPageOrigin;
}

// "*.[jJ][pP][gG]": GTK 3's patterns are case-sensitive, extensions come in either case.
std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    // The ctype functions are undefined for negative values, which a plain char above 127 can be;
    // hence the unsigned copy. For example "mp4" becomes "*.[mM][pP]4".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A pattern character inside brackets stands for itself, so an extension cannot widen the
      // filter.
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string position_json(double x, double y) {
  // The shape is {"position":{"x":…,"y":…}}. The drop event writes its own object, because it
  // carries the paths as well.
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("position").begin_object().key("x").f64(x).key("y").f64(y).end_object().end_object();
  return out;
}

std::expected<void, std::string> open_with_system(const std::string& url) {
  auto r = platform::open_url_with_system(url);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Has to be owned by a shared_ptr, since deliver, the script replies and the restart hook take
// weak pointers to it. GTK and WebKit signal handlers get the bare pointer instead, so open_window
// keeps its shared_ptr until the main loop has ended and release has run. The members initialise
// in declaration order: config comes first because core is built from its fields after the
// argument has been moved away.
struct Window : std::enable_shared_from_this<Window> {
  explicit Window(HostConfig c)
      : config(std::move(c)),
        core(BridgeServices{config.dispatch, open_with_system, config.data_dir}),
        key(make_bridge_key()) {}

  HostConfig config;
  BridgeCore core;
  std::string key;  // known to the shim and to us alone
  // 0 means that no page is registered with core; release relies on this.
  PageId page = 0;
  std::unique_ptr<TestBridge> bridge;
  // Computed once in build and then sent with each asset that on_scheme_request serves.
  std::string policy;

  // Neither window nor view is an owned reference: the container owns the view and GTK the
  // toplevel. The "destroy" handler sets both to null, so code that can run after closing tests
  // them first.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // context and data are owned references, given back in release after the main loop has ended.
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  bool restart_requested = false;

  // Guards events and drain_scheduled, which deliver may touch from other threads. The remaining
  // state belongs to the main thread.
  std::mutex events_mu;
  std::deque<std::pair<std::string, std::string>> events;
  bool drain_scheduled = false;

  // A file drag from outside: GTK's leave comes just before a drop, so a leave waits for
  // the loop to come round before it is told to the page.
  bool dragging = false;
  // The GLib id of the waiting leave, or 0 when none waits. The callback clears it itself, so that
  // a finished source is never removed a second time.
  guint pending_leave = 0;
  // Set between on_drag_drop's request for the file list and its arrival. It tells our own request
  // from data that the web view asked for itself.
  bool awaiting_drop_data = false;
  double drop_x = 0, drop_y = 0;

  const AssetTable& assets() const { return config.assets ? *config.assets : app_assets(); }

  bool allowed_foreign(std::string_view uri) const {
    for (const auto& o : config.test.foreign_origins) {
      if (uri.starts_with(o + "/") || uri == o) return true;
    }
    return false;
  }

  // ---- events to the page ----

  void deliver(std::string_view name, const std::string& payload) {
    // At most one drain is queued at a time: three events that arrive before the loop comes round
    // share one call of drain_events and keep their order. The weak pointer lets a queued drain
    // outlive the window harmlessly.
    std::lock_guard lock(events_mu);
    events.emplace_back(std::string(name), payload);
    if (drain_scheduled) return;
    drain_scheduled = true;
    std::weak_ptr<Window> weak = weak_from_this();
    on_main([weak] {
      if (auto w = weak.lock()) w->drain_events();
    });
  }

  void drain_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      // The batch is taken and the flag cleared under one lock. Were the flag cleared later, an
      // event added in between would find a drain still marked as queued and stay behind until the
      // next one. Delivery itself runs unlocked, so deliver never waits for WebKit.
      std::lock_guard lock(events_mu);
      batch.swap(events);
      drain_scheduled = false;
    }
    // Events already taken are dropped, not kept, when the window is closed or the view is off the
    // page origin.
    if (!view) return;
    // Events go to the page origin only; the payload travels as an argument, never as
    // script text.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !on_page_origin(uri)) return;
    for (auto& [name, payload] : batch) {
      // The dictionary's keys become the parameters "name" and "payload" of the function body. The
      // call takes over the floating variant that g_variant_dict_end returns, so nothing is freed
      // here. No callback is given, so a script error is not reported back.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "name", "s", name.c_str());
      g_variant_dict_insert(&args, "payload", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(
          view, "if (typeof window.__qb_emit === 'function') window.__qb_emit(name, payload);", -1,
          g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- the open dialog ----

  void open_dialog(DialogOptions options, std::function<void(DialogChoice)> done) {
    // `done` is called even without a window, with the same empty choice as a cancelled dialog, so
    // the caller is not left waiting.
    if (!window) {
      done(std::nullopt);
      return;
    }
    const auto action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.empty() ? std::string(kProductName) : options.title;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // The home folder, not GTK's list of recent files, is where a choice starts.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // A filter without extensions matches every file.
      if (f.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // Boxed because the answer comes after this method has returned. The signal connection owns
    // the box and deletes it through the destroy notifier below.
    auto* pending = new std::function<void(DialogChoice)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(DialogChoice)>*>(data);
          // Stays empty unless the user accepts, which keeps a cancelled dialog apart from an
          // accepted list of files.
          DialogChoice choice;
          if (response == GTK_RESPONSE_ACCEPT) {
            choice.emplace();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n; n = n->next) choice->emplace_back(static_cast<const char*>(n->data));
            g_slist_free_full(names, g_free);
          }
          // Moved to the stack first: dropping the dialog's reference can end the connection that
          // owns *fn. The callback then runs with the dialog already released.
          auto done = std::move(*fn);
          g_object_unref(d);
          done(std::move(choice));
        }),
        pending,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(DialogChoice)>*>(data); },
        GConnectFlags(0));
    // Returns at once; the choice arrives through the "response" handler from the main loop.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- the script message handler ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    // The checks run from the outside in: page origin, value type, the key in the envelope, then
    // the request's form. TRUE tells WebKit that the message is handled, whether the reply is
    // given here or later.
    auto* w = static_cast<Window*>(data);
    // Only the page origin's top frame holds the shim and its key; anything else is
    // answered with an error and never reaches the commands.
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri || !on_page_origin(uri)) {
      webkit_script_message_reply_return_error_message(reply, "bridge closed to this page");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "message refused");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    // Compares the envelope with this window's key and yields the message inside it. The page
    // learns just "message refused"; the reason goes to the debug log.
    auto message = open_shim_envelope(text ? text : "", w->key);
    g_free(text);
    if (!message) {
      log::debug(kLogTarget, "[BRIDGE] refused a script message: {}", message.error());
      webkit_script_message_reply_return_error_message(reply, "message refused");
      return TRUE;
    }
    auto request = parse_bridge_request(*message);
    JSCContext* js = jsc_value_get_context(value);
    // The envelope was good but the request was not, so the page gets an ordinary bridge answer
    // holding the error, not a failed script message.
    if (!request) {
      JSCValue* v =
          jsc_value_new_string(js, format_answer(BridgeAnswer::error(request.error().message)).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    // The answer may come after this handler has returned, so the reply and the script context are
    // kept alive with a reference each. The lambda on the main thread gives both back, also when
    // the window is gone by then.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    std::weak_ptr<Window> weak = w->weak_from_this();
    w->core.handle(w->page, std::move(*request), [weak, reply, js](BridgeAnswer answer) {
      // The answer is turned into text on the thread that calls back; the script value is made on
      // the main thread, where the JavaScript context may be used.
      on_main([weak, reply, js, text = format_answer(answer)] {
        if (!weak.expired()) {
          JSCValue* v = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    return TRUE;
  }

  // ---- the page's files ----

  static void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GError* e = g_error_new_literal(G_IO_ERROR, code, message);
    // WebKit copies the error, so it is freed here. Every request must be finished exactly once,
    // which is why callers return straight after this.
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!on_page_origin(uri)) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // An empty path counts as "/", so the bare origin and the origin with a slash lead to the same
    // asset.
    const AssetEntry* entry = find_asset(w->assets(), path && *path ? path : "/");
    if (!entry) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
    // Assets are stored compressed and unpacked anew for each request.
    auto bytes = decompress_asset(*entry);
    if (!bytes) return finish_with_error(request, G_IO_ERROR_FAILED, bytes.error().c_str());
    const gsize size = bytes->size();
    // g_bytes_new copies the data. WebKit reads the stream after this function has returned, when
    // `bytes` is already destroyed. The stream holds its own reference to the copy, so ours can go
    // at once.
    GBytes* body = g_bytes_new(bytes->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(entry->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", w->policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- navigation, new windows, the message box ----

  // There is one window: what wants a new one (a target="_blank" link, window.open) goes
  // to the system's handler when it is of the four external schemes, and nowhere otherwise.
  static void open_instead_of_new_window(const std::string& uri) {
    // The checked result is what gets opened. A refusal or a failed start is logged and the page
    // is not told.
    auto checked = check_external_url(uri);
    if (!checked) {
      log::info(kLogTarget, "[HOST] dropped a new-window request: {}", checked.error());
    } else if (auto r = platform::open_url_with_system(*checked); !r) {
      log::warn(kLogTarget, "[HOST] cannot open a link: {}", r.error().text());
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    open_instead_of_new_window(uri ? uri : "");
    // Null tells WebKit that no new view was made, so the page's window.open gets no window.
    return nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // FALSE leaves the decision to WebKit. This test also has to come before the cast below, since
    // a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Ignoring the request ends it in WebKit, so that the same link does not go on to on_create
      // and open twice.
      webkit_policy_decision_ignore(decision);
      open_instead_of_new_window(uri);
      return TRUE;
    }
    // Test configurations may add foreign origins; any other address off the page origin is
    // refused here and is not handed to the system either.
    if (on_page_origin(uri) || w->allowed_foreign(uri)) return FALSE;
    log::info(kLogTarget, "[HOST] refused to navigate off the page origin");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Confirm, prompt and before-unload dialogs are left to WebKit's default handling.
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    // Plain text: the message is an argument of "%s", and the label takes no markup.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), kProductName);
    // The reference keeps the script dialog open after this handler returns; the page's alert()
    // does not return until it is closed. Closing the box by its title bar also sends "response",
    // so that way out is covered too.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer script_dialog) {
                       auto* sd = static_cast<WebKitScriptDialog*>(script_dialog);
                       webkit_script_dialog_close(sd);
                       webkit_script_dialog_unref(sd);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_widget_show_all(box);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed, not started: a navigation that is refused or fails early leaves the old document
    // in place, and its subscriptions must go on working.
    auto* w = static_cast<Window*>(data);
    // A new document: the old one's subscriptions end with it.
    if (event == WEBKIT_LOAD_COMMITTED) w->core.reset_page(w->page);
  }

  // ---- file drags from outside ----

  static bool carries_files(GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is WebKit's
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // The source lists the formats it can provide; a file manager's drag includes text/uri-list.
    // Dragged text without that format is left to the web view.
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  // The page's CSS pixels per widget pixel.
  double zoom() const {
    // Widget coordinates are divided by this: at zoom 2 a pointer at x = 300 is at x = 150 in the
    // page. The fallback of 1 keeps the division valid without a view.
    const double z = view ? webkit_web_view_get_zoom_level(view) : 1.0;
    return z > 0 ? z : 1.0;
  }

  void cancel_pending_leave() {
    if (pending_leave) g_source_remove(pending_leave);
    pending_leave = 0;
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!carries_files(ctx)) return FALSE;
    // Movement proves that the drag is still over the view, so a leave that has not been told yet
    // is withdrawn.
    w->cancel_pending_leave();
    const std::string position = position_json(x / w->zoom(), y / w->zoom());
    // The first motion sends drag-enter and then drag-over; later ones send drag-over alone until
    // a leave or a drop clears the flag.
    if (!w->dragging) {
      w->dragging = true;
      w->core.emit_drag("drag-enter", position);
    }
    w->core.emit_drag("drag-over", position);
    // Answers the drag source with the copy action. Together with TRUE this marks the view as a
    // place where the files can be dropped.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->dragging || !carries_files(ctx)) return;
    // Keeps the web view's own handler from also acting on a drag that on_drag_motion has claimed.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    w->cancel_pending_leave();
    // If a drop follows, on_drag_drop removes this source before it runs, and the page sees
    // drag-drop without a drag-leave before it. High priority puts the callback ahead of the work
    // queued by on_main.
    w->pending_leave = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<Window*>(d);
          self->pending_leave = 0;
          self->dragging = false;
          self->core.emit_drag("drag-leave", "null");
          return G_SOURCE_REMOVE;
        },
        w, nullptr);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                               gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!carries_files(ctx)) return FALSE;
    w->cancel_pending_leave();
    // A drop takes two steps: the place is noted here, and the files arrive later in
    // on_drag_data_received, which ignores its own coordinates and uses the ones saved now.
    w->awaiting_drop_data = true;
    w->drop_x = x / w->zoom();
    w->drop_y = y / w->zoom();
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    // TRUE accepts the drop and obliges us to call gtk_drag_finish, which happens once the data
    // has arrived.
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Data that on_drag_drop did not ask for belongs to the web view and passes on to its own
    // handler.
    if (!w->awaiting_drop_data) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->awaiting_drop_data = false;
    w->dragging = false;
    std::string payload;
    JsonWriter j(payload);
    j.begin_object().key("paths").begin_array();
    // Null when the selection holds no readable list; the event is then still sent, with an empty
    // "paths", so the page can end its drag state.
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (!g_str_has_prefix(*u, "file://")) continue;  // files only
        if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
          j.string(name);
          g_free(name);
        }
      }
      g_strfreev(uris);
    }
    j.end_array().key("position").begin_object().key("x").f64(w->drop_x).key("y").f64(w->drop_y).end_object();
    j.end_object();
    w->core.emit_drag("drag-drop", std::move(payload));
    // Success, and FALSE for delete: the files were offered as a copy, so the source must not
    // remove its originals.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  }

  // ---- building ----

  void build() {
    // Builds from the inside out: storage, web context and scheme, policy, injected scripts,
    // settings, view, window, and last the link to core. Each step uses what came before it.
    // open_window starts the test bridge before calling this, because the policy needs its port.
    const fs::path profile = config.data_dir / "webview";
    data = webkit_website_data_manager_new("base-data-directory", (profile / "data").c_str(),
                                           "base-cache-directory", (profile / "cache").c_str(), nullptr);
    // The web process gives back caches and collects its garbage past a third of 256 MB and
    // harder past half; it is never killed for its size. The network process likewise.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMb);
    // The thresholds are fractions of the limit: 0.33 of 256 MB is about 84 MB and 0.5 is 128 MB.
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    // Both properties can be set only at construction, hence g_object_new. The context copies the
    // pressure settings, so they are freed right after.
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // One page from our own scheme and media from the loopback server: nothing to gain from
    // keeping pages and resources in memory for a browser's back and forward.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Served with `this` as data, so the Window must outlive any request made through this
    // context.
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Without CORS the scheme's handler is skipped for top-level loads; as secure, the
    // page's origin is sent as itself ("quillbeam://app") to the media server.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    PolicySources sources;
    sources.media_port = config.media_port;
    sources.test_frame_sources = config.test.foreign_origins;
    // Without a test bridge its port stays out of the policy.
    if (bridge) sources.bridge_port = bridge->port();
    policy = content_security_policy(sources);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string origin_pattern = std::string(kPageOrigin) + "/*";
    // A null-terminated list, as WebKit expects. The scripts run in the top frame of pages on our
    // own origin, and at document start, so they are in place before the page's own scripts.
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    for (const std::string& source : {host_shim_script(key), link_script()}) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    const std::string signal = std::string("script-message-with-reply-received::") + kScriptHandlerName;
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens. The part after "::" limits the signal to this handler's name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kScriptHandlerName,
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // Media may start without a click, and media source extensions are on for the page's player.
    g_object_set(settings, "enable-javascript", TRUE, "media-playback-requires-user-gesture", FALSE,
                 "enable-mediasource", TRUE, "enable-fullscreen", TRUE, "javascript-can-access-clipboard",
                 TRUE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // The page draws text, pictures and video, no 3D: painted on the CPU, its layers need no
    // GL surfaces and textures in either process (under a software renderer, about 100 MB).
    g_object_set(settings, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                 "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-page-cache", FALSE, nullptr);
#ifdef QB_HOST_DEVTOOLS
    g_object_set(settings, "enable-developer-extras", TRUE, "enable-write-console-messages-to-stdout", TRUE,
                 nullptr);
#endif

    // The context and the content manager can be given only at construction. The view takes its
    // own references, so ours to the settings and the content manager are dropped next.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       log::warn(kLogTarget, "[HOST] web process ended ({})", static_cast<int>(reason));
                     }),
                     nullptr);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The title is the product's: the page's own title never reaches the window.
    gtk_window_set_title(GTK_WINDOW(window), kProductName);
    gtk_window_set_default_size(GTK_WINDOW(window), kRestoredWidth, kRestoredHeight);
    // A lower bound alone: the window can grow freely but not be made smaller than 800 by 500.
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Four bytes per pixel, so a row is the width times 4. The pixels are not copied and no free
    // function is given, so they must stay valid as long as the icon is in use.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(window_icon_rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                 kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    // The container takes over the view's floating reference; destroying the window therefore
    // destroys the view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<Window*>(data);
                       // The pointers are cleared before the loop is told to stop, so work that
                       // still runs afterwards finds them null. Every way of closing (the user, a
                       // signal or a restart) ends here.
                       w->view = nullptr;
                       w->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    gtk_window_maximize(GTK_WINDOW(window));  // before it is first shown

    // The link captures `this`, so release has to remove the page before the Window goes away.
    page = core.add_page(PageLink{
        [this](std::string_view name, const std::string& payload) { deliver(name, payload); },
        [this](DialogOptions o, std::function<void(DialogChoice)> done) {
          open_dialog(std::move(o), std::move(done));
        },
    });
    std::weak_ptr<Window> weak = weak_from_this();
    // Just marks the wish and closes the window; open_window replaces the process after the normal
    // shutdown. The pointer is weak because core is a member of Window, and a shared one would
    // keep both alive forever. A request made after the window has closed does nothing.
    core.set_restart([weak] {
      on_main([weak] {
        auto w = weak.lock();
        if (!w || !w->window) return;
        w->restart_requested = true;
        gtk_widget_destroy(w->window);
      });
    });
  }

  // Waits until the profile's storage has caught up with the page, so that what it put
  // into local storage is there in the next run.
  void settle_storage() {
    if (!data) return;
    // gtk_main has already returned by now, so the asynchronous fetch needs a loop of its own to
    // complete in.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    webkit_website_data_manager_fetch(
        data, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer l) {
          GList* items =
              webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          // The list itself is not wanted; what counts is that the fetch has finished.
          g_list_free_full(items, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          g_main_loop_quit(static_cast<GMainLoop*>(l));
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }

  void release() {
    // The page goes first, since its callbacks point into this object. Clearing each field after
    // its release makes a second call harmless.
    if (page) core.remove_page(page);
    page = 0;
    if (context) g_object_unref(context);
    context = nullptr;
    if (data) g_object_unref(data);
    data = nullptr;
  }
};

gboolean close_on_signal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window) gtk_widget_destroy(w->window);
  // The source stays installed, so a second signal is caught too, and the id that open_window
  // later removes is still valid.
  return G_SOURCE_CONTINUE;
}

int open_window(HostConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window host: cannot open the display\n");
    return 101;
  }
  auto w = std::make_shared<Window>(std::move(config));
  // From the start, so that a stop asked for while the window is being built is not lost.
  const guint sigterm = g_unix_signal_add(SIGTERM, close_on_signal, w.get());
  const guint sigint = g_unix_signal_add(SIGINT, close_on_signal, w.get());
  if (w->config.options.test_bridge) {
    TestBridgeConfig bc;
    bc.port = w->config.options.test_bridge_port;
    bc.token = w->config.options.test_bridge_token;
    bc.assets = &w->assets();
    bc.policy.media_port = w->config.media_port;
    // Started before build so that its port, which the system may choose, is known when the policy
    // is written.
    auto bridge = TestBridge::start(w->core, std::move(bc));
    if (!bridge) {
      std::fprintf(stderr, "%s\n", bridge.error().text().c_str());
      return 101;
    }
    w->bridge = std::move(*bridge);
    std::printf("TEST-BRIDGE %s\n", w->bridge->address().c_str());
    // Standard output to a pipe is buffered in blocks; without the flush, a test waiting for this
    // line could wait until the process ends.
    std::fflush(stdout);
  }
  w->build();
  gtk_widget_show_all(w->window);

  HostSession session{w->core.app(), {kPageOrigin}, {}};
  if (w->bridge) {
    session.media_origins.push_back(fmt::format("http://127.0.0.1:{}", w->bridge->port()));
    session.test_bridge_address = w->bridge->address();
  }
  // Runs after the window exists and before the page is loaded, so what it sets up is ready for
  // the page's first request.
  if (w->config.setup) w->config.setup(session);

  // A host test may start the window on a foreign page, as if it had been led there.
  const std::string& path = w->config.test.start_path;
  const std::string start = path.starts_with("http://") ? path : std::string(kPageOrigin) + path;
  webkit_web_view_load_uri(w->view, start.c_str());
  // Returns once the window's "destroy" handler has run; from here on the view and the window are
  // null.
  gtk_main();

  // Both sources hold a bare pointer to the Window, so they are removed before it is taken apart.
  g_source_remove(sigterm);
  g_source_remove(sigint);
  // The order matters: settling needs the data manager that release gives up, and the bridge is
  // stopped before the hooks and before its page and core go.
  w->settle_storage();
  if (w->bridge) w->bridge->stop();
  const bool restart = w->restart_requested;
  log::info(kLogTarget, "[HOST] {}", restart ? "restarting" : "window closed");
  run_shutdown_hooks(w->config);
  w->release();
  if (restart) {
    // Comes after release, so the old run has let go of its web context and storage. A successful
    // exec does not return; reaching the next line means it failed.
    auto err = platform::exec_self(w->config.argv);
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 101;
  }
  return 0;
}

}  // namespace

int run_window(HostConfig config) {
  // run_host does the same, but this function can also be called directly, and the asset table
  // must be set either way.
  if (!config.assets) config.assets = &app_assets();
  return open_window(std::move(config));
}

}  // namespace qb::desktop::host
