/*
 * Measures a room from recorded notes: decay times per octave band, the delay of the first
 * reflections, the direct-to-reverb ratio and the stereo correlation of the tails. `analyze` runs
 * the steps in a fixed order, because each feeds the next: band envelopes and noise floors, the
 * sharp stop of each event, decay runs per band and event, pooled bands, and then the predelay
 * search, whose time constant comes from those bands. The steps share one Envelopes value and
 * count time in frames of nominally one millisecond. What cannot be measured stays empty, and the
 * room's issues collect the reasons.
 */
#include "instrument-lab/src/capture/room/room.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/number_text.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/room/steps.h"
#include "instrument-lab/src/capture/room/transition.h"

namespace vorn_instrument_lab::capture::room {

namespace {

// Stands for a slope that could not be measured. Comparisons with it are false, which decay_run
// relies on when it tests a slope against a limit.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Rounds down to the frame that contains the time: 0.2507 s is frame 250.
std::size_t frame_of(double seconds) { return vorn_base::to_usize(std::floor(seconds * 1000.0)); }

// Takes a power, not an amplitude, hence the factor 10. The lower bound turns silence into -300 dB
// instead of minus infinity, which would spoil the line fits.
double db(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// Optional values as the diagnostic lines write them.
std::string optional_text(std::optional<double> v) {
  return v ? "Some(" + vorn_base::format_f64(*v) + ")" : std::string("None");
}

// Least-squares slope (dB per second) of levels over frames [a, b), time k/1000.
double level_slope(std::span<const double> level, std::size_t a, std::size_t b) {
  // The end may lie past the data and is clamped; a range that is then empty gives NaN, which
  // callers must expect.
  b = std::min(b, level.size());
  if (a >= b) return nan;
  std::vector<double> t(b - a);
  for (std::size_t k = a; k < b; ++k) t[k - a] = static_cast<double>(k) / 1000.0;
  return dsp::line_fit(t, level.subspan(a, b - a)).slope;
}

// Mean power of the two channels per hop, with the frame count rounded up. 100 samples at a hop of
// 48 give 3 frames, and the last one, holding 4 samples, is divided by 4, so a short end does not
// look quieter.
std::vector<double> frame_powers(const std::vector<double>& l, const std::vector<double>& r, std::size_t hop) {
  const std::size_t frames = (std::min(l.size(), r.size()) + hop - 1) / hop;
  std::vector<double> out(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t a = k * hop, left_end = std::min(l.size(), a + hop), b = std::min(left_end, r.size());
    double sum = 0;
    for (std::size_t j = a; j < b; ++j) sum += (l[j] * l[j] + r[j] * r[j]) / 2.0;
    out[k] = sum / static_cast<double>(left_end - a);
  }
  return out;
}

// Estimates the noise power of a band from its smoothed frames inside the quiet spans. The mean is
// taken over values up to twice the lowest tenth's boundary, that is within 3 dB of it, so remains
// of notes inside a quiet span do not raise the floor. The result is at least 1e-20, because later
// steps compare against it and take its logarithm.
double band_floor(const std::vector<double>& power, std::span<const std::pair<double, double>> quiet) {
  const auto s = dsp::smooth(power, 50);
  std::vector<double> used;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 1000.0;
    for (const auto& [a, b] : quiet)
      if (a <= t && t < b) {
        used.push_back(s[i]);
        // Stops at the first span that holds the frame, so overlapping spans do not count it
        // twice.
        break;
      }
  }
  // With fewer than 50 quiet frames the quantile would rest on too little, so the whole recording
  // is used and the low quantile has to find its pauses.
  if (used.size() < 50) used = s;
  const double q = dsp::quantile(used, 0.1);
  double sum = 0;
  std::size_t count = 0;
  for (double v : used)
    if (v <= 2.0 * q) sum += v, ++count;
  const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
  return std::isnan(mean) ? 1e-20 : std::max(mean, 1e-20);
}

// The end (exclusive) of an event's window, in frames.
std::size_t window_end(std::span<const onsets::Event> events, std::size_t j, std::size_t frames) {
  // Ends 5 ms before the next event so that its attack does not leak into this event's decay; the
  // last event runs to the end of the recording less the same margin.
  const double next = j + 1 < events.size() ? events[j + 1].start_s : static_cast<double>(frames) / 1000.0;
  return std::min(frames, frame_of(next - 0.005));
}

// Follows one event's decay in one band from its peak, or from its sharp stop, down to the noise,
// and fits decay times to it. Gives nothing when the window is under 100 frames, the level stands
// too little above the noise, the decay is shorter than 60 frames, or neither t20 nor t30 can be
// fitted.
std::optional<Run> decay_run(const Envelopes& e, std::span<const onsets::Event> events,
                             std::span<const std::optional<std::size_t>> stops, std::size_t b, std::size_t j) {
  const auto& level = e.level[b];
  const double noise = e.floor_db[b];
  const std::size_t w0 = frame_of(events[j].start_s), w = window_end(events, j, e.frames);
  if (w < w0 + 100) return std::nullopt;
  std::size_t peak = w0;
  // The comparison takes the last of equal maxima, so a level plateau counts as the note and not
  // as the start of its decay.
  for (std::size_t k = w0; k < std::min(w, w0 + 500); ++k)
    if (level[k] >= level[peak]) peak = k;
  if (level[peak] - noise < 25.0) return std::nullopt;
  // The decay ends at the first frame within 3 dB of the noise, or at the window's end if the next
  // event comes first.
  std::size_t y = w;
  for (std::size_t k = peak; k < w; ++k)
    if (level[k] <= noise + 3.0) {
      y = k;
      break;
    }
  if (y < peak + 60) return std::nullopt;
  bool sharp = false;
  const auto stop = stops[j];
  // The stop found over all bands must also make sense in this one: more than 30 frames after the
  // peak and more than 60 before the end, so that there is something to compare on both sides.
  if (stop && peak + 30 < *stop && *stop + 60 < y) {
    const std::size_t c = *stop;
    // Fewer than 20 frames give NaN, which fails the finiteness test below, so the run is then not
    // taken as sharp.
    const auto slope20 = [&](std::size_t a, std::size_t z) {
      z = std::min(z, y);
      return z >= a + 20 ? level_slope(level, a, z) : nan;
    };
    // Measures up to 280 frames that end 20 before the stop, keeping the smoothed edge out. With
    // the peak at 600 and the stop at 1000 this is frames 700 to 980. The tests against 300 and 20
    // keep the unsigned subtraction from wrapping.
    const double before = slope20(std::max(peak + 30, c > 300 ? c - 300 : 0), c > 20 ? c - 20 : 0);
    // The slope after the stop ends where the level comes within 10 dB of the noise, since the
    // bend toward the floor would make it look shallower.
    std::size_t x10 = y;
    for (std::size_t k = c; k < y; ++k)
      if (level[k] <= noise + 10.0) {
        x10 = k;
        break;
      }
    const double after = slope20(c + 30, std::min(x10, c + 330));
    // Sharp means at least 1.3 times as steep after the stop as before: -20 dB/s before needs -26
    // or steeper after. A note that holds or rises counts as -1 dB/s, so it still needs -1.3.
    sharp = std::isfinite(before) && std::isfinite(after) && after <= 1.3 * std::min(before, -1.0);
  }
  const std::size_t x = sharp ? *stop : peak;
  // The start must stand 30 dB above the noise, since the t20 fit alone reaches down to -25 dB. It
  // also guarantees at least 60 frames, which the loop over the last 20 depends on.
  if (y < x + 60 || level[x] - noise < 30.0) return std::nullopt;
  const double tail_slope = level_slope(level, std::max(x, y > 150 ? y - 150 : 0), y);
  // Turns a slope in dB per second into an energy time constant: -60 dB/s gives 10 / (60 * 2.3026)
  // = 0.0724 s, and that times ln_million is 1 s. A slope flatter than -1 dB/s, or NaN, falls back
  // to 0.05 s.
  const double tau = tail_slope < -1.0 ? -10.0 / (tail_slope * std::numbers::ln10) : 0.05;
  const std::size_t m = y - x;
  std::vector<double> energy(m);
  double total = 0;
  for (std::size_t i = 0; i < m; ++i) {
    // Noise power is subtracted before integrating, as it would otherwise add up along the tail
    // and flatten the curve; frames below the floor count as zero.
    energy[i] = std::max(e.power[b][x + i] - e.floor[b], 0.0);
    total += energy[i];
  }
  double last = 0;
  for (std::size_t i = m - 20; i < m; ++i) last += energy[i];
  const double g20 = last / 20.0;
  // Energy still to come after the last frame if the decay goes on exponentially: the mean of the
  // last 20 frames times the time constant in frames. With tau at 0.0724 s that is 72.4 times the
  // mean.
  const double tail = 1000.0 * g20 * tau;
  const DecayFit fit = schroeder(energy, tail);
  if (!fit.t20 && !fit.t30) return std::nullopt;
  Run run;
  run.t20 = fit.t20;
  run.t30 = fit.t30;
  run.edt = fit.edt;
  run.decay = fit.t30 ? *fit.t30 : *fit.t20;
  const double quotient = run.decay / ln_million;
  const double tau2 = std::isnan(quotient) ? tau : std::min(quotient, tau);
  const double d = std::max(total + tail, 1e-300);
  // Curves have one fixed length and are divided by the run's total energy, so make_band can add
  // them frame by frame and a loud note weighs no more than a quiet one. Past the measured part
  // the curve continues as an exponential from the last mean.
  run.curve.resize(curve_frames);
  const double q = std::exp(-1.0 / (1000.0 * tau2));
  for (std::size_t i = 0; i < std::min(m, curve_frames); ++i) run.curve[i] = energy[i] / d;
  for (std::size_t k = m; k < curve_frames; ++k)
    run.curve[k] = (g20 / d) * std::pow(q, static_cast<double>(k - m + 1));
  run.band = b;
  run.event = j;
  run.start = static_cast<double>(x) / 1000.0;
  run.end = static_cast<double>(y) / 1000.0;
  // Kept 5 dB below the actual height over the noise; make_band adds these 5 dB back when it
  // decides where to cut.
  run.range = std::max(level[x] - noise - 5.0, 0.0);
  run.sharp = sharp;
  if (debug_enabled(DebugKind::dump)) {
    if (b == 1) {
      std::string values;
      for (std::size_t k = peak; k < std::min(e.frames, y + 600); k += 20) {
        if (!values.empty()) values += ' ';
        values += fixed(level[k], 0);
      }
      debug_line("  level/20ms (noise " + fixed(noise, 1) + "): " + values, DebugKind::dump);
    }
    std::optional<double> released;
    if (sharp) released = static_cast<double>(*stop) / 1000.0;
    debug_line("run band " + std::to_string(b) + " p " + fixed(static_cast<double>(peak) / 1000.0, 3) + " release " +
                   optional_text(released) + " end " + fixed(static_cast<double>(y) / 1000.0, 3) + " t " +
                   fixed(run.decay, 3) + " t20 " + optional_text(run.t20) + " t30 " + optional_text(run.t30),
               DebugKind::dump);
  }
  return run;
}

// The member pointer lets one function serve t20, t30 and edt. Runs without the value are skipped
// rather than counted as zero, and if none has it the result is empty.
std::optional<double> median_of(const std::vector<const Run*>& runs, std::optional<double> Run::* field) {
  std::vector<double> v;
  for (const Run* r : runs)
    if (r->*field) v.push_back(*(r->*field));
  if (v.empty()) return std::nullopt;
  return dsp::median(v);
}

// Pools a band's runs into one decay. If a single run is sharp, only sharp ones are used, because
// the others contain the instrument's own ringing. Without any, the shortest decay is taken as the
// tightest upper bound on the room. A band with no runs gets NaN fit figures and keeps its default
// kind.
Band make_band(std::size_t b, const std::vector<Run>& all) {
  Band band;
  band.hz = band_centres[b];
  std::vector<const Run*> runs, sharp;
  for (const auto& r : all)
    if (r.band == b) {
      runs.push_back(&r);
      if (r.sharp) sharp.push_back(&r);
    }
  if (runs.empty()) {
    band.fit_r = nan;
    band.xi_permille = nan;
    return band;
  }
  std::vector<const Run*> chosen;
  if (!sharp.empty()) {
    band.kind = "release";
    chosen = sharp;
  } else {
    band.kind = "note_decay";
    double least = std::numeric_limits<double>::infinity();
    for (const Run* r : runs)
      if (r->decay < least) least = r->decay;
    // The small tolerance also keeps runs whose decay equals the shortest apart from rounding.
    for (const Run* r : runs)
      if (r->decay <= least * 1.0001) chosen.push_back(r);
  }
  double range = 0;
  std::vector<double> sum(curve_frames, 0.0), decays;
  for (const Run* r : chosen) {
    range = std::max(range, r->range);
    for (std::size_t k = 0; k < curve_frames; ++k) sum[k] += r->curve[k];
    decays.push_back(r->decay);
  }
  const double c0 = std::max(sum[0], 1e-300);
  std::size_t cut = curve_frames;
  // Cuts the summed curve where it reaches the noise of the run with the widest range: a start 50
  // dB above the noise has range 45, so the cut is at -50 dB. Beyond it the curves are largely
  // extrapolated.
  for (std::size_t k = 0; k < curve_frames; ++k)
    if (db(sum[k] / c0) < -(range + 5.0)) {
      cut = k;
      break;
    }
  const DecayFit fit = schroeder(std::span(sum).first(cut), 0.0);
  if (fit.t20) {
    // The longer fit is used only if it agrees with the shorter one and the range supports it.
    // With t20 at 0.50 s and t30 at 0.70 s the ratio is 1.4, the decay is bent, and 0.50 s is
    // kept.
    const bool long_fit = fit.t30 && *fit.t30 / *fit.t20 >= 0.8 && *fit.t30 / *fit.t20 <= 1.25 && range >= 45.0;
    band.rt60 = long_fit ? *fit.t30 : *fit.t20;
  } else {
    band.rt60 = fit.t30 ? *fit.t30 : dsp::median(decays);
  }
  if (band.kind == "release") {
    band.t20 = fit.t20;
    band.t30 = fit.t30;
    band.edt = fit.edt;
  } else {
    band.t20 = median_of(chosen, &Run::t20);
    band.t30 = median_of(chosen, &Run::t30);
    band.edt = median_of(chosen, &Run::edt);
  }
  band.fit_r = fit.fit_r;
  band.xi_permille = 1000.0 * (1.0 - fit.fit_r * fit.fit_r);
  band.decays = chosen.size();
  if (band.kind == "release") {
    // The spread is the distance between the quartiles relative to the decay time, or 0.3 for a
    // lone decay. One decay thus gets (0.95 - 0.3) * 0.6 = 0.39, and three equal ones 0.95.
    const double w = decays.size() < 2 ? 0.3 : (dsp::quantile(decays, 0.75) - dsp::quantile(decays, 0.25)) / *band.rt60;
    band.confidence = std::min(std::max(0.95 - w, 0.3), 0.95) *
                      std::min(std::max(static_cast<double>(decays.size()) / 3.0, 0.6), 1.0);
  } else {
    band.confidence = 0.2;
  }
  return band;
}

// The ratio of the 141 from -15 to 20 dB that best explains the transitions,
// each at its best fit at the predelay.
double ratio_of(std::span<const Transition> transitions, std::span<const BestFit> fits, double predelay) {
  // Time and damper are held at each transition's own best fit, so the search below varies the
  // ratio alone. Transitions and fits are matched by index and must have the same order.
  std::vector<PointModel> models;
  for (std::size_t i = 0; i < transitions.size(); ++i)
    models.push_back(point_model(transitions[i], transitions[i].model(fits[i].time, predelay, fits[i].damper)));
  std::vector<double> ratios, weights;
  // A step of 0.25 is exact in binary, so the sum does not drift and 20.0 itself is reached. The
  // weight is the reverberant power per unit of direct power: 10 dB gives 0.1, -10 dB gives 10.
  for (double r = -15.0; r <= 20.0; r += 0.25) {
    ratios.push_back(r);
    weights.push_back(std::pow(10.0, -r / 10.0));
  }
  // Each ratio's total adds the transitions in their order.
  std::vector<double> totals(ratios.size(), 0.0), costs(ratios.size());
  for (const auto& m : models) {
    costs_at_ratios(m, weights, costs);
    for (std::size_t i = 0; i < ratios.size(); ++i) totals[i] += costs[i];
  }
  double best = -15.0, lowest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ratios.size(); ++i)
    if (totals[i] < lowest) lowest = totals[i], best = ratios[i];
  return best;
}

}  // namespace

// Fills the smoothed powers, levels and decibel floors from `power` and `floor`, which must be
// complete. The frame count is taken from band 0, so all bands need the same length.
void Envelopes::derive() {
  frames = power[0].size();
  for (std::size_t b = 0; b < band_count; ++b) {
    smooth[b] = dsp::smooth(power[b], 10);
    level[b].resize(frames);
    for (std::size_t k = 0; k < frames; ++k) level[b][k] = db(smooth[b][k]);
    floor_db[b] = db(floor[b]);
  }
}

Envelopes envelopes(const Signal& signal, std::span<const std::pair<double, double>> quiet_spans) {
  Envelopes e;
  // Samples per frame, 48 at 48 kHz. A rate under 1000 Hz would give zero and a division by zero
  // in frame_powers, hence the check.
  const std::size_t hop = vorn_base::to_usize(std::floor(signal.rate / 1000.0));
  VORN_INVARIANT(hop >= 1, "room analysis below 1 kHz");
  std::vector<dsp::Response> responses;
  // The band index is captured by value because the responses are called after this loop has
  // ended.
  for (std::size_t b = 0; b < band_count; ++b) responses.emplace_back([b](double f) { return band_weight(b, f); });
  dsp::filter_bands(signal.left, signal.right, responses, signal.rate,
                    [&](std::size_t b, std::vector<double>& l, std::vector<double>& r) {
                      e.power[b] = frame_powers(l, r, hop);
                      // Swapping with an empty vector releases the memory, which clear() need not
                      // do; the filtered channels are as large as audio data and are no longer
                      // needed once reduced to frames.
                      std::vector<double>().swap(l);
                      std::vector<double>().swap(r);
                    });
  for (std::size_t b = 0; b < band_count; ++b) e.floor[b] = band_floor(e.power[b], quiet_spans);
  e.derive();
  return e;
}

// Looks for the moment a note is cut off, as a sudden fall in the combined level of the loud bands
// that lasts. Returns a frame of the whole recording, or nothing if the window is under 200
// frames, no band is loud enough, or no fall qualifies.
std::optional<std::size_t> find_stop(const Envelopes& e, std::span<const onsets::Event> events, std::size_t j) {
  const std::size_t f = frame_of(events[j].start_s), h = window_end(events, j, e.frames);
  if (h < f + 200) return std::nullopt;
  std::array<double, band_count> peak{};
  std::vector<std::size_t> loud;
  for (std::size_t b = 0; b < band_count; ++b) {
    double p = 0;
    for (std::size_t i = f; i < h; ++i)
      if (e.smooth[b][i] > p) p = e.smooth[b][i];
    peak[b] = p;
    // A factor of 1000 in power means the band's peak must stand more than 30 dB above its floor
    // to take part.
    if (p > 1000.0 * e.floor[b]) loud.push_back(b);
  }
  if (loud.empty()) return std::nullopt;
  const std::size_t len = h - f;
  std::vector<double> s(len);
  for (std::size_t i = 0; i < len; ++i) {
    double sum = 0;
    // Each band is scaled to its own peak before averaging, so a strong bass does not hide a stop
    // that shows in the upper bands.
    for (std::size_t b : loud) sum += std::max(e.smooth[b][f + i] - e.floor[b], 0.0) / peak[b];
    s[i] = db(sum / static_cast<double>(loud.size()));
  }
  std::size_t v = 0;
  for (std::size_t i = 1; i < std::min<std::size_t>(len, 500); ++i)
    if (s[i] >= s[v]) v = i;
  std::size_t k = len;
  for (std::size_t i = v; i < len; ++i)
    if (s[i] <= -30.0) {
      k = i;
      break;
    }
  if (k < v + 160) return std::nullopt;
  // The lower bound skips 50 frames after the peak and keeps i - 10 in range; the upper bound
  // keeps i + 99, the furthest frame whose maximum `stays` reads, inside the window.
  const std::size_t lo = v + 50, hi = std::max(std::min(len > 101 ? len - 101 : 0, k + 30), lo);
  if (lo >= hi) return std::nullopt;
  std::vector<double> drops(hi - lo);
  for (std::size_t i = lo; i < hi; ++i) drops[i - lo] = s[i - 10] - s[i + 20];
  // Compares each fall over 30 frames with the note's usual one, so a fast natural decay is not
  // taken for a stop. A note losing 20 dB/s typically falls 0.6 dB, which sets the threshold at
  // 2.4 dB; 2 dB is the minimum.
  const double typical = std::max(dsp::median(drops), 0.1);
  const double threshold = std::max(4.0 * typical, 2.0);
  const std::size_t late = std::max(k > 100 ? k - 100 : 0, lo);
  // Rejects dips that recover, such as beating: from 30 to 99 frames later the level must stay
  // more than 1 dB below where it was before the fall, and further on its mean must be at least 4
  // dB lower. The clamped bounds leave at least one frame to average.
  const auto stays = [&](std::size_t i) {
    double top = std::numeric_limits<double>::lowest();
    for (std::size_t m = i + 30; m < i + 100; ++m)
      if (s[m] > top) top = s[m];
    const std::size_t a = std::min(i + 150, len - 1), b = std::max(std::min(len, i + 300), a + 1);
    double sum = 0;
    for (std::size_t m = a; m < b; ++m) sum += s[m];
    return top < s[i - 10] - 1.0 && sum / static_cast<double>(b - a) <= s[i - 10] - 4.0;
  };
  std::optional<std::size_t> chosen;
  for (std::size_t i = lo; i < hi && i < late && !chosen; ++i)
    if (drops[i - lo] >= threshold && stays(i)) chosen = i;
  // Shortly before the level reaches -30 dB, ordinary decays also get uneven, so a stop there must
  // fall by at least 10 dB.
  for (std::size_t i = std::max(late, lo); i < hi && !chosen; ++i)
    if (drops[i - lo] >= threshold && drops[i - lo] >= 10.0 && stays(i)) chosen = i;
  if (debug_enabled(DebugKind::dump)) {
    std::size_t best = lo;
    for (std::size_t i = lo; i < hi; ++i)
      if (drops[i - lo] > drops[best - lo]) best = i;
    std::optional<double> first;
    if (chosen) first = static_cast<double>(f + *chosen) / 1000.0;
    debug_line("event " + std::to_string(j) + " at " + fixed(events[j].onset_s, 3) + ": typical " + fixed(typical, 2) +
                   " threshold " + fixed(threshold, 2) + " best drop " + fixed(drops[best - lo], 2) + " at " +
                   fixed(static_cast<double>(f + best) / 1000.0, 3) + " stays " + (stays(best) ? "true" : "false") +
                   " first " + optional_text(first),
               DebugKind::dump);
  }
  if (!chosen) return std::nullopt;
  // The first match may be on the slope's shoulder, so it moves on while the fall grows. The 10
  // frames subtracted lead back to where the fall is measured from, the last level before it.
  std::size_t i = *chosen;
  while (i + 1 < hi && drops[i + 1 - lo] >= drops[i - lo]) ++i;
  return f + i - 10;
}

// Each event can add two transitions, its stop and its attack, and either may be refused by its
// factory. `stops` needs one entry per event; the 5 ms margin is the one window_end uses.
std::vector<Transition> transitions_of(std::span<const double> envelope, double noise, double tau,
                                       std::span<const onsets::Event> events,
                                       std::span<const std::optional<std::size_t>> stops, std::size_t frames) {
  std::vector<Transition> out;
  for (std::size_t j = 0; j < events.size(); ++j) {
    const double next = j + 1 < events.size() ? events[j + 1].start_s : static_cast<double>(frames) / 1000.0;
    const double limit = next - 0.005;
    if (stops[j])
      if (auto t = Transition::release(envelope, noise, static_cast<double>(*stops[j]) / 1000.0, limit, tau))
        out.push_back(std::move(*t));
    if (auto t = Transition::onset(envelope, noise, events[j].onset_s, events[j].attack_s, limit, tau))
      out.push_back(std::move(*t));
  }
  return out;
}

// Scans predelays from 0 to 60 ms in steps of 1.5 ms, refines around the lowest total, and accepts
// the result only if the minimum is pronounced. Otherwise value and spread stay empty and the fits
// use the default delay.
PredelaySearchResult search_predelay(std::span<const Transition> transitions) {
  PredelaySearch search(transitions);
  std::array<double, 41> grid{};
  std::size_t at = 0;
  for (std::size_t i = 0; i <= 40; ++i) {
    grid[i] = search.total(static_cast<double>(i) * 0.0015);
    if (grid[i] < grid[at]) at = i;
  }
  double best = static_cast<double>(at) * 0.0015;
  double best_total = grid[at];
  for (double step : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) {
    const double candidate = std::max(best + step * 0.001, 0.0);
    const double total = search.total(candidate);
    if (total < best_total) best = candidate, best_total = total;
  }
  const double below = search.total(std::clamp(best - 0.01, 0.0, 0.06));
  const double above = search.total(std::clamp(best + 0.01, 0.0, 0.06));
  const double side = std::isnan(above) ? below : std::min(below, above);
  // How much worse the fit gets 10 ms to either side, as a fraction: a best total of 2.00 with
  // 2.05 beside it gives 0.025. Under 0.01 the minimum is too flat to mean anything.
  const double rise = (side - best_total) / best_total;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  // Finds the range of grid delays within 1% of the best; half its width becomes the spread, so 9
  // to 15 ms gives 3 ms. If the refined best is lower than every grid point by more than that, the
  // range stays empty and the spread is 0.
  for (std::size_t i = 0; i <= 40; ++i)
    if (grid[i] <= 1.01 * best_total) {
      lo = std::min(lo, static_cast<double>(i) * 0.0015);
      hi = std::max(hi, static_cast<double>(i) * 0.0015);
    }
  if (debug_enabled()) {
    std::string list;
    for (std::size_t i = 0; i <= 40; ++i) {
      if (i > 0) list += ", ";
      list += "\"" + fixed(static_cast<double>(i) * 0.0015 * 1000.0, 1) + ":" + fixed(grid[i], 4) + "\"";
    }
    debug_line("predelay " + std::to_string(transitions.size()) + " transitions, best " + fixed(best * 1000.0, 1) +
               " ms, rise " + fixed(rise, 4) + ", grid [" + list + "]");
  }
  PredelaySearchResult out;
  out.best = best;
  out.rise = rise;
  // A best value at the end of the scan has no far side to confirm it as a minimum, so delays from
  // 58 ms up are refused.
  if (rise >= 0.01 && best < 0.058) {
    out.value = best;
    out.spread = lo <= hi ? (hi - lo) / 2.0 : 0.0;
    out.used = best;
  }
  for (std::size_t i = 0; i < transitions.size(); ++i) out.fits.push_back(search.fit(i, out.used));
  return out;
}

// Integrates the energies backwards, which turns a fluctuating decay into a curve that never
// rises, and fits lines to stretches of it. `tail` is the energy assumed after the last frame;
// without it a cut-off decay would bend down at its end and read too short. Empty or silent input
// gives no times.
DecayFit schroeder(std::span<const double> energies, double tail) {
  const std::size_t m = energies.size();
  std::vector<double> integral(m + 1);
  integral[m] = tail;
  for (std::size_t k = m; k-- > 0;) integral[k] = integral[k + 1] + std::max(energies[k], 0.0);
  DecayFit out;
  if (!(integral[0] > 0.0)) return out;
  struct Fit {
    double time = 0;
    double r = 0;
  };
  // Collects the points from level a down to b and needs b to be reached, so a decay that is too
  // short is refused rather than extrapolated. At least 8 points are required. The time is scaled
  // to 60 dB: a slope of -100 dB/s gives 0.6 s.
  const auto fit = [&](double a, double b) -> std::optional<Fit> {
    std::vector<double> t, l;
    for (std::size_t k = 0; k < m; ++k) {
      const double level = db(integral[k] / integral[0]);
      if (level <= b) {
        if (t.size() < 8) return std::nullopt;
        const dsp::Line line = dsp::line_fit(t, l);
        if (!(line.slope < 0.0)) return std::nullopt;
        return Fit{-60.0 / line.slope, std::abs(line.r)};
      }
      if (level <= a) {
        t.push_back(static_cast<double>(k) / 1000.0);
        l.push_back(level);
      }
    }
    return std::nullopt;
  };
  const auto t20 = fit(-5.0, -25.0), t30 = fit(-5.0, -35.0), edt = fit(0.0, -10.0);
  if (t20) out.t20 = t20->time;
  if (t30) out.t30 = t30->time;
  if (edt) out.edt = edt->time;
  out.fit_r = t30 ? t30->r : t20 ? t20->r : 0.0;
  return out;
}

// Fills gaps linearly by band index, that is evenly per octave: with 0.8 in band 1 and 0.5 in band
// 4, bands 2 and 3 get 0.7 and 0.6. Outside the known bands the nearest value is repeated, and
// with none known there is no result.
std::optional<std::array<double, band_count>> fill_bands(const std::array<std::optional<double>, band_count>& values) {
  std::vector<std::pair<std::size_t, double>> known;
  for (std::size_t b = 0; b < band_count; ++b)
    if (values[b]) known.emplace_back(b, *values[b]);
  if (known.empty()) return std::nullopt;
  std::array<double, band_count> out{};
  for (std::size_t b = 0; b < band_count; ++b) {
    if (values[b]) {
      out[b] = *values[b];
      continue;
    }
    const auto above = std::find_if(known.begin(), known.end(), [b](const auto& k) { return k.first > b; });
    if (above == known.begin()) {
      out[b] = above->second;
    } else if (above == known.end()) {
      out[b] = known.back().second;
    } else {
      const auto& lo = *(above - 1);
      const double x = static_cast<double>(b - lo.first) / static_cast<double>(above->first - lo.first);
      out[b] = lo.second + (above->second - lo.second) * x;
    }
  }
  return out;
}

Room analyze(const Signal& signal, std::span<const onsets::Event> events,
             std::span<const std::pair<double, double>> quiet_spans) {
  Room room;
  const Envelopes e = envelopes(signal, quiet_spans);

  std::vector<std::optional<std::size_t>> stops(events.size());
  for (std::size_t j = 0; j < events.size(); ++j) stops[j] = find_stop(e, events, j);
  if (debug_enabled(DebugKind::dump)) {
    std::string list;
    for (std::size_t j = 0; j < events.size(); ++j) {
      if (j > 0) list += ", ";
      std::optional<double> at;
      if (stops[j]) at = static_cast<double>(*stops[j]) / 1000.0;
      list += optional_text(at);
    }
    debug_line("releases at [" + list + "]", DebugKind::dump);
  }

  std::vector<Run> runs;
  for (std::size_t b = 0; b < band_count; ++b)
    for (std::size_t j = 0; j < events.size(); ++j)
      if (auto run = decay_run(e, events, stops, b, j)) runs.push_back(std::move(*run));

  for (std::size_t b = 0; b < band_count; ++b) room.bands[b] = make_band(b, runs);
  const auto is_release = [&](std::size_t b) { return room.bands[b].kind == "release"; };

  std::vector<double> mids, releases, all;
  for (std::size_t b = 0; b < band_count; ++b) {
    const auto& band = room.bands[b];
    if (band.rt60) all.push_back(*band.rt60);
    if (band.rt60 && is_release(b)) {
      releases.push_back(*band.rt60);
      if (b == 2 || b == 3) mids.push_back(*band.rt60);
    }
  }
  // Sharp releases in the 500 Hz and 1 kHz bands decide the room's decay time if there are any,
  // then the median of all release bands. Failing both, the notes' own decays give an upper bound,
  // and the flag is set even when no time exists at all.
  if (!mids.empty()) {
    double sum = 0;
    for (double v : mids) sum += v;
    room.rt60 = sum / static_cast<double>(mids.size());
  } else if (!releases.empty()) {
    room.rt60 = dsp::median(releases);
  } else {
    room.upper_bound = true;
    if (!all.empty()) room.rt60 = dsp::median(all);
  }
  {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t b : {2, 3})
      if (room.bands[b].edt) sum += *room.bands[b].edt, ++count;
    if (count > 0) room.edt = sum / static_cast<double>(count);
  }
  // Counts runs, not notes: a note that stops sharply in four bands adds four.
  for (const auto& r : runs)
    if (r.sharp) ++room.releases;

  bool predelay_ran = false;
  std::vector<Transition> transitions;
  if (!events.empty()) {
    std::vector<double> taus;
    // The reflections are timed in the 2, 4 and 8 kHz bands, so their decay times are preferred;
    // other release bands stand in if these have none. Without any release there is no time
    // constant, and the search is skipped.
    for (std::size_t b : {4, 5, 6})
      if (is_release(b) && room.bands[b].rt60) taus.push_back(*room.bands[b].rt60);
    if (taus.empty())
      for (std::size_t b = 0; b < band_count; ++b)
        if (is_release(b) && room.bands[b].rt60) taus.push_back(*room.bands[b].rt60);
    if (!taus.empty()) {
      const double tau = dsp::median(taus) / ln_million;
      std::vector<double> high(e.frames);
      for (std::size_t k = 0; k < e.frames; ++k) high[k] = e.power[5][k] + e.power[4][k] + e.power[6][k];
      const double noise = e.floor[4] + e.floor[5] + e.floor[6];
      transitions = transitions_of(high, noise, tau, events, stops, e.frames);
      room.transitions = transitions.size();
    }
  }
  if (!transitions.empty()) {
    predelay_ran = true;
    const PredelaySearchResult p = search_predelay(transitions);
    room.predelay = p.value;
    room.predelay_spread = p.spread;
    // Uses the delay the search settled on, even if that is the assumed one, so a ratio can be
    // reported without a predelay.
    room.drr_db = ratio_of(transitions, p.fits, p.used);
    debug_line("shared drr " + optional_text(room.drr_db));
    const std::size_t delay = delay_frames(p.used);
    // From 1 kHz up, each release band gets its own ratio, with its own noise and decay time but
    // the shared delay, so the bands differ in level and not in timing.
    for (std::size_t b = 3; b < band_count; ++b) {
      if (!is_release(b) || !room.bands[b].rt60) continue;
      const auto own = transitions_of(e.power[b], e.floor[b], *room.bands[b].rt60 / ln_million, events, stops, e.frames);
      if (own.empty()) continue;
      std::vector<BestFit> fits;
      for (const auto& t : own) fits.push_back(best_at_delays(t, std::span(&delay, 1)).front());
      room.bands[b].drr_db = ratio_of(own, fits, p.used);
    }
  }

  if (signal.stereo) {
    double ll = 0, rr = 0, lr = 0;
    const std::size_t length = std::min(signal.left.size(), signal.right.size());
    for (const auto& r : runs) {
      if (!r.sharp) continue;
      // Starts 50 ms after the stop so that the direct sound and the first reflections, which are
      // alike in both channels, weigh less. The sums run over all sharp runs before dividing, so
      // louder tails count for more.
      const std::size_t a = std::min(length, vorn_base::to_usize((r.start + 0.05) * signal.rate));
      const std::size_t z = std::min(length, vorn_base::to_usize(r.end * signal.rate));
      for (std::size_t i = a; i < z; ++i) {
        ll += signal.left[i] * signal.left[i];
        rr += signal.right[i] * signal.right[i];
        lr += signal.left[i] * signal.right[i];
      }
    }
    // A silent channel would divide by zero, so the correlation then stays absent.
    if (ll > 0.0 && rr > 0.0) {
      const double c = lr / std::sqrt(ll * rr);
      if (std::isfinite(c)) room.tail_correlation = c;
    }
  }

  for (std::size_t j = 0; j < events.size(); ++j) {
    const double t = events[j].start_s;
    double next = std::numeric_limits<double>::infinity();
    // Finds the next later start by searching all events, so it holds for simultaneous ones too;
    // the earliest sharp run between the two starts becomes the event's stop.
    for (std::size_t k = 0; k < events.size(); ++k)
      if (k != j && events[k].start_s > t) next = std::min(next, events[k].start_s);
    std::optional<double> earliest;
    for (const auto& r : runs)
      if (r.sharp && r.start > t && r.start < next && (!earliest || r.start < *earliest)) earliest = r.start;
    if (earliest) room.stops.push_back(*earliest);
  }

  room.confidence = room.rt60 ? 0.2 : 0.0;
  if (room.releases > 0) {
    const double mean = (room.bands[2].confidence + room.bands[3].confidence + room.bands[4].confidence) / 3.0;
    // Up to 0.7 comes from the mean confidence of the 500 Hz, 1 kHz and 2 kHz bands and 0.25 from
    // a measured predelay: a mean of 0.8 with a predelay gives 0.56 + 0.25 = 0.81.
    room.confidence = std::min(0.7 * mean + (room.predelay ? 0.25 : 0.0), 0.95);
  }

  bool any_release = false;
  for (std::size_t b = 0; b < band_count; ++b) any_release = any_release || is_release(b);
  if (room.releases == 0)
    room.issues.push_back(Issue::create(
        "environment.room", runs.empty() ? "no note rings down into the noise floor, so the room is not measured"
                                         : "no note stops sharply (every decay is the instrument's own), so the "
                                           "room's decay is only an upper bound"));
  if (!room.drr_db && !any_release)
    room.issues.push_back(Issue::create("environment.drr", "the room's decay is not measured (no note stops sharply), "
                                                           "so neither the direct-to-reverb ratio nor the distance is"));
  if (!room.predelay) {
    // The reasons are tested in the order of the steps above, so the text names the first step
    // that failed: no decay, no transitions, or a search without a clear minimum.
    std::string why = !any_release ? "the room's decay is not measured, so the first reflections cannot be timed "
                                     "against it"
                      : !predelay_ran
                          ? "no sharp attack or clean stop to time the first reflections against"
                          : "the attacks and stops are too soft (or the level swings too much) to time the first "
                            "reflections; 10 ms is assumed";
    room.issues.push_back(Issue::create("environment.predelay", std::move(why)));
  }
  for (const auto& band : room.bands)
    if (band.kind == "none")
      room.issues.push_back(
          Issue::create("environment.room", "no decay reaches the " + std::to_string(static_cast<int>(band.hz)) +
                                                " Hz band clearly"));
  return room;
}

}  // namespace vorn_instrument_lab::capture::room
