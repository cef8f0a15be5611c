// The scheduling classes of the program's long-running threads, by number:
// 0 the control session thread, 2 the export, stems and film render threads;
// 1 and 3 are the classes between and below. The platform maps them onto the
// kernel's nice values.
#pragma once

#include <cstdint>

#include "platform/src/thread_class.h"

namespace vorn_native_audio::thread_class {

// The platform call `enter` makes; tests replace it to play a refusing system.
struct ThreadClassCalls {
  bool (*enter)(vorn_platform::thread_class::ThreadClass c) noexcept;
};

const ThreadClassCalls& system_calls() noexcept;

// Puts the calling thread in class `c` (0 to 3); false when the system refused
// or there is no such class, and then nothing changed.
bool enter(std::uint8_t c, const ThreadClassCalls& calls = system_calls()) noexcept;

}  // namespace vorn_native_audio::thread_class
