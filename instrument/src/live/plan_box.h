// The box a live plan travels in between host threads and the renderer.
// The box frees its plan out of line, so a header that only carries boxes
// (the command packets, the return rings) need not see the plan itself.
#pragma once

#include <memory>

namespace vorn_instrument::live {

struct Plan;

struct PlanDelete {
  constexpr PlanDelete() noexcept = default;
  // A plan made with std::make_unique boxes without a cast.
  constexpr PlanDelete(std::default_delete<Plan>) noexcept {}
  void operator()(Plan* plan) const noexcept;
};

using PlanBox = std::unique_ptr<Plan, PlanDelete>;

}  // namespace vorn_instrument::live
