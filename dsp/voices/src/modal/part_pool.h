// One voice family's state for every engine slot. The family state is kept
// here rather than in the slot's voice record, so that a slot holds only a
// pointer to its own family's entry and no other family's state.
//
// Allocated once, when the family is prepared; entries are then written by
// admission on the audio thread and by the one thread rendering their slot.
// Nothing here allocates after construction or locks.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vorn_dsp {

template <typename Part>
class PartPool {
 public:
  explicit PartPool(std::size_t slots) : parts_(slots) {}

  std::optional<Part>& operator[](std::size_t slot) noexcept { return parts_[slot]; }
  const std::optional<Part>& operator[](std::size_t slot) const noexcept { return parts_[slot]; }
  std::size_t size() const noexcept { return parts_.size(); }

  PartPool(PartPool&&) noexcept = default;
  PartPool& operator=(PartPool&&) noexcept = default;
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

 private:
  std::vector<std::optional<Part>> parts_;
};

}  // namespace vorn_dsp
