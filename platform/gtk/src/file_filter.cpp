/*
 * Builds a GTK file filter that carries the wanted name and one case-blind pattern for each
 * extension; the caller receives its floating reference.
 */
#include "platform/gtk/src/file_filter.h"

#include "platform/src/shell/file_names.h"

namespace vorn_platform::gtk {

GtkFileFilter* any_case_filter(const vorn_platform::shell::FileFilter& wanted) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, wanted.name.c_str());
  for (const std::string& ext : wanted.extensions) {
    gtk_file_filter_add_pattern(filter, vorn_platform::shell::any_case_pattern(ext).c_str());
  }
  return filter;
}

}  // namespace vorn_platform::gtk
