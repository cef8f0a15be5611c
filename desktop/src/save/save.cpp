/*
 * Asks the session for a save and passes on either its refusal at once or the outcome of a wait
 * bounded by `save::limit`.
 */
#include "desktop/src/save/save.h"

namespace vorn_desktop {

vorn_platform::tasks::Job<vorn_base::Result<void>> desktop_save(vorn_platform::tasks::Runtime& runtime,
                                                                vorn_native_window::session::Handle session) {
  auto receiver = session.request_save();
  if (!receiver) co_return std::unexpected(std::move(receiver).error());
  co_return co_await waiters::await(runtime, std::move(*receiver), save::limit);
}

}  // namespace vorn_desktop
