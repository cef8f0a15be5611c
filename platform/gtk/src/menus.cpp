// The shell's menus: the application menu with its standard items and
// accelerators, and the popup menu.

#include <cctype>
#include <cmath>
#include <cstring>

#include "base/src/invariant.h"
#include "platform/gtk/src/shell_state.h"

namespace vorn_platform::gtk {

namespace {

// "CmdOrCtrl+Shift+Comma" in GTK's accelerator notation ("<Primary><Shift>comma").
std::optional<std::string> gtk_accelerator(std::string_view text) {
  // A text that parse_accelerator refuses gives no value here, and append_entries then adds the
  // item without a shortcut rather than failing the whole menu.
  const auto parsed = parse_accelerator(text);
  if (!parsed) return std::nullopt;
  static const std::map<std::string_view, std::string_view> keys = {
      {"Comma", "comma"},     {"Period", "period"},     {"Slash", "slash"},       {"Backslash", "backslash"},
      {"Minus", "minus"},     {"Equal", "equal"},       {"Plus", "plus"},         {"+", "plus"},
      {"Space", "space"},     {"Backspace", "BackSpace"}, {"Enter", "Return"},    {"Return", "Return"},
      {"Esc", "Escape"},      {"Escape", "Escape"},     {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"},
      {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backquote", "grave"}, {"Delete", "Delete"}, {"Tab", "Tab"},
      // The menu table writes some keys as the character itself ("CmdOrCtrl+,"),
      // which GTK reads only by its key name.
      {",", "comma"},         {".", "period"},          {"/", "slash"},           {"\\", "backslash"},
      {"-", "minus"},         {"=", "equal"},           {";", "semicolon"},       {"'", "apostrophe"},
      {"[", "bracketleft"},   {"]", "bracketright"},    {"`", "grave"},
  };
  std::string out;
  // Modifiers come before the key in GTK's notation. With primary set and the key "S" the result
  // is "<Primary>s"; with alt set and the key "F5", which is neither in the table nor one
  // character long, it is "<Alt>F5".
  if (parsed->primary) out += "<Primary>";
  if (parsed->shift) out += "<Shift>";
  if (parsed->alt) out += "<Alt>";
  if (const auto k = keys.find(parsed->key); k != keys.end()) {
    out += k->second;
  } else if (parsed->key.size() == 1) {
    // The cast to unsigned char is needed because std::tolower is undefined for the negative
    // values a plain char can hold.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(parsed->key[0])));
  } else {
    out += parsed->key;
  }
  return out;
}

// Data for the handler of one application menu item. append_entries allocates it and free_data
// deletes it with the signal's closure. It holds its own copy of the id, so a later click does not
// depend on the entries the menu was built from.
struct MenuAction {
  GtkShell* shell;
  std::string id;
  // True only for a check item, whose action carries a boolean state. A plain item's action has no
  // state to read or flip.
  bool check;
};

void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  // Once a handler is connected to "activate", GSimpleAction no longer toggles a boolean state by
  // itself, so it is flipped here. This happens before menu_chosen, so the handlers run with the
  // new state in place: an item showing true is already false when they are called.
  if (a->check) {
    GVariant* state = g_action_get_state(G_ACTION(action));
    const bool now = g_variant_get_boolean(state) == FALSE;
    g_variant_unref(state);
    g_simple_action_set_state(action, g_variant_new_boolean(now));
  }
  a->shell->menu_chosen(a->id);
}

// Carries a kind instead of an id: the shell performs these items itself in standard_chosen, and
// the menu handlers that menu_chosen calls do not hear of them.
struct StandardAction {
  GtkShell* shell;
  Standard kind;
};

void on_standard_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* a = static_cast<StandardAction*>(data);
  a->shell->standard_chosen(a->kind);
}

}  // namespace

// Tells the shell-wide hook first, then the front window's handler. The front window is looked up
// after the hook has run, so a hook that changes which window is active also changes who hears
// second. menu_handler returns a copy taken under its lock, so a handler may call on_menu without
// deadlock.
void GtkShell::menu_chosen(const std::string& id) {
  if (hooks().menu) hooks().menu(*this, id);
  if (auto front = active_handle()) {
    if (auto handler = front->menu_handler()) handler(*front, id);
  }
}

// Acts on the front window. Without one, both `w` and `view` are null and the window and editing
// commands do nothing, while quit and about still work.
void GtkShell::standard_chosen(Standard kind) {
  auto front = active_handle();
  GtkWindow* w = front && front->window != nullptr ? GTK_WINDOW(front->window) : nullptr;
  WebKitWebView* view = front ? front->view : nullptr;
  const auto edit = [view](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (kind) {
    case Standard::quit:
      request_exit(std::nullopt);
      break;
    case Standard::close_window:
      if (w != nullptr) gtk_window_close(w);
      break;
    // Hiding shares the minimise action, so the window is iconified and not withdrawn.
    case Standard::hide:
    case Standard::minimise:
      if (w != nullptr) gtk_window_iconify(w);
      break;
    case Standard::zoom:
      if (w != nullptr) {
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
      }
      break;
    case Standard::full_screen:
      if (w != nullptr) {
        // The full screen state is read from the GDK window, which is null until the widget is
        // realised. In that case the window is asked to go full screen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
          gtk_window_unfullscreen(w);
        } else {
          gtk_window_fullscreen(w);
        }
      }
      break;
    case Standard::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Standard::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Standard::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Standard::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Standard::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Standard::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Standard::about:
      // A null `w` is allowed here: the dialog then simply has no parent. The trailing nullptr
      // ends the list of property names and values.
      gtk_show_about_dialog(w, "program-name", context_.identity.product_name.c_str(), "version",
                            context_.identity.version.c_str(), nullptr);
      break;
    // append_entries turns a separator into a section break and skips the other three, for which
    // standard_text has no label, so no menu item leads here.
    case Standard::separator:
    case Standard::services:
    case Standard::hide_others:
    case Standard::show_all:
      break;
  }
}

namespace {

// The label also decides whether an item exists: append_entries leaves out a kind that gives
// nullptr. A new kind needs a label here as well as a case in standard_chosen.
const char* standard_text(Standard kind) {
  switch (kind) {
    case Standard::about: return "About VORN";
    case Standard::hide: return "Hide VORN";
    case Standard::quit: return "Quit VORN";
    case Standard::close_window: return "Close Window";
    case Standard::minimise: return "Minimize";
    case Standard::zoom: return "Zoom";
    case Standard::full_screen: return "Enter Full Screen";
    case Standard::undo: return "Undo";
    case Standard::redo: return "Redo";
    case Standard::cut: return "Cut";
    case Standard::copy: return "Copy";
    case Standard::paste: return "Paste";
    case Standard::select_all: return "Select All";
    default: return nullptr;
  }
}

// These are already in GTK's notation and do not pass through gtk_accelerator. A kind that gives
// nullptr still gets its menu item, only without a shortcut.
const char* standard_accelerator(Standard kind) {
  switch (kind) {
    case Standard::quit: return "<Primary>q";
    case Standard::close_window: return "<Primary>w";
    case Standard::minimise: return "<Primary>m";
    case Standard::undo: return "<Primary>z";
    case Standard::redo: return "<Primary><Shift>z";
    case Standard::cut: return "<Primary>x";
    case Standard::copy: return "<Primary>c";
    case Standard::paste: return "<Primary>v";
    case Standard::select_all: return "<Primary>a";
    default: return nullptr;
  }
}

// Called when the signal's closure is finalised, so the data lives as long as the connection. Each
// function must delete the type its connection allocated, since MenuAction owns a string that has
// to be destroyed.
void free_data(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }
void free_standard(gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); }

}  // namespace

// Appends entries to `into`, their actions to `actions` under `prefix`
// ("app", or a popup's group); a separator starts a new section. `names`
// collects action name to id, for popups.
void GtkShell::append_entries(GMenu* into, const std::vector<MenuEntry>& entries, GActionMap* actions,
                              const char* prefix, std::map<std::string, std::string>* names) {
  // Items are gathered in `section` and reach `into` only when close_section runs, at a separator
  // or at the end.
  GMenu* section = g_menu_new();
  const auto close_section = [&] {
    // An empty section is dropped, so leading, trailing or doubled separators leave no gap. The
    // entries A, separator, separator, B give two sections, [A] and [B].
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  // Only application menu items get the choice handler, the accelerators and the lookup tables. A
  // popup's items and check items are left unconnected here, and popup connects them to its own
  // run.
  const bool app = std::strcmp(prefix, "app") == 0;
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      // The counter is shared by application menus and popups and is not reset, so an action name
      // from an earlier menu is not used again. The id cannot serve as the name, because it is the
      // caller's text and may repeat.
      const std::string name = "vorn-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
      g_simple_action_set_enabled(a, item->enabled);
      if (app) {
        g_signal_connect_data(a, "activate", G_CALLBACK(on_menu_action), new MenuAction{this, item->id, false},
                              free_data, GConnectFlags{});
      }
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, item->text.c_str(), full.c_str());
      if (app) {
        if (item->accelerator) {
          if (auto accel = gtk_accelerator(*item->accelerator)) {
            const char* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(app_, full.c_str(), accels);
          }
        }
        menu_actions_[name] = item->id;
        // A borrowed pointer: the action map holds the reference that keeps the action alive, so
        // set_menu must clear this table whenever it removes the actions. If two items share an
        // id, the later one replaces the earlier here, and set_menu_enabled then reaches only the
        // later one.
        actions_by_id_[item->id] = a;
        checkable_[item->id] = false;
      }
      if (names != nullptr) (*names)[name] = item->id;
      g_object_unref(a);
    } else if (const auto* check = std::get_if<CheckItem>(&entry)) {
      const std::string name = "vorn-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(check->checked));
      g_simple_action_set_enabled(a, check->enabled);
      if (app) {
        g_signal_connect_data(a, "activate", G_CALLBACK(on_menu_action), new MenuAction{this, check->id, true},
                              free_data, GConnectFlags{});
      }
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, check->text.c_str(), full.c_str());
      if (app) {
        if (check->accelerator) {
          if (auto accel = gtk_accelerator(*check->accelerator)) {
            const char* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(app_, full.c_str(), accels);
          }
        }
        menu_actions_[name] = check->id;
        actions_by_id_[check->id] = a;
        checkable_[check->id] = true;
      }
      if (names != nullptr) (*names)[name] = check->id;
      g_object_unref(a);
    } else if (const auto* standard = std::get_if<StandardItem>(&entry)) {
      if (standard->kind == Standard::separator) {
        close_section();
        continue;
      }
      const char* text = standard_text(standard->kind);
      if (text == nullptr) continue;  // the platform has no such item
      // The separate prefix keeps these names out of the "vorn-" lookup in popup, so a standard
      // item in a popup runs its own command and is not reported as the choice.
      const std::string name = "vorn-standard-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect_data(a, "activate", G_CALLBACK(on_standard_action), new StandardAction{this, standard->kind},
                            free_standard, GConnectFlags{});
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, text, full.c_str());
      if (app) {
        if (const char* accel = standard_accelerator(standard->kind)) {
          const char* accels[] = {accel, nullptr};
          gtk_application_set_accels_for_action(app_, full.c_str(), accels);
        }
        // The empty id is only a placeholder: the name has to be listed so that set_menu removes
        // this action and its accelerator along with the others.
        menu_actions_[name] = "";
      }
      g_object_unref(a);
    } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
      GMenu* inner = g_menu_new();
      // The submenu shares the action map, prefix and `names` with its parent, so its items are
      // found the same way at any depth. Its separators divide only `inner`.
      append_entries(inner, sub->entries, actions, prefix, names);
      g_menu_append_submenu(section, sub->text.c_str(), G_MENU_MODEL(inner));
      g_object_unref(inner);
    }
  }
  close_section();
  // close_section has just made a fresh empty section, which nothing else holds.
  g_object_unref(section);
}

Result<void> GtkShell::set_menu(const MenuSpec& spec) {
  return sync([&]() -> Result<void> {
    if (app_ == nullptr) return std::unexpected(std::string("The shell is not running."));
    // The old actions and their accelerators go before the new ones are built. The names differ
    // from menu to menu, so nothing would overwrite them, and an old shortcut would stay bound to
    // an action that no longer exists.
    for (const auto& [name, id] : menu_actions_) {
      g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
      const std::string full = "app." + name;
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app_, full.c_str(), none);
    }
    menu_actions_.clear();
    actions_by_id_.clear();
    checkable_.clear();
    GMenu* bar = g_menu_new();
    for (const Submenu& menu : spec.menus) {
      GMenu* inner = g_menu_new();
      append_entries(inner, menu.entries, G_ACTION_MAP(app_), "app", nullptr);
      g_menu_append_submenu(bar, menu.text.c_str(), G_MENU_MODEL(inner));
      g_object_unref(inner);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    // The creation reference of `bar` is kept in menubar_, which is why `bar` is not released
    // here; the one held for the previous menu is dropped instead.
    if (menubar_ != nullptr) g_object_unref(menubar_);
    menubar_ = G_MENU_MODEL(bar);
    // windows_ is also read from other threads, through window() and labels(), so it is walked
    // under the lock even on the main thread.
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) {
      if (w->menu_button != nullptr) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(w->menu_button), menubar_);
    }
    return {};
  });
}

Result<void> GtkShell::set_menu_enabled(std::string_view id, bool enabled) {
  return sync([&]() -> Result<void> {
    const auto found = actions_by_id_.find(id);
    if (found == actions_by_id_.end()) return std::unexpected("No menu item " + std::string(id) + ".");
    g_simple_action_set_enabled(found->second, enabled);
    return {};
  });
}

Result<void> GtkShell::set_menu_checked(std::string_view id, bool checked) {
  return sync([&]() -> Result<void> {
    const auto found = actions_by_id_.find(id);
    // The id is known to exist once the first test has passed, and append_entries fills both
    // tables together, so operator[] does not insert a stray entry.
    if (found == actions_by_id_.end() || !checkable_[std::string(id)]) {
      return std::unexpected("No check item " + std::string(id) + ".");
    }
    // Setting the state does not activate the action, so a change made by the program does not
    // call the menu handlers as a click would.
    g_simple_action_set_state(found->second, g_variant_new_boolean(checked));
    return {};
  });
}

// The popup: shown on the main thread, waited for by the calling (blocking)
// thread.

namespace {

// State of one popup, used on the main thread and deleted by end_popup, or by popup's own job when
// the menu is refused. The waiting thread holds only the shared `done`.
struct PopupRun {
  GtkShell* shell;
  GtkWidget* menu = nullptr;
  GSimpleActionGroup* group = nullptr;
  GtkWidget* owner = nullptr;
  std::map<std::string, std::string> names;
  // Stays empty unless on_popup_action runs, so a menu closed without a choice answers with no
  // value, which is not an error.
  std::optional<std::string> chosen;
  std::shared_ptr<OneAnswer<Result<std::optional<std::string>>>> done =
      std::make_shared<OneAnswer<Result<std::optional<std::string>>>>();
  guint ending = 0;  // the idle that answers once the menu has gone
};

// Ends a run exactly once and frees it, so no handler or idle may still be due to use `run`
// afterwards. The group is taken off the view before the last references to the menu and its
// actions are dropped.
void end_popup(PopupRun* run) {
  run->shell->showing_.erase(run);
  run->shell->popup_open_ = false;
  if (run->owner != nullptr) gtk_widget_insert_action_group(run->owner, "vornpopup", nullptr);
  run->done->give(run->chosen);
  gtk_widget_destroy(run->menu);
  g_object_unref(run->group);
  delete run;
}

void on_popup_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* run = static_cast<PopupRun*>(data);
  const auto found = run->names.find(g_action_get_name(G_ACTION(action)));
  // Only records the choice. The idle set by on_popup_deactivate delivers it and frees the run.
  if (found != run->names.end()) run->chosen = found->second;
}

void on_popup_deactivate(GtkMenuShell*, gpointer data) {
  // The chosen item is activated after the menu goes: look once the loop is idle.
  auto* run = static_cast<PopupRun*>(data);
  // A second "deactivate" must not queue a second idle, which would call end_popup on a run
  // already deleted.
  if (run->ending != 0) return;
  run->ending = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
    end_popup(static_cast<PopupRun*>(p));
    return G_SOURCE_REMOVE;
  }, data, nullptr);
}

}  // namespace

Result<std::optional<std::string>> GtkShell::popup(std::string_view label, const std::vector<MenuEntry>& entries,
                                                   LogicalPosition at) {
  VORN_INVARIANT(!on_main_thread(), "a popup was shown from the main thread, which it would block");
  auto* run = new PopupRun;
  run->shell = this;
  // A separate reference to the answer, because `run` may be deleted on the main thread before
  // this thread has read the result.
  auto answer = run->done;
  std::string owner(label);
  // The job captures copies. dismiss_waits can release the calling thread while the job is still
  // queued, and references to the caller's arguments would then dangle.
  auto show = [this, run, owner, entries, at] { post([this, run, owner, entries, at] {
    auto handle = std::static_pointer_cast<GtkWindowHandle>(window(owner));
    if (!handle || handle->view == nullptr || popup_open_) {
      run->done->give(std::unexpected(popup_open_ ? std::string("Another menu is open.") : gone(owner)));
      delete run;
      return;
    }
    popup_open_ = true;
    run->group = g_simple_action_group_new();
    GMenu* model = g_menu_new();
    // Numbers are handed out only on the main thread, so the range from `first` up to next_action_
    // belongs to this popup. If `first` is 7 and the entries are an item, Copy and an item, the
    // names are vorn-7, vorn-standard-8 and vorn-9; the lookup of vorn-8 finds nothing and is
    // passed over.
    const int first = next_action_;
    append_entries(model, entries, G_ACTION_MAP(run->group), "vornpopup", &run->names);
    for (int i = first; i < next_action_; ++i) {
      const std::string name = "vorn-" + std::to_string(i);
      if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(run->group), name.c_str())) {
        g_signal_connect(a, "activate", G_CALLBACK(on_popup_action), run);
      }
    }
    run->owner = GTK_WIDGET(handle->view);
    // The group name must match the prefix given to append_entries, or the menu items would find
    // no action and stay greyed out.
    gtk_widget_insert_action_group(run->owner, "vornpopup", G_ACTION_GROUP(run->group));
    run->menu = gtk_menu_new_from_model(G_MENU_MODEL(model));
    g_object_unref(model);
    gtk_menu_attach_to_widget(GTK_MENU(run->menu), run->owner, nullptr);
    g_signal_connect(run->menu, "deactivate", G_CALLBACK(on_popup_deactivate), run);
    // Takes the menu down when the shell closes. If the idle is already queued it is cancelled;
    // otherwise the handlers are disconnected first, so that popping the menu down cannot queue
    // one. Either way end_popup runs once, here, and the answer is no choice.
    showing_.emplace(run, [run] {
      if (run->ending != 0) {
        g_source_remove(run->ending);
      } else {
        g_signal_handlers_disconnect_by_data(run->menu, run);
        gtk_menu_popdown(GTK_MENU(run->menu));
      }
      run->chosen.reset();
      end_popup(run);
    });
    // The position is relative to the web view's own window, rounded to whole units: 10.6 becomes
    // 11. The menu's top left corner is placed at that point.
    GdkRectangle rect{static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(run->menu), gtk_widget_get_window(run->owner), &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  }); };
  // If the main loop has ended or ends during the wait, the caller gets the same empty answer as
  // for a menu closed without a choice.
  return wait_on_main(std::move(answer), Result<std::optional<std::string>>(std::nullopt), show);
}

}  // namespace vorn_platform::gtk
