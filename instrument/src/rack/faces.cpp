/*
 * Holds the table of unit faces and turns knob values and parameter keys into the text a rack
 * shows. A face names its front knobs by parameter key, and each knob carries a Display that says
 * how its number is written. `display_for` picks a Display from a unit string instead, for
 * parameters outside that table. `Display::text` formats a value, while `Display::json` describes
 * the same rule as data. The tables are constant and the functions keep no state between calls.
 */
#include "instrument/src/rack/faces.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/src/unicode.h"

namespace vorn_instrument::rack {

namespace {

using Hz = Display::Hz;
using Seconds = Display::Seconds;
using Ms = Display::Ms;
using Db = Display::Db;
using Ratio = Display::Ratio;
using Percent = Display::Percent;
using Plain = Display::Plain;

// Keys are paths into the unit's block: "bands.0.gain_db" is the gain of the first band. The
// default block has four bands, and the fourth has no front knob.
const Front eq_fronts[] = {{{Db{}}, "bands.0.gain_db", "Low"}, {{Db{}}, "bands.1.gain_db", "Mid"},
                           {{Db{}}, "bands.2.gain_db", "High"}};
// Times are stored in seconds, so the scale of 1000 turns an attack of 0.01 into "10 ms". A ratio
// of 3 reads "3:1".
const Front compressor_fronts[] = {{{Db{}}, "threshold_db", "Threshold"},
                                   {{Ratio{}}, "ratio", "Ratio"},
                                   {{Ms{1000.0}}, "attack", "Attack"},
                                   {{Ms{1000.0}}, "release", "Release"}};
const Front limiter_fronts[] = {{{Db{}}, "ceiling_db", "Ceiling"},
                                {{Db{}}, "push_db", "Push"},
                                {{Ms{1000.0}}, "release", "Release"}};
const Front saturation_fronts[] = {{{Db{}}, "drive_db", "Drive"},
                                   {{Hz{}}, "tone", "Tone"},
                                   {{Db{}}, "output_db", "Output"},
                                   {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// Drive runs backwards: its scale goes from 30 down to -30, so a lower `saturation_db` shows a
// higher number. The default 12 gives (12 - 30) / (-30 - 30) = 0.3, shown as "30". Flutter reaches
// 100 at 0.25, so 0.04 shows "16".
const Front tape_fronts[] = {{{Percent{30.0, -30.0}}, "saturation_db", "Drive"},
                             {{Percent{0.0, 1.0}}, "wow", "Wow"},
                             {{Percent{0.0, 0.25}}, "flutter", "Flutter"},
                             {{Hz{}}, "hf_loss", "Tone"}};
const Front amp_fronts[] = {{{Db{}}, "drive_db", "Drive"},
                            {{Percent{0.0, 1.0}}, "bass", "Bass"},
                            {{Percent{0.0, 1.0}}, "mid", "Middle"},
                            {{Percent{0.0, 1.0}}, "treble", "Treble"}};
const Front crush_fronts[] = {{{Hz{}}, "rate", "Rate"},
                              {{Plain{"bits"}}, "bits", "Bits"},
                              {{Percent{0.0, 1.0}}, "jitter", "Jitter"},
                              {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// The scale ends differ per knob: a depth of 3.6 out of 6 shows "60" and a feedback of 0.36 out of
// 0.9 shows "40".
const Front phaser_fronts[] = {{{Hz{}}, "rate", "Rate"},
                               {{Percent{0.0, 6.0}}, "depth", "Depth"},
                               {{Percent{0.0, 0.9}}, "feedback", "Feedback"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front flanger_fronts[] = {{{Hz{}}, "rate", "Rate"},
                                {{Percent{0.0, 1.0}}, "depth", "Depth"},
                                {{Percent{0.0, 0.95}}, "feedback", "Feedback"},
                                {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// Also the ensemble's.
const Front chorus_fronts[] = {{{Hz{}}, "rate", "Rate"},
                               {{Ms{1.0}}, "depth", "Depth"},
                               {{Percent{0.0, 1.0}}, "spread", "Spread"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front tremolo_fronts[] = {{{Hz{}}, "rate", "Rate"},
                                {{Percent{0.0, 1.0}}, "depth", "Depth"},
                                {{Percent{0.0, 1.0}}, "shape", "Shape"},
                                {{Percent{0.0, 1.0}}, "spread", "Spread"}};
// Doppler's scale ends at 2, so a value of 1 shows "50".
const Front rotary_fronts[] = {{{Percent{0.0, 1.0}}, "speed", "Speed"},
                               {{Percent{0.0, 2.0}}, "doppler", "Doppler"},
                               {{Percent{0.0, 1.0}}, "width", "Width"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front envelope_filter_fronts[] = {{{Db{}}, "sensitivity_db", "Sense"},
                                        {{Plain{"oct"}}, "range", "Range"},
                                        {{Plain{""}}, "q", "Peak"},
                                        {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// A time of 0.375 shows "375 ms", and a feedback of 0.35 out of 0.95 shows "37".
const Front delay_fronts[] = {{{Ms{1000.0}}, "time", "Time"},
                              {{Percent{0.0, 0.95}}, "feedback", "Feedback"},
                              {{Hz{}}, "tone", "Tone"},
                              {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front plate_fronts[] = {{{Seconds{}}, "decay", "Decay"},
                              {{Ms{1000.0}}, "predelay", "Pre-delay"},
                              {{Hz{}}, "damping_hz", "Tone"},
                              {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front spring_fronts[] = {{{Seconds{}}, "decay", "Decay"},
                               {{Hz{}}, "tone", "Tone"},
                               {{Db{}}, "drive_db", "Drive"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front reverb_fronts[] = {{{Percent{0.0, 1.0}}, "size", "Size"},
                               {{Seconds{}}, "decay", "Decay"},
                               {{Ms{1000.0}}, "predelay", "Pre-delay"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// Percent does not clamp, so the default width of 1.3 shows "130".
const Front width_fronts[] = {{{Percent{0.0, 1.0}}, "width", "Width"},
                              {{Hz{}}, "bass_mono", "Mono bass"},
                              {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front gain_fronts[] = {{{Db{}}, "gain_db", "Level"}, {{Percent{0.0, 1.0}}, "pan", "Pan"}};
const Front noise_floor_fronts[] = {{{Db{}}, "hiss_db", "Hiss"},
                                    {{Db{}}, "hum_db", "Hum"},
                                    {{Plain{"/s"}}, "crackle", "Crackle"}};
const Front transient_fronts[] = {{{Db{}}, "attack_db", "Attack"},
                                  {{Db{}}, "sustain_db", "Sustain"},
                                  {{Percent{0.0, 1.0}}, "mix", "Mix"}};
const Front motion_fronts[] = {{{Hz{}}, "rate", "Rate"},
                               {{Percent{0.0, 1.0}}, "depth", "Depth"},
                               {{Percent{0.0, 1.0}}, "mix", "Mix"}};
// The two band knobs reach the first band only.
const Front dynamic_eq_fronts[] = {{{Db{}}, "bands.0.threshold_db", "Threshold"},
                                   {{Db{}}, "bands.0.range_db", "Range"},
                                   {{Percent{0.0, 1.0}}, "mix", "Mix"}};

// In the order of unit_types.
const Face faces[] = {
    {"eq", "EQ", eq_fronts},
    {"compressor", "Compressor", compressor_fronts},
    {"limiter", "Limiter", limiter_fronts},
    {"saturation", "Saturation", saturation_fronts},
    {"tape", "Tape", tape_fronts},
    {"amp", "Amp", amp_fronts},
    {"crush", "Crush", crush_fronts},
    {"phaser", "Phaser", phaser_fronts},
    {"flanger", "Flanger", flanger_fronts},
    {"chorus", "Chorus", chorus_fronts},
    {"tremolo", "Tremolo", tremolo_fronts},
    {"rotary", "Rotary", rotary_fronts},
    {"envelope_filter", "Envelope filter", envelope_filter_fronts},
    {"delay", "Delay", delay_fronts},
    {"plate", "Plate", plate_fronts},
    {"spring", "Spring", spring_fronts},
    {"reverb", "Room reverb", reverb_fronts},
    {"width", "Width", width_fronts},
    {"gain", "Level", gain_fronts},
    {"ensemble", "Ensemble", chorus_fronts},
    {"noise_floor", "Noise floor", noise_floor_fronts},
    {"transient", "Transient", transient_fronts},
    {"motion", "Motion", motion_fronts},
    {"dynamic_eq", "Dynamic EQ", dynamic_eq_fronts},
};
// Compares counts only. It catches a type added to one list and not the other, but the matching
// order has to be kept by hand.
static_assert(std::size(faces) == unit_types.size());

// The menu types are the first 18 unit types.
constexpr std::size_t menu_count = 18;

// Gives the word to show for a value that has no digits, and nothing for a finite one. The
// formatters call it before `fixed`, which expects finite input.
std::optional<std::string> not_finite(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return std::nullopt;
}

// printf's "%.{decimals}f" of a finite value.
std::string fixed(unsigned decimals, double value) {
  // The largest double has 309 digits before the point. With a sign, the point and the decimals
  // that still fits, so the conversion cannot run out of room and its error code is not checked.
  std::string out(320 + decimals, '\0');
  const auto done = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                                  static_cast<int>(decimals));
  out.resize(static_cast<std::size_t>(done.ptr - out.data()));
  return out;
}

// "damping_hz" gives "damping" and "low_cut" gives "low cut". All "_db" endings go before any
// "_hz" ending is looked at, so "x_hz_db" loses both while "x_db_hz" keeps its "db".
std::string strip_units(std::string_view name) {
  while (name.ends_with("_db")) name.remove_suffix(3);
  while (name.ends_with("_hz")) name.remove_suffix(3);
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace

bool is_unit_type(std::string_view type) noexcept {
  return std::find(unit_types.begin(), unit_types.end(), type) != unit_types.end();
}

// Looks up by type, not by label, and the two can differ: "reverb" is labelled "Room reverb" and
// "gain" is labelled "Level". An unknown type gives nothing.
std::optional<Face> face(std::string_view type) noexcept {
  for (const Face& f : faces) {
    if (f.type == type) return f;
  }
  return std::nullopt;
}

// The search stops after the menu part, and "not found" is that same stop position, not the end of
// the list. "gain", the nineteenth type, is therefore false.
bool in_menu(std::string_view type) noexcept {
  return std::find(unit_types.begin(), unit_types.begin() + menu_count, type) != unit_types.begin() + menu_count;
}

// Lists the settings of a type that take one of a few fixed values. An empty result means the type
// has none listed here, and an unknown type gives the same.
std::vector<OptionChoices> option_choices(std::string_view type) {
  using vorn_base::json::Value;
  const auto texts = [](std::initializer_list<const char*> words) {
    std::vector<Value> out;
    for (const char* w : words) out.emplace_back(w);
    return out;
  };
  // Kept as integers, like the whole numbers in the default blocks, so 4 stages is a number and
  // not text.
  const auto numbers = [](std::initializer_list<std::uint64_t> ns) {
    std::vector<Value> out;
    for (const std::uint64_t n : ns) out.emplace_back(n);
    return out;
  };
  if (type == "amp") return {{"cabinet", texts({"combo", "suitcase", "bass", "none"})}};
  if (type == "crush") return {{"filter", texts({"none", "sampler"})}};
  if (type == "phaser") return {{"stages", numbers({4, 6, 8})}};
  if (type == "spring") return {{"springs", numbers({2, 3})}};
  if (type == "flanger") return {{"through_zero", {Value(false), Value(true)}}};
  if (type == "saturation") {
    return {{"curve", texts({"tape", "tube", "transformer"})}, {"oversampling", numbers({1, 2, 4})}};
  }
  if (type == "compressor") return {{"detector", texts({"peak", "rms"})}};
  if (type == "envelope_filter") return {{"shape", texts({"lowpass", "bandpass"})}};
  return {};
}

Display display_for(std::string_view unit, double min, double max) {
  // The larger magnitude becomes 100, so a range of -1 to 0.5 is scaled from 0 to 1 and -0.5 shows
  // "-50".
  if (unit.empty()) return {Percent{0.0, std::fmax(std::fabs(min), std::fabs(max))}};
  if (unit == "%") return {Plain{"%"}};
  // Chosen by the top of the range, not by the current value, so a knob keeps one unit over its
  // whole travel. With a maximum of 2, 0.12 shows "120 ms"; with a maximum of 20, 2.1 shows "2.1
  // s".
  if (unit == "s") return max <= 3.0 ? Display{Ms{1000.0}} : Display{Seconds{}};
  if (unit == "Hz") return {Hz{}};
  if (unit == "ms") return {Ms{1.0}};
  if (unit == "dB" || unit == "dBFS" || unit == "dBTP") return {Db{}};
  if (unit == ":1") return {Ratio{}};
  if (unit == "/s") return {Plain{"/s"}};
  if (unit == "oct") return {Plain{"oct"}};
  if (unit == "bits") return {Plain{"bits"}};
  // An unrecognized unit still shows its number, but without the unit.
  return {Plain{""}};
}

std::string trim(unsigned decimals, double value) {
  if (auto word = not_finite(value)) return *word;
  std::string out = fixed(decimals, value);
  // Zeros are removed only after a decimal point; otherwise "100" would shrink to "1". "10.0"
  // becomes "10" and "2.50" becomes "2.5".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string Display::text(double x) const {
  if (auto word = not_finite(x)) return *word;
  // The call operators receive only the kind, so the value travels as a member. `std::visit` needs
  // an operator for each kind, so a kind added to Display must be handled here and in `json`
  // before either compiles.
  struct Visit {
    double x;
    std::string operator()(Hz) const {
      // The branch is picked before rounding: 18000 gives "18 kHz", 440 gives "440 Hz" and 0.55
      // gives "0.55 Hz", while 999.6 stays in hertz as "1000 Hz".
      if (x >= 1000.0) return trim(1, x / 1000.0) + " kHz";
      if (x >= 100.0) return fixed(0, x) + " Hz";
      return trim(2, x) + " Hz";
    }
    std::string operator()(Seconds) const { return trim(1, x) + " s"; }
    std::string operator()(Ms ms) const {
      const double v = x * ms.scale;
      // A finite `x` can overflow when scaled, so the product is checked again.
      if (auto word = not_finite(v)) return *word;
      // From 10 up, decimals are dropped; below that one is kept if it is not zero, as in "2.5
      // ms".
      if (v >= 10.0) return fixed(0, v) + " ms";
      return trim(1, v) + " ms";
    }
    std::string operator()(Db) const {
      // Rounded before the sign is tested, so the sign matches the digits shown: -0.04 rounds to
      // zero and reads "0.0", not a negative zero.
      const double r = std::round(x * 10.0) / 10.0;
      if (auto word = not_finite(r)) return *word;
      if (r > 0.0) return "+" + fixed(1, r);
      // Written with the minus sign U+2212. The value is negated first so that `fixed` does not
      // add a hyphen of its own.
      if (r < 0.0) return "\u2212" + fixed(1, -r);
      return "0.0";
    }
    std::string operator()(Ratio) const { return trim(1, x) + ":1"; }
    std::string operator()(Percent p) const {
      // Position along the scale from `from` to `to`, in either direction and without limits at
      // the ends. Equal ends divide by zero, and the resulting NaN or infinity is returned as a
      // word by the next line.
      double position = std::round((x - p.from) / (p.to - p.from) * 100.0);
      if (auto word = not_finite(position)) return *word;
      if (position == 0.0) position = 0.0;  // never "-0"
      return fixed(0, position);
    }
    std::string operator()(Plain plain) const {
      // Without a suffix there are two decimals and no trailing space: a q of 0.707 shows "0.71",
      // while 12 with "bits" shows "12 bits".
      if (plain.suffix.empty()) return trim(2, x);
      return trim(1, x) + " " + std::string(plain.suffix);
    }
  };
  return std::visit(Visit{x}, kind);
}

// Describes the display as a `kind` plus the numbers that kind needs: the scale for milliseconds,
// both ends for percent, the suffix for plain. The rounding rules of `text` are not part of it, so
// a reader of this JSON needs its own.
vorn_base::json::Value Display::json() const {
  vorn_base::json::Value out = vorn_base::json::Value::object();
  struct Visit {
    vorn_base::json::Value& out;
    void operator()(Hz) const { out["kind"] = "hz"; }
    void operator()(Seconds) const { out["kind"] = "seconds"; }
    void operator()(Ms ms) const {
      out["kind"] = "ms";
      out["scale"] = ms.scale;
    }
    void operator()(Db) const { out["kind"] = "db"; }
    void operator()(Ratio) const { out["kind"] = "ratio"; }
    void operator()(Percent p) const {
      out["kind"] = "percent";
      out["from"] = p.from;
      out["to"] = p.to;
    }
    void operator()(Plain plain) const {
      out["kind"] = "plain";
      out["suffix"] = plain.suffix;
    }
  };
  std::visit(Visit{out}, kind);
  return out;
}

// Makes a label from a parameter key: "bands.0.gain_db" becomes "Band 1 gain" and "low_cut"
// becomes "Low cut".
std::string words(std::string_view key) {
  std::string label;
  if (key.starts_with("bands.")) {
    std::string_view rest = key.substr(6);
    const std::size_t point = rest.find('.');
    std::string_view number = rest.substr(0, point);
    // The test for a missing second point matters: `npos + 1` wraps to 0, and the whole rest would
    // be taken as the name.
    const std::string_view name = point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1);
    // `std::from_chars` does not accept a leading plus, so one is removed by hand.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t n = 0;
    const auto read = std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole text must be digits and in range. "2x" stops early and an oversized number sets an
    // error; in both cases the label is the name alone, without a band number.
    const bool is_number = !number.empty() && read.ec == std::errc{} && read.ptr == number.data() + number.size();
    label = strip_units(name);
    if (is_number) {
      // n + 1 without wrapping at the top of the range.
      const std::string shown = n == UINT64_MAX ? "18446744073709551616" : std::to_string(n + 1);
      label = "band " + shown + " " + label;
    }
  } else {
    label = strip_units(key);
  }
  // ASCII needs no case tables: most labels are built for every knob of a rack.
  if (!label.empty() && static_cast<unsigned char>(label[0]) < 0x80) {
    if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
  }
  std::size_t pos = 0;
  // A first character that cannot be decoded leaves the label as it is.
  if (!vorn_base::unicode::next_scalar(label, pos)) return label;
  // The upper-case form may take a different number of bytes, so the label is joined anew and not
  // changed in place.
  return vorn_base::unicode::to_upper(std::string_view(label).substr(0, pos)) + label.substr(pos);
}

}  // namespace vorn_instrument::rack
