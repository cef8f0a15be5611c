/*
 * Serializes work on the loop file behind one mutex and tells later holders whether an earlier one
 * left by an exception.
 */
#include "native-window/src/persistence/loop_file_lock.h"

#include <exception>

namespace vorn_native_window::persistence {

namespace {

std::mutex& loop_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by the mutex itself.
bool abandoned_mark = false;

}  // namespace

LoopFileGuard::LoopFileGuard()
    : lock_(loop_file_mutex()), exceptions_(std::uncaught_exceptions()), abandoned_(abandoned_mark) {}

LoopFileGuard::~LoopFileGuard() {
  // More exceptions in flight than at construction means this scope is unwinding. `lock_` is
  // released after this body, so the mark is written under the mutex.
  if (std::uncaught_exceptions() > exceptions_) abandoned_mark = true;
}

}  // namespace vorn_native_window::persistence
