// Managed states: the application's shared records, registered once while the
// shell is built and found by their type by every command. Registration and
// lookup may come from any thread; a state itself guards its own mutable parts.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/src/invariant.h"
#include "base/src/result.h"

namespace vorn_platform::shell {

// The readable name of a type, for the error that names an unregistered state.
inline std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

class States {
 public:
  // A type is registered at most once: a second registration is a fault.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    VORN_INVARIANT(state != nullptr, "an empty state was registered");
    std::lock_guard lock(mutex_);
    const bool fresh = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    VORN_INVARIANT(fresh, "a state type was registered twice");
  }

  template <typename T>
  vorn_base::Result<std::shared_ptr<T>> get() const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) {
      return std::unexpected("state not managed for field `" + type_name(typeid(T)) +
                             "`; call .manage() before using it");
    }
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vorn_platform::shell
