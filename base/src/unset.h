// Storage for a value left unset: real-time scratch whose every element is
// written before it is read, where the type's zero defaults would clear all
// of it on every call. The bytes' lifetime gives the value's (an aggregate
// of plain fields, whose lifetime storage alone begins); no destructor runs.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace vorn_base {

template <class T>
class Unset {
  static_assert(std::is_trivially_destructible_v<T> && std::is_aggregate_v<T>);

 public:
  Unset() noexcept {}
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }

 private:
  alignas(T) std::byte bytes_[sizeof(T)];
};

}  // namespace vorn_base
