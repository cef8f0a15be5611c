/*
 * Checks a class number's range and passes it to the platform through a replaceable table.
 */
#include "native-audio/src/thread_class/thread_class.h"

namespace vorn_native_audio::thread_class {

const ThreadClassCalls& system_calls() noexcept {
  static constexpr ThreadClassCalls calls{&vorn_platform::thread_class::enter};
  return calls;
}

bool enter(std::uint8_t c, const ThreadClassCalls& calls) noexcept {
  // Checked before the cast, so larger numbers never reach the call.
  if (c > static_cast<std::uint8_t>(vorn_platform::thread_class::ThreadClass::background)) return false;
  return calls.enter(static_cast<vorn_platform::thread_class::ThreadClass>(c));
}

}  // namespace vorn_native_audio::thread_class
