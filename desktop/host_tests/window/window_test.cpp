// The real window under Xvfb: the fixture program opens its pages in the web view, and the
// tests read what the pages report, what the X server shows and what loopback servers see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/testing/test_support.h"
#include "desktop/host_tests/support/host_harness.h"

namespace qb::desktop::window_test {
namespace {

namespace fs = std::filesystem;
using host_harness::Child;
using host_harness::RecordingServer;
using host_harness::run_capture;
using nlohmann::json;

// The fixture on `page`, with a data directory of its own.
struct Window {
  qb::testing::TempDir dir;
  std::unique_ptr<Child> child;

  explicit Window(const std::string& page, std::vector<std::string> extra = {},
                  std::vector<std::string> env = {}, const fs::path& data = {}) {
    std::vector<std::string> argv = {host_harness::fixture_path(), "--data-dir",
                                     (data.empty() ? dir / "data" : data).string(), "--page", page};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, env);
  }

  json report(const std::string& name) {
    auto line = child->wait_line("REPORT " + name);
    EXPECT_TRUE(line) << "no report " << name;
    if (!line) return json();
    return json::parse(*line, nullptr, false);
  }

  bool reported(const std::string& name) {
    for (const auto& l : child->lines()) {
      if (l.rfind("REPORT " + name + " ", 0) == 0) return true;
    }
    return false;
  }
};

// One xdotool search for windows named exactly `name`: its exit status (0 found, 1 none)
// and the ids it printed. With `sync` it waits until one exists.
int search_windows(const std::string& name, bool sync, std::vector<std::string>* ids = nullptr) {
  std::vector<std::string> argv = {"timeout", "60", "xdotool", "search"};
  if (sync) argv.push_back("--sync");
  argv.insert(argv.end(), {"--name", "^" + name + "$"});
  Child c(argv);
  c.wait_output_end();
  const auto status = c.wait_exit();
  if (ids) *ids = c.lines();
  return status ? *status : -1;
}

// X window ids whose name is exactly `name`, once one exists.
std::vector<std::string> windows_named(const std::string& name) {
  // xdotool walks the whole window tree, and Xlib ends it on the first BadWindow: a window
  // that the program (GTK, the web process) drops during the walk, as it does while it
  // starts. Such a walk tells nothing, so it is walked again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::string> ids;
    const int status = search_windows(name, true, &ids);
    if (status == 0) return ids;
    if (status != 1) break;  // timed out, or xdotool missing
  }
  ADD_FAILURE() << "no window named " << name;
  return {};
}

// Whether a window named exactly `name` exists now.
bool window_exists(const std::string& name) { return search_windows(name, false) == 0; }

std::string xprop(const std::string& id, const std::vector<std::string>& props) {
  std::vector<std::string> argv = {"xprop", "-id", id};
  argv.insert(argv.end(), props.begin(), props.end());
  return run_capture(argv);
}

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  run_capture(args);
}

TEST(Window, IsTheOneMaximisedQuillBeamWindowWhateverThePageTitle) {
  Window w("/title.html");
  EXPECT_EQ(w.report("title")["title"], "Otro título");
  auto ids = windows_named("QuillBeam");
  ASSERT_EQ(ids.size(), 1u);
  const std::string props = xprop(ids[0], {"WM_NAME", "_NET_WM_STATE", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
  EXPECT_NE(props.find("WM_NAME(STRING) = \"QuillBeam\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 800 by 500"), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (16 x 16)"), std::string::npos) << props;
  EXPECT_EQ(w.child->stop(), 0);
}

TEST(Window, BridgeRoundTripsCallsAndEventsThroughTheScriptMessageHandler) {
  Window w("/bridge.html");
  auto r = w.report("bridge");
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["echo"], "hola");
  EXPECT_EQ(r["concurrent"], 200);
  EXPECT_EQ(r["unknown"], json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["badOp"], json({{"err", "unknown op \"spawn\""}}));
  EXPECT_EQ(r["badArgs"], json({{"err", "\"args\" must be an object"}}));
  EXPECT_EQ(r["subs"], json({"number", "number", true}));
  EXPECT_EQ(r["identical"], true) << r["payloadText"];
  EXPECT_EQ(r["unlisten"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["evCount"], 1);
  EXPECT_EQ(w.child->stop(), 0);
}

TEST(Window, FramesAndForeignPagesNeverReachTheCommands) {
  const std::string foreign_page =
      R"(<!doctype html><html><head><meta charset="utf-8"><script src="/foreign.js"></script>
</head><body>foreign</body></html>)";
  const std::string foreign_js = R"js((async () => {
  const r = { host: typeof window.__qb_host };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qb;
  r.handler = typeof h;
  if (h) {
    const message = { op: "invoke", cmd: "report_finding", args: { name: "foreign-reached", value: "1" } };
    for (const [label, text] of [["nokey", JSON.stringify({ message })],
                                 ["guess", JSON.stringify({ key: "0".repeat(64), message })]]) {
      try { r[label] = "answered:" + (await h.postMessage(text)); } catch (e) { r[label] = "refused"; }
    }
  }
  await fetch("/result?" + encodeURIComponent(location.pathname + " " + JSON.stringify(r)));
})();)js";
  RecordingServer server(
      {{"/frame.html", foreign_page}, {"/led.html", foreign_page}, {"/foreign.js", foreign_js}});

  auto decode = [](const std::string& target) {
    std::string s = target.substr(target.find('?') + 1), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return json::parse(out.substr(out.find(' ') + 1));
  };

  {
    Window w("/frames.html", {"--other-port", std::to_string(server.port()), "--foreign-origin", "'self'",
                              "--foreign-origin", server.origin()});
    EXPECT_EQ(w.report("frames")["top"], "object");
    auto sub = w.report("subframe");
    EXPECT_EQ(sub["host"], "undefined");
    EXPECT_EQ(sub["nokey"], "refused");
    EXPECT_EQ(sub["guess"], "refused");
    EXPECT_EQ(sub["raw"], "refused");
    auto frame = server.wait_request("/result");
    ASSERT_TRUE(frame);
    auto r = decode(frame->target);
    EXPECT_EQ(r["host"], "undefined");
    if (r["handler"] == "object") {
      EXPECT_EQ(r["nokey"], "refused");
      EXPECT_EQ(r["guess"], "refused");
    }
    EXPECT_EQ(w.child->stop(), 0);
    EXPECT_FALSE(w.reported("subframe-reached"));
    EXPECT_FALSE(w.reported("foreign-reached"));
  }
  {
    // The window led to a foreign page: no shim there, and the handler refuses it.
    Window w(server.origin() + "/led.html", {"--foreign-origin", server.origin()});
    std::optional<host_harness::HttpRequest> led;
    for (int i = 0; i < 2 && !led; ++i) {
      auto any = server.wait_request("/result?%2Fled.html");
      if (any) led = any;
    }
    ASSERT_TRUE(led);
    auto r = decode(led->target);
    EXPECT_EQ(r["host"], "undefined");
    if (r["handler"] == "object") {
      EXPECT_EQ(r["nokey"], "refused");
      EXPECT_EQ(r["guess"], "refused");
    }
    EXPECT_EQ(w.child->stop(), 0);
    EXPECT_FALSE(w.reported("foreign-reached"));
  }
}

TEST(Window, PolicyBlocksInlineScriptEvalAndForeignLoadsButAdmitsTheMediaServer) {
  RecordingServer other;
  Window w("/policy.html", {"--other-port", std::to_string(other.port())});
  auto r = w.report("policy");
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["handlerRan"], false);
  EXPECT_EQ(r["evalRan"], false);
  EXPECT_EQ(r["functionRan"], false);
  EXPECT_EQ(r["otherFetch"], "blocked");
  EXPECT_EQ(r["otherImage"], "blocked");
  EXPECT_EQ(r["otherLocalhostFetch"], "blocked");
  // The media server admits the page's origin alone, so these prove the origin it sent.
  EXPECT_EQ(r["mediaFetch"], "ok:68");
  EXPECT_EQ(r["mediaImage"], "loaded");
  EXPECT_EQ(r["origin"], "quillbeam://app");
  EXPECT_EQ(w.child->stop(), 0);
  EXPECT_TRUE(other.requests().empty());
}

TEST(Window, LocalStorageSurvivesIntoTheNextRun) {
  qb::testing::TempDir data;
  {
    Window first("/storage.html", {"--run", "primera"}, {}, data.path());
    EXPECT_EQ(first.report("storage"), json({{"before", nullptr}, {"set", "primera"}}));
    EXPECT_EQ(first.child->stop(), 0);
  }
  EXPECT_TRUE(fs::is_directory(data / "webview"));
  Window second("/storage.html", {"--run", "segunda"}, {}, data.path());
  EXPECT_EQ(second.report("storage"), json({{"before", "primera"}, {"set", "segunda"}}));
  EXPECT_EQ(second.child->stop(), 0);
}

TEST(Window, AlertShowsItsTextPlainInTheMessageBox) {
  Window w("/alert.html");
  w.report("alert-open");
  auto box = w.child->wait_line("MESSAGE-BOX");
  ASSERT_TRUE(box);
  auto b = json::parse(*box);
  EXPECT_EQ(b["text"], "Aviso <b>negrita</b> %s %d & fin");
  EXPECT_EQ(b["markup"], false);
  EXPECT_EQ(b["title"], "QuillBeam");
  EXPECT_FALSE(w.reported("alert-done"));  // the page waits for the box
  auto ids = windows_named("QuillBeam");
  ASSERT_GE(ids.size(), 2u);  // the window and its message box
  for (const auto& id : ids) {
    if (xprop(id, {"WM_TRANSIENT_FOR"}).find("window id") != std::string::npos) {
      xdotool({"windowfocus", "--sync", id});
      xdotool({"key", "Return"});
    }
  }
  w.report("alert-done");
  EXPECT_EQ(w.child->stop(), 0);
}

// A fake xdg-open first on PATH that logs each call's arguments.
struct FakeOpener {
  qb::testing::TempDir dir;
  fs::path log = dir / "calls.log";
  FakeOpener() {
    fs::create_directories(dir / "bin");
    const fs::path script = dir / "bin" / "xdg-open";
    // One append per call: the opener runs once per link, side by side, and a call's line
    // written in two pieces could be split by another's.
    std::ofstream(script) << "#!/bin/sh\nline=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$line\" >> '"
                          << log.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string path_env() const { return "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"); }
  std::vector<std::string> calls() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Window, BlankLinksNewWindowsAndOpenGoToTheSystemOpener) {
  FakeOpener fake;
  Window w("/links.html", {}, {fake.path_env()});
  auto r = w.report("links");
  EXPECT_EQ(r["opened"], json({{"ok", nullptr}}));
  EXPECT_TRUE(r["refused"].contains("err"));
  EXPECT_EQ(r["location"], "quillbeam://app/links.html");
  windows_named("QuillBeam");
  xdotool({"mousemove", "--sync", "300", "350"});
  xdotool({"click", "1"});
  w.report("popup-clicked");
  const std::vector<std::string> want = {"https://example.org/ayuda?x=1&y=%20|", "mailto:ayuda@example.org|",
                                         "tel:+34600000000|"};
  // The opener runs in the background; wait for its three calls.
  for (int i = 0; i < 9000 && fake.calls().size() < want.size(); ++i) usleep(10'000);
  EXPECT_EQ(fake.calls(), want);
  EXPECT_EQ(w.child->stop(), 0);
  EXPECT_EQ(fake.calls(), want);
}

// The dialog is GTK's own file chooser (no portal runs): keys typed into it choose.
struct DialogCase {
  std::string mode;
  std::string action;  // "files", "folder", "cancel"
};

TEST(Window, TheOpenDialogAnswersFilesFoldersAndCancel) {
  qb::testing::TempDir files;
  fs::create_directories(files / "fotos");
  std::ofstream(files / "fotos" / "uno.png") << "1";
  std::ofstream(files / "fotos" / "DOS.JPG") << "2";
  for (const DialogCase& c :
       {DialogCase{"files", "files"}, DialogCase{"folder", "folder"}, DialogCase{"files", "cancel"}}) {
    SCOPED_TRACE(c.action);
    // The dialog starts in the home folder: there the files, or the folder, are chosen.
    Window w("/dialog.html#" + c.mode, {}, {"HOME=" + (files / "fotos").string()});
    w.report("dialog-open");
    const std::string title = c.mode == "folder" ? "Elegir carpeta" : "Elegir archivos";
    auto ids = windows_named(title);
    ASSERT_EQ(ids.size(), 1u);
    // On a busy machine the chooser may take the keys before it has listed the folder, and
    // an Open with nothing selected keeps it open: the keys go again while it stays up.
    for (int round = 0; round < 20 && !w.reported("dialog") && window_exists(title); ++round) {
      if (round > 0) std::printf("[ dialog   ] still open: the keys go again (%d)\n", round);
      xdotool({"windowfocus", "--sync", ids[0]});
      if (c.action == "cancel") {
        xdotool({"key", "Escape"});
      } else if (c.action == "folder") {
        xdotool({"key", "alt+o"});
      } else {
        xdotool({"key", "ctrl+a"});
        xdotool({"key", "alt+o"});
      }
      for (int i = 0; i < 300 && !w.reported("dialog"); ++i) usleep(10'000);
    }
    auto r = w.report("dialog");
    if (c.action == "cancel") {
      EXPECT_EQ(r["answer"], json({{"ok", nullptr}}));
      EXPECT_EQ(r["paths"], json::array());
    } else if (c.action == "folder") {
      EXPECT_EQ(r["paths"], json({(files / "fotos").string()}));
    } else {
      auto paths = r["paths"].get<std::vector<std::string>>();
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, (std::vector<std::string>{(files / "fotos" / "DOS.JPG").string(),
                                                 (files / "fotos" / "uno.png").string()}));
      for (const auto& t : r["answer"]["ok"]) EXPECT_TRUE(t.get<std::string>().starts_with("qbfile:"));
    }
    EXPECT_EQ(w.child->stop(), 0);
  }
}

TEST(Window, AFileDragGivesOverAndDropWithPathsAndPositionButNoLeaveBeforeIt) {
  qb::testing::TempDir files;
  std::ofstream(files / "a.txt") << "a";
  std::ofstream(files / "b c.mp4") << "b";
  Window w("/drop.html");
  w.report("drop-ready");
  windows_named("QuillBeam");
  Child source({host_harness::fixture_path(), "--drag-source", "1500", "100", (files / "a.txt").string(),
                (files / "b c.mp4").string()});
  ASSERT_TRUE(source.wait_line("DRAG-SOURCE-READY"));
  windows_named("qb-drag-source");
  xdotool({"mousemove", "--sync", "1600", "200"});
  xdotool({"mousedown", "1"});
  for (int x = 1580; x >= 500; x -= 60) xdotool({"mousemove", "--sync", std::to_string(x), "300"});
  xdotool({"mousemove", "--sync", "480", "300"});
  xdotool({"mousemove", "--sync", "470", "310"});
  // The drop lands where the window last heard of the drag; the source sends each position
  // only once the window answered the one before, which on a busy machine can lag behind
  // the pointer.
  w.report("over-470-310");
  xdotool({"mouseup", "1"});
  auto r = w.report("drop");
  std::vector<std::string> names;
  for (const auto& e : r["seen"]) names.push_back(e["name"]);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "drag-enter");
  EXPECT_EQ(names.back(), "drag-drop");
  EXPECT_EQ(std::count(names.begin(), names.end(), "drag-leave"), 0);
  EXPECT_GE(std::count(names.begin(), names.end(), "drag-over"), 1);
  EXPECT_EQ(r["paths"], json({(files / "a.txt").string(), (files / "b c.mp4").string()}));
  // The window sits at the screen's origin (no window manager places it).
  const auto& drop = r["seen"].back()["payload"];
  EXPECT_NEAR(drop["position"]["x"].get<double>(), 470, 2);
  EXPECT_NEAR(drop["position"]["y"].get<double>(), 310, 2);
  for (const auto& t : drop["paths"]) EXPECT_TRUE(t.get<std::string>().starts_with("qbfile:"));
  source.stop();
  EXPECT_EQ(w.child->stop(), 0);
}

TEST(Window, RestartsInTheSameProcessWithTheBridgeBackOnItsPort) {
  qb::testing::TempDir data;
  const std::string token = host_harness::make_token();
  Window w("/", {"--test-bridge-port", "47312"}, {"QB_TEST_BRIDGE_TOKEN=" + token}, data.path());
  auto pid = w.child->wait_line("FIXTURE-PID");
  ASSERT_TRUE(pid);
  ASSERT_EQ(w.child->wait_line("TEST-BRIDGE"), "http://127.0.0.1:47312/");
  windows_named("QuillBeam");
  const auto before = host_harness::listening_ports(w.child->pid());
  const std::size_t mark = w.child->line_count();
  {
    host_harness::BridgeSocket s(47312, token);
    ASSERT_TRUE(s.connected());
    s.send(R"({"op":"invoke","cmd":"restart_app","id":1})");
    EXPECT_FALSE(s.receive());
  }
  EXPECT_EQ(w.child->wait_line("FIXTURE-PID", mark), *pid);
  EXPECT_EQ(w.child->wait_line("TEST-BRIDGE", mark), "http://127.0.0.1:47312/");
  EXPECT_EQ(windows_named("QuillBeam").size(), 1u);
  host_harness::BridgeSocket again(47312, token);
  ASSERT_TRUE(again.connected());
  again.send(R"({"op":"invoke","cmd":"echo_text","args":{"text":"de nuevo"},"id":2})");
  EXPECT_EQ(json::parse(*again.receive()), json({{"id", 2}, {"ok", "de nuevo"}}));
  const auto after = host_harness::listening_ports(w.child->pid());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), 47312), 1);
  EXPECT_EQ(w.child->stop(), 0);
  std::ifstream log(data / "quillbeam.log");
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("[HOST] restarting"), std::string::npos);
  EXPECT_NE(text.find("[INIT] fixture start"), text.rfind("[INIT] fixture start"));
}

}  // namespace
}  // namespace qb::desktop::window_test
