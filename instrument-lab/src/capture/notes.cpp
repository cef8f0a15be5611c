/*
 * Turns each onset event into a note with pitch, timbre, a polyphony class and, where one clear
 * pitch sounds, a request for a sample. analyze runs the chain for one event after another: pitch
 * frames feed contour, a trusted contour lets flatten remove the wobble, and the resulting buffer
 * feeds the spectra behind multi_pitch and the partial fits. Events must be in time order, because
 * a note ends where the next one starts. The functions after analyze work only on notes that hold
 * a sample.
 */
#include "instrument-lab/src/capture/notes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/multi_pitch.h"

namespace vorn_instrument_lab::capture::notes {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

double db(double p) { return 10.0 * std::log10(std::max(p, 1e-30)); }
// Cents relative to 440 Hz; hz has to be positive for the result to be finite.
double cents_of(double hz) { return 1200.0 * std::log2(hz / 440.0); }

// Pitches that all sit on the harmonic series of the lowest one, or of the
// octave under it, within the 50 cents that tell two pitches apart: the ranks
// of one organ note (unison, octave and fifth-sounding ranks, a little
// detuned against each other), not notes of a chord.
bool one_series(std::span<const double> pitches) {
  // pitches must not be empty, since the minimum is dereferenced unchecked.
  const double lowest = *std::min_element(pitches.begin(), pitches.end());
  // The second pass tries the octave below: 440 and 660 Hz do not fit a series on 440, where 660
  // is 498 cents from the nearest harmonic, but they are harmonics 2 and 3 of 220.
  for (const double k : {1.0, 2.0}) {
    const double f0 = lowest / k;
    const bool all = std::all_of(pitches.begin(), pitches.end(), [&](double hz) {
      const double n = std::round(hz / f0);
      return n >= 1 && std::abs(1200.0 * std::log2(hz / (n * f0))) < 50.0;
    });
    if (all) return true;
  }
  return false;
}

// times and cents are parallel, rise in time and hold only the frames that survived the outlier
// tests, whereas frames and on_model refer to the full input. An infinite roughness means that no
// neighbouring frames or no spread were available to judge it.
struct Contour {
  std::vector<double> times, cents;
  double centre = 0, spread = 0, roughness = inf, on_model = 0, aperiodicity = 1;
  std::size_t frames = 0;
  bool periodic = false;

  // Cents at time t: held at the ends, linear between kept frames.
  double at(double t) const {
    if (t <= times.front()) return cents.front();
    if (t >= times.back()) return cents.back();
    // The two end tests above guarantee that j has a kept frame on both sides. They also need at
    // least one frame, which contour ensures by returning nothing for fewer than three.
    const auto it = std::upper_bound(times.begin(), times.end(), t);
    const std::size_t j = static_cast<std::size_t>(it - times.begin());
    const double dt = std::max(times[j] - times[j - 1], 1e-12);
    return cents[j - 1] + (cents[j] - cents[j - 1]) * (t - times[j - 1]) / dt;
  }
};

double residual(std::span<const std::vector<double>> basis, std::span<const double> c, std::span<const double> y) {
  double rss = 0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    double fit = 0;
    for (std::size_t i = 0; i < basis.size(); ++i) fit += c[i] * basis[i][t];
    rss += (y[t] - fit) * (y[t] - fit);
  }
  return rss;
}

// Outliers go in two passes: first frames 300 cents or more from the overall median, such as
// octave errors, then frames 60 cents or more from the median of up to seven neighbours. What is
// left is tested for a periodic wobble. frames must not be empty, as the on-model share divides by
// its size.
std::optional<Contour> contour(std::span<const pitch::PitchFrame> frames) {
  const std::size_t n = frames.size();
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = cents_of(frames[i].hz);
  const double m = dsp::median(c);
  // Indices into frames are kept because c1 is compacted and no longer lines up with the input.
  std::vector<std::size_t> first;
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(c[i] - m) < 300.0) first.push_back(i);
  std::vector<double> c1;
  for (auto i : first) c1.push_back(c[i]);
  Contour k;
  std::vector<double> aper;
  for (std::size_t j = 0; j < c1.size(); ++j) {
    const std::size_t a = j > 3 ? j - 3 : 0, b = std::min(j + 4, c1.size());
    if (std::abs(c1[j] - dsp::median(std::span(c1).subspan(a, b - a))) < 60.0) {
      k.times.push_back(frames[first[j]].time_s);
      k.cents.push_back(c1[j]);
      aper.push_back(frames[first[j]].aperiodicity);
    }
  }
  const std::size_t kept = k.cents.size();
  if (kept < 3) return std::nullopt;
  k.frames = n;
  double mean = 0;
  for (double v : k.cents) mean += v;
  mean /= static_cast<double>(kept);
  double var = 0;
  for (double v : k.cents) var += (v - mean) * (v - mean);
  k.spread = std::sqrt(var / static_cast<double>(kept));
  k.aperiodicity = dsp::median(aper);
  double sq = 0;
  std::size_t pairs = 0;
  // Only neighbours less than 15 ms apart are compared, so a gap left by dropped frames does not
  // count as a jump. With frames 10 ms apart, independent jitter gives a roughness near 1.41 and a
  // smooth 5 Hz wobble about 0.31.
  for (std::size_t j = 1; j < kept; ++j)
    if (k.times[j] - k.times[j - 1] < 0.015) {
      sq += (k.cents[j] - k.cents[j - 1]) * (k.cents[j] - k.cents[j - 1]);
      ++pairs;
    }
  k.roughness = pairs > 0 && k.spread > 0 ? std::sqrt(sq / static_cast<double>(pairs)) / k.spread : inf;

  std::optional<std::vector<double>> model;
  double tbar = 0, freq = 0;
  if (kept >= 12) {
    for (double t : k.times) tbar += t;
    tbar /= static_cast<double>(kept);
    std::vector<std::vector<double>> basis(2, std::vector<double>(kept, 1.0));
    // Centring time on its mean makes the first coefficient the pitch in the middle of the note,
    // which later becomes the centre.
    for (std::size_t j = 0; j < kept; ++j) basis[1][j] = k.times[j] - tbar;
    if (const auto base_fit = dsp::least_squares(basis, k.cents)) {
      // Half the residual of a plain straight line: a sine has to explain at least half of what
      // the line leaves over before it counts as a wobble.
      const double base = 0.5 * residual(basis, *base_fit, k.cents);
      basis.resize(4, std::vector<double>(kept));
      double best = inf;
      std::optional<std::vector<double>> best_fit;
      for (int step = 0; step <= 120; ++step) {
        // Tries 3 to 9 Hz in steps of 0.05 Hz. For a fixed frequency the sine and cosine weights
        // are a linear fit, so only the frequency needs a search.
        const double f = 3.0 + 0.05 * static_cast<double>(step);
        for (std::size_t j = 0; j < kept; ++j) {
          basis[2][j] = std::sin(2.0 * pi * f * k.times[j]);
          basis[3][j] = std::cos(2.0 * pi * f * k.times[j]);
        }
        const auto fit = dsp::least_squares(basis, k.cents);
        if (!fit) continue;
        const double rss = residual(basis, *fit, k.cents);
        if (rss < best) best = rss, best_fit = fit, freq = f;
      }
      // The hypotenuse of the sine and cosine weights is the wobble's amplitude; under 3 cents the
      // note is treated as steady.
      if (best_fit && best < base && std::hypot((*best_fit)[2], (*best_fit)[3]) >= 3.0) model = best_fit;
    }
  }
  // Without a model this reads k.centre at the time of the call, so it must not be called before
  // the centre is set below.
  auto model_at = [&](double t) {
    if (!model) return k.centre;
    const auto& m4 = *model;
    return m4[0] + m4[1] * (t - tbar) + m4[2] * std::sin(2.0 * pi * freq * t) + m4[3] * std::cos(2.0 * pi * freq * t);
  };
  if (model) {
    k.periodic = true;
    k.centre = (*model)[0];
  } else {
    const double med = dsp::median(k.cents);
    double sum = 0;
    std::size_t near = 0;
    for (double v : k.cents)
      if (std::abs(v - med) < 25.0) sum += v, ++near;
    k.centre = near > 0 ? sum / static_cast<double>(near) : med;
  }
  std::size_t on = 0;
  // Measured over all input frames, including those dropped as outliers, so octave jumps and stray
  // frames lower the share and with it the note's confidence.
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(c[i] - model_at(frames[i].time_s)) < 25.0) ++on;
  k.on_model = static_cast<double>(on) / static_cast<double>(n);
  if (debug_enabled())
    debug_line("contour " + fixed(k.times.front(), 2) + "-" + fixed(k.times.back(), 2) + " s: " + std::to_string(kept) +
               " of " + std::to_string(n) + " frames, " + std::to_string(on) + " on the model, centre " +
               fixed(k.centre, 2) + " spread " + fixed(k.spread, 1) + " roughness " + fixed(k.roughness, 2) +
               " periodic " + (k.periodic ? "true" : "false"));
  return k;
}

// The note with its wobble resampled away, so the long spectra see a steady tone.
std::vector<double> flatten(std::span<const double> y, const Contour& k, double ta, double rate) {
  const std::size_t len = y.size();
  // The reference pitch is a weighted mean of the contour over at most 65536 samples, the length
  // of the longer transform in analyze. The weights fall almost to zero at both ends, so the
  // middle of that stretch decides.
  const double span = static_cast<double>(std::min<std::size_t>(len, 65536)) / rate;
  double num = 0, den = 0;
  for (int i = 0; i < 200; ++i) {
    const double x = static_cast<double>(i) / 199.0;
    const double w = 0.35875 - 0.48829 * std::cos(2.0 * pi * x) + 0.14128 * std::cos(4.0 * pi * x) -
                     0.01168 * std::cos(6.0 * pi * x);
    num += w * k.at(ta + x * span);
    den += w;
  }
  const double ref = num / den;
  std::vector<double> out;
  out.reserve(len);
  // The bound keeps y[j + 2] inside the input. Three samples or fewer give an empty result.
  for (double p = 0; p + 3.0 < static_cast<double>(len);) {
    const std::size_t j = static_cast<std::size_t>(p);
    const double u = p - static_cast<double>(j);
    const double x0 = j == 0 ? y[0] : y[j - 1], x1 = y[j], x2 = y[j + 1], x3 = y[j + 2];
    // Catmull-Rom interpolation: at u = 0 it returns x1 exactly, so a contour without wobble
    // copies the samples unchanged.
    out.push_back(x1 + 0.5 * u * ((x2 - x0) + u * ((2.0 * x0 - 5.0 * x1 + 4.0 * x2 - x3) + u * (3.0 * (x1 - x2) + x3 - x0))));
    // Where the note is sharp the read position moves more slowly: 100 cents above the reference
    // gives a step of 0.944 samples, which stretches the wave and lowers it to the reference.
    p += std::exp2(-(k.at(ta + p / rate) - ref) / 1200.0);
  }
  return out;
}

double centroid(const pitch::Spectrum& s) {
  double num = 0, den = 0;
  for (std::size_t k = 0; k < s.db.size(); ++k) {
    const double p = std::pow(10.0, s.db[k] / 10.0);
    num += static_cast<double>(k) * s.bin_hz * p;
    den += p;
  }
  return den > 0 ? num / den : nan;
}

std::vector<double> bright_envelope(const Signal& signal) {
  auto hp = dsp::Biquad::high_pass(1000.0, signal.rate, dsp::butterworth_q);
  auto lp = dsp::Biquad::low_pass(6000.0, signal.rate, dsp::butterworth_q);
  // Filtered as the chunks are summed: the band itself is never kept.
  const auto& x = signal.mono;
  // One value per millisecond, 48 samples at 48 kHz. bright_attacks depends on this step, as it
  // reads index j as j milliseconds.
  const std::size_t chunk = std::max<std::size_t>(vorn_base::to_usize(signal.rate / 1000.0), 1);
  std::vector<double> ms;
  ms.reserve(x.size() / chunk + 1);
  for (std::size_t a = 0; a < x.size(); a += chunk) {
    const std::size_t b = std::min(x.size(), a + chunk);
    double s = 0;
    for (std::size_t i = a; i < b; ++i) {
      const double y = lp.step(hp.step(x[i]));
      s += y * y;
    }
    ms.push_back(s / static_cast<double>(b - a));
  }
  // Smoothing runs on power before the conversion to dB, so it averages energy and not logarithms.
  auto out = dsp::smooth(ms, 4);
  for (auto& v : out) v = db(v);
  return out;
}

// Finds attacks as local peaks of the bright band. A peak must rise 3 dB above the lowest point
// since the last accepted one, lie at most 2 dB under the highest accepted so far and come at
// least 10 ms after the previous.
std::vector<double> bright_attacks(std::span<const double> b, const onsets::Event& e, double next) {
  std::vector<double> out;
  const std::size_t s0 = vorn_base::to_usize(std::max(e.start_s - 0.01, 0.0) * 1000.0);
  const std::size_t e0 = std::min(b.size(), vorn_base::to_usize(std::min(e.peak_s + 0.2, next) * 1000.0));
  if (!(s0 + 8 < e0)) return out;
  double low = b[s0], highest = -inf;
  std::optional<std::size_t> previous;
  for (std::size_t j = s0 + 3; j + 3 < e0; ++j) {
    low = std::min(low, b[j]);
    bool top = true;
    for (std::size_t i = j - 3; i <= j + 3; ++i)
      if (b[j] < b[i]) top = false;
    if (!top || !(b[j] - low >= 3.0) || !(b[j] >= highest - 2.0) || (previous && j < *previous + 10)) continue;
    out.push_back(static_cast<double>(j) / 1000.0);
    highest = std::max(highest, b[j]);
    previous = j;
    // Restarting the minimum at the peak means the level has to dip and climb 3 dB again before
    // another attack is accepted.
    low = b[j];
  }
  return out;
}

// The level's slope in dB per second from the pitch window's start while it
// stays within 10 dB of its top and 10 dB over the floor; NaN with fewer than
// 5 such points.
double decay_slope(std::span<const double> level, double ta, double next, double floor_db) {
  // level must hold 100 values per second, the step analyze asks for. A NaN result compares false
  // in analyze, so a note too short to judge is not taken as held.
  const std::size_t f0 = vorn_base::to_usize(ta * 100.0);
  const std::size_t f1 = std::min(level.size(), vorn_base::to_usize(next * 100.0));
  if (f1 < f0 + 5) return nan;
  const auto s = dsp::smooth(level.subspan(f0, f1 - f0), 3);
  const double top = *std::max_element(s.begin(), s.end());
  std::vector<double> tx, ty;
  // The loop ends at the first point outside the range, so a later rise, such as a swell or a
  // beat, does not enter the fit.
  for (std::size_t j = 0; j < s.size() && s[j] > floor_db + 10.0 && s[j] > top - 10.0; ++j) {
    tx.push_back(static_cast<double>(j) / 100.0);
    ty.push_back(s[j]);
  }
  return tx.size() >= 5 ? dsp::line_fit(tx, ty).slope : nan;
}

}  // namespace

const char* polyphony_name(Polyphony p) {
  switch (p) {
    case Polyphony::single: return "single";
    case Polyphony::monophonic_voice: return "monophonic_voice";
    case Polyphony::chord: return "chord";
    case Polyphony::strum: return "strum";
    case Polyphony::unclear: return "unclear";
  }
  return "unclear";
}

NotePitch NotePitch::at(double hz, double confidence, double spread_cents) {
  NotePitch p;
  p.hz = hz;
  const double semis = 12.0 * std::log2(hz / 440.0) + 69.0;
  p.key = vorn_base::to_i32(std::round(semis));
  p.cents = (semis - static_cast<double>(p.key)) * 100.0;
  p.confidence = confidence;
  p.spread_cents = spread_cents;
  return p;
}

std::vector<Note> analyze(const Signal& signal, std::span<const onsets::Event> events, const AnalysisSettings& settings,
                          double floor_db) {
  std::vector<Note> notes;
  if (events.empty()) return notes;
  const double rate = signal.rate;
  const auto& mono = signal.mono;
  const pitch::Yin yin = pitch::Yin::create(rate, settings.lowest_hz, settings.highest_hz);
  auto level = signal.power_envelope(0.01, 0.02);
  for (auto& v : level) v = db(v);
  double loudest = -inf;
  for (const auto& e : events)
    if (!std::isnan(e.peak_db)) loudest = std::max(loudest, e.peak_db);
  const auto bright = bright_envelope(signal);
  pitch::Plans plans;
  const double duration = signal.duration();

  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto& e = events[k];
    const bool has_next = k + 1 < events.size();
    const double next = has_next ? events[k + 1].start_s : duration;
    const double last_attack = e.attacks.empty() ? e.onset_s : e.attacks.back();
    // Analysis starts 30 ms after both the level peak and the last attack, so the transient does
    // not disturb the pitch.
    const double ta = std::max(e.peak_s + 0.03, last_attack + 0.03);
    const double tb = std::min(ta + 1.5, next) - 0.022;
    std::vector<pitch::PitchFrame> frames;
    for (std::size_t i = 0;; ++i) {
      const double t = ta + 0.01 * static_cast<double>(i);
      if (!(t < tb)) break;
      const double at = std::trunc(t * rate) - 1024.0;
      // Close to the start of the recording the frame would begin before sample 0. It is skipped
      // instead of ending the loop, because later frames do fit.
      if (at < 0) continue;
      const auto f = yin.frame(mono, vorn_base::to_usize(at));
      if (std::isfinite(f.hz) && f.aperiodicity <= 0.3) frames.push_back(f);
    }
    Note note;
    note.index = k;
    note.attacks = e.attacks;
    note.onset_s = e.onset_s;
    note.start_s = e.start_s;
    note.peak_s = e.peak_s;
    note.peak_db = e.peak_db;
    note.attack_s = e.attack_s;
    note.strength = e.strength;
    note.end_s = next;
    // The loudest event gets 1.0, one 18 dB below it 0.55 and one 36 dB below it 0.1; from 38 dB
    // down the value stays at 0.05. A NaN peak level passes through as NaN, which replay handles.
    note.velocity = std::clamp(0.1 + 0.9 * (1.0 + (e.peak_db - loudest) / 36.0), 0.05, 1.0);
    const std::optional<Contour> shape = frames.size() >= 3 ? contour(frames) : std::nullopt;

    const std::size_t a = std::min(vorn_base::to_usize(rate * ta), mono.size());
    const std::size_t b = std::min(vorn_base::to_usize(std::max(rate * (next - 0.005), 0.0)), mono.size());
    std::vector<double> buffer;
    bool flattened = false;
    if (a < b) {
      const auto region = std::span(mono).subspan(a, b - a);
      // Flattening needs a wobble worth removing, over 8 cents, and a contour that can be relied
      // on: resampling along a wrong one would add wobble to the note.
      if (shape && shape->periodic && shape->spread > 8.0 && shape->on_model >= 0.8 && shape->cents.size() >= 8 &&
          shape->roughness < 0.8) {
        buffer = flatten(region, *shape, ta, rate);
        flattened = true;
      } else {
        buffer.assign(region.begin(), region.end());
      }
    }
    if (buffer.size() <= 2048) {
      note.why_no_sample = "the note is too short to analyze (under 45 ms)";
      // The note is stored even without analysis, so the result keeps one entry per event and
      // index matches its position.
      notes.push_back(std::move(note));
      continue;
    }
    const auto s1 = pitch::Spectrum::create(buffer, 16384, 2, rate, &plans);
    const auto mp = multi_pitch(s1, settings, signal.bandwidth);
    note.pitches_hz = mp.pitches_hz;
    note.harmonic_share = mp.harmonic_share;
    // Strings struck or plucked die away; a chord that holds its level (an
    // organ, a pad, bowed strings) beats in its highs, and those beats are no
    // string's attack.
    const bool held = note.pitches_hz.size() > 1 && decay_slope(level, ta, next, floor_db) > -6.0;
    // A held sound whose first series carries most of the power and whose
    // other pitches lie on that series is one note sounding through several
    // ranks. Its pitch is that first series': a rank a fifth up makes the
    // waveform repeat an octave below it.
    const bool ranks = held && note.harmonic_share >= 0.75 && one_series(note.pitches_hz);
    if (shape) {
      double guess = 440.0 * std::exp2(shape->centre / 1200.0);
      // For a note made of several ranks, the tracked pitch is replaced by the first series' pitch
      // when they differ by 50 cents or more.
      if (ranks && !(std::abs(1200.0 * std::log2(guess / note.pitches_hz.front())) < 50.0))
        guess = note.pitches_hz.front();
      const auto fit_a = pitch::partials(s1, 24, guess, signal.bandwidth);
      const auto s2 = pitch::Spectrum::create(buffer, 65536, 2, rate, &plans);
      const auto fit_b = pitch::partials(s2, 6, guess, signal.bandwidth);
      double hz = guess;
      // The finer f0 of the long spectrum is used only if the tone was steady or has been
      // flattened and the fit agrees with the tracked pitch within 50 cents. Otherwise the tracked
      // pitch stands and no steady window is set.
      if ((shape->spread <= 8.0 || flattened) && std::abs(1200.0 * std::log2(fit_b.f0 / guess)) < 50.0) {
        hz = fit_b.f0;
        note.steady_window = std::pair{ta, ta + static_cast<double>(std::min<std::size_t>(b - a, 65536)) / rate};
      }
      // The product of how periodic the frames were and how many followed the model: an
      // aperiodicity of 0.1 with 80 % on the model gives 0.72.
      note.pitch = NotePitch::at(hz, std::clamp((1.0 - shape->aperiodicity) * shape->on_model, 0.0, 1.0), shape->spread);

      NoteTimbre timbre;
      double strongest = -inf;
      for (const auto& p : fit_a.partials) strongest = std::max(strongest, p.db);
      for (auto p : fit_a.partials) {
        p.db -= strongest;
        timbre.partials.push_back(p);
      }
      timbre.inharmonicity = fit_a.inharmonicity;
      timbre.decay_db_per_s = decay_slope(level, ta, next, floor_db);
      // A decay of -20 dB per second gives 3 s. Slopes of -1 or flatter, and NaN, set no decay
      // time, since dividing by them would give huge or meaningless values.
      if (timbre.decay_db_per_s < -1.0) timbre.t60_s = -60.0 / timbre.decay_db_per_s;
      const std::size_t o0 = std::min(mono.size(), vorn_base::to_usize(rate * e.onset_s));
      const std::size_t o1 = std::min(mono.size(), vorn_base::to_usize(rate * (e.onset_s + 0.05)));
      timbre.attack_centroid_hz =
          centroid(pitch::Spectrum::create(std::span(mono).subspan(o0, o1 > o0 ? o1 - o0 : 0), 4096, 1, rate, &plans));
      // Taken from the unflattened samples, like the attack centroid, so both describe the
      // recorded sound.
      timbre.centroid_hz = centroid(pitch::Spectrum::create(std::span(mono).subspan(a, b - a), 4096, 1, rate, &plans));
      note.timbre = std::move(timbre);
    }

    const auto attacks = bright_attacks(bright, e, next);
    if (note.pitches_hz.size() > 1 && !ranks) {
      const double span = attacks.empty() ? 0.0 : attacks.back() - attacks.front();
      if (!held && attacks.size() > note.attacks.size()) note.attacks = attacks;
      // A strum needs a dying sound and at least three attacks spread over 20 ms or more; other
      // overlapping pitches count as a chord.
      note.polyphony = !held && span >= 0.02 && attacks.size() > 2 ? Polyphony::strum : Polyphony::chord;
      const double lowest = *std::min_element(note.pitches_hz.begin(), note.pitches_hz.end());
      const double confidence = note.pitch ? note.pitch->confidence / 2.0 : 0.3;
      note.pitch = NotePitch::at(lowest, confidence, nan);
      note.why_no_sample = std::string(polyphony_name(note.polyphony)) + ": the notes overlap, so there is no clean sample";
    } else if (note.pitch && note.pitch->confidence >= 0.4 && note.harmonic_share >= 0.5) {
      // A wobble of 8 cents or more on a note that does not die away marks a sustained voice; a
      // decaying or steadier note is single.
      note.polyphony = note.pitch->spread_cents >= 8.0 && note.timbre && note.timbre->decay_db_per_s > -6.0
                           ? Polyphony::monophonic_voice
                           : Polyphony::single;
      // A confidence from 0.4 up to 0.5 is enough for the class above but not for a sample.
      if (note.pitch->confidence >= 0.5) {
        const SampleContext context{signal, level, floor_db, next, has_next,
                                    k > 0 ? events[k - 1].peak_s : nan, k == 0};
        find_sample(note, context);
      } else {
        note.why_no_sample = "the pitch is not clear enough for a sample";
      }
    } else {
      note.why_no_sample = "unclear: the notes overlap, so there is no clean sample";
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

// The pointers refer to the caller's notes and become invalid when that storage is moved or freed.
std::vector<const Note*> with_sample(std::span<const Note> notes) {
  std::vector<const Note*> out;
  for (const auto& n : notes)
    if (n.sample) out.push_back(&n);
  return out;
}

std::vector<std::int32_t> root_keys(std::span<const Note> notes) {
  std::vector<std::int32_t> out;
  // Keys are limited to the MIDI range and repeated, once per note with a sample.
  for (const Note* n : with_sample(notes)) out.push_back(std::clamp(n->sample->root_key, 0, 127));
  return out;
}

std::vector<const Note*> of_key(std::span<const Note> notes, std::int32_t key) {
  std::vector<const Note*> out;
  // Applies the same limit as root_keys, so a root key of 130 is listed there as 127 and found
  // here under 127.
  for (const Note* n : with_sample(notes))
    if (std::clamp(n->sample->root_key, 0, 127) == key) out.push_back(n);
  return out;
}

std::vector<phrase::Note> replay(std::span<const Note> notes, std::span<const double> release_times,
                                 bool ignore_releases) {
  std::vector<phrase::Note> out;
  for (const Note* n : with_sample(notes)) {
    const auto& s = *n->sample;
    phrase::Note p;
    // A fractional key carries the detuning: root key 69 with 39 cents becomes 69.39.
    p.key = static_cast<double>(s.root_key) + s.cents / 100.0;
    p.velocity = std::isnan(n->velocity) ? 0.01 : std::clamp(n->velocity, 0.01, 1.0);
    p.start = s.start_s;
    std::optional<double> release;
    // Picks the earliest release later than 50 ms after the onset and no later than 50 ms past the
    // note's end, so one belonging to another note is less likely to cut this one. Without a match
    // the sample's end is used.
    for (double r : release_times)
      if (n->onset_s + 0.05 < r && r <= n->end_s + 0.05 && (!release || r < *release)) release = r;
    const double until = !ignore_releases && release && std::isfinite(*release) ? *release : s.end_s;
    // The 50 ms minimum also covers a release that comes before the sample's start, which would
    // otherwise give a negative length.
    p.duration = std::max(until - p.start, 0.05);
    out.push_back(p);
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture::notes
