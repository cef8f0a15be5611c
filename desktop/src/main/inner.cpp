/*
 * Assembles the shell's context from constants: identity, main window, page permissions, scripts
 * and icon. `inner` gathers the parts and takes ownership of the asset set it is given. The icon
 * is computed pixel by pixel, so no image file is needed.
 */
#include "desktop/src/main/inner.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "desktop/src/version.h"
#include "platform/src/shell/page_scripts.h"

namespace vorn_desktop::main {

namespace shell = vorn_platform::shell;

std::unique_ptr<shell::AssetProvider> placeholder() {
  return std::make_unique<shell::StaticAssets>(std::map<std::string, std::string, std::less<>>{
      {"/index.html", "<!doctype html><html><head><title>VORN</title></head><body>VORN is opening…</body></html>"}});
}

namespace {

// The label "main" ties several places together: the permissions below name it, and the event
// handlers find the window by it. Changing it here alone would cut the page off from its commands.
shell::WindowSpec main_window() {
  shell::WindowSpec w;
  w.label = "main";
  w.url = "index.html?desktop=1&strip=1";
  w.title = "VORN";
  w.title_hidden = true;
  w.title_bar = shell::TitleBar::overlay;
  w.inner_size = {1440, 900};
  w.min_inner_size = shell::LogicalSize{640, 680};
  w.max_inner_size = std::nullopt;
  w.position = std::nullopt;
  w.centred = false;
  w.created_at_start = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.full_screen = w.maximised = false;
  w.visible = w.focused = w.focusable = true;
  w.decorations = w.shadow = true;
  w.transparent = false;
  w.background = std::nullopt;
  w.always_on_top = w.always_on_bottom = w.all_workspaces = false;
  w.content_protected = w.skip_taskbar = false;
  w.accept_first_click = false;
  w.file_drops = true;
  w.zoom_hotkeys = false;
  w.browser_extensions = false;
  w.private_browsing = false;
  w.scripts = true;
  w.link_previews = true;
  w.theme = shell::Theme::system;
  return w;
}

// Each command is entered twice, as a permission of the capability and as an allowed call for
// "main". One loop fills both lists, so they cannot drift apart. Other windows are granted nothing
// here.
shell::Security security() {
  shell::Security s;
  s.content_security_policy = std::string(content_security_policy);
  const std::string commands[] = {std::string(shell::commands::toggle_zoom), std::string(shell::commands::in_full_screen),
                                  std::string(shell::commands::move_window)};
  shell::Capability strip;
  strip.identifier = "title-strip";
  strip.description =
      "The page's title strip drags the window, zooms it on a double-click and hides itself in full screen.";
  strip.local_only = true;
  strip.windows = {"main"};
  for (const std::string& c : commands) {
    strip.permissions.push_back("allow " + c);
    s.allowed.push_back({c, {"main"}, true});
  }
  s.capabilities.push_back(std::move(strip));
  return s;
}

}  // namespace

shell::Icon icon() {
  constexpr std::uint32_t size = 512;
  shell::Icon out{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
  // A deep blue square with a light "V" of two strokes meeting at the foot,
  // each stroke blended over the ground by its distance, so edges are smooth
  // and every pixel stays opaque.
  const auto stroke = [](double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    // The place of the nearest point along the stroke, from 0 at its start to 1 at its end. The
    // clamp measures points past an end from that end, which rounds the tips. The divisor is the
    // squared length, so the two ends must differ.
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
  };
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // Samples are taken at pixel centres, from 0.5 to 511.5.
      const double fx = x + 0.5, fy = y + 0.5;
      const double shade = fy / size;
      // The ground runs from about (18, 32, 72) at the top to about (38, 72, 162) at the bottom.
      double r = 18 + 20 * shade, g = 32 + 40 * shade, b = 72 + 90 * shade;
      const double d = std::min(stroke(fx, fy, 136, 120, 256, 400), stroke(fx, fy, 376, 120, 256, 400));
      // Full cover up to a distance of 33, none from 34, and a linear edge between: 33.4 gives
      // 0.6. The nearer stroke counts, so the foot where both meet is not blended twice.
      const double cover = std::clamp(34.0 - d, 0.0, 1.0);
      // With `r` at 28 and half cover this gives 28 + 208 * 0.5 = 132. A blend stays between its
      // two ends, so no channel leaves the range of a byte.
      r += (236 - r) * cover;
      g += (240 - g) * cover;
      b += (250 - b) * cover;
      // Rows follow one another at four bytes a pixel: x = 3, y = 1 starts at (512 + 3) * 4 =
      // 2060.
      std::uint8_t* p = &out.rgba[(std::size_t{y} * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r));
      p[1] = static_cast<std::uint8_t>(std::lround(g));
      p[2] = static_cast<std::uint8_t>(std::lround(b));
      p[3] = 255;
    }
  }
  return out;
}

shell::Context inner(std::unique_ptr<shell::AssetProvider> assets) {
  shell::Context c;
  c.identity = {"VORN", "com.velmorit.vorn", "VORN", std::string(app_version), "", "", "vorn-desktop"};
  // The main window has to stay first, as start-up edits the entry at index 0.
  c.windows.push_back(main_window());
  c.security = security();
  c.assets = std::move(assets);
  c.page_scripts = {std::string(shell::global_script()), std::string(shell::dialog_script())};
  c.icon = icon();
  return c;
}

}  // namespace vorn_desktop::main
