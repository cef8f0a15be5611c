// The outcome buffer of one plan batch on the audio thread: up to 84 live
// plan outcomes, filled by the `Plans` operations and emptied in order by
// `Renderer::apply_plan_outcomes`. Lives on the audio thread's stack.
//
// A batch is bounded (install 4, remove 4, poll 60), so it fits. Should one
// overflow anyway, the extra outcome is not dropped: what it owns goes to the
// overflow handler, which hands it to the host through the retired ring.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <optional>

#include "dsp/chain/src/motor.h"
#include "audio-render/src/live/plans.h"

namespace vorn_audio_render::custom {

inline constexpr std::size_t outcome_capacity = 84;
static_assert(vorn_audio_render::live::max_install_outcomes <= outcome_capacity &&
                  vorn_audio_render::live::max_remove_outcomes <= outcome_capacity &&
                  vorn_audio_render::live::max_poll_outcomes <= outcome_capacity,
              "one plan operation's outcomes fit one batch");

class Overflow {
 public:
  virtual void overflow(vorn_audio_render::live::Outcome&& outcome) noexcept = 0;

 protected:
  ~Overflow() = default;
};

class Outcomes final : public vorn_audio_render::live::OutcomeSink {
 public:
  explicit Outcomes(Overflow& overflow) noexcept : overflow_(overflow) {}
  Outcomes(const Outcomes&) = delete;
  Outcomes& operator=(const Outcomes&) = delete;
  ~Outcomes() { clear(); }

  // Appends while fewer than 84 are held; beyond, the overflow handler takes it.
  void push(vorn_audio_render::live::Outcome&& outcome) noexcept override;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Outcome i, to be moved out by the one who empties the buffer.
  vorn_audio_render::live::Outcome& at(std::size_t i) noexcept {
    return *std::launder(reinterpret_cast<vorn_audio_render::live::Outcome*>(held_[i].bytes));
  }
  void clear() noexcept;

 private:
  // Raw room, built into as outcomes come: a batch is made every block, and
  // most hold none, so nothing is set up or cleared beyond what was used.
  struct Cell {
    alignas(vorn_audio_render::live::Outcome) unsigned char bytes[sizeof(vorn_audio_render::live::Outcome)];
  };
  Overflow& overflow_;
  std::array<Cell, outcome_capacity> held_;
  std::size_t count_ = 0;
};

// What the engine may take from a bus chain: nine finite levels, none
// negative; a motor with a finite phase and rate, the rate not negative and
// the depth within 0 to 1. Chains keep their values in range, so these guard
// against a chain that does not.
bool drawbars_valid(const std::array<float, 9>& levels) noexcept;
bool motor_valid(const vorn_dsp::chain::motor::BarMotor& motor) noexcept;

}  // namespace vorn_audio_render::custom
