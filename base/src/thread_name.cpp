/*
 * Keeps each thread's full name in thread-local storage and gives the OS a shortened copy.
 */
#include "base/src/thread_name.h"

#include <pthread.h>

namespace vorn_base {
namespace {
thread_local std::string full_name;
}

void set_current_thread_name(std::string_view name) {
  full_name.assign(name);
  // A longer name would fail with ERANGE.
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return full_name; }

std::string os_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace vorn_base
