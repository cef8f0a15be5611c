/*
 * Builds test phrases, renders them through a definition and reduces the audio to numbers about
 * how the instrument behaves: loudness across velocities and keys, noise at key-up, decay, tuning,
 * brightness and voices in use. Phrase builders and signal measures are separate pieces, which
 * `measure`, `key_range`, `steps`, `series` and `kit` join render by render. The signal measures
 * take both channels and a sample rate, with times in seconds from the start, so a measure must be
 * given the times its phrase was built with. An empty optional means there was nothing to measure,
 * while a failed render ends the whole reading with its error text. No state is kept between
 * calls.
 */
#include "instrument-lab/src/voicing.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <variant>

#include "base/src/json.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/instrument_profile.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/percussion.h"

namespace vorn_instrument_lab::voicing {
namespace {

using phrase::Note;
using phrase::Phrase;

// The held length used by `steps`, `measure` and `key_range`. It is also passed to the key-up
// measures as the moment of release, so phrase and measure move together when it changes.
constexpr double note_seconds = 1.0;
constexpr double click_seconds = 0.02;
constexpr double click_hz = 8000.0;

// Pedal and controls keep the phrase's defaults; builders that need them set them on the returned
// value.
Phrase with(std::vector<Note> notes, double tail, std::uint32_t rate) {
  Phrase p;
  p.notes = std::move(notes);
  p.tail = tail;
  p.rate = rate;
  return p;
}

// Sample peak of both channels in dB, with -200 for silence. `std::max` keeps its first argument
// when the comparison is false, so a NaN sample leaves the peak as it was.
double peak_db(std::span<const float> left, std::span<const float> right) {
  double peak = 0.0;
  for (const auto channel : {left, right})
    for (const float x : channel) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  return peak > 1e-10 ? 20.0 * std::log10(peak) : -200.0;
}

// Mean power of the mono mix over [from, to), optionally above 8 kHz only
// (a fourth-order Butterworth high-pass run from the start).
double power(std::span<const float> left, std::span<const float> right, double rate, double from, double to,
             bool high) {
  const std::vector<double> mono = analysis::mono_mix(left, right);
  std::vector<double> x = mono;
  if (high) {
    // Two second-order sections in series make the fourth-order filter, and these two Q values
    // belong together: either alone gives another slope and corner. The whole signal is filtered,
    // not just the slice, so the filter has settled by `from` and its start-up isn't counted as
    // highs.
    for (const double q : {0.5411961, 1.3065630}) {
      vorn_dsp::biquad::Biquad section;
      auto c = vorn_dsp::biquad::Coefficients::rbj(vorn_dsp::biquad::FilterType::Highpass, rate, click_hz, q, 0.0);
      // If the coefficients can't be made the power reads 0, which callers see as silence.
      if (!c) return 0.0;
      section.coefficients = *c;
      for (double& s : x) s = section.process(s);
    }
  }
  // Times are clamped at 0 first, because converting a negative double to an unsigned integer is
  // undefined. At 48 kHz, 1.0 to 1.5 s covers samples 48000 up to but not including 72000.
  const auto a = static_cast<std::size_t>(std::max(0.0, from * rate));
  const auto b = std::min(x.size(), static_cast<std::size_t>(std::max(0.0, to * rate)));
  // An empty range, or one starting past the end of the render, gives 0 rather than a division by
  // zero.
  if (b <= a) return 0.0;
  double sum = 0.0;
  for (std::size_t i = a; i < b; ++i) sum += x[i] * x[i];
  return sum / static_cast<double>(b - a);
}

}  // namespace

double least_rise(Dynamic dynamic) noexcept {
  switch (dynamic) {
    case Dynamic::None: return 0.0;
    case Dynamic::Piano: return 25.0;
    case Dynamic::ElectricPiano:
    case Dynamic::Other: return 18.0;
  }
  // Reached only by a value outside the enumerators, which then asks for no rise.
  return 0.0;
}

// Callers that want another key overwrite `notes[0].key` afterwards, so this must keep returning
// exactly one note.
Phrase single(double velocity, double duration, std::uint32_t rate) {
  return with({Note{60.0, velocity, 0.0, duration}}, 1.0, rate);
}

Phrase chord(std::uint32_t rate) {
  std::vector<Note> notes;
  for (const double key : chord_keys) notes.push_back({key, 0.7, 0.0, 2.0});
  return with(std::move(notes), 1.0, rate);
}

Phrase four_bars(std::uint32_t rate) {
  // A bass note and a triad on beats 1 and 3 at 120 bpm, a melody in
  // quarters above: as a player voices a pop progression.
  static constexpr std::array<std::array<double, 4>, 4> bars{
      {{36, 55, 60, 64}, {45, 57, 60, 64}, {41, 57, 60, 65}, {43, 55, 59, 62}}};
  static constexpr std::array<std::array<double, 4>, 4> melody{
      {{72, 74, 76, 79}, {76, 74, 72, 69}, {72, 77, 76, 72}, {74, 71, 67, 74}}};
  // A bar lasts 2 s. Its four-note chord sounds at 0 and 1 s for 0.95 s, leaving 50 ms before the
  // next, and the melody steps every 0.5 s. That makes 12 notes a bar and 48 in all. They aren't
  // in order of start: the chord at 1 s is added before the melody note at 0 s.
  std::vector<Note> notes;
  for (std::size_t bar = 0; bar < bars.size(); ++bar) {
    const double at = 2.0 * static_cast<double>(bar);
    for (const double half : {0.0, 1.0})
      for (const double key : bars[bar]) notes.push_back({key, 0.6, at + half, 0.95});
    for (std::size_t beat = 0; beat < 4; ++beat)
      notes.push_back({melody[bar][beat], beat % 2 == 0 ? 0.8 : 0.7, at + 0.5 * static_cast<double>(beat), 0.45});
  }
  return with(std::move(notes), 2.0, rate);
}

Phrase arpeggio(bool pedal, std::uint32_t rate) {
  // C, A minor, F, G, each rising and falling over two octaves.
  static constexpr std::array<std::array<double, 4>, 4> chords{
      {{48, 52, 55, 60}, {45, 48, 52, 57}, {41, 45, 48, 53}, {43, 47, 50, 55}}};
  constexpr double sixteenth = 0.125;
  std::vector<Note> notes;
  std::vector<phrase::Pedal> spans;
  // Eight bars play the four chords twice. Sixteen steps of 0.125 s fill a 2 s bar exactly, with
  // an accent on every fourth step.
  for (int bar = 0; bar < 8; ++bar) {
    const auto& c = chords[static_cast<std::size_t>(bar % 4)];
    const std::array<double, 16> line{c[0], c[1], c[2], c[3], c[0] + 12, c[1] + 12, c[2] + 12, c[3] + 12,
                                      c[0] + 24, c[3] + 12, c[2] + 12, c[1] + 12, c[0] + 12, c[3], c[2], c[1]};
    for (int step = 0; step < 16; ++step) {
      const double start = 2.0 * bar + sixteenth * step;
      const double velocity = step % 4 == 0 ? 0.85 : 0.6;
      notes.push_back({line[static_cast<std::size_t>(step)], velocity, start, sixteenth});
    }
    // The pedal goes down 20 ms after the bar line and lifts 20 ms before the next. Between the
    // first two bars it is up from 1.98 to 2.02 s, which keeps one chord from being held into the
    // next.
    if (pedal) spans.push_back({2.0 * bar + 0.02, 2.0 * bar + 1.98});
  }
  Phrase p = with(std::move(notes), 2.0, rate);
  p.pedal = std::move(spans);
  return p;
}

// One pedal span covers the run from 0 to the last note's release, so notes whose keys have gone
// up keep sounding and voices pile up. `measure` reads the count of voices in use from this
// phrase.
Phrase pedalled(std::uint32_t rate) {
  static constexpr std::array<double, 12> line{48, 52, 55, 60, 64, 67, 72, 67, 64, 60, 55, 52};
  constexpr double sixteenth = 0.125;
  std::vector<Note> notes;
  for (std::size_t i = 0; i < pedalled_notes; ++i) {
    const double velocity = i % 4 == 0 ? 0.8 : 0.6;
    // The line repeats every 12 notes and the accent every 4, so the accents fall on the same keys
    // in each pass.
    notes.push_back({line[i % line.size()], velocity, sixteenth * static_cast<double>(i), sixteenth});
  }
  const double end = sixteenth * static_cast<double>(pedalled_notes);
  Phrase p = with(std::move(notes), 2.0, rate);
  p.pedal = {{0.0, end}};
  return p;
}

// Compares the highs in the `seconds` after key-up with those in the same length just before; a
// positive result means the release added highs.
std::optional<double> key_up_db(std::span<const float> left, std::span<const float> right, double rate, double at,
                                double seconds) {
  // Highs under -90 dBFS are below a 16-bit file's floor: a note with none
  // is measured against that floor, not against a ratio of two silences.
  constexpr double floor = 1e-9;
  const double held = power(left, right, rate, at - seconds, at, true);
  const double after = power(left, right, rate, at, at + seconds, true);
  // The check is needed because `std::max` with a NaN first argument returns the NaN, which would
  // pass through the logarithm as a reading.
  if (!std::isfinite(held) || !std::isfinite(after)) return std::nullopt;
  // With highs of 1e-12 before and 1e-7 after, the first is raised to 1e-9 and the result is 20
  // dB. If both lie under the floor the result is 0 dB.
  return 10.0 * std::log10(std::max(after, floor) / std::max(held, floor));
}

// Unlike `key_up_db`, this sets the highs after the release against the full-band power of the
// held note, so it tells how loud the click is beside the note itself. A silent held note gives no
// reading.
std::optional<double> note_off_db(std::span<const float> left, std::span<const float> right, double rate,
                                  double held_from, double from, double seconds) {
  const double held = power(left, right, rate, held_from, from, false);
  const double burst = power(left, right, rate, from, from + seconds, true);
  if (held <= 0.0) return std::nullopt;
  // The 1e-30 keeps the logarithm finite when there are no highs at all: against a held power of
  // 1e-2 that reads as -280 dB.
  return 10.0 * std::log10(std::max(burst, 1e-30) / held);
}

std::optional<double> mean_centroid(std::span<const float> left, std::span<const float> right, double rate) {
  double sum = 0.0;
  std::size_t n = 0;
  // Frames without a centroid are left out of both the sum and the count; counting them as 0 Hz
  // would drag the mean down.
  for (const auto& c : analysis::centroid_series(left, right, rate, 0.05))
    if (c) sum += *c, ++n;
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// Compares two half-second windows of the full-band mix. A negative result means the sound has
// fallen between them, and a silent early window gives no reading.
std::optional<double> level_change(std::span<const float> left, std::span<const float> right, double rate,
                                   double early, double late) {
  const double before = power(left, right, rate, early, early + 0.5, false);
  const double after = power(left, right, rate, late, late + 0.5, false);
  if (before <= 0.0) return std::nullopt;
  return 10.0 * std::log10(std::max(after, 1e-30) / before);
}

// Looks for a tail that is cut off instead of fading: two steep drops in a row between
// neighbouring windows. The result is the level just before the loudest such cut, or -200 when
// there is none, which is also the answer for a render too short to hold three windows.
double tail_cut_db(std::span<const float> left, std::span<const float> right, double rate, double from) {
  const std::vector<double> mono = analysis::mono_mix(left, right);
  const auto level = [&](double at) {
    const auto a = static_cast<std::size_t>(std::max(0.0, at * rate));
    const auto b = std::min(mono.size(), static_cast<std::size_t>(std::max(0.0, (at + tail_window) * rate)));
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += mono[i] * mono[i];
    const double p = b > a ? sum / static_cast<double>(b - a) : 0.0;
    return p > 1e-20 ? 10.0 * std::log10(p) : -200.0;
  };
  const double end = static_cast<double>(mono.size()) / rate;
  std::vector<double> levels;
  // Only whole windows are taken, since a partial one at the end would average fewer samples than
  // its neighbours.
  for (double at = from; at + tail_window <= end; at += tail_window) levels.push_back(level(at));
  double cut = -200.0;
  // For levels of -40, -70 and -100 with a step limit under 30 dB, the cut is at -40. A single
  // steep step followed by a gentle one doesn't count. The bound is written as i + 2 because
  // size() - 2 would wrap around for a list shorter than two.
  for (std::size_t i = 0; i + 2 < levels.size(); ++i) {
    if (levels[i] - levels[i + 1] > tail_step_db && levels[i + 1] - levels[i + 2] > tail_step_db)
      cut = std::max(cut, levels[i]);
  }
  return cut;
}

// Pearson correlation of the two channels: 1 when they are the same up to a positive gain, -1 when
// one is the other inverted.
std::optional<double> correlation(std::span<const float> left, std::span<const float> right, double rate, double from,
                                  double to) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from * rate));
  const auto b = std::min({left.size(), right.size(), static_cast<std::size_t>(std::max(0.0, to * rate))});
  if (b <= a) return std::nullopt;
  const double n = static_cast<double>(b - a);
  double ml = 0.0, mr = 0.0;
  for (std::size_t i = a; i < b; ++i) ml += left[i], mr += right[i];
  // Removing each side's mean first keeps a constant offset from passing for correlation.
  ml /= n;
  mr /= n;
  double ll = 0.0, rr = 0.0, lr = 0.0;
  for (std::size_t i = a; i < b; ++i) {
    const double l = left[i] - ml, r = right[i] - mr;
    ll += l * l;
    rr += r * r;
    lr += l * r;
  }
  // A silent or constant channel has no variation, and the division below would be by zero or
  // close to it.
  if (ll <= 1e-20 || rr <= 1e-20) return std::nullopt;
  return lr / std::sqrt(ll * rr);
}

namespace {

// The magnitude spectrum of `samples` under a four-term Blackman-Harris
// window, zero-padded to `n`: its side lobes sit 92 dB down, so a strong
// partial's skirt is never read as a component of its own.
std::vector<double> windowed_spectrum(std::span<const double> samples, std::size_t n) {
  // The window is periodic, dividing by `len` and not `len` - 1. It starts at 0.00006 and reaches
  // 1 in the middle.
  const std::size_t len = samples.size();
  std::vector<double> window(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double x = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(len);
    window[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
  }
  return analysis::spectrum_with(samples, window, n);
}

// The centre of the peak at bin k, in bins, from a parabola through the log
// magnitudes about it.
double peak_centre(const std::vector<double>& mag, std::size_t k) {
  // Reads both neighbours, so k must be neither the first nor the last bin. With logs of 0, 1 and
  // 0.5 the curvature is -1.5 and the centre moves by about 0.17 of a bin towards the taller side.
  // Where the three don't curve downwards the bin itself is returned.
  const double l = std::log(mag[k - 1]), c = std::log(mag[k]), r = std::log(mag[k + 1]);
  const double d = l - 2.0 * c + r;
  return static_cast<double>(k) + (d < 0.0 ? 0.5 * (l - r) / d : 0.0);
}

}  // namespace

// Finds the spectral peak farthest from any whole multiple of `hz`, after allowing for the spread
// that a pitch sweep and vibrato cause. If every peak lies within that allowance, the result is a
// default `OffSeries` and not an empty one; empty means too few samples, a base frequency that
// isn't positive, or silence.
std::optional<OffSeries> off_series(std::span<const float> left, std::span<const float> right, double rate, double hz,
                                    double from, double to, double floor_db, double sweep_cents,
                                    double vibrato_hz) {
  const std::vector<double> mono = analysis::mono_mix(left, right);
  const auto a = static_cast<std::size_t>(std::max(0.0, from * rate));
  const auto b = std::min(mono.size(), static_cast<std::size_t>(std::max(0.0, to * rate)));
  if (b <= a + 64 || hz <= 0.0) return std::nullopt;
  // Padding to at least four times the length gives a finer bin grid: 48000 samples need 192000
  // and get 262144, so a bin at 48 kHz is about 0.18 Hz.
  std::size_t n = 1;
  while (n < 4 * (b - a)) n <<= 1;
  const auto mag = windowed_spectrum(std::span(mono).subspan(a, b - a), n);
  const double loudest = *std::ranges::max_element(mag);
  if (loudest <= 1e-12) return std::nullopt;
  // Magnitudes are amplitudes, hence the division by 20: a floor of 60 dB is a thousandth of the
  // loudest bin.
  const double floor = loudest * std::pow(10.0, -floor_db / 20.0);
  const double bin = rate / static_cast<double>(n);
  OffSeries worst;
  for (std::size_t k = 1; k + 1 < mag.size(); ++k) {
    // The comparison is strict on the left side only, so a top made of two equal bins is taken
    // once, at its lower bin. The loop's bounds leave out both end bins, as `peak_centre`
    // requires.
    if (mag[k] < floor || mag[k] <= mag[k - 1] || mag[k] < mag[k + 1]) continue;
    const double at = peak_centre(mag, k) * bin;
    // Anything under half the base frequency has no harmonic to round to and is passed over.
    if (at < 0.5 * hz) continue;
    const double harmonic = std::max(1.0, std::round(at / hz)) * hz;
    // The sweep is the same in cents at every harmonic, while vibrato side bands lie a fixed
    // number of Hz away and so shrink in cents higher up. At 5 Hz of vibrato the second term is
    // about 67 cents at 440 Hz and 7 at 4400.
    const double band = sweep_cents + 1200.0 * std::log2(1.0 + 3.5 * vibrato_hz / harmonic);
    // Only the excess over the band counts. For a base of 440 Hz with no sweep or vibrato, a peak
    // at 1350 Hz is compared with 1320 and lies about 39 cents off.
    const double cents = std::max(0.0, std::fabs(1200.0 * std::log2(at / harmonic)) - band);
    if (cents > worst.cents) worst = {cents, at, 20.0 * std::log10(loudest / mag[k])};
  }
  return worst;
}

namespace {

// The definition with every bowed source's vibrato at depth 0; none when it
// has no bowed source with a vibrato.
std::optional<render::Definition> without_vibrato(std::string_view text) {
  // Works on a parsed copy of the text. Text that doesn't parse or lacks a voice with a list of
  // sources also gives none, so the caller treats it like a definition with no vibrato to remove.
  auto doc = vorn_base::json::parse(text);
  if (!doc || !doc->is_object() || !doc->contains("voice")) return std::nullopt;
  auto& voice = (*doc)["voice"];
  if (!voice.is_object() || !voice.contains("sources") || !voice["sources"].is_array()) return std::nullopt;
  bool changed = false;
  for (auto& source : voice["sources"]) {
    if (!source.is_object() || !source.contains("vibrato") || !source["vibrato"].is_object()) continue;
    const auto* type = vorn_base::json::find(source, "type");
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "bowed") continue;
    // Only the depth changes; the other vibrato settings and the sources that aren't bowed stay as
    // written.
    source["vibrato"]["depth"] = 0;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return render::Definition{vorn_base::json::dump(*doc)};
}

}  // namespace

// Takes up to two readings of one held note: as played, with a margin for its vibrato, and still,
// with the vibrato silenced and no margin. The still one shows components the vibrato margin could
// hide.
std::expected<SeriesReading, std::string> series(const render::Definition& definition, double key, std::uint32_t rate,
                                                 bool as_played) {
  auto text = definition.text();
  if (!text) return std::unexpected(text.error());
  auto compiled = render::compile(definition);
  if (!compiled) return std::unexpected(compiled.error());
  const double r = static_cast<double>(rate);
  auto params = vorn_dsp::VoiceParams::with(key, 0.0, 1.0);
  // This velocity matches the note rendered below; if they differ, the profile describes another
  // note than the one measured.
  params.velocity = 0.8;
  params.brightness = 1.0;
  const auto profile = compiled->profile(params, compiled->default_controls(), r);
  if (!profile) return std::unexpected(std::string(vorn_dsp::message(profile.error())));
  SeriesReading out;
  // The margins are widened a little beyond the profile's own figures: a depth of 20 becomes a
  // sweep of 26 cents and a rate of 5 Hz becomes 5.75.
  if (profile->bowed && profile->bowed->depth > 0.0f) {
    out.sweep_cents = 1.3 * static_cast<double>(profile->bowed->depth);
    out.vibrato_hz = 1.15 * static_cast<double>(profile->bowed->rate);
  }

  // The tail can be short because the reading ends at `series_hold`, when the key goes up.
  Phrase p = with({Note{key, 0.8, 0.0, series_hold}}, 0.05, rate);
  // Equal temperament from key 69 at 440 Hz, so key 57 is 220 Hz.
  const double hz = 440.0 * std::pow(2.0, (key - 69.0) / 12.0);
  // The result has two layers: the outer error is a failed render, while an empty inner optional
  // is a render that gave nothing to read.
  const auto read = [&](const render::Definition& d, double sweep,
                        double vibrato) -> std::expected<std::optional<OffSeries>, std::string> {
    auto heard = render_phrase(d, p, {});
    if (!heard) return std::unexpected(heard.error());
    return off_series(heard->audio.left, heard->audio.right, r, hz, series_from, series_hold, series_floor_db, sweep,
                      vibrato);
  };
  if (as_played) {
    auto played = read(definition, out.sweep_cents, out.vibrato_hz);
    if (!played) return std::unexpected(played.error());
    out.played = *played;
  }
  const auto still = without_vibrato(*text);
  // With no vibrato to silence, a played reading already taken serves as the still one too and
  // saves a second render.
  if (!still) {
    if (!as_played) {
      auto plain = read(definition, 0.0, 0.0);
      if (!plain) return std::unexpected(plain.error());
      out.still = *plain;
    } else {
      out.still = out.played;
    }
    return out;
  }
  auto quiet = read(*still, 0.0, 0.0);
  if (!quiet) return std::unexpected(quiet.error());
  out.still = *quiet;
  return out;
}

// Renders one key at velocities rising by 0.05. Counting from i + 1 starts at 0.05, so velocity 0
// isn't among them. Refused notes are summed over all renders, and the first failed render drops
// the readings made so far.
std::expected<Steps, std::string> steps(const render::Definition& definition, double key, std::uint32_t rate) {
  Steps out;
  for (std::size_t i = 0; i < velocity_steps; ++i) {
    Phrase p = single(0.05 * static_cast<double>(i + 1), note_seconds, rate);
    p.notes[0].key = key;
    auto r = render_phrase(definition, p, {});
    if (!r) return std::unexpected(r.error());
    out.refused_notes += r->report.refused_notes;
    out.lufs[i] = r->report.analysis.integrated_lufs;
  }
  return out;
}

// The key is held briefly and the tail is long, because `decay_seconds` can report only a fall
// that happens within the render.
Phrase hit(int note, double velocity, std::uint32_t rate) {
  return with({Note{static_cast<double>(note), velocity, 0.0, 0.1}}, 1.9, rate);
}

Phrase beat(std::uint32_t rate) {
  // In each 2 s bar the hats fall every 0.25 s, the kick at 0 and 1 s and the snare at 0.5 and 1.5
  // s, so drums coincide with hats and their peaks add up. With the extra kick that makes 25
  // notes.
  std::vector<Note> notes;
  for (int bar = 0; bar < 2; ++bar) {
    const double at = 2.0 * bar;
    for (int eighth = 0; eighth < 8; ++eighth)
      notes.push_back({static_cast<double>(closed_hat_note), eighth % 2 == 0 ? 0.75 : 0.6, at + 0.25 * eighth, 0.1});
    for (const double beat : {0.0, 1.0}) notes.push_back({static_cast<double>(kick_note), 0.9, at + beat, 0.1});
    for (const double beat : {0.5, 1.5}) notes.push_back({static_cast<double>(snare_note), 0.85, at + beat, 0.1});
  }
  // The second bar's kick on the and of three, as a player fills it.
  notes.push_back({static_cast<double>(kick_note), 0.8, 3.25, 0.1});
  return with(std::move(notes), 1.5, rate);
}

std::optional<double> hit_lufs(std::span<const float> left, std::span<const float> right, double rate) {
  // The loudness measure in LUFS gates out blocks under -70, which could leave nothing of a soft
  // hit. Copies are boosted first and the same gain is taken off the result: a boost of 10 would
  // add 20 dB and then subtract 20. The inputs are read-only views, hence the copies.
  std::vector<float> l(left.begin(), left.end()), r(right.begin(), right.end());
  for (auto* channel : {&l, &r})
    for (float& x : *channel) x *= hit_boost;
  const auto lufs = analysis::integrated_loudness(l, r, rate);
  if (!lufs) return std::nullopt;
  return *lufs - 20.0 * std::log10(static_cast<double>(hit_boost));
}

namespace {

// Mean power of the mono mix in consecutive windows of `seconds`.
std::vector<double> window_levels(std::span<const float> left, std::span<const float> right, double rate,
                                  double seconds) {
  const std::vector<double> mono = analysis::mono_mix(left, right);
  // A hop of at least one sample is needed for the loop to advance. Samples left over after the
  // last whole window are dropped.
  const auto hop = static_cast<std::size_t>(std::max(1.0, seconds * rate));
  std::vector<double> level;
  for (std::size_t at = 0; at + hop <= mono.size(); at += hop) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + hop; ++i) sum += mono[i] * mono[i];
    level.push_back(sum / static_cast<double>(hop));
  }
  return level;
}

}  // namespace

// Time from the loudest 10 ms window to the first later one more than `drop_db` under it. The
// first dip counts even if the level rises again afterwards. Silence and a sound that doesn't fall
// that far before the render ends both give no reading.
std::optional<double> decay_seconds(std::span<const float> left, std::span<const float> right, double rate,
                                    double drop_db) {
  // This repeats the hop that `window_levels` derives from the same 0.01 s; the two must agree, or
  // window counts turn into wrong times.
  const auto hop = static_cast<std::size_t>(std::max(1.0, 0.01 * rate));
  const std::vector<double> level = window_levels(left, right, rate, 0.01);
  if (level.empty()) return std::nullopt;
  const auto peak = static_cast<std::size_t>(std::ranges::max_element(level) - level.begin());
  if (level[peak] <= 1e-20) return std::nullopt;
  // Levels are powers, so the division is by 10: a 20 dB drop is a hundredth. At 48 kHz, a peak in
  // window 3 and the first low window at 28 give 25 * 480 / 48000 = 0.25 s.
  const double under = level[peak] * std::pow(10.0, -drop_db / 10.0);
  for (std::size_t i = peak + 1; i < level.size(); ++i)
    if (level[i] < under) return static_cast<double>(i - peak) * static_cast<double>(hop) / rate;
  return std::nullopt;
}

// Measures each pad from three separate hits, then the whole kit from one render of the beat.
std::expected<KitMeasures, std::string> kit(const render::Definition& definition, std::span<const int> notes,
                                            std::uint32_t rate) {
  auto compiled = render::compile(definition);
  if (!compiled) return std::unexpected(compiled.error());
  const auto* plan = std::get_if<vorn_instrument::compile::percussion::Plan>(&compiled->plan);
  KitMeasures out;
  for (const int note : notes) {
    // A percussion plan leaves out pads it doesn't define. Notes index its table directly and so
    // must lie within it. For any other kind of plan, every note asked for is rendered.
    if (plan && !plan->notes[static_cast<std::size_t>(note)]) continue;
    PadMeasure pad{note, {}, {}, {}, {}};
    std::array<std::optional<double>, 3> lufs;
    for (const auto& [i, velocity] : {std::pair{0, 0.2}, std::pair{1, 0.8}, std::pair{2, 1.0}}) {
      auto r = render_phrase(definition, hit(note, velocity, rate), {});
      if (!r) return std::unexpected(r.error());
      out.refused_notes += r->report.refused_notes;
      lufs[static_cast<std::size_t>(i)] = hit_lufs(r->audio.left, r->audio.right, rate);
      // Decay is read from the 0.8 hit alone; the softest and loudest hits serve only for the
      // range.
      if (i != 1) continue;
      pad.decay = decay_seconds(r->audio.left, r->audio.right, rate);
      pad.deep_decay = decay_seconds(r->audio.left, r->audio.right, rate, tom_drop_db);
    }
    pad.lufs = lufs[1];
    // The range needs both ends: -30 at velocity 0.2 and -12 at full velocity give 18, while a
    // missing reading leaves it empty.
    if (lufs[0] && lufs[2]) pad.range = *lufs[2] - *lufs[0];
    out.pads.push_back(pad);
  }
  auto r = render_phrase(definition, beat(rate), {});
  if (!r) return std::unexpected(r.error());
  out.refused_notes += r->report.refused_notes;
  out.beat_peak = r->report.analysis.true_peak;
  return out;
}

Phrase staccato(double key, std::uint32_t rate) {
  return with({Note{key, 0.8, 0.0, staccato_seconds}}, 1.0, rate);
}

// Compares the 20 ms before `at` with the 20 ms that begin `after` seconds past it. A fall in
// power from 1e-2 to 1e-4 reads as -20 dB.
std::optional<double> fall_db(std::span<const float> left, std::span<const float> right, double rate, double at,
                              double after) {
  const double held = power(left, right, rate, at - 0.02, at, false);
  const double then = power(left, right, rate, at + after, at + after + 0.02, false);
  if (held <= 0.0) return std::nullopt;
  return 10.0 * std::log10(std::max(then, 1e-30) / held);
}

// An absent release stays absent in the controls and isn't replaced by a number here.
Phrase controlled(std::optional<double> release, double reverb, std::uint32_t rate) {
  Phrase p = with({Note{60.0, 0.8, 0.0, control_note}}, 1.0, rate);
  p.controls.release = release;
  p.controls.reverb = reverb;
  return p;
}

// Takes the loudest short slice after key-up where `key_up_db` takes a mean, so a brief click
// isn't diluted by the quiet around it.
std::optional<double> key_up_window_db(std::span<const float> left, std::span<const float> right, double rate,
                                       double at) {
  // A thump over a note whose highs have died away is heard against
  // silence, and nothing under -100 dBFS is heard at all: a float render
  // keeps highs far under that, where a tine's exponential release bends
  // the note with a click near -120 dBFS.
  constexpr double floor = 1e-10;
  const double held = power(left, right, rate, at - key_up_held, at, true);
  // The 1e-9 in the loop's bound keeps the last slice when the added milliseconds come out a hair
  // too large.
  double loudest = 0.0;
  // Slices a millisecond apart: a click lasting a few milliseconds falls
  // whole into one of them.
  for (double from = at; from + key_up_slice <= at + key_up_span + 1e-9; from += 0.001)
    loudest = std::max(loudest, power(left, right, rate, from, from + key_up_slice, true));
  if (!std::isfinite(held) || !std::isfinite(loudest)) return std::nullopt;
  return 10.0 * std::log10(std::max(loudest, floor) / std::max(held, floor));
}

// Strikes the same key `strike_count` times, `strike_every` seconds apart. `strike_peaks` finds
// the strikes by the same two constants, so it fits only renders of this phrase.
Phrase strikes(double key, std::uint32_t rate, double gate) {
  std::vector<Note> notes;
  for (std::size_t i = 0; i < strike_count; ++i)
    notes.push_back({key, 0.8, strike_every * static_cast<double>(i), gate});
  return with(std::move(notes), 1.0, rate);
}

std::vector<double> strike_peaks(std::span<const float> left, std::span<const float> right, double rate) {
  std::vector<double> out;
  for (std::size_t i = 0; i < strike_count; ++i) {
    const auto a = static_cast<std::size_t>(strike_every * static_cast<double>(i) * rate);
    const auto b = std::min({left.size(), right.size(), a + static_cast<std::size_t>(0.05 * rate)});
    // Stops at the end of the audio, so the result can hold fewer levels than there were strikes.
    if (b <= a) break;
    // The loudest 10 ms: a sample peak moves with the partials' phases at
    // the strike, a 10 ms level only with what the ear hears.
    double loudest = 0.0;
    // Windows start every 2 ms from 0 to 40 ms after the strike, 21 in all, each lying within its
    // first 50 ms.
    for (double from = 0.0; from + 0.01 <= 0.05 + 1e-9; from += 0.002) {
      const double at = strike_every * static_cast<double>(i) + from;
      loudest = std::max(loudest, power(left, right, rate, at, at + 0.01, false));
    }
    out.push_back(loudest > 1e-20 ? 10.0 * std::log10(loudest) : -200.0);
  }
  return out;
}

// Splits the opening of a note into frequency bands and gives each band's share of the total power
// in dB. Fewer than 64 samples, or silence, return the default `Balance`.
Balance band_balance(std::span<const float> left, std::span<const float> right, double rate) {
  Balance out;
  const std::size_t len = std::min({left.size(), right.size(), static_cast<std::size_t>(balance_seconds * rate)});
  if (len < 64) return out;
  // Flat from the onset, so the strike counts in full; the last tenth
  // tapers so the cut of a note still sounding leaks nothing into the highs.
  std::vector<double> window(len, 1.0);
  // With 48000 samples the last 4800 are tapered; the loop walks backwards from the final sample,
  // which gets weight 0.
  const std::size_t taper = len / 10;
  for (std::size_t i = 0; i < taper; ++i)
    window[len - 1 - i] = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / static_cast<double>(taper));
  std::size_t n = 1;
  while (n < len) n <<= 1;
  // Each side's power on its own, as the two ears hear them: a mono sum
  // would cancel the highs a stereo image sends to the sides out of phase.
  std::vector<double> power;
  for (const auto side : {left, right}) {
    std::vector<double> x(len);
    for (std::size_t i = 0; i < len; ++i) x[i] = static_cast<double>(side[i]);
    const std::vector<double> mag = analysis::spectrum_with(x, window, n);
    // The first pass creates the zeros and the second leaves the size alone, so the right side's
    // power adds to the left's.
    power.resize(mag.size(), 0.0);
    for (std::size_t k = 0; k < mag.size(); ++k) power[k] += mag[k] * mag[k];
  }
  const double bin = rate / static_cast<double>(n);
  double whole = 0.0;
  for (const double p : power) whole += p;
  if (whole <= 1e-30) return out;
  // Each band includes its lower edge but not its upper, so a bin on an edge counts once. The
  // total covers all bins, even those outside the edges, so the shares may add up to less than
  // one. A band with a tenth of the power reads -10 dB.
  for (std::size_t b = 0; b + 1 < balance_edges.size(); ++b) {
    double band = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double hz = static_cast<double>(k) * bin;
      if (hz >= balance_edges[b] && hz < balance_edges[b + 1]) band += power[k];
    }
    out[b] = 10.0 * std::log10(std::max(band, 1e-30) / whole);
  }
  return out;
}

// Tells how many cents the strongest component near a key's tempered pitch lies above or below it.
// For key 69, a peak at 442 Hz gives about 7.9 cents.
std::optional<double> fundamental_cents(std::span<const float> left, std::span<const float> right, double rate,
                                        double key, double from, double to) {
  const std::vector<double> mono = analysis::mono_mix(left, right);
  const auto a = static_cast<std::size_t>(std::max(0.0, from * rate));
  const auto b = std::min(mono.size(), static_cast<std::size_t>(std::max(0.0, to * rate)));
  if (b <= a + 64) return std::nullopt;
  // The padding is twice that of `off_series`, at least eight times the length, for a finer
  // reading of a single peak.
  std::size_t n = 1;
  while (n < 8 * (b - a)) n <<= 1;
  const auto mag = windowed_spectrum(std::span(mono).subspan(a, b - a), n);
  const double tempered = 440.0 * std::pow(2.0, (key - 69.0) / 12.0);
  const double bin = rate / static_cast<double>(n);
  // The search covers a semitone either side, about 415 to 466 Hz for key 69. The limits of 1 and
  // size - 2 leave a neighbour on each side for `peak_centre`.
  const auto lo = static_cast<std::size_t>(std::max(1.0, tempered * std::pow(2.0, -1.0 / 12.0) / bin));
  const auto hi = std::min(mag.size() - 2, static_cast<std::size_t>(tempered * std::pow(2.0, 1.0 / 12.0) / bin));
  if (hi <= lo) return std::nullopt;
  std::size_t k = lo;
  for (std::size_t i = lo; i <= hi; ++i)
    if (mag[i] > mag[k]) k = i;
  if (mag[k] <= 1e-12) return std::nullopt;
  const double at = peak_centre(mag, k) * bin;
  return 1200.0 * std::log2(at / tempered);
}

std::optional<double> after_peak_db(std::span<const float> left, std::span<const float> right, double rate,
                                    double after) {
  const std::vector<double> level = window_levels(left, right, rate, 0.05);
  if (level.empty()) return std::nullopt;
  const auto peak = static_cast<std::size_t>(std::ranges::max_element(level) - level.begin());
  // The time is rounded to whole 50 ms windows: 0.12 s is 2.4 windows and reads the second after
  // the peak. If that lies past the end of the audio there is no reading.
  const auto then = peak + static_cast<std::size_t>(std::lround(after / 0.05));
  if (level[peak] <= 1e-20 || then >= level.size()) return std::nullopt;
  return 10.0 * std::log10(std::max(level[then], 1e-30) / level[peak]);
}

// The order is fixed: built-ins, then the suite, then the signature ids.
std::vector<std::string> instrument_ids() {
  std::vector<std::string> ids;
  for (const auto id : vorn_instrument::builtins::ids) ids.emplace_back(id);
  for (const auto id : vorn_instrument::suite::ids) ids.emplace_back(id);
  for (const auto id : vorn_instrument::signature_ids) ids.emplace_back(id);
  return ids;
}

// An id for which `migrated_piano` has text is played from that text, and `from_arg` sees only the
// other ids.
std::expected<render::Definition, std::string> played(std::string_view id) {
  if (auto text = render::migrated_piano(id)) return render::Definition{std::move(*text)};
  return render::Definition::from_arg(id);
}

std::expected<Measures, std::string> measure(const render::Definition& definition, std::uint32_t rate) {
  Measures m;
  // Renders go through this helper so that refused notes are counted in one place over the whole
  // set; calling `render_phrase` directly would leave its notes out of the sum.
  const auto render = [&](const Phrase& p) -> std::expected<PhraseRender, std::string> {
    auto r = render_phrase(definition, p, {});
    if (r) m.refused_notes += r->report.refused_notes;
    return r;
  };
  for (std::size_t i = 0; i < velocities.size(); ++i) {
    auto r = render(single(velocities[i], note_seconds, rate));
    if (!r) return std::unexpected(r.error());
    m.velocity_lufs[i] = r->report.analysis.integrated_lufs;
    // The comparison is exact, so the three release measures are filled only if `velocities` holds
    // this same 0.8.
    if (velocities[i] == 0.8) {
      const auto& a = r->audio;
      m.note_off = note_off_db(a.left, a.right, rate, 0.0, note_seconds, click_seconds);
      m.key_up = key_up_db(a.left, a.right, rate, note_seconds, click_seconds);
      m.tail_cut = tail_cut_db(a.left, a.right, rate, note_seconds);
    }
  }
  {
    auto r = render(single(0.0, note_seconds, rate));
    if (!r) return std::unexpected(r.error());
    m.zero_velocity_lufs = r->report.analysis.integrated_lufs;
  }
  {
    auto r = render(chord(rate));
    if (!r) return std::unexpected(r.error());
    m.chord_peak = r->report.analysis.true_peak;
  }
  {
    auto r = render(four_bars(rate));
    if (!r) return std::unexpected(r.error());
    m.phrase_peak = r->report.analysis.true_peak;
  }
  // Keys released at once or after 10 ms test whether a very short note still sounds. The pairs
  // carry pointers so one loop fills both members.
  for (const auto& [duration, out] : {std::pair{0.0, &m.zero_peak}, std::pair{0.01, &m.short_peak}}) {
    auto r = render(single(0.8, duration, rate));
    if (!r) return std::unexpected(r.error());
    *out = peak_db(r->audio.left, r->audio.right);
  }
  auto compiled = render::compile(definition);
  if (!compiled) return std::unexpected(compiled.error());
  // Only notes whether the instrument shows the control; the two brightness renders below are made
  // either way.
  m.takes_brightness =
      std::ranges::find(compiled->shown, vorn_instrument::compile::StandardControl::Brightness) != compiled->shown.end();
  for (const auto& [b, out, centroid] : {std::tuple{0.0, &m.brightness_0_lufs, &m.brightness_0_centroid},
                                         std::tuple{4.0, &m.brightness_4_lufs, &m.brightness_4_centroid}}) {
    Phrase p = single(0.8, note_seconds, rate);
    p.controls.brightness = b;
    auto r = render(p);
    if (!r) return std::unexpected(r.error());
    *out = r->report.analysis.integrated_lufs;
    // The held second only: the tail's reverb would blur the two ends together.
    const auto held = static_cast<std::size_t>(note_seconds * rate);
    const auto n = std::min(held, r->audio.left.size());
    *centroid = mean_centroid(std::span(r->audio.left).first(n), std::span(r->audio.right).first(n), rate);
  }
  {
    auto r = render(single(0.8, hold_seconds, rate));
    if (!r) return std::unexpected(r.error());
    // Compares 0.5 to 1.0 s with the last half second of the hold, so neither the onset nor the
    // release enters the result.
    m.hold_db = level_change(r->audio.left, r->audio.right, rate, 0.5, hold_seconds - 0.5);
  }
  {
    auto r = render(pedalled(rate));
    if (!r) return std::unexpected(r.error());
    m.pedalled_voices = r->report.most_voices;
  }
  return m;
}

// Plays the same held note across `range_keys` for loudness and release noise, each key in a
// render of its own so that tails don't overlap, then one key at full velocity.
std::expected<KeyRange, std::string> key_range(const render::Definition& definition, std::uint32_t rate) {
  KeyRange k;
  for (std::size_t i = 0; i < range_keys.size(); ++i) {
    Phrase p = single(0.8, note_seconds, rate);
    p.notes[0].key = range_keys[i];
    auto r = render_phrase(definition, p, {});
    if (!r) return std::unexpected(r.error());
    k.refused_notes += r->report.refused_notes;
    k.lufs[i] = r->report.analysis.integrated_lufs;
    k.note_off[i] = note_off_db(r->audio.left, r->audio.right, rate, 0.0, note_seconds, click_seconds);
  }
  Phrase p = single(1.0, note_seconds, rate);
  p.notes[0].key = loud_key;
  auto r = render_phrase(definition, p, {});
  if (!r) return std::unexpected(r.error());
  k.refused_notes += r->report.refused_notes;
  k.loud_peak = r->report.analysis.true_peak;
  k.loud_note_off = note_off_db(r->audio.left, r->audio.right, rate, 0.0, note_seconds, click_seconds);
  // The phrase has one note, so entry 0 is the one just played. With no fundamental found,
  // `loud_fundamental` keeps its initial value.
  if (!r->report.analysis.notes.empty() && r->report.analysis.notes[0].second.fundamental)
    k.loud_fundamental = r->report.analysis.notes[0].second.fundamental->hz;
  return k;
}

}  // namespace vorn_instrument_lab::voicing
