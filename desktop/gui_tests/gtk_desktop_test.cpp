// The whole desktop on the GTK shell and a virtual display, as start-up runs
// it over the stub front end and the virtual output: the output chooser
// driven by the mouse and the keyboard, a file dragged in from another
// window, confirm alerts answered by keys, and panel windows and dialogs as
// the X server sees them (roles, minimum sizes, the windows they are attached
// to). Commands are called from the pages themselves, by script evaluated in
// the window of the wanted label; each call's outcome comes back through one
// extra page command this program adds.
//
// Runs under `dbus-run-session -- xvfb-run` with a screen wide enough for
// the main window and a drag source beside it. There is no window manager:
// roles, size hints and WM_TRANSIENT_FOR are properties the shell sets on its
// own windows, and focus is given with `xdotool windowfocus`.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/desktop.h"
#include "desktop/src/main/run.h"
#include "native-window/src/view/outputs.h"
#include "platform/gtk/src/gtk_shell.h"
#include "test-support/src/temp_folder.h"

// Last: the X headers define words (None, Status) that other headers use.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using namespace std::chrono_literals;

// Generous: the machine may be loaded; nothing here waits on a guess of time.
constexpr auto patience = 60s;

// A member of a member..., or null.
json::Value get(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &value;
  for (auto key : keys) {
    at = json::find(*at, key);
    if (at == nullptr) return json::Value();
  }
  return *at;
}

std::string run(const std::string& command) { return vorn_test::output_of(command); }

template <class F>
bool eventually(F ready, std::chrono::seconds limit = patience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What the pages reported through "probe_result", by key.
struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json::Value> by_key;

  void put(std::string key, json::Value value) {
    std::lock_guard lock(mutex);
    by_key[std::move(key)] = std::move(value);
    changed.notify_all();
  }
  std::optional<json::Value> wait(const std::string& key, std::chrono::seconds limit = patience) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return by_key.contains(key); })) return std::nullopt;
    return by_key.at(key);
  }
  bool has(const std::string& key) {
    std::lock_guard lock(mutex);
    return by_key.contains(key);
  }
};

// Script that calls a command from the page and reports how its promise
// settled: {"ok": true, "value": answer} or {"ok": false, "value": refusal}.
std::string invoke_script(const std::string& key, std::string_view name, const std::string& args) {
  const auto report = [&](std::string_view ok) {
    return "vornShell.invoke('probe_result', {key: '" + key + "', ok: " + std::string(ok) + ", value: v})";
  };
  return "vornShell.invoke('" + std::string(name) + "', " + args + ").then(v => " + report("true") +
         ", v => " + report("false") + ");";
}

// Script that reports the whole state the page would poll.
std::string state_script(const std::string& key) {
  return "vornShell.invoke('desktop_state', {afterRevision: 0}).then(d => {"
         " const kinds = {}; (d.changes || []).forEach(c => { kinds[c.type] = c.value; });"
         " return vornShell.invoke('probe_result', {key: '" + key + "', ok: true, value: kinds}); });";
}

// The X id of the one visible window whose name matches, as xdotool prints it.
std::string window_named(const std::string& pattern) {
  std::string id;
  eventually([&] {
    std::istringstream ids(run("xdotool search --onlyvisible --name '" + pattern + "'"));
    std::string first;
    if (!(ids >> first)) return false;
    id = first;
    return true;
  });
  return id;
}

std::string hex(const std::string& decimal) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", std::stoul(decimal));
  return buf;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometry(const std::string& id) {
  std::map<std::string, int> values;
  std::istringstream lines(run("xdotool getwindowgeometry --shell " + id));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// Runs `job` on the shell's main thread, where GTK lives, and gives its result.
template <class F>
auto on_main(shell::Shell& s, F job) {
  std::promise<decltype(job())> done;
  auto result = done.get_future();
  s.run_on_main([&] { done.set_value(job()); });
  return result.get();
}

// The items of the popup menu that shows, as GTK holds them ("[x] " before a
// checked one, "[ ] " before the others); nothing when none shows.
std::optional<std::vector<std::string>> shown_menu() {
  std::optional<std::vector<std::string>> items;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(GTK_WIDGET(window)) ||
        !GTK_IS_MENU(child)) {
      continue;
    }
    items.emplace();
    GList* entries = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* e = entries; e != nullptr; e = e->next) {
      if (!GTK_IS_MENU_ITEM(e->data) || GTK_IS_SEPARATOR_MENU_ITEM(e->data)) continue;
      const bool checked =
          GTK_IS_CHECK_MENU_ITEM(e->data) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(e->data));
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(e->data));
      items->push_back(std::string(checked ? "[x] " : "[ ] ") + (label != nullptr ? label : ""));
    }
    g_list_free(entries);
  }
  g_list_free(all);
  return items;
}

// The X id of the message dialog that shows, in decimal; empty for none.
std::string message_dialog() {
  std::string id;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->data))));
    }
  }
  g_list_free(all);
  return id;
}

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  std::vector<gchar*> uris{static_cast<std::string*>(uri)->data(), nullptr};
  gtk_selection_data_set_uris(data, uris.data());
}

// A window of another application's kind, whose content drags one file.
void drag_source(const std::string& uri, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), new std::string(uri));
  gtk_widget_show_all(window);
}

class Driver {
 public:
  Driver(shell::Shell& s, Results& results, const fs::path& temp) : s_(s), results_(results), temp_(temp) {}

  // Calls a command from the window labelled `label` and waits for its outcome.
  json::Value call(const std::string& label, std::string_view name, const std::string& args,
                   std::chrono::seconds limit = patience) {
    const std::string key = "call" + std::to_string(++calls_);
    auto w = s_.window(label);
    EXPECT_TRUE(w) << label;
    if (!w) return json::Value();
    EXPECT_TRUE(w->eval(invoke_script(key, name, args)));
    auto got = results_.wait(key, limit);
    EXPECT_TRUE(got) << name << " from " << label << " did not settle";
    return got ? *got : json::Value();
  }
  // Starts a call whose outcome waits for the user; `settled` gives it later.
  std::string start(const std::string& label, std::string_view name, const std::string& args) {
    const std::string key = "call" + std::to_string(++calls_);
    EXPECT_TRUE(s_.window(label)->eval(invoke_script(key, name, args)));
    return key;
  }
  std::optional<json::Value> settled(const std::string& key) { return results_.wait(key); }

  // The state by kind, as the window's page would poll it.
  json::Value state(const std::string& label = "main") {
    const std::string key = "state" + std::to_string(++calls_);
    EXPECT_TRUE(s_.window(label)->eval(state_script(key)));
    auto got = results_.wait(key);
    EXPECT_TRUE(got) << "the state poll did not settle";
    return got ? get(*got, {"value"}) : json::Value();
  }

  // Until the page of the window answers a script.
  bool page_ready(const std::string& label) {
    const std::string key = "ready-" + label;
    return eventually([&] {
      if (auto w = s_.window(label)) (void)w->eval("vornShell.invoke('probe_result', {key: '" + key + "'});");
      return results_.wait(key, 1s).has_value();
    });
  }

  void chooser(const std::string& main_id) {
    auto desktop = *s_.states().get<vorn_desktop::Desktop>();
    const auto devices = vorn_native_window::view::output_devices(*desktop->device_layer);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(json::dump(get(state(), {"output", "deviceId"})), "null");

    // Where the stub's button is, in the window's own pixels: the page fills
    // the window below whatever the title bar takes.
    ASSERT_TRUE(s_.window("main")->eval(
        "const r = document.getElementById('audio-output-select').getBoundingClientRect();"
        " vornShell.invoke('probe_result', {key: 'button', x: r.left + r.width / 2, y: r.top + r.height / 2,"
        " inner: window.innerHeight});"));
    const auto button = results_.wait("button");
    ASSERT_TRUE(button) << "the page did not say where its button is";
    const Geometry main = geometry(main_id);
    const int top = main.height - static_cast<int>(json::find_f64(*button, "inner").value_or(0));
    const int x = static_cast<int>(json::find_f64(*button, "x").value_or(0));
    const int y = top + static_cast<int>(json::find_f64(*button, "y").value_or(0));
    run("xdotool windowfocus --sync " + main_id);
    run("xdotool mousemove --window " + main_id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    std::optional<std::vector<std::string>> items;
    ASSERT_TRUE(eventually([&] { return (items = on_main(s_, shown_menu)).has_value(); }))
        << "the chooser did not open";
    EXPECT_EQ(*items, (std::vector<std::string>{"[x] System default", "[ ] Virtual output (system default)"}));
    // Down to "System default", down to the one device, and choose it.
    run("xdotool key Down Down Return");
    ASSERT_TRUE(eventually([&] { return !on_main(s_, shown_menu).has_value(); })) << "the chooser did not close";
    json::Value output;
    EXPECT_TRUE(eventually([&] {
      output = get(state(), {"output"});
      return json::find_str(output, "deviceId").has_value();
    })) << json::dump(output);
    EXPECT_EQ(json::find_str(output, "deviceId").value_or(""), devices->front().id) << json::dump(output);
  }

  void drag(const std::string& main_id) {
    const fs::path song = temp_ / "dragged.vornsong";
    vorn_test::write_file(song, "");
    EXPECT_EQ(json::dump(get(state(), {"songs", "filesWaiting"})), "0");
    const Geometry main = geometry(main_id);
    // The source sits beside the main window where the screen has room,
    // else below it.
    int sx = main.x + main.width + 10, sy = main.y + 100;
    if (sx + 210 > 1920 && main.x >= 220) {
      sx = main.x - 210;
    } else if (sx + 210 > 1920) {
      sx = 10;
      sy = main.y + main.height + 10;
    }
    on_main(s_, [&] {
      gchar* uri = g_filename_to_uri(song.c_str(), nullptr, nullptr);
      drag_source(uri, sx, sy);
      g_free(uri);
      return 0;
    });
    const std::string source = window_named("^drag-source$");
    ASSERT_FALSE(source.empty()) << "the drag source did not show";
    const Geometry from = geometry(source);
    const int fx = from.x + from.width / 2, fy = from.y + from.height / 2;
    const int tx = main.x + main.width / 2, ty = main.y + main.height / 2;
    const auto at = [](int x, int y) { return "mousemove " + std::to_string(x) + " " + std::to_string(y) + " "; };
    // GTK starts a drag after the pointer has moved a few pixels with the
    // button held, then follows it over the target before the release.
    run("xdotool " + at(fx, fy) + "sleep 0.2 mousedown 1 sleep 0.1 " + at(fx + 5, fy + 5) + "sleep 0.1 " +
        at(fx + 20, fy + 10) + "sleep 0.1 " + at((fx + tx) / 2, (fy + ty) / 2) + "sleep 0.2 " + at(tx, ty) +
        "sleep 0.3 " + at(tx + 5, ty + 5) + "sleep 0.3 mouseup 1");
    json::Value songs;
    EXPECT_TRUE(eventually([&] {
      songs = get(state(), {"songs"});
      return json::find_u64(songs, "filesWaiting") == 1u;
    })) << json::dump(songs);
    on_main(s_, [] {
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w != nullptr; w = w->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "drag-source") == 0) {
          gtk_widget_destroy(GTK_WIDGET(w->data));
        }
      }
      g_list_free(all);
      return 0;
    });
  }

  // A decision from `label`'s page, answered by `key`.
  void alert(const std::string& label, const std::string& label_id, const std::string& key, bool confirmed) {
    const std::string pending = start(label, "desktop_alert",
                                      "{version: 47, request: {message: 'Replace the take?',"
                                      " detail: 'The take you recorded is replaced.', confirm: 'Replace'}}");
    std::string dialog;
    ASSERT_TRUE(eventually([&] {
      dialog = on_main(s_, message_dialog);
      return !dialog.empty();
    })) << "no dialog showed";
    EXPECT_FALSE(results_.has(pending)) << "the alert answered before the user did";
    const std::string props = run("xprop -id " + dialog + " WM_TRANSIENT_FOR");
    EXPECT_NE(props.find("window id # " + hex(label_id)), std::string::npos) << props;
    run("xdotool windowfocus --sync " + dialog);
    run("xdotool key " + key);
    const auto answer = settled(pending);
    ASSERT_TRUE(answer) << key << " did not answer the alert";
    EXPECT_EQ(json::dump(*answer), std::string(R"({"key":")") + pending + R"(","ok":true,"value":)" +
                                       (confirmed ? "true" : "false") + "}")
        << key;
    EXPECT_TRUE(eventually([&] { return on_main(s_, message_dialog).empty(); })) << "the dialog stayed";
  }

  void panels() {
    const auto opened =
        call("main", "desktop_panel", "{version: 47, request: {action: 'open', panel: 'mixer', title: 'Mixer'}}");
    EXPECT_EQ(json::find_bool(opened, "ok"), true) << json::dump(opened);
    EXPECT_TRUE(json::is_null(get(opened, {"value"}))) << json::dump(opened);
    const std::string mixer = window_named("^Mixer · VORN$");
    ASSERT_FALSE(mixer.empty()) << "no window is titled Mixer · VORN";
    const std::string props =
        run("xprop -id " + mixer + " WM_WINDOW_ROLE WM_NORMAL_HINTS _NET_WM_NAME WM_TRANSIENT_FOR");
    EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"panel-mixer\""), std::string::npos) << props;
    EXPECT_NE(props.find("program specified minimum size: 360 by 400"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Mixer · VORN\""), std::string::npos) << props;
    EXPECT_NE(props.find("WM_TRANSIENT_FOR:  not found"), std::string::npos) << "a panel is free-standing\n" << props;
    // No bounds were given: the default size, centred on the screen.
    const Geometry at = geometry(mixer);
    EXPECT_EQ(at.width, 720);
    EXPECT_EQ(at.height, 760);
    EXPECT_NEAR(at.x, (1920 - at.width) / 2, 1);
    EXPECT_NEAR(at.y, (1080 - at.height) / 2, 1);
    ASSERT_TRUE(page_ready("panel-mixer"));

    // Dialogs opened from the panel: "export" attached to it, "skill" not.
    for (const auto& [name, title, attached] : {std::tuple{"export", "Export", true}, {"skill", "Skill", false}}) {
      const auto opened = call("panel-mixer", "desktop_panel",
                               std::string("{version: 47, request: {action: 'open', kind: 'dialog', panel: '") + name +
                                   "', title: '" + title + "'}}");
      EXPECT_EQ(json::find_bool(opened, "ok"), true) << json::dump(opened);
      const std::string id = window_named(std::string("^") + title + "$");
      ASSERT_FALSE(id.empty()) << "no " << name << " dialog";
      const std::string seen = run("xprop -id " + id + " WM_WINDOW_ROLE WM_TRANSIENT_FOR");
      EXPECT_NE(seen.find(std::string("WM_WINDOW_ROLE(STRING) = \"panel-") + name + "\""), std::string::npos) << seen;
      if (attached) {
        EXPECT_NE(seen.find("WM_TRANSIENT_FOR(WINDOW): window id # " + hex(mixer)), std::string::npos) << seen;
      } else {
        EXPECT_NE(seen.find("WM_TRANSIENT_FOR:  not found"), std::string::npos) << seen;
      }
    }
    // An alert is attached to the window whose page sent it.
    alert("panel-mixer", mixer, "Escape", false);
  }

 private:
  shell::Shell& s_;
  Results& results_;
  fs::path temp_;
  int calls_ = 0;
};

TEST(GtkDesktop, ChooserDragAlertsAndPanelWindowsOnTheXServer) {
  vorn_test::TempFolder temp;
  const fs::path contents = temp.path / "VORN.app" / "Contents";
  fs::create_directories(contents);
  fs::copy(VORN_BUNDLE_CONTENTS, contents, fs::copy_options::recursive);
  // The session plays through the virtual device, which the chooser lists.
  ::setenv("VORN_AUDIO_OUTPUT", "virtual", 1);
  // GTK and WebKit keep their data and caches under the process's own home,
  // which is this run's alone.
  ::setenv("HOME", temp.path.c_str(), 1);
  for (const char* folder : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(folder);
  const vorn_desktop::main::Environment environment{{"VORN_DESKTOP_DATA_DIR", (temp.path / "data").string()},
                                                    {"HOME", temp.path.string()}};

  char arg0[] = "vorn-desktop";
  char* argv[] = {arg0, nullptr};
  auto gtk = vorn_platform::gtk::make_shell(1, argv);
  Results results;
  std::thread driver;
  vorn_desktop::main::Seams seams;
  seams.started = [&](shell::Shell& s) {
    // One more page command: a page reports a call's outcome to this program.
    auto commands = s.hooks().commands;
    s.hooks().commands = [&results, commands](shell::Invocation& call) {
      if (call.name != "probe_result") return commands(call);
      if (auto key = json::find_str(call.args, "key")) results.put(std::string(*key), call.args);
      call.resolver.resolve(json::Value());
      return true;
    };
    driver = std::thread([&] {
      Driver d(s, results, temp.path);
      const auto finish = [&] { s.run_on_main([&] { s.exit(0); }); };
      if (!eventually([&] { return s.window("main") != nullptr; }) || !d.page_ready("main")) {
        ADD_FAILURE() << "the main page did not load";
        return finish();
      }
      auto desktop = *s.states().get<vorn_desktop::Desktop>();
      // The stub asks for the device as it loads.
      EXPECT_TRUE(eventually([&] { return desktop->handle.snapshot().host.has_value(); })) << "no device";
      const std::string main_id = window_named("^VORN$");
      if (main_id.empty()) {
        ADD_FAILURE() << "no window is titled VORN";
        return finish();
      }
      d.chooser(main_id);
      d.drag(main_id);
      d.alert("main", main_id, "Return", true);
      d.alert("main", main_id, "Escape", false);
      d.panels();
      finish();
    });
  };
  EXPECT_EQ(vorn_desktop::main::run(*gtk, environment, {"vorn-desktop"}, contents / "MacOS" / "vorn-desktop", seams),
            0);
  if (driver.joinable()) driver.join();
}

}  // namespace
