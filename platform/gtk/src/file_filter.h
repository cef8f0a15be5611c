// The GTK form of a panel's file filter.
#pragma once

#include <gtk/gtk.h>

#include "platform/src/shell/dialogs.h"

namespace vorn_platform::gtk {

// A new floating filter of the name and the extensions, each matched in any
// ASCII case (GTK's own patterns are case-sensitive; the system's extensions
// are not).
GtkFileFilter* any_case_filter(const vorn_platform::shell::FileFilter& wanted);

}  // namespace vorn_platform::gtk
