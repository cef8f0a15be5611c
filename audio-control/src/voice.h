// The control-side record of one playing voice: who it is (owner id, slot
// and generation), how it was built, and its voice control, which decides
// what each request does after the start. The host prepares a voice with its
// renderer start command, pushes the command, then commits the voice into its
// session; requests then run on it as the session's operations.
//
// Control thread only. Preparing reads the built-in instruments and
// evaluates the note's envelope; nothing here allocates after that.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "audio-control/src/link.h"
#include "audio-control/src/rhodes.h"
#include "audio-control/src/suite.h"
#include "base/src/process_spec.h"
#include "base/src/track_index.h"
#include "dsp/blocks/src/error.h"
#include "dsp/engine/src/family.h"
#include "dsp/voices/src/instrument_profile.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/compile/percussion.h"

namespace vorn_audio_control {

inline constexpr std::uint32_t slot_count = 96;
inline constexpr std::uint64_t destination_count = 7;
inline constexpr std::uint8_t pad_count = 12;
inline constexpr std::uint8_t no_pad = 255;

struct Voice;

struct PreparedVoice;

struct Voice {
  bool organ_key = false;
  vorn_base::TrackIndex destination;
  std::variant<suite::Control, rhodes::Control> control;
  std::uint64_t owner = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::array<double, suite::source_count> detunes{};
  std::uint32_t source_mask = 0;
  std::uint32_t attached_mask = 0;
  vorn_dsp::family::Kind kind = vorn_dsp::family::Kind::Modal;
  std::uint8_t pad = no_pad;

  // A built-in instrument's voice. None for `instrument` plays the plain start.
  static std::expected<PreparedVoice, vorn_dsp::Error> prepare(const vorn_base::ProcessSpec& spec, std::uint32_t slot,
                                                               std::uint32_t generation,
                                                               std::optional<std::uint32_t> instrument,
                                                               const vorn_dsp::VoiceParams& note,
                                                               vorn_base::TrackIndex destination, std::uint8_t registration,
                                                               bool first_key);
  // A custom instrument's or a drum pad's voice, started from the plan
  // installed in the renderer's `plan_slot` under `plan_id`.
  static std::expected<PreparedVoice, vorn_dsp::Error> prepare_pad(
      const vorn_base::ProcessSpec& spec, std::uint32_t slot, std::uint32_t generation,
      const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
      const vorn_instrument::compile::percussion::HitAdjustments& sources, std::uint8_t pad,
      std::uint64_t plan_slot, std::uint64_t plan_id, const vorn_instrument::compile::ControlValues& controls,
      vorn_base::TrackIndex destination);
  static std::expected<PreparedVoice, vorn_dsp::Error> prepare_custom(
      const vorn_base::ProcessSpec& spec, std::uint32_t slot, std::uint32_t generation,
      const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
      std::uint8_t pad, std::uint64_t plan_slot, std::uint64_t plan_id,
      const vorn_instrument::compile::ControlValues& controls, vorn_base::TrackIndex destination);

  // The voice's envelope `profile` seeds a stock control (attack, peak,
  // release) and gives the detunes and source mask; `profile_value` and
  // `ring_seconds` seed a tine control.
  static Voice build(std::uint64_t owner, std::uint32_t slot, std::uint32_t generation,
                     std::optional<std::uint32_t> instrument, vorn_dsp::family::Kind kind, double start_time,
                     std::optional<double> ring_seconds, const vorn_dsp::instrument::InstrumentProfile& profile,
                     double profile_value, vorn_base::TrackIndex destination, std::uint8_t pad);

  std::expected<void, vorn_dsp::Error> attach_prepared_sources(std::uint32_t mask) noexcept;

  bool is_rhodes() const noexcept { return kind == vorn_dsp::family::Kind::Rhodes; }
  // The audio time the control's timer `id` stands for; none for a timer it
  // does not keep.
  std::optional<double> timer_due(session::TimerId id) const noexcept;
  // Held while no release has begun (a stock control at 0, a tine control
  // with neither mark).
  bool held() const noexcept;
};

struct PreparedVoice {
  Voice voice;
  vorn_audio_render::voice::Command start;
};

// Runs a request on the cell's voice to its end: the voice's own steps
// first (the piano sources still on their way, an organ key's end), then its
// control's. True when the voice ended on the way; a failure that asks for
// it undoes a release the request had begun.
session::Task<session::Result<bool>> run(session::Link& link, const session::detail::Cell& cell,
                                         const session::VoiceRequest& request);

}  // namespace vorn_audio_control
