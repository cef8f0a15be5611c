// `desktop_save`: the page asks the session to save now and learns whether
// the save completed. The wait runs on a blocking thread of the task runtime
// for at most 10 s of its clock; the application stays open whatever comes.
#pragma once

#include <string_view>

#include "base/src/result.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/session/handle.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {

namespace save {
using namespace std::chrono_literals;
inline constexpr waiters::Limit limit{10s,
                                      "The native save did not complete. Your session is still open; retry saving."};
}  // namespace save

// Success (the page gets null), or the sentence the page shows.
vorn_platform::tasks::Job<vorn_base::Result<void>> desktop_save(vorn_platform::tasks::Runtime& runtime,
                                                                vorn_native_window::session::Handle session);

}  // namespace vorn_desktop
