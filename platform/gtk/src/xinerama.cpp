/*
 * Asks the X server for its Xinerama screens and copies each into a Head, giving an empty list at
 * any step that finds nothing to ask.
 */
#include "platform/gtk/src/xinerama.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <gdk/gdkx.h>

namespace vorn_platform::gtk {

std::vector<Head> xinerama_heads(GdkDisplay* display) {
  std::vector<Head> out;
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return out;
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event = 0, error = 0;
  // The extension is looked for first, since a server without it cannot answer the second
  // question.
  if (!XineramaQueryExtension(x, &event, &error) || !XineramaIsActive(x)) return out;
  int n = 0;
  XineramaScreenInfo* heads = XineramaQueryScreens(x, &n);
  for (int i = 0; heads != nullptr && i < n; ++i) {
    out.push_back({heads[i].x_org, heads[i].y_org, static_cast<std::uint32_t>(heads[i].width),
                   static_cast<std::uint32_t>(heads[i].height)});
  }
  if (heads != nullptr) XFree(heads);
  return out;
}

}  // namespace vorn_platform::gtk
