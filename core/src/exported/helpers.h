// The six numeric helpers of live playing that the programs export with a
// plain C interface and unmangled names, so code in any language can call
// them: velocity curves, in-key quantizing, the five scales of the keyboard
// settings, a drawn note's vertical position and the tempo clamp. Pure: no
// state, no allocation, safe from any thread. A program exports them with
// vorn_export_symbols (cmake/vorn.cmake).
#pragma once

#include <cstdint>

extern "C" {

// Curve 0: x * 0.65 + 0.35 within 0.2..1; 1 and 4: 0.7; 2: x / 127 (MIDI to
// 0..1, unclamped); 3: x * 0.6 + 0.35 within 0.2..1; 5 and above: x. NaN stays.
double vorn_velocity(std::uint32_t curve, double value);
// base + offset within 0..127, moved to the nearest pitch class set in `mask`
// (bit k = pitch class k) within 6 semitones, up before down; unchanged when
// the mask is 0, `enabled` is 0 or nothing qualifies.
double vorn_quantize(std::uint32_t mask, std::int32_t enabled, double base, double offset);
// 1 major pentatonic, 2 natural minor, 3 major, 4 chromatic, any other number
// minor pentatonic.
std::uint32_t vorn_scale_len(std::uint32_t scale);
// (root + tone[index]) remainder 12, NaN past the scale's length.
double vorn_scale_pc(std::uint32_t scale, std::uint32_t index, double root);
// A deterministic pseudo-random height in 0.34..0.64.
double vorn_position_y(double value);
// NaN stays NaN; otherwise 40..220 beats per minute.
double vorn_transport_clamp_tempo(double tempo);

}
