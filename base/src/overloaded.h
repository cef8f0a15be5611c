// A visitor built from lambdas, one per alternative of a variant.
#pragma once

namespace vorn_base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vorn_base
