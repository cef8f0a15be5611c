#include "dsp/chain/src/kinds.h"

#include <algorithm>
#include <array>
#include <span>

namespace vorn_dsp::chain {

namespace {

struct Row {
  std::string_view name;
  std::string_view unit;
  double min;
  double max;
  double default_value;
  double glide;
};

constexpr double sqrt_half = 0.7071067811865476;

// The block catalog: per kind, the rows before the bands, the rows of one band
// (banded kinds only) and then "mix", which every kind ends with.
constexpr Row mix_row{"mix", "", 0, 1, 1, 0.03};

constexpr std::array<Row, 3> eq_band{{
    {"frequency", "Hz", 20, 20000, 1000, 0.03},
    {"q", "", 0.1, 18, sqrt_half, 0.03},
    {"gain_db", "dB", -24, 24, 0, 0.03},
}};

constexpr std::array<Row, 5> dynamic_eq_head{{
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
}};

constexpr std::array<Row, 8> dynamic_eq_band{{
    {"frequency", "Hz", 20, 20000, 2000, 0.03},
    {"q", "", 0.1, 18, 1, 0.03},
    {"threshold_db", "dB", -80, 0, -30, 0.02},
    {"ratio", ":1", 1, 20, 2, 0.02},
    {"attack", "s", 0.0005, 0.5, 0.01, 0.02},
    {"release", "s", 0.01, 3, 0.15, 0.02},
    {"range_db", "dB", 0, 24, 6, 0.02},
    {"gain_db", "dB", -24, 24, 0, 0.03},
}};

constexpr std::array<Row, 11> compressor_rows{{
    {"threshold_db", "dB", -60, 0, -18, 0.02},
    {"ratio", ":1", 1, 30, 3, 0.02},
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"attack", "s", 0.0001, 0.5, 0.01, 0.02},
    {"release", "s", 0.005, 3, 0.15, 0.02},
    {"makeup_db", "dB", -12, 24, 0, 0.02},
    {"range_db", "dB", 0, 60, 60, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
}};

constexpr std::array<Row, 3> limiter_rows{{
    {"ceiling_db", "dBTP", -24, 0, -1, 0.02},
    {"release", "s", 0.005, 1, 0.08, 0.02},
    {"push_db", "dB", 0, 24, 0, 0.02},
}};

constexpr std::array<Row, 4> saturation_rows{{
    {"drive_db", "dB", 0, 36, 6, 0.03},
    {"bias", "", -1, 1, 0, 0.03},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    {"output_db", "dB", -24, 12, 0, 0.02},
}};

constexpr std::array<Row, 11> tape_rows{{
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

constexpr std::array<Row, 9> noise_floor_rows{{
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

constexpr std::array<Row, 13> reverb_rows{{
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

constexpr std::array<Row, 5> impulse_rows{{
    {"predelay", "s", 0, 0.3, 0, 0.1},
    {"gain_db", "dB", -24, 24, 0, 0.02},
    {"low_cut", "Hz", 20, 1000, 20, 0.03},
    {"high_cut", "Hz", 1000, 20000, 20000, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

constexpr std::array<Row, 7> delay_rows{{
    {"time", "s", 0.01, 2, 0.375, 0.25},
    {"feedback", "", 0, 0.95, 0.35, 0.03},
    {"tone", "Hz", 500, 20000, 4500, 0.03},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"wobble", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"drive", "", 0, 1, 0.2, 0.03},
}};

constexpr std::array<Row, 5> chorus_rows{{
    {"rate", "Hz", 0.05, 8, 0.6, 0.05},
    {"depth", "ms", 0, 10, 2.5, 0.05},
    {"delay", "ms", 1, 30, 8, 0.2},
    {"spread", "", 0, 1, 1, 0.05},
    {"feedback", "", -0.6, 0.6, 0, 0.03},
}};

constexpr std::array<Row, 2> width_rows{{
    {"width", "", 0, 2, 1, 0.03},
    {"bass_mono", "Hz", 0, 500, 0, 0.05},
}};

constexpr std::array<Row, 2> gain_rows{{
    {"gain_db", "dB", -60, 24, 0, 0.02},
    {"pan", "", -1, 1, 0, 0.03},
}};

constexpr std::array<Row, 6> envelope_filter_rows{{
    {"frequency", "Hz", 60, 5000, 320, 0.03},
    {"range", "oct", -5, 5, 3, 0.03},
    {"sensitivity_db", "dB", -24, 48, 12, 0.02},
    {"attack", "s", 0.0005, 0.2, 0.004, 0.02},
    {"release", "s", 0.005, 2, 0.15, 0.02},
    {"q", "", 0.5, 12, 3, 0.03},
}};

constexpr std::array<Row, 13> rotary_rows{{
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

constexpr std::array<Row, 7> motion_rows{{
    {"frequency", "Hz", 80, 12000, 1800, 0.05},
    {"depth", "oct", 0, 4, 1, 0.05},
    {"rate", "Hz", 0.01, 2, 0.07, 0.05},
    {"drift", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 0.5, 0.05},
    {"q", "", 0.5, 6, 0.9, 0.05},
    {"pan", "", 0, 1, 0.2, 0.05},
}};

constexpr std::array<Row, 10> drawbars_rows{{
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

constexpr std::array<Row, 6> motor_rows{{
    {"rate", "Hz", 0, 12, 4.5, 0.35},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"crossover", "Hz", 150, 5000, 1400, 0.05},
    {"upper", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"per_bar", "", 0, 1, 0, 0.01},
}};

constexpr std::array<Row, 7> soundboard_rows{{
    {"body", "dB", -48, 0, -14, 0.05},
    {"size", "", 0, 1, 0.5, 0.2},
    {"decay", "s", 0.03, 0.8, 0.18, 0.1},
    {"tone", "", -1, 1, 0, 0.05},
    {"early", "dB", -48, 0, -16, 0.05},
    {"room", "", 0, 1, 0.3, 0.3},
    {"width", "", 0, 1, 0.7, 0.05},
}};

constexpr std::array<Row, 4> string_resonance_rows{{
    {"amount", "dB", -60, 0, -12, 0.03},
    {"decay", "s", 0.2, 20, 5, 0.1},
    {"damping", "Hz", 500, 20000, 4000, 0.05},
    {"spread", "", 0, 1, 0.6, 0.05},
}};

constexpr std::array<Row, 4> tremolo_rows{{
    {"rate", "Hz", 0.1, 16, 4.5, 0.12},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 1, 0.05},
    {"shape", "", 0, 1, 0, 0.05},
}};

constexpr std::array<Row, 4> transient_rows{{
    {"attack_db", "dB", -18, 18, 0, 0.02},
    {"sustain_db", "dB", -18, 18, 0, 0.02},
    {"speed", "s", 0.002, 0.05, 0.012, 0.02},
    {"release", "s", 0.02, 2, 0.25, 0.02},
}};

constexpr std::array<Row, 2> scanner_rows{{
    {"rate", "Hz", 1, 12, 7, 0.12},
    {"depth", "ms", 0, 1.5, 0.65, 0},
}};

constexpr std::array<Row, 6> plate_rows{{
    {"decay", "s", 0.5, 8, 2.4, 0.05},
    {"predelay", "s", 0, 0.15, 0.01, 0},
    {"damping", "", 0, 1, 0.5, 0.05},
    {"damping_hz", "Hz", 1000, 16000, 5000, 0.05},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

constexpr std::array<Row, 5> phaser_rows{{
    {"rate", "Hz", 0.02, 10, 0.4, 0.1},
    {"depth", "oct", 0, 6, 3, 0.05},
    {"centre", "Hz", 100, 4000, 700, 0.05},
    {"feedback", "", -0.9, 0.9, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
}};

constexpr std::array<Row, 6> flanger_rows{{
    {"delay", "ms", 0.1, 10, 2, 0.1},
    {"depth", "", 0, 1, 0.7, 0.05},
    {"rate", "Hz", 0.02, 5, 0.2, 0.1},
    {"feedback", "", -0.95, 0.95, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
}};

constexpr std::array<Row, 4> spring_rows{{
    {"decay", "s", 0.5, 6, 2, 0.05},
    {"tone", "Hz", 1000, 4500, 4500, 0.03},
    {"drive_db", "dB", 0, 24, 6, 0.03},
    {"width", "", 0, 1, 1, 0.03},
}};

constexpr std::array<Row, 6> amp_rows{{
    {"drive_db", "dB", 0, 36, 12, 0.03},
    {"bass", "", 0, 1, 0.5, 0.05},
    {"mid", "", 0, 1, 0.5, 0.05},
    {"treble", "", 0, 1, 0.5, 0.05},
    {"sag", "", 0, 1, 0.3, 0.05},
    {"output_db", "dB", -24, 12, 0, 0.02},
}};

constexpr std::array<Row, 3> crush_rows{{
    {"rate", "Hz", 1000, 48000, 26040, 0.05},
    {"bits", "bits", 1, 24, 12, 0.05},
    {"jitter", "", 0, 1, 0, 0.05},
}};

struct Table {
  std::string_view name;
  std::span<const Row> head;  // rows before the bands (all rows for unbanded kinds)
  std::span<const Row> band;  // rows repeated per band
  double mix_default;
  bool sends;
};

const std::array<Table, kind_count> catalog{{
    {"eq", {}, eq_band, 1, false},
    {"dynamic_eq", dynamic_eq_head, dynamic_eq_band, 1, false},
    {"compressor", compressor_rows, {}, 1, false},
    {"limiter", limiter_rows, {}, 1, false},
    {"saturation", saturation_rows, {}, 1, false},
    {"tape", tape_rows, {}, 1, false},
    {"noise_floor", noise_floor_rows, {}, 1, false},
    {"reverb", reverb_rows, {}, 0.25, true},
    {"impulse", impulse_rows, {}, 0.25, true},
    {"delay", delay_rows, {}, 0.25, true},
    {"chorus", chorus_rows, {}, 0.5, true},
    {"width", width_rows, {}, 1, false},
    {"gain", gain_rows, {}, 1, false},
    {"envelope_filter", envelope_filter_rows, {}, 1, false},
    {"rotary", rotary_rows, {}, 1, true},
    {"motion", motion_rows, {}, 1, false},
    {"drawbars", drawbars_rows, {}, 1, false},
    {"motor", motor_rows, {}, 1, false},
    {"soundboard", soundboard_rows, {}, 1, false},
    {"string_resonance", string_resonance_rows, {}, 0.25, true},
    {"tremolo", tremolo_rows, {}, 1, false},
    {"transient", transient_rows, {}, 1, false},
    {"scanner", scanner_rows, {}, 1, false},
    {"plate", plate_rows, {}, 1, true},
    {"phaser", phaser_rows, {}, 1, false},
    {"flanger", flanger_rows, {}, 1, false},
    {"spring", spring_rows, {}, 1, true},
    {"amp", amp_rows, {}, 1, false},
    {"crush", crush_rows, {}, 1, false},
}};

const Table& table(KindId id) noexcept { return catalog[static_cast<std::size_t>(id)]; }

ParamRef ref(const Row& r, std::optional<std::size_t> band) {
  return ParamRef{band, r.name, r.unit, r.min, r.max, r.default_value, r.glide};
}

std::vector<ParamRef> rows_for(KindId id, std::size_t bands) {
  const Table& t = table(id);
  std::vector<ParamRef> out;
  out.reserve(t.head.size() + bands * t.band.size() + 1);
  for (const Row& r : t.head) out.push_back(ref(r, std::nullopt));
  for (std::size_t i = 0; i < bands; ++i)
    for (const Row& r : t.band) out.push_back(ref(r, i));
  ParamRef mix = ref(mix_row, std::nullopt);
  mix.default_value = t.mix_default;
  out.push_back(mix);
  return out;
}

}  // namespace

std::string_view kind_name(KindId id) noexcept { return table(id).name; }

bool sends(KindId id) noexcept { return table(id).sends; }

std::size_t Kind::bands() const noexcept {
  if (const auto* eq = std::get_if<Eq>(&config)) return eq->bands.size();
  if (const auto* dyn = std::get_if<DynamicEq>(&config)) return dyn->bands.size();
  return 0;
}

std::vector<ParamRef> Kind::params() const { return rows_for(id(), bands()); }

std::size_t Kind::param_count() const noexcept {
  const Table& t = table(id());
  return t.head.size() + bands() * t.band.size() + 1;
}

std::vector<ParamRef> catalog_rows(KindId id) { return rows_for(id, table(id).band.empty() ? 0 : 1); }

std::string_view text(Field f) noexcept { return f == Field::Environment ? "Environment" : "Attitude"; }

BlockSpec BlockSpec::make(Kind kind, Field field) {
  std::vector<double> values;
  for (const ParamRef& r : kind.params()) values.push_back(r.default_value);
  return BlockSpec{std::move(kind), std::move(values), field};
}

ChainResult<BlockSpec> BlockSpec::with(BlockSpec spec, std::string_view name, std::optional<std::size_t> band,
                                       double value) {
  const std::vector<ParamRef> rows = spec.kind.params();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const ParamRef& r) { return r.name == name && r.band == band; });
  if (row == rows.end()) return std::unexpected(ChainError::of(ChainError::Code::UnknownParam));
  const auto i = static_cast<std::size_t>(row - rows.begin());
  // NaN stays NaN (prepare refuses it); infinities clamp to the bounds.
  double v = value;
  if (v < row->min) v = row->min;
  if (v > row->max) v = row->max;
  // A spec whose values are out of step with its kind keeps its wrong count,
  // so that prepare still refuses it with Values.
  if (i < spec.values.size()) spec.values[i] = v;
  return spec;
}

}  // namespace vorn_dsp::chain
