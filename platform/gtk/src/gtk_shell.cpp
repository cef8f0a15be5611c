#include "platform/gtk/src/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/gtk/src/shell_state.h"

namespace vorn_platform::gtk {

namespace {

// The main thread's queue.

struct Posted {
  std::function<void()> job;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->job();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(job)}, nullptr);
}

namespace {

void on_activate(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->start(); }

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  shell->start();
  shell->opened(files, count);
}

gboolean on_signal(gpointer data) {
  static_cast<GtkShell*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* out = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return out;
}

}  // namespace

int GtkShell::run(Context context) {
  main_ = std::this_thread::get_id();
  context_ = std::move(context);
  g_set_prgname(context_.identity.executable.c_str());
  app_ = gtk_application_new(context_.identity.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  const int ran = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size() - 1), args.data());
  dismiss_waits();
  close_showing();
  // What was taken down in the loop's last turn reaches the display now,
  // not at some later run's first event.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  {
    std::lock_guard lock(mutex_);
    windows_.clear();
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (private_context_ != nullptr) g_object_unref(private_context_);
  web_context_ = private_context_ = nullptr;
  return ran != 0 && status_ == 0 ? ran : status_;
}

void GtkShell::start() {
  if (started_) return;
  started_ = true;
  // The application lives until it exits, not until its last window closes.
  g_application_hold(G_APPLICATION(app_));
  web_context_ = webkit_web_context_new();
  private_context_ = webkit_web_context_new_ephemeral();
  for (WebKitWebContext* c : {web_context_, private_context_}) {
    webkit_web_context_register_uri_scheme(c, std::string(app_scheme).c_str(), serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
  }
  if (GdkPixbuf* icon = pixbuf_of(context_.icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  if (context_.assets) context_.assets->setup(*this);
  for (const WindowSpec& spec : context_.windows) {
    if (!spec.created_at_start) continue;
    if (auto built = build_on_main(spec); !built) {
      std::cerr << "VORN could not open its window: " << built.error() << std::endl;
      finish(101);
      return;
    }
  }
  if (hooks().setup) {
    if (auto ok = hooks().setup(*this); !ok) {
      std::cerr << "VORN could not start: " << ok.error() << std::endl;
      finish(101);
    }
  }
}

void GtkShell::opened(GFile** files, gint count) {
  run_event::Opened o;
  for (gint i = 0; i < count; ++i) {
    if (char* path = g_file_get_path(files[i])) {
      o.paths.emplace_back(path);
      g_free(path);
    }
  }
  RunEvent e = std::move(o);
  if (hooks().run_event) hooks().run_event(*this, e);
}

void GtkShell::request_exit(std::optional<int> status) {
  if (exiting_) return;
  RunEvent e = run_event::ExitRequested{status};
  if (hooks().run_event) hooks().run_event(*this, e);
  if (std::get<run_event::ExitRequested>(e).held) return;
  finish(status.value_or(0));
}

void GtkShell::finish(int status) {
  if (exiting_) return;
  exiting_ = true;
  status_ = status;
  // The windows go now and their dialogs with them: no answer would come.
  dismiss_waits();
  close_showing();
  RunEvent e = run_event::Exit{status};
  if (hooks().run_event) hooks().run_event(*this, e);
  std::vector<std::shared_ptr<GtkWindowHandle>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

void GtkShell::exit(int status) {
  post([this, status] { request_exit(status); });
}

void GtkShell::restart() {
  post([this] {
    RunEvent e = run_event::Exit{0};
    if (hooks().run_event) hooks().run_event(*this, e);
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::cerr << "VORN could not restart: " << std::strerror(errno) << std::endl;
    finish(1);
  });
}

std::unique_ptr<shell::Shell> make_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace vorn_platform::gtk
