// The real-time voice engine: 96 preallocated voice slots, the engine clock
// and the shared resources voices draw on.
//
// Everything is reserved when the engine is created; admission copies one
// voice record into a free slot and never allocates, so starts run on the
// audio thread. A full engine refuses a start: voices are never stolen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "dsp/src/bowed.h"
#include "dsp/src/blocks.h"
#include "dsp/src/error.h"
#include "dsp/src/ice.h"
#include "dsp/src/modal_voice.h"
#include "dsp/src/piano.h"
#include "dsp/src/piano/resources.h"
#include "dsp/src/profile.h"
#include "dsp/src/organ.h"
#include "dsp/src/partials.h"
#include "dsp/src/percussion_voice.h"
#include "dsp/src/resonator_voice.h"
#include "dsp/src/rhodes.h"
#include "dsp/src/wave_bank.h"

namespace vorn_dsp {

inline constexpr std::size_t engine_slots = 96;
inline constexpr std::size_t engine_buses = 27;
// One queued damper event per slot: every resonator leader can move its
// damper in the same frame without an event being lost.
inline constexpr std::size_t damper_queue_capacity = engine_slots;

struct DamperQueueEvent {
  std::uint32_t leader = 0;
  std::uint8_t value = 0;  // 0 release, 1 cut
};

inline constexpr std::size_t drawbar_count = 9;

// Factors on an organ voice's own drawbar levels, per bus; entries 21 to 26
// override tracks 0 to 5.
struct BusDrawbars {
  std::array<float, drawbar_count> target{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, drawbar_count> current{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  bool active = false;
};

// A sampled-piano profile handed to admission; `pending` voices get their
// samples attached later.
struct PianoStart {
  const piano::SampledProfile* profile = nullptr;
  bool pending = false;
};

class InstrumentEngine {
 public:
  // The engine on the heap; InvalidSampleRate unless the rate is finite and
  // greater than 0.
  static Result<std::unique_ptr<InstrumentEngine>> boxed(double rate);

  InstrumentEngine(const InstrumentEngine&) = delete;
  InstrumentEngine& operator=(const InstrumentEngine&) = delete;

  // Builds the voice in the staging slot and moves it into the lowest free
  // slot; the slot index, or the first refusal with every slot untouched.
  Result<std::size_t> admit(std::uint32_t id, const VoiceParams& params, std::uint64_t track, std::uint64_t bus,
                            const instrument::InstrumentProfile& profile, std::optional<PianoStart> piano,
                            const FamilyPart& family) noexcept;

  // Preparation, before rendering starts; status bytes (255 success).
  std::uint8_t prepare_tine(std::span<const double> noise, const blocks::NoiseBurst& burst);
  std::uint8_t prepare_strings(const blocks::NoiseBurst& burst);
  std::uint8_t prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst);
  std::uint8_t prepare_routing(std::uint64_t tracks) noexcept;
  std::uint8_t prepare_bowed_voices();
  std::uint8_t prepare_partial_voices();
  std::uint8_t prepare_percussion_voices();
  std::uint8_t prepare_resonator_voices();
  std::uint8_t anchor_initial_frame(std::uint64_t frame) noexcept;
  // Allocates the render-side piano sample store.
  void prepare_piano_samples();

  // Track 0 to 5 drawbar override; none returns it to the default.
  std::uint8_t set_track_drawbars(std::uint64_t track,
                                  const std::optional<std::array<float, drawbar_count>>& levels) noexcept;
  const BusDrawbars& drawbars(std::size_t bus) const noexcept { return (*drawbars_)[bus]; }

  // The sustain pedal: lifts landed resonator dampers on the down edge and
  // lets released tine voices ring on.
  void set_sustain(bool down) noexcept;
  // Keeps in the start order only voices that have not ended or have a
  // resonator part, whose pool entry may still sound.
  void finish_routed_block() noexcept;
  // Reclaims ended voices' samples, then hands one retired piano sample back.
  std::optional<piano::resources::PreparedSample> take_retired_piano_sample() noexcept;

  // Attaches prepared samples to a pending piano voice; false when the
  // voice no longer sounds.
  Result<bool> attach_piano_sources(std::uint32_t id,
                                    std::array<std::optional<piano::resources::SampleToken>, 2> sources) noexcept;
  // A slot holds a voice routed to the track (ended or not, until reused).
  bool has_routed_voice(std::uint64_t track) const noexcept;

  // Queues a resonator leader's damper move; false only when the queue is
  // full, which one event per slot per frame never makes it.
  bool queue_damper(std::uint32_t leader, std::uint8_t value) noexcept;
  // Lands the queued events on their followers; the number landed.
  std::size_t land_followers() noexcept;
  std::size_t queued_dampers() const noexcept { return damper_len_; }

  // A slot holds a voice that has not ended.
  bool any_live() const noexcept;

  // The first slot in index order holding a voice with the id, ended or not.
  Result<std::size_t> slot_of(std::uint32_t id) const noexcept;

  // Gives back the piano and drum samples of voices that have ended, once each.
  void reclaim_ended() noexcept;

  double rate() const noexcept { return rate_; }
  std::uint64_t clock() const noexcept { return clock_; }
  double now() const noexcept { return static_cast<double>(clock_) / rate_; }
  std::uint64_t routes() const noexcept { return routes_; }
  bool sustain() const noexcept { return sustain_; }

  // Whether the slot has ever held a voice.
  bool occupied(std::size_t slot) const noexcept { return slots_[slot].occupied; }
  std::uint32_t voice_id(std::size_t slot) const noexcept { return slots_[slot].id; }
  const ModalVoice& voice(std::size_t slot) const noexcept { return slots_[slot].voice; }
  // Track jobs and the live path render a slot's voice in place.
  ModalVoice& voice_mut(std::size_t slot) noexcept { return slots_[slot].voice; }

  // Start order, oldest admission first.
  std::size_t order_size() const noexcept { return order_len_; }
  std::size_t order_at(std::size_t i) const noexcept { return order_[i]; }

 private:
  struct Slot {
    bool occupied = false;
    std::uint32_t id = 0;
    bool samples_returned = false;
    ModalVoice voice;
  };

  explicit InstrumentEngine(double rate);

  void move_to_end_of_order(std::size_t slot) noexcept;

  double rate_;
  std::uint64_t clock_ = 0;
  std::uint64_t routes_ = 1;
  bool sustain_ = false;
  std::array<Slot, engine_slots> slots_;
  Slot staging_;
  std::array<std::size_t, engine_slots> order_{};
  std::size_t order_len_ = 0;

  std::optional<ice::Bank> strings_;
  std::optional<rhodes::Bank> tine_;
  std::optional<piano::resources::Bank> piano_bank_;
  std::optional<WaveBank> waves_;
  std::optional<bowed::Pool> bowed_;
  std::optional<partials::Pool> partials_;
  std::optional<percussion_voice::Pool> percussion_;
  std::optional<resonator_voice::Pool> resonator_;
  std::optional<organ::Bank> organ_;
  std::optional<organ::Wheels> wheels_;
  std::optional<std::array<BusDrawbars, engine_buses>> drawbars_;
  bool bursts_ready_ = false;
  std::array<std::optional<blocks::PreparedBurst>, engine_buses> bursts_{};

  std::array<DamperQueueEvent, damper_queue_capacity> dampers_{};
  std::size_t damper_len_ = 0;
};

}  // namespace vorn_dsp
