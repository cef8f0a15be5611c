// Scheduling classes for the program's own threads, from most to least
// urgent, mapped onto nice values: the class's whole effect is on how the
// kernel shares the processors among normal threads.
#pragma once

namespace vorn_platform::thread_class {

enum class ThreadClass : int {
  user_interactive = 0,  // nice -10
  user_initiated = 1,    // nice -5
  utility = 2,           // nice 5
  background = 3,        // nice 10
};

int nice_of(ThreadClass c) noexcept;

// Puts the calling thread in the class; false when the system refused
// (raising priority needs a privilege that programs usually lack).
bool enter(ThreadClass c) noexcept;

}  // namespace vorn_platform::thread_class
