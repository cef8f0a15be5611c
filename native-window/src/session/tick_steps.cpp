/*
 * Two steps on the control state: one polls the loader while it is preparing, the other pumps the
 * link while it is on.
 */
#include <mutex>

#include "native-window/src/session/control.h"
#include "native-window/src/session/link_hooks.h"

namespace vorn_native_window::session::detail {

vorn_base::Result<> poll_loader(Control& c) {
  if (!c.loader || !c.loader->preparing()) return {};
  auto& shared = *c.handle.shared();
  std::lock_guard lock(shared.load_mutex);
  return c.loader->poll(c.host(), shared.loop_load, c.now());
}

vorn_base::Result<> pump_link(Control& c) {
  if (!c.link || !c.link->on()) return {};
  // Pumping goes on when this is false, as during a load; the flag only tells the pump so.
  const bool live = !(c.loader && c.loader->preparing()) &&
                    c.lifecycle().phase() == vorn_native_audio::lifecycle::Phase::Ready && !c.loading() &&
                    c.device->available();
  LoopHooks hooks(c.host());
  return c.link->pump(hooks, c.lifecycle(), live);
}

}  // namespace vorn_native_window::session::detail
