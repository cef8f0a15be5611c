// Edit batches: many edits, one undo step and one publication.
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

// A batch opens by moving `batch` from 2, which means none is open, to 0; a second begin returns
// false and leaves the open batch as it was.
bool Worker::batch_begin() {
  auto s = state.use();
  if (s->batch != 2) return false;
  s->batch = 0;
  s->batch_changed = false;
  return true;
}

Task<Done> Worker::batch_end() {
  bool sync = false;
  {
    auto s = state.use();
    const bool was_open = s->batch != 2;
    const bool changed_in = s->batch_changed;
    s->batch = 2;
    s->batch_changed = false;
    // The batch is already closed here, so an end with no begin or no change publishes nothing.
    if (!was_open || !changed_in) co_return Done{};
    s->rebuild();
    sync = edit::follows_held(*s);
  }
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  co_return co_await changed_notice();
}

}  // namespace vorn_core::looper
