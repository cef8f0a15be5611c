#include "platform/src/thread_class.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorn_platform::thread_class {

int nice_of(ThreadClass c) noexcept {
  switch (c) {
    case ThreadClass::user_interactive:
      return -10;
    case ThreadClass::user_initiated:
      return -5;
    case ThreadClass::utility:
      return 5;
    case ThreadClass::background:
      return 10;
  }
  return 0;
}

bool enter(ThreadClass c) noexcept {
  // On Linux a thread id names one thread to setpriority, not the whole process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, nice_of(c)) == 0;
}

}  // namespace vorn_platform::thread_class
