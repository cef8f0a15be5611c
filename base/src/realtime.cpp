/*
 * Keeps the real-time mark as one flag per thread, initially clear.
 */
#include "base/src/realtime.h"

namespace vorn_base::realtime {
namespace {
thread_local bool mark = false;
}

bool active() noexcept { return mark; }
void set_active(bool on) noexcept { mark = on; }

}  // namespace vorn_base::realtime
