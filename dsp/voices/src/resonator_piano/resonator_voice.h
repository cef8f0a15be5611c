// The pool of synthesized piano voices and what keeps repeated strikes of one
// key together.
//
// The engine keeps one Slot per voice slot, each with a preallocated
// resonator_piano::Voice, its output filters and a 32-frame buffer of rendered
// output, so starting a note never allocates. Followers (older voices of the
// key a newer voice plays) are folded into their leader or receive its damper
// events. Everything here runs on the render thread that owns the engine;
// `Pool::make` runs before rendering starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/resonator_piano/voice.h"

namespace vorn_dsp::resonator_voice {

struct Lowpass {
  double frequency = 0.0;
  double q = 0.0;
};

struct LowShelf {
  double frequency = 0.0;
  double q = 0.0;
  double gain_db = 0.0;
};

// One note of the synthesized piano, compiled by the instrument compiler.
struct ResonatorProfile {
  std::optional<Lowpass> lowpass;
  std::optional<LowShelf> low_shelf;
  double attack = 1e-6;
  double level = 1.0;
  double release = 20.0;
  double velocity = 0.5;
  double damper = 0.3;   // the plain damper's T60 at the key up
  double lift = 0.0;     // 0 dampers fall fully, 1 ring on
  double hardness = 0.0;
  double felt = 0.0;
  double centre = 0.0;   // Hz
  double sympathy = 0.0;  // the open strings' level
  double baseline = 0.0;  // the open strings' smallest damper lift

  bool valid() const noexcept;
  // The key a note plays: the note rounded half away from zero, when 0 to 127.
  static std::optional<std::uint8_t> key(double note) noexcept;
};

// The output filters of a voice: an optional low-pass, then an optional low shelf.
struct Chain {
  std::optional<biquad::Coefficients> lowpass;
  std::optional<biquad::Coefficients> low_shelf;

  static Result<Chain> make(const ResonatorProfile& profile, const vorn_base::ProcessSpec& spec) noexcept;
};

struct Slot {
  static constexpr std::size_t buffer_frames = 32;

  std::array<vorn_base::Frame, buffer_frames> buffer{};
  std::array<biquad::Biquad, 2> lowpass{};
  std::array<biquad::Biquad, 2> low_shelf{};
  std::uint64_t buffer_start = 0;
  // Before this frame the coupled renderer vouches that no damper event or
  // fold reaches the voice, so its chunks need not stop at every frame.
  std::uint64_t quiet_end = 0;
  std::unique_ptr<resonator_piano::Voice> voice;
  std::uint32_t activity = 0;
  std::uint8_t buffered = 0;
  std::uint8_t next = 0;
  bool has_lowpass = false;
  bool has_low_shelf = false;

  // The next frame is rendered afresh from the voice.
  void invalidate() noexcept { buffered = next = 0; }
  bool is_active() const noexcept;
  std::uint16_t render_cost() const noexcept;
  void bend(float semitones) noexcept;
  void stop() noexcept;
  void release(float damper, float lift) noexcept;
  // The release and the relift `frames` frames on (Voice::release_after).
  void release_after(std::uint32_t frames, float damper, float lift) noexcept;
  void relift_after(std::uint32_t frames) noexcept;
  // Folds `from` into `into`; false (both only invalidated) unless the into
  // voice has finished its onset and both apply the same filters.
  static bool absorb(Slot& into, Slot& from, float gain) noexcept;
};

class Pool {
 public:
  static Result<Pool> make(std::size_t count, const vorn_base::ProcessSpec& spec);

  bool start(std::size_t index, const resonator_piano::Tables& tables, std::optional<std::uint8_t> key,
             std::uint32_t seed, float velocity, float hardness, float felt, float centre, const Chain& chain) noexcept;
  bool absorb(std::size_t into, std::size_t from, float gain) noexcept;
  void relift(std::size_t index) noexcept;
  bool is_active(std::size_t index) const noexcept;

  std::size_t size() const noexcept { return slots_.size(); }
  Slot& slot(std::size_t index) noexcept { return slots_[index]; }
  const Slot& slot(std::size_t index) const noexcept { return slots_[index]; }

  // Calls with a slot index beyond the pool: ignored and counted, so a
  // bookkeeping slip never stops the render thread.
  std::uint64_t faults() const noexcept { return faults_; }

 private:
  bool in_range(std::size_t index) const noexcept;

  std::vector<Slot> slots_;
  mutable std::uint64_t faults_ = 0;
};

// The resonator part of an engine voice slot's state.
struct State {
  float damper = 0.3f;
  float lift = 0.0f;
  std::uint32_t leader = 0;  // voice id of the newer voice this one follows; 0 none
  bool released = false;
  bool stopped = false;
  bool release_event = false;
  bool stop_event = false;

  // Lands a damper event of the leader on this follower.
  void apply_damper(Slot& slot, bool cut) noexcept;
};

}  // namespace vorn_dsp::resonator_voice
