// The shell's windows: a window handle's calls, the window's and its web
// view's signals (file drags among them), and building a window.

#include <cmath>

#include "platform/gtk/src/shell_state.h"

namespace vorn_platform::gtk {

// Empty until the view has an address, which WebKit reports as null.
Result<std::string> GtkWindowHandle::url() const {
  return sync([this]() -> Result<std::string> {
    if (view == nullptr) return std::unexpected(gone(spec_.label));
    const char* uri = webkit_web_view_get_uri(view);
    return std::string(uri != nullptr ? uri : "");
  });
}

// Succeeds once WebKit has the script; with no callback, an error thrown in the page goes
// unreported. The lambda may borrow text because sync returns the lambda's result, so it has run
// by then.
Result<void> GtkWindowHandle::eval(std::string_view script) {
  std::string text(script);
  return sync([this, &text]() -> Result<void> {
    if (view == nullptr) return std::unexpected(gone(spec_.label));
    webkit_web_view_evaluate_javascript(view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

// In device pixels, window manager's frame included: a corner GDK puts at 50,20 gives 100,40 at
// scale 2. A window not yet realised has no GdkWindow and gives 0,0, not an error.
Result<PhysicalPosition> GtkWindowHandle::outer_position() const {
  return sync([this]() -> Result<PhysicalPosition> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int scale = gtk_widget_get_scale_factor(window);
    if (gdk == nullptr) return PhysicalPosition{};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalPosition{frame.x * scale, frame.y * scale};
  });
}

// Without the window manager's frame, and needing no GdkWindow, so unlike outer_size it answers
// before the window is realised.
Result<PhysicalSize> GtkWindowHandle::inner_size() const {
  return sync([this]() -> Result<PhysicalSize> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  });
}

Result<PhysicalSize> GtkWindowHandle::outer_size() const {
  return sync([this]() -> Result<PhysicalSize> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int scale = gtk_widget_get_scale_factor(window);
    if (gdk == nullptr) return PhysicalSize{};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  });
}

Result<double> GtkWindowHandle::scale() const {
  return sync([this]() -> Result<double> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    return static_cast<double>(gtk_widget_get_scale_factor(window));
  });
}

Result<bool> GtkWindowHandle::focused() const {
  return sync([this]() -> Result<bool> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
  });
}

Result<bool> GtkWindowHandle::minimised() const {
  return sync([this]() -> Result<bool> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<void> GtkWindowHandle::unminimise() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_window_deiconify(GTK_WINDOW(window));
    return {};
  });
}

// A window built hidden was only realised; its overlay and page need showing too, or it would come
// up empty.
Result<void> GtkWindowHandle::show() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_widget_show_all(window);
    return {};
  });
}

Result<void> GtkWindowHandle::focus() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    if (view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  });
}

namespace {
// Declared ahead for close(); the unnamed namespaces here are one, so this is the handler defined
// below.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
}  // namespace

// A request the window_event hook can refuse through on_delete. For a mapped window GTK sends the
// delete event later, from the main loop, so success means asked, not closed; the unmapped path
// has its answer before it returns.
Result<void> GtkWindowHandle::close() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // GTK sends no delete event for a window that is not showing (an
    // automation run's hidden one): its request goes the way a shown
    // window's does.
    if (!gtk_widget_get_mapped(window)) {
      if (!on_delete(window, nullptr, this)) gtk_widget_destroy(window);
      return {};
    }
    gtk_window_close(GTK_WINDOW(window));
    return {};
  });
}

// Skips CloseRequested, so no hook can hold the window. The destroy signal reaches
// window_destroyed, which clears window, and a second call answers gone.
Result<void> GtkWindowHandle::destroy() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_widget_destroy(window);
    return {};
  });
}

Result<void> GtkWindowHandle::ignore_pointer(bool ignore) {
  return sync([this, ignore]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // An empty region takes no input, so clicks fall through to what is beneath; a null one
    // removes the shape and restores input. GTK keeps its own copy, so ours can be freed at once.
    if (ignore) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(window, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(window, nullptr);
    }
    return {};
  });
}

Result<void> GtkWindowHandle::lower() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_lower(gdk);
    return {};
  });
}

namespace {

// Signal handlers of a window.

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Calls the hook directly because the answer comes back in the event: held makes this TRUE,
  // which stops GTK destroying the window. close() passes a null event, so that argument must stay
  // unread.
  auto* handle = static_cast<GtkWindowHandle*>(data);
  WindowEvent e = window_event::CloseRequested{};
  if (handle->shell_.hooks().window_event) handle->shell_.hooks().window_event(*handle, e);
  return std::get<window_event::CloseRequested>(e).held ? TRUE : FALSE;
}

// Closing, destroying and going down with a parent end in this signal, so the bookkeeping hangs
// here and not on those calls.
void on_destroy(GtkWidget*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.window_destroyed(*handle);
}

// Both events go out on each configure, whichever changed, so listeners can get repeats. FALSE
// lets GTK's own handler run, which lays out the new size.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  handle->shell_.event(*handle, window_event::Moved{{e->x * scale, e->y * scale}});
  handle->shell_.event(*handle, window_event::Resized{{static_cast<std::uint32_t>(e->width * scale),
                                                       static_cast<std::uint32_t>(e->height * scale)}});
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::Focused{true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::Focused{false});
  return FALSE;
}

void on_scale(GObject* widget, GParamSpec*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::ScaleChanged{
                                    static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(widget)))});
}

void on_load(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  // WebKit ends a failed load with finished too, so that phase does not prove the page arrived.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  if (!handle->shell_.hooks().page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  handle->shell_.hooks().page_load(
      *handle, PageLoad{load == WEBKIT_LOAD_STARTED ? PageLoad::Phase::started : PageLoad::Phase::finished,
                        uri != nullptr ? uri : ""});
}

// No page leaves the application's origin, in any frame, and no page opens a
// window: the host builds every window itself.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Must come first: a response decision is of another class and does not fit the navigation cast
  // below. FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request fails the type test even for a local address, and a missing address
  // counts as foreign.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_local(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// File drags: the host hears entered (with the paths), over, dropped (with
// the paths) and left. GTK reports a leave just before every drop; that one is
// held back until the main loop is idle, by when the drop has been seen.
std::vector<std::filesystem::path> uri_paths(GtkSelectionData* data) {
  // Order is kept, and URIs that are not local files are skipped, so the result can be empty.
  // Escapes are decoded: two%20file.wav becomes two file.wav. A null list, from data without URIs,
  // passes through the loop and g_strfreev.
  std::vector<std::filesystem::path> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      out.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return out;
}

// The null list means the view's own targets, which build_on_main sets to text/uri-list; other
// drags fail here and the handlers leave them to the view.
bool offers_files(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
}

PhysicalPosition at(GtkWidget* widget, gint x, gint y) {
  const int scale = gtk_widget_get_scale_factor(widget);
  return {x * scale, y * scale};
}

// The first motion only requests the paths; on_drag_data reports entered when they arrive, at the
// latest position, and over waits for that. Each motion must be answered with gdk_drag_status
// because the drop target has none of GTK's defaults.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!offers_files(widget, context)) return FALSE;
  auto& drag = handle->drag;
  drag.position = at(widget, x, y);
  if (!drag.active) {
    drag = {true, false, false, drag.position};
    gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, nullptr), time);
  } else if (drag.entered) {
    handle->shell_.event(*handle, window_event::DragOver{drag.position});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!handle->drag.active) return;
  // The window may be destroyed before the idle call, hence the weak pointer, on the heap since
  // the callback takes a single argument; the callback frees it and removes itself. A drop under
  // way or already delivered cancels the leave, and left is sent only if entered was.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
    auto* weak = static_cast<std::weak_ptr<GtkWindowHandle>*>(p);
    if (auto h = weak->lock(); h && h->drag.active && !h->drag.dropping) {
      const bool was_entered = h->drag.entered;
      h->drag = {};
      if (was_entered) h->shell_.event(*h, window_event::DragLeft{});
    }
    delete weak;
    return G_SOURCE_REMOVE;
  }, new std::weak_ptr<GtkWindowHandle>(handle->weak_from_this()), nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!offers_files(widget, context)) return FALSE;
  // Set again in case the held-back leave has already cleared the drag; on_drag_data would
  // otherwise ignore the data requested here and never finish the drop.
  handle->drag.active = true;
  handle->drag.dropping = true;
  handle->drag.position = at(widget, x, y);
  gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, nullptr), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  auto* handle = static_cast<GtkWindowHandle*>(user);
  auto& drag = handle->drag;
  // Data these handlers did not ask for is left to the view. For their own, the emission is
  // stopped so that WebKit does not handle the same files.
  if (!drag.active) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = uri_paths(data);
  if (drag.dropping) {
    const auto position = drag.position;
    const bool entered = drag.entered;
    // Cleared before the events go out, so the pending leave finds no active drag and sends no
    // left after the drop.
    drag = {};
    gtk_drag_finish(context, TRUE, FALSE, time);
    // A drop can outrun the first answer; entered is then sent here, so it precedes dropped either
    // way. The paths are copied for it, then moved.
    if (!entered) handle->shell_.event(*handle, window_event::DragEntered{paths, position});
    handle->shell_.event(*handle, window_event::DragDropped{std::move(paths), position});
  } else if (!drag.entered) {
    drag.entered = true;
    handle->shell_.event(*handle, window_event::DragEntered{std::move(paths), drag.position});
  }
}

const char* overlay_css =
    "headerbar.vorn-overlay { background: transparent; border: none; box-shadow: none; min-height: 0; padding: 0 6px; }";

}  // namespace

std::shared_ptr<GtkWindowHandle> GtkShell::active_handle() {
  // A dialog can be the active window; it is in no handle, so the answer is null, as when none is
  // active. Handles get their widget before they enter the map, so a null active matches none of
  // them.
  GtkWindow* active = app_ != nullptr ? gtk_application_get_active_window(app_) : nullptr;
  std::lock_guard lock(mutex_);
  for (auto& [label, w] : windows_) {
    if (GTK_WINDOW(w->window) == active) return w;
  }
  return nullptr;
}

// The order matters. The map may own the last reference, so keep holds the handle until the end.
// Clearing the pointers first makes calls from the Destroyed hook answer gone instead of touching
// dead widgets. The lock is released before the event because a hook may call back into code that
// takes mutex_. Exit is asked for last, once listeners have heard of the final window.
void GtkShell::window_destroyed(GtkWindowHandle& handle) {
  auto keep = handle.shared_from_this();
  handle.window = nullptr;
  handle.view = nullptr;
  handle.menu_button = nullptr;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(handle.label());
    last = windows_.empty();
  }
  event(handle, window_event::Destroyed{});
  if (last) request_exit(std::nullopt);
}

Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowSpec& spec) {
  return sync([&] { return build_on_main(spec); });
}

Result<std::shared_ptr<Window>> GtkShell::build_on_main(const WindowSpec& spec) {
  {
    // This refusal and the parent's come before any widget exists, so an early return leaves
    // nothing to undo.
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
  }
  GtkWindow* parent = nullptr;
  if (spec.parent) {
    auto p = std::static_pointer_cast<GtkWindowHandle>(window(*spec.parent));
    if (!p || p->window == nullptr) return std::unexpected(gone(*spec.parent));
    parent = GTK_WINDOW(p->window);
  }
  auto handle = std::make_shared<GtkWindowHandle>(*this, spec);
  GtkWidget* win = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_role(w, spec.label.c_str());
  // GTK takes whole logical pixels, so sizes are rounded and not scaled: 640.6 becomes 641.
  gtk_window_set_default_size(w, static_cast<int>(std::lround(spec.inner_size.width)),
                              static_cast<int>(std::lround(spec.inner_size.height)));
  GdkGeometry hints{};
  int mask = 0;
  if (spec.min_inner_size) {
    hints.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
    hints.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_inner_size) {
    hints.max_width = static_cast<int>(std::lround(spec.max_inner_size->width));
    hints.max_height = static_cast<int>(std::lround(spec.max_inner_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  // The mask says which limits count; one left at zero is ignored.
  if (mask != 0) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_deletable(w, spec.closable);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_keep_below(w, spec.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_accept_focus(w, spec.focusable);
  gtk_window_set_focus_on_map(w, spec.focused);
  if (spec.all_workspaces) gtk_window_stick(w);
  if (parent != nullptr) {
    gtk_window_set_transient_for(w, parent);
    gtk_window_set_destroy_with_parent(w, TRUE);
  }
  if (spec.position) {
    gtk_window_move(w, static_cast<int>(std::lround(spec.position->x)), static_cast<int>(std::lround(spec.position->y)));
  } else if (spec.centred) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  if (spec.maximised) gtk_window_maximize(w);
  if (spec.full_screen) gtk_window_fullscreen(w);

  WebKitUserContentManager* content = page_content(context_.page_scripts, *handle);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, spec.scripts);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The context and content manager can be set only at construction, hence g_object_new. The view
  // takes its own references, so the unrefs below drop ours.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            spec.private_browsing ? private_context_ : web_context_,
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (spec.background) {
    // Channels run from 0 to 255 and GdkRGBA wants 0 to 1: 51 becomes 0.2.
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &c);
    // The window too, or it shows the theme's grey until the page first draws.
    gchar* rule = g_strdup_printf("window { background-color: rgba(%d, %d, %d, %.3f); }",
                                  static_cast<int>(spec.background->r), static_cast<int>(spec.background->g),
                                  static_cast<int>(spec.background->b), spec.background->a / 255.0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_free(rule);
  }

  GtkWidget* overlay = gtk_overlay_new();
  // The page fills the overlay; what add_overlay brings floats above it and takes no room from it.
  gtk_container_add(GTK_CONTAINER(overlay), view);
  if (spec.title_bar == TitleBar::overlay) {
    // The window buttons and the menu over the page's top right corner; the
    // page's own strip drags and zooms the window.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    GtkStyleContext* style = gtk_widget_get_style_context(bar);
    gtk_style_context_add_class(style, "vorn-overlay");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, overlay_css, -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GtkWidget* menu = gtk_menu_button_new();
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu), FALSE);
    if (menubar_ != nullptr) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu), menubar_);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), menu);
    // Keeps the bar at its natural size in the corner; stretched, it would take the clicks meant
    // for the page's strip.
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    handle->menu_button = menu;
  }
  gtk_container_add(GTK_CONTAINER(win), overlay);

  if (spec.file_drops) {
    static GtkTargetEntry uri_list[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // Without GTK's defaults nothing answers motions or finishes drops, so the handlers below must
    // do both.
    gtk_drag_dest_set(view, GtkDestDefaults{}, uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), handle.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), handle.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), handle.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), handle.get());
  }
  // The handlers get a bare pointer and hold no reference; the map entry made below keeps the
  // handle alive until window_destroyed removes it.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), handle.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), handle.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), handle.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), handle.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), handle.get());
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), handle.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), handle.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), handle.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), handle.get());

  // Set before the handle enters the map, so a lookup finds its widgets in place.
  handle->window = win;
  handle->view = WEBKIT_WEB_VIEW(view);
  {
    std::lock_guard lock(mutex_);
    windows_.emplace(spec.label, handle);
  }
  // What is_local turns down is taken as a path within the application, so nav.html gets
  // app_origin in front. Loading starts even for a window that stays hidden.
  const std::string address = is_local(spec.url) ? spec.url : std::string(app_origin) + spec.url;
  webkit_web_view_load_uri(handle->view, address.c_str());
  if (spec.visible) {
    gtk_widget_show_all(win);
    if (spec.focused) {
      gtk_window_present(w);
      gtk_widget_grab_focus(view);
    }
  } else {
    // A window built hidden already sits where its position puts it, so its
    // display can be read before it shows (the video output is placed on a
    // head, then shown).
    gtk_widget_realize(win);
  }
  return std::static_pointer_cast<Window>(handle);
}

}  // namespace vorn_platform::gtk
