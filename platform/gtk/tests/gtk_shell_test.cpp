// The GTK shell on a virtual display: pages served from the asset provider,
// page calls, the refusals that keep pages in the application's origin, the
// window as the X server sees it, menus and their keys, popups, displays and
// file drags. Runs under `dbus-run-session -- xvfb-run` with two screens.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "platform/gtk/src/file_filter.h"
#include "platform/gtk/src/gtk_shell.h"
#include "platform/gtk/tests/input_shape.h"
#include "platform/src/shell/page_scripts.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using namespace std::chrono_literals;

std::string run(const std::string& command) { return vorn_test::output_of(command); }

std::map<std::string, std::string, std::less<>> site() {
  std::map<std::string, std::string, std::less<>> files;
  for (const fs::path& folder : {fs::path(VORN_STUB_SITE), fs::path(VORN_PROBE_PAGES)}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      files["/" + entry.path().filename().string()] = vorn_test::read_file(entry.path());
    }
  }
  return files;
}

// What the pages and windows told the host, in order.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Value>> calls;  // "label name", args
  std::vector<std::string> events;                          // "label kind [paths]"
  std::vector<std::string> menus;

  template <typename F>
  bool wait(F ready, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ready(); });
  }
  const json::Value* call(std::string_view key) {
    for (auto& [k, v] : calls) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  int count(std::string_view key) {
    int n = 0;
    for (auto& [k, v] : calls) n += k == key ? 1 : 0;
    return n;
  }
};

shell::Context context() {
  shell::Context c;
  c.identity = {"VORN", "com.velmorit.vorn.gtk-test", "VORN", "0", "", "", "vorn-desktop"};
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html?desktop=1&strip=1&echo=1";
  main.title = "VORN";
  main.title_hidden = true;
  main.title_bar = shell::TitleBar::overlay;
  main.inner_size = {1440, 900};
  main.min_inner_size = shell::LogicalSize{640, 680};
  main.created_at_start = true;
  c.windows.push_back(main);
  for (auto command : {shell::commands::move_window, shell::commands::toggle_zoom, shell::commands::in_full_screen}) {
    c.security.allowed.push_back({std::string(command), {"main"}, true});
  }
  c.security.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "media-src 'self' blob:; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
      "form-action 'none'";
  c.assets = std::make_unique<shell::StaticAssets>(site());
  c.page_scripts = {std::string(shell::global_script()), std::string(shell::dialog_script())};
  return c;
}

shell::WindowSpec probe(std::string label, std::string url) {
  shell::WindowSpec w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = "probe";
  w.inner_size = {400, 300};
  w.position = shell::LogicalPosition{1500, 500};
  w.focused = false;
  return w;
}

// A window of another application's kind, whose content drags two files.
void drag_source(const std::vector<std::string>& uris) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 1600, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  auto* held = new std::vector<std::string>(uris);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* list = static_cast<std::vector<std::string>*>(p);
                     std::vector<gchar*> raw;
                     for (auto& u : *list) raw.push_back(u.data());
                     raw.push_back(nullptr);
                     gtk_selection_data_set_uris(data, raw.data());
                   }),
                   held);
  gtk_widget_show_all(window);
}

// Whether a menu shows and holds the pointer and keys, asked on the main
// thread until it does or ten seconds pass. A loaded machine can take more
// than a second to map one.
bool menu_up(shell::Shell& s) {
  for (int i = 0; i < 200; ++i) {
    std::promise<bool> up;
    s.run_on_main([&] {
      GtkWidget* grab = gtk_grab_get_current();
      up.set_value(grab != nullptr && gtk_widget_get_mapped(grab));
    });
    if (up.get_future().get()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The host's side of the pages' calls: each is noted, the echo commands
// answer what they were given and the probes' own calls answer null.
void answer_calls(shell::Shell& gtk, Seen& seen) {
  gtk.hooks().commands = [&seen](shell::Invocation& call) {
    {
      std::lock_guard lock(seen.mutex);
      seen.calls.emplace_back(call.label + " " + call.name, call.args);
      seen.changed.notify_all();
    }
    if (call.name == "stub_echo") {
      json::Value out = call.args;
      out["label"] = call.label;
      call.resolver.resolve(std::move(out));
      return true;
    }
    if (call.name == "raw_echo") {
      call.resolver.resolve(json::Value(call.body + " from " + call.label));
      return true;
    }
    if (call.name.starts_with("desktop_") || call.name.starts_with("probe_") || call.name.starts_with("inline_")) {
      call.resolver.resolve(json::Value());
      return true;
    }
    return false;
  };
}

TEST(GtkShell, PagesWindowsMenusPopupsDisplaysAndDrags) {
  vorn_test::TempFolder temp;
  const fs::path one = temp / "one.wav", two = temp / "two file.wav";
  vorn_test::write_file(one, "1");
  vorn_test::write_file(two, "2");

  // A local web server the probe pages try to reach.
  const fs::path served = temp / "served", server_out = temp / "server.out", server_log = temp / "server.log";
  fs::create_directories(served);
  const std::string pid = run("python3 -u -m http.server 0 --bind 127.0.0.1 --directory " + vorn_test::quoted(served) +
                              " > " + vorn_test::quoted(server_out) + " 2> " + vorn_test::quoted(server_log) +
                              " & echo $!");
  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::smatch m;
    const std::string out = vorn_test::read_file(server_out);
    if (std::regex_search(out, m, std::regex("port (\\d+)"))) port = m[1];
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(port.empty()) << "the local web server did not start";

  char arg0[] = "vorn-desktop";
  char* argv[] = {arg0, nullptr};
  auto gtk = vorn_platform::gtk::make_shell(1, argv);
  Seen seen;
  const auto note_event = [&](shell::Window& w, shell::WindowEvent& e) {
    std::string line = w.label() + " ";
    const auto paths = [](const std::vector<fs::path>& ps) {
      std::string out;
      for (const auto& p : ps) out += " " + p.string();
      return out;
    };
    if (auto* d = std::get_if<shell::window_event::DragEntered>(&e)) {
      line += "entered" + paths(d->paths);
    } else if (std::holds_alternative<shell::window_event::DragOver>(e)) {
      line += "over";
    } else if (auto* d = std::get_if<shell::window_event::DragDropped>(&e)) {
      line += "dropped" + paths(d->paths);
    } else if (std::holds_alternative<shell::window_event::DragLeft>(e)) {
      line += "left";
    } else {
      return;
    }
    std::lock_guard lock(seen.mutex);
    if (line.ends_with(" over") && !seen.events.empty() && seen.events.back() == line) return;
    seen.events.push_back(line);
    seen.changed.notify_all();
  };
  gtk->hooks().window_event = note_event;
  gtk->hooks().menu = [&](shell::Shell&, std::string_view id) {
    std::lock_guard lock(seen.mutex);
    seen.menus.emplace_back(id);
    seen.changed.notify_all();
  };
  answer_calls(*gtk, seen);

  std::thread driver;
  gtk->hooks().setup = [&](shell::Shell& s) -> vorn_base::Result<void> {
    driver = std::thread([&, &s = s] {
      // The page's echo: the second call carries the first's answer.
      ASSERT_TRUE(seen.wait([&] { return seen.count("main stub_echo") >= 2; })) << "the page never called twice";
      {
        std::lock_guard lock(seen.mutex);
        const json::Value* second = nullptr;
        for (auto& [k, v] : seen.calls) {
          if (k == "main stub_echo" && json::find(v, "got") != nullptr) second = &v;
        }
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(json::dump(*json::find(*second, "got")), R"({"n":1,"label":"main"})");
      }

      // The main window as the X server sees it.
      const std::string ids = run("xdotool search --name '^VORN$'");
      const auto lines = std::count(ids.begin(), ids.end(), '\n');
      EXPECT_EQ(lines, 1) << ids;
      const std::string id = ids.substr(0, ids.find('\n'));
      EXPECT_NE(run("xdotool getwindowgeometry " + id).find("Geometry: 1440x900"), std::string::npos);
      const std::string props = run("xprop -id " + id + " WM_NORMAL_HINTS WM_WINDOW_ROLE");
      EXPECT_NE(props.find("program specified minimum size: 640 by 680"), std::string::npos) << props;
      EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;

      // The window commands pass for the main window's page only.
      const std::string probe_script =
          "Promise.allSettled([vornShell.moveWindow(), vornShell.toggleZoom(), vornShell.inFullScreen(),"
          " vornShell.dialog.open({}), vornShell.invoke('desktop_command', {})])"
          ".then(r => vornShell.invoke('probe_result', {r: r.map(x => x.status + ':' + JSON.stringify(x.value === undefined ? x.reason : x.value))}))";
      ASSERT_TRUE(s.build_window(probe("panel-mixer", "panel.html?desktop=1&panel=mixer")));
      ASSERT_TRUE(seen.wait([&] { return seen.count("panel-mixer desktop_state") > 0; }));
      ASSERT_TRUE(s.window("panel-mixer")->eval(probe_script));
      ASSERT_TRUE(seen.wait([&] { return seen.call("panel-mixer probe_result") != nullptr; }));
      {
        std::lock_guard lock(seen.mutex);
        const std::string r = json::dump(*seen.call("panel-mixer probe_result"));
        EXPECT_EQ(r, R"({"r":["rejected:\"Command window.start_dragging not allowed for window panel-mixer\"",)"
                     R"("rejected:\"Command window.toggle_maximize not allowed for window panel-mixer\"",)"
                     R"("rejected:\"Command window.is_fullscreen not allowed for window panel-mixer\"",)"
                     R"("rejected:\"Command dialog.open not allowed for window panel-mixer\"","fulfilled:null"]})");
      }
      ASSERT_TRUE(s.window("main")->eval(
          "Promise.allSettled([vornShell.inFullScreen(), vornShell.dialog.message('x')])"
          ".then(r => vornShell.invoke('probe_result', {r: r.map(x => x.status)}))"));
      ASSERT_TRUE(seen.wait([&] { return seen.call("main probe_result") != nullptr; }));
      {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(json::dump(*seen.call("main probe_result")), R"({"r":["fulfilled","rejected"]})");
      }

      // A raw body posted to the origin reaches the handler whole.
      ASSERT_TRUE(s.window("main")->eval(
          "vornShell.invokeRaw('raw_echo', new Uint8Array([104, 105, 0, 33])).then(v => vornShell.invoke('probe_raw', {v}),"
          " e => vornShell.invoke('probe_raw', {e: String(e)}))"));
      ASSERT_TRUE(seen.wait([&] { return seen.call("main probe_raw") != nullptr; }));
      {
        std::lock_guard lock(seen.mutex);
        const auto* v = json::find(*seen.call("main probe_raw"), "v");
        ASSERT_NE(v, nullptr) << json::dump(*seen.call("main probe_raw"));
        EXPECT_EQ(json::as_str(*v).value_or(""), std::string("hi\0! from main", 14));
      }

      // No way out of the origin, and no inline script.
      ASSERT_TRUE(s.build_window(probe("probe-nav", "nav.html?port=" + port)));
      ASSERT_TRUE(seen.wait([&] { return seen.call("probe-nav probe_done") != nullptr; }));
      {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(json::dump(*seen.call("probe-nav probe_done")),
                  R"({"href":"vorn://app/nav.html?port=)" + port + R"("})");
      }
      EXPECT_EQ(vorn_test::read_file(server_log).find("GET"), std::string::npos) << vorn_test::read_file(server_log);
      EXPECT_EQ(s.labels(), (std::vector<std::string>{"main", "panel-mixer", "probe-nav"}));
      ASSERT_TRUE(s.build_window(probe("probe-inline", "inline.html")));
      ASSERT_TRUE(seen.wait([&] { return seen.call("probe-inline inline_checked") != nullptr; }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(seen.count("probe-inline inline_ran"), 0);
      for (auto label : {"panel-mixer", "probe-nav", "probe-inline"}) EXPECT_TRUE(s.window(label)->destroy());

      // A menu key reaches its id; the key is written as the desktop's menu
      // writes it, the character itself.
      shell::MenuSpec menu;
      menu.menus.push_back({"VORN", {shell::MenuItem{"settings", "Settings…", "CmdOrCtrl+,", true},
                                     shell::StandardItem{shell::Standard::separator},
                                     shell::StandardItem{shell::Standard::quit}}});
      ASSERT_TRUE(s.set_menu(menu));
      run("xdotool windowactivate --sync " + id + " ; xdotool windowfocus --sync " + id);
      ASSERT_TRUE(s.window("main")->focus());
      std::this_thread::sleep_for(300ms);
      run("xdotool key ctrl+comma");
      EXPECT_TRUE(seen.wait([&] { return !seen.menus.empty(); }, 5s));
      {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.menus, std::vector<std::string>{"settings"});
      }

      // Popups wait for their answer.
      const std::vector<shell::MenuEntry> outputs = {shell::MenuItem{"out-1", "Output 1", {}, true},
                                                     shell::MenuItem{"out-2", "Output 2", {}, true}};
      for (const auto& [keys, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
               {"Escape", std::nullopt}, {"Down Return", "out-1"}}) {
        auto answer = std::async(std::launch::async, [&] { return s.popup("main", outputs, {300, 300}); });
        // A key sent before the menu holds the keyboard goes to the window
        // underneath, and the popup would wait for ever.
        ASSERT_TRUE(menu_up(s)) << "the popup never showed";
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the popup did not wait";
        run("xdotool key " + keys);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << keys;
        const auto got = answer.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, expected) << keys;
      }
      EXPECT_TRUE(seen.menus.size() == 1) << "a popup's choice reached the menu bar's handler";

      // Two screens of the virtual display are two displays.
      const auto displays = s.displays();
      ASSERT_TRUE(displays);
      EXPECT_EQ(displays->size(), 2u);

      // Xvfb lays both heads at 0,0: a window on both is on the first, as
      // the heads list them, and one that ignores the pointer takes no input
      // anywhere.
      shell::WindowSpec probe;
      probe.label = "probe";
      probe.url = "index.html";
      probe.title = "Probe";
      probe.inner_size = {320, 180};
      probe.position = shell::LogicalPosition{10, 10};
      probe.decorations = false;
      auto probed = s.build_window(probe);
      ASSERT_TRUE(probed) << probed.error();
      // Built hidden, it is already placed: the video output reads its head
      // before it shows.
      const auto placed = (*probed)->display();
      ASSERT_TRUE(placed && *placed);
      EXPECT_EQ(**placed, displays->front());
      ASSERT_TRUE((*probed)->ignore_pointer(true));
      ASSERT_TRUE((*probed)->show());
      std::string probe_id;
      for (int i = 0; i < 100 && probe_id.empty(); ++i) {
        probe_id = run("xdotool search --name '^Probe$' | head -n 1");
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_FALSE(probe_id.empty());
      const auto held = (*probed)->display();
      ASSERT_TRUE(held && *held);
      EXPECT_EQ(**held, displays->front());
      EXPECT_EQ(vorn_platform::gtk::test::input_rectangles(std::stoul(probe_id)), 0) << "the input shape is not empty";
      ASSERT_TRUE((*probed)->destroy());

      // Two files dragged from another window onto the main window.
      std::promise<void> shown;
      s.run_on_main([&] {
        std::vector<std::string> uris;
        for (const fs::path& p : {one, two}) {
          gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
          uris.emplace_back(uri);
          g_free(uri);
        }
        drag_source(uris);
        shown.set_value();
      });
      shown.get_future().wait();
      std::this_thread::sleep_for(500ms);
      run("xdotool mousemove 1700 200 sleep 0.2 mousedown 1 sleep 0.1 mousemove 1690 205 sleep 0.1 "
          "mousemove 1650 220 sleep 0.1 mousemove 1400 300 sleep 0.2 mousemove 900 400 sleep 0.2 "
          "mousemove 700 450 sleep 0.3 mousemove 705 455 sleep 0.3 mouseup 1");
      EXPECT_TRUE(seen.wait([&] {
        return !seen.events.empty() && seen.events.back().find("dropped") != std::string::npos;
      }, 10s));
      {
        std::lock_guard lock(seen.mutex);
        const std::string paths = " " + one.string() + " " + two.string();
        EXPECT_EQ(seen.events, (std::vector<std::string>{"main entered" + paths, "main over", "main dropped" + paths}));
      }

      // Page text the reader refuses is named as such, and an unknown name
      // of any length is quoted by its first 80 characters.
      ASSERT_TRUE(s.window("main")->eval(
          "Promise.allSettled([vornShell.invoke('\\ud800', {}), vornShell.invoke('y'.repeat(1 << 26), {})])"
          ".then(r => vornShell.invoke('probe_text', {r: r.map(x => String(x.reason))}))"));
      ASSERT_TRUE(seen.wait([&] { return seen.call("main probe_text") != nullptr; }, 60s));
      {
        std::lock_guard lock(seen.mutex);
        const auto& r = (*seen.call("main probe_text"))["r"];
        ASSERT_EQ(r.size(), 2u) << json::dump(r);
        EXPECT_TRUE(r[0].get<std::string>().starts_with("A page call carries invalid text: unpaired surrogate"))
            << json::dump(r[0]);
        EXPECT_EQ(r[1].get<std::string>(), "Command " + std::string(80, 'y') + " not found");
      }

      s.exit(0);
    });
    return {};
  };
  EXPECT_EQ(gtk->run(context()), 0);
  if (driver.joinable()) driver.join();
  ::kill(std::stoi(pid), SIGTERM);
}

// The four dialogs a page can ask for (a message, a question, an open panel
// and a save panel), left open when the application quits, are answered as
// dismissed whichever way it quits, so no thread waits on the ended loop. A
// popup menu too, on a signal: while a menu is up it holds the pointer and
// the keys, and GTK hands a window close or ctrl+q to the menu, which closes.
TEST(GtkShell, QuittingWithDialogsOpenAnswersThemAsDismissed) {
  struct Way {
    const char* name;
    std::function<void(shell::Shell&, const std::string& window)> quit;
    bool popup;
  };
  const Way ways[] = {
      // What the window manager's close button asks of the window.
      {"window close", [](shell::Shell& s, const std::string&) { EXPECT_TRUE(s.window("main")->close()); }, false},
      {"ctrl+q",
       [](shell::Shell&, const std::string& window) {
         run("xdotool windowactivate --sync " + window + " ; xdotool windowfocus --sync " + window +
             " ; xdotool key ctrl+q");
       },
       false},
      // Last: the application runs one shell a process, and a SIGTERM to a
      // second shell run straight after the test above was seen not to reach
      // its signal source (this test's other rows before it do not do that).
      {"SIGTERM", [](shell::Shell&, const std::string&) { ::kill(::getpid(), SIGTERM); }, true},
  };
  const std::vector<shell::MenuEntry> outputs = {shell::MenuItem{"out-1", "Output 1", {}, true},
                                                 shell::MenuItem{"out-2", "Output 2", {}, true}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    char arg0[] = "vorn-desktop";
    char* argv[] = {arg0, nullptr};
    auto gtk = vorn_platform::gtk::make_shell(1, argv);
    Seen seen;
    answer_calls(*gtk, seen);
    std::thread driver;
    std::vector<std::future<std::string>> dialogs;
    gtk->hooks().setup = [&](shell::Shell& s) -> vorn_base::Result<void> {
      driver = std::thread([&, &s = s] {
        // A failure here still quits, or the run would never end.
        EXPECT_TRUE(seen.wait([&] { return seen.count("main stub_echo") >= 1; })) << "the page never called";
        shell::MenuSpec menu;
        menu.menus.push_back({"VORN", {shell::StandardItem{shell::Standard::quit}}});
        EXPECT_TRUE(s.set_menu(menu));
        const std::string ids = run("xdotool search --name '^VORN$'");
        const std::string window = ids.substr(0, ids.find('\n'));

        if (way.popup) {
          dialogs.push_back(std::async(std::launch::async, [&] {
            auto got = s.popup("main", outputs, {300, 300});
            return got ? (*got ? "chosen " + **got : "none") : got.error();
          }));
          EXPECT_TRUE(menu_up(s)) << "the popup never showed";
        }
        for (std::vector<std::string> buttons : {std::vector<std::string>{}, {"Quit", "Cancel"}}) {
          dialogs.push_back(std::async(std::launch::async, [&, buttons] {
            shell::MessageDialog dialog;
            dialog.title = buttons.empty() ? "Saved." : "Quit?";
            dialog.buttons = buttons;
            dialog.parent = "main";
            auto got = s.message(dialog);
            return got ? (*got ? "button " + std::to_string(**got) : "none") : got.error();
          }));
        }
        dialogs.push_back(std::async(std::launch::async, [&] {
          shell::FilePanel panel;
          panel.title = "Open";
          panel.parent = "main";
          auto got = s.open_panel(panel);
          return got ? (got->empty() ? "none" : "chosen") : got.error();
        }));
        dialogs.push_back(std::async(std::launch::async, [&] {
          shell::FilePanel panel;
          panel.title = "Save";
          panel.proposed_name = "x.wav";
          panel.parent = "main";
          auto got = s.save_panel(panel);
          return got ? (*got ? "chosen" : "none") : got.error();
        }));
        dialogs.push_back(std::async(std::launch::async, [&] {
          shell::FilePanel panel;
          panel.title = "Choose a folder";
          panel.parent = "main";
          auto got = s.folder_panel(panel);
          return got ? (*got ? "chosen" : "none") : got.error();
        }));
        std::this_thread::sleep_for(1500ms);
        for (auto& d : dialogs) EXPECT_EQ(d.wait_for(0s), std::future_status::timeout) << "a dialog did not wait";
        way.quit(s, window);
      });
      return {};
    };
    EXPECT_EQ(gtk->run(context()), 0);
    if (driver.joinable()) driver.join();
    // Nothing of them outlives the run: no panel's window and no grab of the
    // menu, which would take the keys of the next run's windows.
    EXPECT_EQ(gtk_grab_get_current(), nullptr);
    EXPECT_EQ(run("xdotool search --name '^(Open|Save|Choose a folder)$' getwindowname %@"), "");
    ASSERT_EQ(dialogs.size(), way.popup ? 6u : 5u);
    for (auto& d : dialogs) {
      ASSERT_EQ(d.wait_for(10s), std::future_status::ready) << "a dialog's thread still waits after the loop ended";
      EXPECT_EQ(d.get(), "none");
    }
  }
}

// A panel's filter shows a file whatever the case of its extension.
TEST(GtkFileFilters, MatchTheExtensionInAnyCase) {
  GtkFileFilter* filter = vorn_platform::gtk::any_case_filter({"VORN song", {"vornsong"}});
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "VORN song");
  for (const auto& [name, shown] : std::vector<std::pair<const char*, bool>>{
           {"Old.VORNSONG", true}, {"Jam.vornsong", true}, {"Jam.VornSong", true}, {"Jam.vornsong.txt", false},
           {"Jam.vornson", false}}) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
  }
  g_object_unref(filter);
}

// The save panel as a person uses it: the typed name gets the filter's
// extension; a fixed-up name that exists brings the panel back proposing it,
// where GTK's own question about replacing names that file. An open panel
// closed with Escape answers nothing.
TEST(GtkShell, SavePanelsAskAboutTheFileTheyWillWrite) {
  vorn_test::TempFolder dir;
  vorn_test::write_file(dir / "Jam.vornsong", "old");
  char arg0[] = "vorn-desktop";
  char* argv[] = {arg0, nullptr};
  auto gtk = vorn_platform::gtk::make_shell(1, argv);
  Seen seen;
  answer_calls(*gtk, seen);
  std::thread driver;
  std::vector<std::string> answers;
  gtk->hooks().setup = [&](shell::Shell& s) -> vorn_base::Result<void> {
    driver = std::thread([&, &s = s] {
      EXPECT_TRUE(seen.wait([&] { return seen.count("main stub_echo") >= 1; })) << "the page never called";
      const std::string ids = run("xdotool search --name '^VORN$'");
      const unsigned long main = std::stoul(ids.substr(0, ids.find('\n')));
      shell::FilePanel panel;
      panel.title = "Save song as file";
      panel.proposed_name = "Song.vornsong";
      panel.filter = shell::FileFilter{"VORN song", {"vornsong"}};
      panel.parent = "main";
      const auto save = [&] {
        return std::async(std::launch::async, [&] {
          auto got = s.save_panel(panel);
          return got ? (*got ? (*got)->string() : std::string("none")) : got.error();
        });
      };
      const auto shown = [] {
        const std::string found = run("xdotool search --sync --onlyvisible --name '^Save song as file$'");
        return found.substr(0, found.find('\n'));
      };
      const auto type_path = [&](const std::string& window, const fs::path& path) {
        // The name field has the focus and takes a whole path.
        run("xdotool windowfocus --sync " + window + " ; sleep 0.3 ; xdotool key ctrl+a ; xdotool type --delay 30 '" +
            path.string() + "' ; sleep 0.3 ; xdotool key Return");
      };

      auto first = save();
      const std::string window = shown();
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", main);
      EXPECT_NE(run("xprop -id " + window + " WM_TRANSIENT_FOR").find(hex), std::string::npos)
          << "the panel is not attached to the main window";
      type_path(window, dir / "Jam");
      // Back, proposing Jam.vornsong in its folder: Return asks about
      // replacing it, Escape declines, and Escape closes the panel.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the panel did not come back";
      const std::string again = shown();
      run("xdotool windowfocus --sync " + again + " ; sleep 0.3 ; xdotool key Return ; sleep 1 ; xdotool key Escape ; "
          "sleep 0.5 ; xdotool windowfocus --sync " + again + " ; xdotool key Escape");
      answers.push_back(first.get());

      auto second = save();
      type_path(shown(), dir / "New");
      answers.push_back(second.get());

      auto opening = std::async(std::launch::async, [&] {
        shell::FilePanel open;
        open.title = "Open song file";
        open.filter = panel.filter;
        open.parent = "main";
        auto got = s.open_panel(open);
        return got ? (got->empty() ? std::string("none") : got->front().string()) : got.error();
      });
      const std::string found = run("xdotool search --sync --onlyvisible --name '^Open song file$'");
      run("xdotool windowfocus --sync " + found.substr(0, found.find('\n')) + " ; sleep 0.3 ; xdotool key Escape");
      answers.push_back(opening.get());
      EXPECT_TRUE(s.window("main")->close());
    });
    return {};
  };
  EXPECT_EQ(gtk->run(context()), 0);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"none", (dir / "New.vornsong").string(), "none"}));
  EXPECT_EQ(vorn_test::read_file(dir / "Jam.vornsong"), "old");
}

}  // namespace
