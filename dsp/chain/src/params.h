// The parameter table of the effect chain: for every block kind, its rows in
// the order the chain addresses them (name, unit, range, default, glide).
// Kind::params publishes these rows; each block takes its named parameter
// indices and glide times from them (`index`), so the block and the table
// cannot drift apart. Constant data, read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn_dsp::chain::params {

// The tables fill this struct by position, so reordering its fields changes the meaning of every
// row. Nothing here enforces the range; a new row has to keep its default between min and max
// itself.
struct Row {
  std::string_view name;
  std::string_view unit;
  double min;
  double max;
  double default_value;
  double glide_seconds;
};

// The position of the row called `name`; a name the rows lack does not compile.
template <std::size_t N>
consteval std::size_t index(const std::array<Row, N>& rows, std::string_view name) {
  // The first match wins, so a name repeated within one table would hide the later row. In the
  // limiter table "release" gives 1.
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].name == name) return i;
  // A throw cannot be part of a constant expression, so reaching it turns the lookup into a
  // compile error.
  throw "a parameter the table does not have";
}

// Keeps both orders, first a and then b, so a row of b moves up by A. The sizes are part of the
// result type, and a table declared with the wrong total does not compile.
template <std::size_t A, std::size_t B>
consteval std::array<Row, A + B> join(const std::array<Row, A>& a, const std::array<Row, B>& b) {
  std::array<Row, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// "mix", the last row of every kind; its default differs by kind (the
// catalog in kinds.cpp), its range and glide do not.
inline constexpr Row mix{"mix", "", 0, 1, 1, 0.03};

// The side-chain key's rows, shared by the compressor and the dynamic equaliser.
inline constexpr std::array<Row, 4> key{{
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
}};

// The equaliser has no rows of its own before its bands.
inline constexpr std::array<Row, 3> eq_band{{
    {"frequency", "Hz", 20, 20000, 1000, 0.03},
    {"q", "", 0.1, 18, 0.7071067811865476, 0.03},
    {"gain_db", "dB", -24, 24, 0, 0.03},
}};

// The dynamic equaliser's own row and the key's before its bands, then the
// rows of each band.
inline constexpr std::array<Row, 1> dynamic_eq_own{{
    {"knee_db", "dB", 0, 24, 6, 0.02},
}};
// knee_db is row 0 and the key takes rows 1 to 4.
inline constexpr std::array<Row, 5> dynamic_eq_head = join(dynamic_eq_own, key);

// Positions found here count from the start of a band: threshold_db is 2 here, but 5 + 2 = 7 for
// the first band once the head is counted.
inline constexpr std::array<Row, 8> dynamic_eq_band{{
    {"frequency", "Hz", 20, 20000, 2000, 0.03},
    {"q", "", 0.1, 18, 1, 0.03},
    {"threshold_db", "dB", -80, 0, -30, 0.02},
    {"ratio", ":1", 1, 20, 2, 0.02},
    {"attack", "s", 0.0005, 0.5, 0.01, 0.02},
    {"release", "s", 0.01, 3, 0.15, 0.02},
    {"range_db", "dB", 0, 24, 6, 0.02},
    {"gain_db", "dB", -24, 24, 0, 0.03},
}};

// The compressor's own rows, then the key's.
inline constexpr std::array<Row, 7> compressor_own{{
    {"threshold_db", "dB", -60, 0, -18, 0.02},
    {"ratio", ":1", 1, 30, 3, 0.02},
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"attack", "s", 0.0001, 0.5, 0.01, 0.02},
    {"release", "s", 0.005, 3, 0.15, 0.02},
    {"makeup_db", "dB", -12, 24, 0, 0.02},
    {"range_db", "dB", 0, 60, 60, 0.02},
}};
// The key follows seven own rows, so key_highpass is 7 and key_gain_db is 10. A new own row shifts
// all four.
inline constexpr std::array<Row, 11> compressor = join(compressor_own, key);

// push_db comes last because the limiter accepts a value list without it; a row placed before it
// would break such shorter lists.
inline constexpr std::array<Row, 3> limiter{{
    {"ceiling_db", "dBTP", -24, 0, -1, 0.02},
    {"release", "s", 0.005, 1, 0.08, 0.02},
    {"push_db", "dB", 0, 24, 0, 0.02},
}};

// The default tone is the top of its range, while the default drive of 6 dB is an amplitude factor
// of about 2.
inline constexpr std::array<Row, 4> saturation{{
    {"drive_db", "dB", 0, 36, 6, 0.03},
    {"bias", "", -1, 1, 0, 0.03},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    {"output_db", "dB", -24, 12, 0, 0.02},
}};

// Wow and flutter are percentages: the default wow of 0.08 is a ratio of 0.0008.
inline constexpr std::array<Row, 11> tape{{
    {"wow", "%", 0, 2, 0.08, 0.05},
    {"wow_rate", "Hz", 0.1, 4, 0.55, 0.05},
    {"flutter", "%", 0, 0.5, 0.03, 0.05},
    {"flutter_rate", "Hz", 2, 25, 7, 0.05},
    {"drift", "", 0, 1, 0.3, 0.05},
    {"bump_db", "dB", 0, 6, 1.5, 0.03},
    {"bump_hz", "Hz", 30, 200, 85, 0.03},
    {"hf_loss", "Hz", 1500, 22000, 16000, 0.03},
    {"hiss_db", "dBFS", -120, -40, -96, 0.03},
    {"age", "", 0, 1, 0, 0.05},
    {"saturation_db", "dBFS", -30, 30, 30, 0.03},
}};

// The -120 dB minimum lies below the -119.9 that NoiseFloor tests, so hiss, hum and rumble are off
// there. Crackle is switched off by its rate of 0, not by its level. With these defaults the block
// adds nothing.
inline constexpr std::array<Row, 9> noise_floor{{
    {"hiss_db", "dBFS", -120, -30, -120, 0.03},
    {"hiss_tone", "Hz", 500, 20000, 8000, 0.03},
    {"hum_db", "dBFS", -120, -30, -120, 0.03},
    {"hum_hz", "Hz", 45, 65, 60, 0.1},
    {"hum_harmonics", "", 0, 1, 0.3, 0.03},
    {"crackle", "/s", 0, 60, 0, 0.05},
    {"crackle_db", "dBFS", -60, -6, -30, 0.03},
    {"rumble_db", "dBFS", -120, -30, -120, 0.03},
    {"follow", "", 0, 1, 1, 0.05},
}};

// Size glides over 0.3 s, longer than any other row of this table.
inline constexpr std::array<Row, 13> reverb{{
    {"size", "", 0, 1, 0.5, 0.3},
    {"decay", "s", 0.1, 20, 1.8, 0.05},
    {"predelay", "s", 0, 0.3, 0.02, 0.1},
    {"damping", "", 0, 1, 0.4, 0.05},
    {"damping_hz", "Hz", 500, 16000, 4500, 0.05},
    {"diffusion", "", 0, 1, 0.7, 0.05},
    {"modulation", "", 0, 1, 0.3, 0.05},
    {"width", "", 0, 1, 1, 0.03},
    {"early", "", 0, 1, 0.3, 0.03},
    {"low_cut", "Hz", 20, 1000, 80, 0.03},
    {"high_cut", "Hz", 1000, 20000, 12000, 0.03},
    {"mono_below", "Hz", 20, 1000, 20, 0.03},
    {"bass_ratio", "", 0.5, 2, 1, 0.05},
}};

// Both cuts default to the outer ends of their ranges, unlike the reverb's 80 and 12000 Hz.
inline constexpr std::array<Row, 5> impulse{{
    {"predelay", "s", 0, 0.3, 0, 0.1},
    {"gain_db", "dB", -24, 24, 0, 0.02},
    {"low_cut", "Hz", 20, 1000, 20, 0.03},
    {"high_cut", "Hz", 1000, 20000, 20000, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

inline constexpr std::array<Row, 7> delay{{
    {"time", "s", 0.01, 2, 0.375, 0.25},
    {"feedback", "", 0, 0.95, 0.35, 0.03},
    {"tone", "Hz", 500, 20000, 4500, 0.03},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"wobble", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"drive", "", 0, 1, 0.2, 0.03},
}};

// Depth and delay are in milliseconds, whereas the delay block's time is in seconds; the glide
// column stays in seconds.
inline constexpr std::array<Row, 5> chorus{{
    {"rate", "Hz", 0.05, 8, 0.6, 0.05},
    {"depth", "ms", 0, 10, 2.5, 0.05},
    {"delay", "ms", 1, 30, 8, 0.2},
    {"spread", "", 0, 1, 1, 0.05},
    {"feedback", "", -0.6, 0.6, 0, 0.03},
}};

// Here width reaches 2 with 1 in the middle, while the reverb's width ends at 1.
inline constexpr std::array<Row, 2> width{{
    {"width", "", 0, 2, 1, 0.03},
    {"bass_mono", "Hz", 0, 500, 0, 0.05},
}};

// The lowest gain, -60 dB, is a factor of 0.001 and not silence.
inline constexpr std::array<Row, 2> gain{{
    {"gain_db", "dB", -60, 24, 0, 0.02},
    {"pan", "", -1, 1, 0, 0.03},
}};

// Range is signed and in octaves: 3 above 320 Hz is 2560 Hz, and -3 is 40 Hz.
inline constexpr std::array<Row, 6> envelope_filter{{
    {"frequency", "Hz", 60, 5000, 320, 0.03},
    {"range", "oct", -5, 5, 3, 0.03},
    {"sensitivity_db", "dB", -24, 48, 12, 0.02},
    {"attack", "s", 0.0005, 0.2, 0.004, 0.02},
    {"release", "s", 0.005, 2, 0.15, 0.02},
    {"q", "", 0.5, 12, 3, 0.03},
}};

// Each rotor has its own slow and fast rates and its own rise and fall times; by default the drum
// changes speed more slowly than the horn.
inline constexpr std::array<Row, 13> rotary{{
    {"speed", "", 0, 1, 0, 0.02},
    {"horn_slow", "Hz", 0, 3, 0.8, 0.05},
    {"horn_fast", "Hz", 2, 10, 6.75, 0.05},
    {"drum_slow", "Hz", 0, 3, 0.67, 0.05},
    {"drum_fast", "Hz", 2, 10, 5.7, 0.05},
    {"horn_rise", "s", 0.05, 5, 0.3, 0.05},
    {"horn_fall", "s", 0.05, 5, 0.6, 0.05},
    {"drum_rise", "s", 0.1, 10, 1.7, 0.05},
    {"drum_fall", "s", 0.1, 10, 2.2, 0.05},
    {"doppler", "", 0, 2, 1, 0.05},
    {"width", "", 0, 1, 0.75, 0.05},
    {"horn_db", "dB", -12, 12, 0, 0.03},
    {"reflection", "", 0, 1, 0.4, 0.05},
}};

// Centre and depth together can ask for 12000 * 16 = 192000 Hz, so Motion clamps the cutoff
// itself. The minimum q of 0.5 keeps its division by q away from zero.
inline constexpr std::array<Row, 7> motion{{
    {"frequency", "Hz", 80, 12000, 1800, 0.05},
    {"depth", "oct", 0, 4, 1, 0.05},
    {"rate", "Hz", 0.01, 2, 0.07, 0.05},
    {"drift", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 0.5, 0.05},
    {"q", "", 0.5, 6, 0.9, 0.05},
    {"pan", "", 0, 1, 0.2, 0.05},
}};

// The nine bars fill rows 0 to 8 and level follows as row 9. The values carry no unit, and all ten
// rows share one range, default and glide.
inline constexpr std::array<Row, 10> drawbars{{
    {"bar_16", "", 0, 4, 1, 0.01},
    {"bar_5_13", "", 0, 4, 1, 0.01},
    {"bar_8", "", 0, 4, 1, 0.01},
    {"bar_4", "", 0, 4, 1, 0.01},
    {"bar_2_23", "", 0, 4, 1, 0.01},
    {"bar_2", "", 0, 4, 1, 0.01},
    {"bar_1_35", "", 0, 4, 1, 0.01},
    {"bar_1_13", "", 0, 4, 1, 0.01},
    {"bar_1", "", 0, 4, 1, 0.01},
    {"level", "", 0, 4, 1, 0.01},
}};

// per_bar has to stay last: Motor uses its position as the number of gliding rows and as the size
// of its smoother array. A row added after it would get no smoother. The long glide of rate is the
// motor's inertia.
inline constexpr std::array<Row, 6> motor{{
    {"rate", "Hz", 0, 12, 4.5, 0.35},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"crossover", "Hz", 150, 5000, 1400, 0.05},
    {"upper", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"per_bar", "", 0, 1, 0, 0.01},
}};

// Body and early bottom out at -48 dB, a factor of about 0.004, so their minimum is not zero.
inline constexpr std::array<Row, 7> soundboard{{
    {"body", "dB", -48, 0, -14, 0.05},
    {"size", "", 0, 1, 0.5, 0.2},
    {"decay", "s", 0.03, 0.8, 0.18, 0.1},
    {"tone", "", -1, 1, 0, 0.05},
    {"early", "dB", -48, 0, -16, 0.05},
    {"room", "", 0, 1, 0.3, 0.3},
    {"width", "", 0, 1, 0.7, 0.05},
}};

// Damping is a frequency here; in the reverb and the plate it runs from 0 to 1 beside a separate
// damping_hz.
inline constexpr std::array<Row, 4> string_resonance{{
    {"amount", "dB", -60, 0, -12, 0.03},
    {"decay", "s", 0.2, 20, 5, 0.1},
    {"damping", "Hz", 500, 20000, 4000, 0.05},
    {"spread", "", 0, 1, 0.6, 0.05},
}};

// Rate starts at 0.1 Hz, so unlike the motor's it cannot be set to a standstill within its range.
inline constexpr std::array<Row, 4> tremolo{{
    {"rate", "Hz", 0.1, 16, 4.5, 0.12},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 1, 0.05},
    {"shape", "", 0, 1, 0, 0.05},
}};

// Both gains default to 0 dB and reach 18 dB either way, factors of about 7.9 and 0.126.
inline constexpr std::array<Row, 4> transient{{
    {"attack_db", "dB", -18, 18, 0, 0.02},
    {"sustain_db", "dB", -18, 18, 0, 0.02},
    {"speed", "s", 0.002, 0.05, 0.012, 0.02},
    {"release", "s", 0.02, 2, 0.25, 0.02},
}};

// Depth has a glide of zero, as does the plate's predelay; code that divides by the glide time has
// to allow for that.
inline constexpr std::array<Row, 2> scanner{{
    {"rate", "Hz", 1, 12, 7, 0.12},
    {"depth", "ms", 0, 1.5, 0.65, 0},
}};

// The predelay range is half the reverb's, so values cannot be carried over unchecked.
inline constexpr std::array<Row, 6> plate{{
    {"decay", "s", 0.5, 8, 2.4, 0.05},
    {"predelay", "s", 0, 0.15, 0.01, 0},
    {"damping", "", 0, 1, 0.5, 0.05},
    {"damping_hz", "Hz", 1000, 16000, 5000, 0.05},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

// Feedback is signed and its size stays below 1, so the loop dies away with either polarity.
inline constexpr std::array<Row, 5> phaser{{
    {"rate", "Hz", 0.02, 10, 0.4, 0.1},
    {"depth", "oct", 0, 6, 3, 0.05},
    {"centre", "Hz", 100, 4000, 700, 0.05},
    {"feedback", "", -0.9, 0.9, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
}};

// Delay is in milliseconds but depth is a plain 0 to 1, unlike the chorus, whose depth is in
// milliseconds too.
inline constexpr std::array<Row, 6> flanger{{
    {"delay", "ms", 0.1, 10, 2, 0.1},
    {"depth", "", 0, 1, 0.7, 0.05},
    {"rate", "Hz", 0.02, 5, 0.2, 0.1},
    {"feedback", "", -0.95, 0.95, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
}};

// Tone ends at 4500 Hz, which is also its default, so it can only be turned down.
inline constexpr std::array<Row, 4> spring{{
    {"decay", "s", 0.5, 6, 2, 0.05},
    {"tone", "Hz", 1000, 4500, 4500, 0.03},
    {"drive_db", "dB", 0, 24, 6, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

// Bass, mid and treble are positions from 0 to 1 with 0.5 in the middle, not gains in decibels.
inline constexpr std::array<Row, 6> amp{{
    {"drive_db", "dB", 0, 36, 12, 0.03},
    {"bass", "", 0, 1, 0.5, 0.05},
    {"mid", "", 0, 1, 0.5, 0.05},
    {"treble", "", 0, 1, 0.5, 0.05},
    {"sag", "", 0, 1, 0.3, 0.05},
    {"output_db", "dB", -24, 12, 0, 0.02},
}};

// Bits is a double like every other value, so it can be fractional; 12 bits stand for 4096 levels.
inline constexpr std::array<Row, 3> crush{{
    {"rate", "Hz", 1000, 48000, 26040, 0.05},
    {"bits", "bits", 1, 24, 12, 0.05},
    {"jitter", "", 0, 1, 0, 0.05},
}};

}  // namespace vorn_dsp::chain::params
