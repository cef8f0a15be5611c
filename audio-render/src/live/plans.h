// The renderer's table of live plans: twelve plan slots and the twelve
// instrument buses (9 to 20) they play on.
//
// Threads: a `Plans` belongs to the renderer and is used only on the audio
// thread. Every operation there works on fixed tables, allocates nothing and
// frees nothing: what leaves the table (replaced or removed plans, bursts
// unbound from a bus, prepared chains) is moved into an `Outcome` and handed
// to the caller's `OutcomeSink`, which carries it to a host thread to be
// released. Each operation reports at most a fixed number of outcomes, so
// the renderer can size its outcome buffer for one batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "audio-render/src/rings/retired.h"
#include "base/src/process_spec.h"
#include "base/src/track_index.h"
#include "dsp/blocks/src/error.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/blocks.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/percussion.h"
#include "instrument/src/compile/tonewheel.h"
#include "instrument/src/live/plan_box.h"
#include "instrument/src/live/plan_slots.h"

namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_audio_render::live {

// The plans themselves are the instrument layer's; the table that binds them
// to the engine's buses is the renderer's.
using namespace vorn_instrument::live;
namespace compile = vorn_instrument::compile;

// A plan got its bus; the bus needs the profile and the plan's chain.
struct Installed {
  vorn_dsp::mixer::BusProfile profile{};
  std::uint32_t slot = 0;
  std::uint64_t id = 0;
  std::uint64_t bus = 0;
  std::unique_ptr<vorn_dsp::chain::Chain> chain;  // null without a chain
};
// No bus was free: the plan waits in its slot.
struct Waiting {
  std::uint32_t slot = 0;
  std::uint64_t id = 0;
};
// A plan was taken out on request. A removal that found nothing is acked by
// the renderer with id 0.
struct Removed {
  std::uint32_t slot = 0;
  std::uint64_t id = 0;
};
struct Rejected {
  std::uint32_t slot = 0;
  std::uint64_t id = 0;
  vorn_dsp::Error error = vorn_dsp::Error::InvalidParameter;
};
// A released bus became free.
struct BusFreed {
  std::uint64_t bus = 0;
};

using Outcome = std::variant<Installed, Waiting, Removed, Rejected, BusFreed, Retired>;

// Where the operations put their outcomes, in order. Called on the audio
// thread: it must neither allocate nor free.
class OutcomeSink {
 public:
  virtual void push(Outcome&& outcome) noexcept = 0;

 protected:
  ~OutcomeSink() = default;
};

// The most outcomes one call reports.
// install: the older pending plan, the bus's previous burst, the replaced
// plan, then Installed.
inline constexpr std::size_t max_install_outcomes = 4;
// remove: Removed and the plan, for the pending and the installed plan.
inline constexpr std::size_t max_remove_outcomes = 4;
// poll: a burst and BusFreed for each of 12 buses, then for each of 12
// pending plans the bus's previous burst, the replaced plan and Installed.
inline constexpr std::size_t max_poll_outcomes = 60;

enum class BusState : std::uint8_t { Free, Bound, Releasing, Silent };

struct BusEntry {
  BusState state = BusState::Free;
  std::uint64_t silent_since = 0;  // engine frame; meaningful while Silent
};

// Whether an organ key already sounds on the bus and track when a note
// starting at `start` (seconds) begins, and since when.
compile::tonewheel::KeyState organ_keys(const vorn_dsp::InstrumentEngine& engine, std::uint64_t bus,
                                        vorn_base::TrackIndex track, double start) noexcept;

class Plans {
 public:
  // An empty table at the renderer's rate: every bus free, tails 0.
  explicit Plans(const vorn_base::ProcessSpec& spec) noexcept;

  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;

  // Installs the plan on the lowest free bus, or leaves it waiting in its
  // slot. At most max_install_outcomes outcomes.
  void install(vorn_dsp::InstrumentEngine& engine, PlanBox plan, OutcomeSink& out) noexcept;
  // Once per render block: frees buses whose sound has died away, then
  // installs waiting plans on free buses. At most max_poll_outcomes outcomes.
  void poll(vorn_dsp::InstrumentEngine& engine, OutcomeSink& out) noexcept;
  // Takes slot's pending and installed plans out. At most
  // max_remove_outcomes outcomes; none for a slot past the table.
  void remove(std::uint32_t slot, OutcomeSink& out) noexcept;
  // The tail a bus's chain rings on for, capped at max_tail_frames; buses
  // outside 9..20 are ignored.
  void set_tail(std::uint64_t bus, std::uint64_t frames) noexcept;
  std::size_t free_buses() const noexcept;

  // Moves a held voice to the note's key, then sets the plan's live values
  // on it when (slot, id) still names the installed plan.
  vorn_dsp::Result<> legato(vorn_dsp::InstrumentEngine& engine, std::uint32_t voice, std::uint32_t slot,
                            std::uint64_t id, const vorn_dsp::VoiceParams& params,
                            const compile::ControlValues& controls) noexcept;
  // Starts a voice of the installed plan (slot, id) on its bus; NotPrepared
  // when the slot no longer holds that plan.
  vorn_dsp::Result<> start_adjusted(vorn_dsp::InstrumentEngine& engine, std::uint32_t voice, std::uint32_t slot,
                                    std::uint64_t id, const vorn_dsp::VoiceParams& params,
                                    const compile::ControlValues& controls,
                                    const compile::percussion::HitAdjustments& hit, bool sample_bank,
                                    vorn_base::TrackIndex track) noexcept;

  // Read-outs.
  std::uint64_t ramp_frames() const noexcept { return ramp_frames_; }
  std::uint64_t max_tail() const noexcept { return max_tail_frames_; }
  const BusEntry& entry(std::size_t k) const noexcept { return entries_[k]; }
  std::uint64_t tail(std::size_t k) const noexcept { return tails_[k]; }
  // The installed plan of a slot and its bus, or null.
  const Plan* installed(std::uint32_t slot) const noexcept;
  std::optional<std::uint64_t> bus_of(std::uint32_t slot) const noexcept;
  const Plan* pending(std::uint32_t slot) const noexcept;

 private:
  struct Bound {
    PlanBox plan;
    std::uint64_t bus = 0;
  };

  // From binding on: the lowest free bus must exist.
  void bind(vorn_dsp::InstrumentEngine& engine, PlanBox plan, OutcomeSink& out) noexcept;
  std::optional<std::size_t> lowest_free() const noexcept;

  std::array<BusEntry, plan_slots> entries_{};
  std::uint64_t ramp_frames_ = 0;
  std::uint64_t max_tail_frames_ = 0;
  std::array<std::uint64_t, plan_slots> tails_{};
  std::array<Bound, plan_slots> installed_{};
  std::array<PlanBox, plan_slots> pending_{};
};

}  // namespace vorn_audio_render::live
