// The shell's message dialogs and file panels.

#include <filesystem>
#include <system_error>

#include "base/src/invariant.h"
#include "platform/gtk/src/file_filter.h"
#include "platform/gtk/src/shell_state.h"
#include "platform/src/shell/file_names.h"

namespace vorn_platform::gtk {

// Dialogs and panels: shown on the main thread, waited for by the calling
// (blocking) thread.

namespace {

GtkMessageType message_type(Level level) {
  switch (level) {
    case Level::warning: return GTK_MESSAGE_WARNING;
    case Level::error: return GTK_MESSAGE_ERROR;
    case Level::info: break;
  }
  return GTK_MESSAGE_INFO;
}

struct MessageRun {
  std::function<void(DialogAnswer)> answered;
  std::size_t buttons = 1;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageRun> run(static_cast<MessageRun*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  run->answered(response >= 0 && static_cast<std::size_t>(response) < run->buttons
                    ? DialogAnswer(static_cast<std::size_t>(response))
                    : DialogAnswer{});
}

}  // namespace

void GtkShell::message_then(const MessageDialog& dialog, std::function<void(DialogAnswer)> answered) {
  post([this, dialog, answered = std::move(answered)]() mutable {
    GtkWindow* parent = nullptr;
    if (dialog.parent) {
      if (auto p = std::static_pointer_cast<GtkWindowHandle>(window(*dialog.parent)); p && p->window != nullptr) {
        parent = GTK_WINDOW(p->window);
      }
    }
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.level),
                                          GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    // The title names the window too, as the taskbar and a window search
    // see it: a message dialog has none of its own.
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    if (!dialog.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", dialog.message.c_str());
    }
    std::vector<std::string> buttons = dialog.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    if (buttons.size() > 3) buttons.resize(3);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    auto* waiting = new MessageRun{std::move(answered), buttons.size()};
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), waiting);
    gtk_widget_show_all(d);
  });
}

Result<DialogAnswer> GtkShell::message(const MessageDialog& dialog) {
  VORN_INVARIANT(!on_main_thread(), "a dialog was shown from the main thread, which it would block");
  auto done = std::make_shared<OneAnswer<DialogAnswer>>();
  return wait_on_main(done, DialogAnswer{}, [&] { message_then(dialog, [done](DialogAnswer a) { done->give(a); }); });
}

namespace {

// What a panel gave: the chosen files with a local path, and whether any
// chosen entry had none (a place of another machine or a virtual folder).
struct PanelAnswer {
  std::vector<std::filesystem::path> paths;
  bool unlocal = false;
};

struct PanelRun {
  GtkShell* shell = nullptr;
  GtkFileChooserNative* chooser = nullptr;
  std::shared_ptr<OneAnswer<PanelAnswer>> done = std::make_shared<OneAnswer<PanelAnswer>>();
};

void on_panel_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PanelRun> run(static_cast<PanelRun*>(data));
  run->shell->showing_.erase(run->chooser);
  PanelAnswer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        chosen.paths.emplace_back(path);
        g_free(path);
      } else {
        chosen.unlocal = true;
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  run->done->give(std::move(chosen));
  g_object_unref(run->chooser);
}

PanelAnswer show_panel(GtkShell& shell, const FilePanel& panel, GtkFileChooserAction action) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  VORN_INVARIANT(!shell.on_main_thread(), "a file panel was shown from the main thread, which it would block");
  auto* run = new PanelRun;
  run->shell = &shell;
  auto answer = run->done;
  auto show = [&shell, run, panel, action, save] { post([&shell, run, panel, action, save] {
    GtkWindow* parent = nullptr;
    if (panel.parent) {
      if (auto p = std::static_pointer_cast<GtkWindowHandle>(shell.window(*panel.parent)); p && p->window != nullptr) {
        parent = GTK_WINDOW(p->window);
      }
    }
    run->chooser = gtk_file_chooser_native_new(panel.title.c_str(), parent,
                                               action, save ? "_Save" : (action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Select"), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(run->chooser);
    gtk_file_chooser_set_select_multiple(chooser, !save && panel.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (panel.folder) gtk_file_chooser_set_current_folder(chooser, panel.folder->c_str());
    if (save && panel.proposed_name) gtk_file_chooser_set_current_name(chooser, panel.proposed_name->c_str());
    if (panel.filter && action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      gtk_file_chooser_add_filter(chooser, any_case_filter(*panel.filter));
    }
    g_signal_connect(run->chooser, "response", G_CALLBACK(on_panel_response), run);
    shell.showing_.emplace(run->chooser, [run] {
      g_signal_handlers_disconnect_by_data(run->chooser, run);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(run->chooser));
      g_object_unref(run->chooser);
      run->done->give(PanelAnswer{});
      delete run;
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->chooser));
  }); };
  return shell.wait_on_main(std::move(answer), PanelAnswer{}, show);
}

// A panel for one file: its entry must be a file here.
Result<std::optional<std::filesystem::path>> one_file(PanelAnswer chosen) {
  if (chosen.unlocal) return std::unexpected(std::string(text::not_a_local_file));
  if (chosen.paths.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::move(chosen.paths.front()));
}

}  // namespace

Result<std::vector<std::filesystem::path>> GtkShell::open_panel(const FilePanel& panel) {
  PanelAnswer chosen = show_panel(*this, panel, GTK_FILE_CHOOSER_ACTION_OPEN);
  // Of several, the files that are here go on; a single one must be.
  if (chosen.unlocal && !panel.multiple) return std::unexpected(std::string(text::not_a_local_file));
  return std::move(chosen.paths);
}

Result<std::optional<std::filesystem::path>> GtkShell::save_panel(const FilePanel& panel) {
  // The native panel asks about replacing the name as typed, before the
  // extension is added; a fixed-up name that exists is asked about again, in
  // its folder, so GTK's question names the file that will be written.
  FilePanel asking = panel;
  for (;;) {
    VORN_TRY(chosen, one_file(show_panel(*this, asking, GTK_FILE_CHOOSER_ACTION_SAVE)));
    if (!chosen || !panel.filter || panel.filter->extensions.size() != 1) return chosen;
    const std::filesystem::path fixed = with_extension(*chosen, panel.filter->extensions.front());
    std::error_code ec;
    if (fixed == *chosen || !std::filesystem::exists(fixed, ec)) return std::optional<std::filesystem::path>(fixed);
    asking.folder = fixed.parent_path();
    asking.proposed_name = fixed.filename().string();
  }
}

Result<std::optional<std::filesystem::path>> GtkShell::folder_panel(const FilePanel& panel) {
  return one_file(show_panel(*this, panel, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER));
}

}  // namespace vorn_platform::gtk
