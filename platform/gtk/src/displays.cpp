// The displays, from GDK's monitors or, where it sees fewer, Xinerama's heads.

#include <algorithm>

#include "platform/gtk/src/shell_state.h"
#include "platform/gtk/src/xinerama.h"

namespace vorn_platform::gtk {

namespace {

Display display_of(GdkMonitor* monitor) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Display d;
  if (model != nullptr && *model != '\0') d.name = model;
  d.position = {g.x * scale, g.y * scale};
  d.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  d.scale = scale;
  return d;
}

// A Xinerama head as a display: no name, the scale of the monitors GDK knows.
Display head_display(const Head& head, double scale) {
  const auto s = static_cast<std::int32_t>(scale);
  return {std::nullopt,
          {head.x * s, head.y * s},
          {head.width * static_cast<std::uint32_t>(s), head.height * static_cast<std::uint32_t>(s)},
          scale};
}

// The head that holds most of the frame, the first of equals; none when the
// frame lies on no head.
std::optional<Head> most_of(const std::vector<Head>& heads, const GdkRectangle& frame) {
  std::optional<Head> best;
  std::int64_t most = 0;
  for (const Head& h : heads) {
    const std::int64_t w = std::min<std::int64_t>(frame.x + frame.width, h.x + std::int64_t{h.width}) -
                           std::max<std::int64_t>(frame.x, h.x);
    const std::int64_t t = std::min<std::int64_t>(frame.y + frame.height, h.y + std::int64_t{h.height}) -
                           std::max<std::int64_t>(frame.y, h.y);
    if (w > 0 && t > 0 && w * t > most) {
      most = w * t;
      best = h;
    }
  }
  return best;
}

}  // namespace

Result<std::optional<Display>> GtkWindowHandle::display() const {
  return sync([this]() -> Result<std::optional<Display>> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr) return std::optional<Display>{};
    GdkDisplay* all = gdk_window_get_display(gdk);
    GdkMonitor* at = gdk_display_get_monitor_at_window(all, gdk);
    // GDK sees one monitor where Xinerama joins several heads (as `displays`
    // lists them): the window's display is the head holding most of it.
    const auto heads = xinerama_heads(all);
    if (heads.size() > static_cast<std::size_t>(gdk_display_get_n_monitors(all))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      const double scale = at != nullptr ? gdk_monitor_get_scale_factor(at) : 1.0;
      const auto head = most_of(heads, frame);
      if (!head) return std::optional<Display>{};
      return std::optional<Display>(head_display(*head, scale));
    }
    if (at == nullptr) return std::optional<Display>{};
    for (int i = 0; i < gdk_display_get_n_monitors(all); ++i) {
      if (gdk_display_get_monitor(all, i) == at) return std::optional<Display>(display_of(at));
    }
    return std::optional<Display>{};
  });
}

Result<std::vector<Display>> GtkShell::displays() {
  return sync([]() -> Result<std::vector<Display>> {
    GdkDisplay* all = gdk_display_get_default();
    if (all == nullptr) return std::unexpected(std::string("There is no display."));
    std::vector<Display> out;
    for (int i = 0; i < gdk_display_get_n_monitors(all); ++i) out.push_back(display_of(gdk_display_get_monitor(all, i)));
    if (const auto heads = xinerama_heads(all); heads.size() > out.size()) {
      const double scale = out.empty() ? 1.0 : out.front().scale;
      out.clear();
      for (const Head& h : heads) out.push_back(head_display(h, scale));
    }
    return out;
  });
}

}  // namespace vorn_platform::gtk
