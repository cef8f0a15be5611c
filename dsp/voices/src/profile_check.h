// What a voice start accepts of a modal profile and of live values: numbers
// the voice's arithmetic keeps finite. A start that passes these cannot turn
// into a voice that renders NaN or infinities while it reports success.
#pragma once

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/synth/synth.h"

namespace vorn_dsp::instrument {

// The largest voice, mode or envelope level a start or command takes: +24 dB.
inline constexpr double max_voice_level = 15.848931924611133;
// The voice filters' Q in dB, either way: a gain of at most 10^5.
inline constexpr double max_q_db = 100.0;
// A mode's detune either way: a hundred octaves.
inline constexpr double max_detune_cents = 120'000.0;
// A mode's start phase either way, in cycles: a table's position stays finite.
inline constexpr double max_start_cycles = 4294967296.0;
// Wave tables 0 to 3 (sine, triangle, saw, square); computed_sine plays none.
inline constexpr std::uint8_t last_wave_table = 3;

// Every field a voice reads is finite (a mode's decay is not negative and may be +inf: it never
// decays), every waveform a table or the computed sine, every level within ±max_voice_level, every Q within ±max_q_db
// and every detune and start phase within its bound below.
bool playable(const InstrumentProfile& profile) noexcept;

}  // namespace vorn_dsp::instrument

namespace vorn_dsp::synth {

// Every value the update's mask carries is finite, and its output level
// within ±max_voice_level.
bool playable(const LiveUpdate& update) noexcept;

}  // namespace vorn_dsp::synth
