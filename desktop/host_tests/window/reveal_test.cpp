// Showing a file in the file manager, on the private session bus these tests run on: a
// fake FileManager1 service first, then none (xdg-open, faked on PATH, on the folder).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/test_support.h"
#include "desktop/src/platform/system_open.h"

namespace qb::desktop::platform::reveal_test {
namespace {

namespace fs = std::filesystem;

// The handler's "(as&s)" unpacking relies on these argument types, an array of strings and then a
// string. With no out argument declared, the method's reply is empty.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)xml";

// org.freedesktop.FileManager1 on a connection and thread of its own; records ShowItems.
class FakeFileManager {
 public:
  // The thread starts in the body, when the members declared after thread_ are already
  // constructed. The wait on ready_ then guarantees that loop_ and owned_ are set before anyone
  // uses the object.
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  // Quitting the loop lets run() go on to its clean-up. The join holds the destructor until the
  // bus connection is closed, and the name goes with that connection.
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Read without the mutex: run() writes owned_ before it sets ready_ and not afterwards.
  bool owns_name() const { return owned_; }
  // Returns a copy made under the lock, since the handler appends from the service thread.
  std::vector<std::string> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus dispatches a registered object's calls on the context that is the thread's default at
    // registration, so this push has to come first.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    // A connection built from the address belongs to this object and may be closed at the end,
    // unlike the shared one that g_bus_get_sync hands out.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    guint reg = 0;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer self) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // "as" allocates an iterator that must be freed, while "&s" only borrows the string
            // from params. Each uri taken from the iterator below is a copy to free.
            g_variant_get(params, "(as&s)", &uris, &startup);
            auto* fm = static_cast<FakeFileManager*>(self);
            gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "s", &uri)) {
              std::lock_guard l(fm->mu_);
              fm->shown_.emplace_back(uri);
              g_free(uri);
            }
            g_variant_iter_free(uris);
            // Replies after the URIs are stored, so a caller that waits for the answer finds them
            // in shown().
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      reg = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The name is requested after the object is registered, so a call sent to the name finds its
      // object.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        // A failed call or any code other than 1 leaves owned_ false, which the test asserts
        // against before it goes on.
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      // Set even when there is no bus or no name; otherwise the constructor would wait forever.
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_unregister_object(bus, reg);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

// xdg-open, faked first on PATH: each call's arguments as one line of its log.
struct FakeXdgOpen {
  // Declared before log, whose initializer uses it.
  qb::testing::TempDir dir;
  fs::path log = dir / "calls.log";
  std::string old_path = std::getenv("PATH");
  FakeXdgOpen() {
    fs::create_directories(dir / "bin");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run. echo joins the arguments with spaces: a call with one path logs just that
    // path.
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~FakeXdgOpen() { ::setenv("PATH", old_path.c_str(), 1); }
  // The logged calls once there are `n` (bounded, so a lost call fails the test).
  std::vector<std::string> calls(std::size_t n) const {
    std::vector<std::string> out;
    // 9000 rounds of 10 ms make about 90 seconds. Each round rereads the whole log, and when time
    // runs out the lines found so far are returned, so the caller's comparison fails.
    for (int i = 0; i < 9000; ++i) {
      out.clear();
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

TEST(RevealInFileManager, AsksFileManager1AndElseOpensTheFolder) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  qb::testing::TempDir files;
  fs::create_directories(files / "carpeta");
  // The space in the name exercises the escaping: the expected URI ends in "una%20foto.png".
  std::ofstream(files / "carpeta" / "una foto.png") << "x";
  FakeXdgOpen opener;
  {
    FakeFileManager fm;
    ASSERT_TRUE(fm.owns_name());
    ASSERT_TRUE(reveal_in_file_manager(files / "carpeta" / "una foto.png"));
    gchar* uri = g_filename_to_uri((files / "carpeta" / "una foto.png").c_str(), nullptr, nullptr);
    EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
    g_free(uri);
  }
  // No service now: xdg-open on the file's folder, or on a folder itself.
  ASSERT_TRUE(reveal_in_file_manager(files / "carpeta" / "una foto.png"));
  // The log is not cleared between steps, so an xdg-open call logged while the service was up
  // would show here as an extra line. For the same reason the next check expects the folder twice.
  EXPECT_EQ(opener.calls(1), std::vector<std::string>{(files / "carpeta").string()});
  ASSERT_TRUE(reveal_in_file_manager(files / "carpeta"));
  EXPECT_EQ(opener.calls(2),
            (std::vector<std::string>{(files / "carpeta").string(), (files / "carpeta").string()}));
}

}  // namespace
}  // namespace qb::desktop::platform::reveal_test
