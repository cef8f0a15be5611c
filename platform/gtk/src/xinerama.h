// The heads an X server's Xinerama reports. GDK 3 reads monitors from RandR
// only, so on a server that joins its screens with Xinerama and has no RandR
// monitors for them (nested and virtual servers), it sees one display where
// the user has several.
#pragma once

#include <cstdint>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace vorn_platform::gtk {

struct Head {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// Nothing when the display is not X11 or Xinerama is off.
std::vector<Head> xinerama_heads(GdkDisplay* display);

}  // namespace vorn_platform::gtk
