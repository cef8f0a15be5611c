// The running state of one effect block: a tagged union over the 29 kinds in
// kind order, and the dispatch of the per-frame step, the resting step, reset,
// rest and tail over it.
//
// A new effect kind is one file pair plus its rows in the parameter table
// (params.h), and the lines that name it: its KindId and fixed configuration
// (kinds.h), its catalog entry (kinds.cpp), its entry in Block::State and one
// build overload (block.cpp).
//
// Block convention. Every concrete block T of kind K is a class in
// vorn_dsp::chain::<module> (dsp/chain/src/<module>.h/.cpp; where a module
// holds several kinds, <module>_<kind>.h/.cpp, as dynamics_compressor.h) with:
//   T(std::span<const double> values, <fixed configuration of K>, [std::uint64_t seed,] const vorn_base::ProcessSpec&)
//       or `static ChainResult<T> make(<same>)` when building can fail.
//       `values` are the kind's rows in Kind::params order, already checked
//       finite and in range, "mix" last (the chain applies mix; the block
//       never reads it). The seed only for kinds whose construction names one.
//       T names the rows it reads with params::index(rows, "name") over K's
//       rows in params.h and takes their glide times from those rows
//       (util::smooth), so that block and table cannot drift apart.
//   void set(std::size_t param, double value)
//       the parameter write: row index within the block, value already
//       clamped; usually a smoother target. Unused indices are ignored.
//   void process(float& left, float& right)                               or
//   void process(float& left, float& right, const dynamics::KeyInputs&)
//       one frame in place; the block runs its own control step (most with
//       util::control_due: the countdown starts at 0, so the first frame runs
//       one). Never allocates.
//   void idle()                    optional: the resting step, one silent frame that
//       leaves all-zero filter state alone and writes no delay line. Without
//       it the chain runs process() on a zero frame (the kinds whose resting
//       step is their full per-frame step).
//   void idle(std::size_t frames)  optional: that many resting steps at once,
//       leaving every bit as the single steps would; a run of silence costs
//       the chain only these.
//   void reset();  bool rests() const;  std::uint64_t tail_frames() const;
//       as the kind defines them (largest value = a tail that never ends).
//   std::uint32_t latency() const  optional; 0 when absent.
//   void release_sources()         tape and noise floor: let self-made noise die away.
//   std::optional<motor::BarMotor> bar_motor() const   motor: its modulation while "per_bar" is on.
// Blocks are stored in the chain's slots: copying may be deleted, but moving
// must stay allowed. A state larger than `inline_bytes` (the saturation
// block's tables, the amp's kernel, the reverb, plate and spring tanks) is
// held through a pointer made when the chain is prepared, so that every slot
// stays small; nothing else changes for such a kind. Everything but
// construction runs on the thread that processes the chain.
//
// A kind whose block is not built yet holds a Pending placeholder: it passes
// audio through unchanged, always rests and has no tail. Adding the block
// means replacing its Pending entry in Block::State and adding one build
// overload in block.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/src/process_spec.h"
#include "dsp/chain/src/amp.h"
#include "dsp/chain/src/chorus.h"
#include "dsp/chain/src/chorus_gain.h"
#include "dsp/chain/src/crush.h"
#include "dsp/chain/src/delay.h"
#include "dsp/chain/src/drawbars.h"
#include "dsp/chain/src/dynamics_compressor.h"
#include "dsp/chain/src/dynamics_dynamic_eq.h"
#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/envelope.h"
#include "dsp/chain/src/eq.h"
#include "dsp/chain/src/error.h"
#include "dsp/chain/src/flanger.h"
#include "dsp/chain/src/impulse.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/limiter.h"
#include "dsp/chain/src/motion.h"
#include "dsp/chain/src/motor.h"
#include "dsp/chain/src/noise.h"
#include "dsp/chain/src/phaser.h"
#include "dsp/chain/src/plate.h"
#include "dsp/chain/src/reverb.h"
#include "dsp/chain/src/rotary.h"
#include "dsp/chain/src/saturation.h"
#include "dsp/chain/src/scanner.h"
#include "dsp/chain/src/soundboard.h"
#include "dsp/chain/src/spring.h"
#include "dsp/chain/src/string_resonance.h"
#include "dsp/chain/src/tape.h"
#include "dsp/chain/src/transient.h"
#include "dsp/chain/src/tremolo.h"

namespace vorn_dsp::chain {

// States above this size live behind a pointer in the block.
inline constexpr std::size_t inline_bytes = 2048;

// How a block holds the state T: in place, or through a pointer when T is large.
template <typename T>
using Held = std::conditional_t<(sizeof(T) > inline_bytes), std::unique_ptr<T>, T>;

// Stand-in for a kind whose block does not exist yet.
template <KindId K>
struct Pending {
  void set(std::size_t, double) noexcept {}
  void process(float&, float&) noexcept {}
  void reset() noexcept {}
  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 0; }
};

class Block {
  template <typename T>
  static T& unheld(T& b) noexcept { return b; }
  template <typename T>
  static T& unheld(std::unique_ptr<T>& b) noexcept { return *b; }
  template <typename T>
  static const T& unheld(const std::unique_ptr<T>& b) noexcept { return *b; }

 public:
  using State = std::variant<
      Held<eq::Eq>, Held<dynamics::DynamicEq>, Held<dynamics::Compressor>, Held<limiter::Limiter>,
      Held<saturation::Saturation>, Held<tape::Tape>, Held<noise::NoiseFloor>, Held<reverb::Reverb>,
      Held<impulse::ImpulseReverb>, Held<delay::Delay>, Held<chorus::Chorus>, Held<chorus::Width>,
      Held<chorus::Gain>, Held<envelope::EnvelopeFilter>, Held<rotary::Rotary>, Held<motion::Motion>,
      Held<drawbars::Drawbars>, Held<motor::Motor>, Held<soundboard::Soundboard>,
      Held<string_resonance::StringResonance>, Held<tremolo::Tremolo>, Held<transient::Transient>,
      Held<scanner::Scanner>, Held<plate::Plate>, Held<phaser::Phaser>, Held<flanger::Flanger>,
      Held<spring::Spring>, Held<amp::Amp>, Held<crush::Crush>>;
  static_assert(std::variant_size_v<State> == kind_count);

  // Calls f with the kind's state itself, wherever the block holds it.
  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& held) -> decltype(auto) { return f(unheld(held)); }, state_);
  }
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& held) -> decltype(auto) { return f(unheld(held)); }, state_);
  }


  // Builds the block of `kind` from its checked values; a kind-specific
  // refusal (oversampling, phaser stages, ...) is returned as it is. A kind
  // with a helper thread's work borrows it from `workers`, where given.
  static ChainResult<Block> build(const Kind& kind, std::span<const double> values, std::uint64_t seed,
                                  const vorn_base::ProcessSpec& process, Workers* workers = nullptr);

  KindId kind() const noexcept { return static_cast<KindId>(state_.index()); }
  // True while the kind only has its pass-through stand-in.
  bool pending() const noexcept;

  void process(float& left, float& right, const dynamics::KeyInputs& keys) noexcept {
    visit([&](auto& b) {
          if constexpr (requires { b.process(left, right, keys); })
            b.process(left, right, keys);
          else
            b.process(left, right);
        });
  }
  // Resting frames: the block's clocks move on, nothing is output.
  void idle(std::size_t frames = 1) noexcept;
  void set(std::size_t param, double value) noexcept {
    visit([&](auto& b) { b.set(param, value); });
  }
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept;
  // A motor block with "per_bar" on reports its modulation (bar_motor()).
  std::optional<motor::BarMotor> bar_motor() const noexcept {
    return visit([](const auto& b) -> std::optional<motor::BarMotor> {
      if constexpr (requires { b.bar_motor(); })
        return b.bar_motor();
      else
        return std::nullopt;
    });
  }
  // Lets the noise the block makes by itself die away (tape, noise floor).
  void release_sources() noexcept;

  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }

 private:
  explicit Block(State s) : state_(std::move(s)) {}
  State state_;
};

}  // namespace vorn_dsp::chain
