#include "instrument-lab/src/capture/room/transition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::room {

namespace {

constexpr std::size_t lead_in = 400;
constexpr std::size_t smoothing = 12;

std::size_t frame_of(double seconds) { return vorn_base::to_usize(std::floor(seconds * 1000.0)); }

// The 12-frame moving average of the envelope, in dB, for the frames [lo, hi).
std::vector<double> local_levels(std::span<const double> envelope, std::size_t lo, std::size_t hi) {
  const std::size_t n = envelope.size();
  hi = std::min(hi, n);
  std::vector<double> out;
  if (lo >= hi) return out;
  out.reserve(hi - lo);
  constexpr std::size_t half = smoothing / 2;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::size_t a = i > half ? i - half : 0, b = std::min(n, i + smoothing - half);
    double sum = 0;
    for (std::size_t k = a; k < b; ++k) sum += envelope[k];
    out.push_back(10.0 * std::log10(std::max(sum / static_cast<double>(b - a), 1e-30)));
  }
  return out;
}

// The one-pole follower of the direct sound delayed by `delay` frames.
void follow(const Transition& t, std::span<const double> s, std::size_t delay, std::vector<double>& r) {
  const double a = std::exp(-1.0 / (1000.0 * t.tau));
  double previous = t.kind == TransitionKind::release ? s[0] / std::max(1.0 - t.tau * t.rate, 0.2) : 0.0;
  r.resize(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double input = k >= delay ? s[k - delay] : s[0];
    previous = input * (1.0 - a) + previous * a;
    r[k] = previous;
  }
}

double sum_power(const Transition& t) {
  double sum = 0;
  for (const auto& p : t.points) sum += p.second;
  return sum;
}

}  // namespace

double slope_rate(std::span<const double> levels, std::size_t first, std::size_t end) {
  if (first + 30 >= end || end > levels.size()) return 0.0;
  std::vector<double> t(end - first);
  for (std::size_t k = first; k < end; ++k) t[k - first] = static_cast<double>(k) / 1000.0;
  return -dsp::line_fit(t, levels.subspan(first, end - first)).slope * std::numbers::ln10 / 10.0;
}

std::size_t delay_frames(double predelay) { return vorn_base::to_usize(std::round(predelay * 1000.0)); }

std::optional<TransitionWindow> Transition::window(std::span<const double> envelope, std::size_t first,
                                                   std::size_t end, double noise) {
  end = std::min(end, envelope.size());
  if (first >= end) return std::nullopt;
  std::vector<double> x(end - first);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::max(envelope[first + k] - noise, 0.0);
  const auto s = dsp::smooth(x, smoothing);
  TransitionWindow w;
  for (std::size_t k = 0; k < s.size(); k += 2) {
    if (!(s[k] > 10.0 * noise)) continue;
    w.points.emplace_back(static_cast<double>(k + first) / 1000.0, s[k]);
    w.offsets.push_back(k);
  }
  if (w.points.size() < 40) return std::nullopt;
  return w;
}

std::optional<Transition> Transition::release(std::span<const double> envelope, double noise, double stop,
                                              double limit, double tau) {
  const std::size_t len = envelope.size();
  if (len == 0) return std::nullopt;
  const std::size_t e = std::min(frame_of(stop), len - 1);
  const std::size_t r = e > 20 ? e - 20 : 0;
  const std::size_t g = std::min(frame_of(limit), len);
  const std::size_t first = e > 200 ? e - 200 : 0;
  const auto q = local_levels(envelope, first, std::max(g, e + 1));
  std::size_t h = g;
  for (std::size_t k = e; k < g; ++k)
    if (q[k - first] < q[r - first] - 30.0) {
      h = k;
      break;
    }
  if (h < e + 30) return std::nullopt;
  Transition t;
  t.kind = TransitionKind::release;
  t.rate = std::min(0.8 / tau, std::max(slope_rate(q, 0, r - first), 0.0));
  auto w = window(envelope, first, h, noise);
  if (!w) return std::nullopt;
  t.points = std::move(w->points);
  t.offsets = std::move(w->offsets);
  t.start = static_cast<double>(first) / 1000.0;
  t.frames = h - first;
  t.tau = tau;
  t.at = stop;
  return t;
}

std::optional<Transition> Transition::onset(std::span<const double> envelope, double noise, double rise_start,
                                            double rise, double limit, double tau) {
  if (rise > 0.05 || limit - rise_start < 0.35) return std::nullopt;
  const std::size_t len = envelope.size();
  const std::size_t l = frame_of(rise_start);
  const std::size_t u = vorn_base::to_usize(std::floor(std::min(limit * 1000.0, static_cast<double>(l) + 300.0)));
  if (u > len || u < l + 150) return std::nullopt;
  const std::size_t w = l > 40 ? l - 40 : 0;
  const auto q = local_levels(envelope, w, u);
  const std::size_t before_end = std::max(l > 10 ? l - 10 : 0, w + 1);
  const double before = dsp::median(std::span(q).subspan(0, before_end - w));
  const double peak = *std::max_element(q.begin() + static_cast<std::ptrdiff_t>(l - w), q.end());
  if (!(peak - before >= 15.0)) return std::nullopt;
  Transition t;
  t.kind = TransitionKind::onset;
  t.rate = std::min(0.8 / tau, std::max(slope_rate(q, l + 150 - w, u - w), 0.0));
  auto win = window(envelope, w, u, noise);
  if (!win) return std::nullopt;
  t.points = std::move(win->points);
  t.offsets = std::move(win->offsets);
  t.rise = std::min(std::max(rise / 0.59, 0.001), 0.085);
  t.start = static_cast<double>(w) / 1000.0;
  t.frames = u - w;
  t.tau = tau;
  t.at = rise_start;
  return t;
}

std::vector<Candidate> Transition::candidates() const {
  std::vector<Candidate> out;
  // The moments come by repeated addition, as many as the span holds in exact arithmetic.
  const auto moments = [&](double from, double step, std::size_t count, double damper) {
    double v = from;
    for (std::size_t i = 0; i < count; ++i, v += step) out.push_back({v, damper});
  };
  if (kind == TransitionKind::onset) {
    moments(at - 0.012, 0.001, 19, 1.0);
  } else {
    for (double damper : {0.003, 0.012}) moments(at - 0.1, 0.002, 111, damper);
  }
  return out;
}

std::vector<double> Transition::direct_sound(double v, double damper) const {
  std::vector<double> s(frames + lead_in);
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double t = (static_cast<double>(k) - static_cast<double>(lead_in)) / 1000.0 + start;
    const double d = t - v;
    if (kind == TransitionKind::release) {
      s[k] = d < 0.0 ? std::exp(rate * (v - t)) : std::exp(-d / damper);
    } else if (d < 0.0) {
      s[k] = 0.0;
    } else {
      s[k] = std::exp(-rate * d);
      if (d < rise) s[k] *= 0.5 - 0.5 * std::cos(std::numbers::pi * d / rise);
    }
  }
  return s;
}

TransitionModel Transition::model(double v, double predelay, double damper) const {
  const auto s = direct_sound(v, damper);
  std::vector<double> r;
  follow(*this, s, delay_frames(predelay), r);
  return {dsp::smooth(std::span(s).subspan(lead_in), smoothing), dsp::smooth(std::span(r).subspan(lead_in), smoothing)};
}

namespace {

// The gains (a, b) of the 2x2 normal equations with sums s11, s12, s22 and
// right-hand sides sy1, sy2, each held at or above zero (the other refitted
// alone); (0, 0) when the system is singular.
std::pair<double, double> nonnegative_gains(double s11, double s12, double s22, double sy1, double sy2) {
  double a = 0, b = 0;
  const double det = s11 * s22 - s12 * s12;
  if (std::abs(det) > 1e-300) {
    b = (s11 * sy2 - s12 * sy1) / det;
    a = (s22 * sy1 - s12 * sy2) / det;
    if (b < 0.0) {
      b = 0.0;
      a = sy1 / std::max(s11, 1e-300);
    }
    if (a < 0.0) {
      a = 0.0;
      b = sy2 / std::max(s22, 1e-300);
    }
  }
  return {a, b};
}

// The fit of m = a*S + b*R weighted by 1/m (rows S/y, R/y against y), and its cost.
BestFit solve_fit(std::span<const double> a1, std::span<const double> a2, std::span<const double> y,
                  double total_power, Candidate c) {
  double s11 = 0, s22 = 0, s12 = 0, sy1 = 0, sy2 = 0;
  for (std::size_t j = 0; j < y.size(); ++j) {
    s11 += a1[j] * a1[j];
    s22 += a2[j] * a2[j];
    s12 += a1[j] * a2[j];
    sy1 += y[j] * a1[j];
    sy2 += y[j] * a2[j];
  }
  const auto [a, b] = nonnegative_gains(s11, s12, s22, sy1, sy2);
  double residual = 0;
  for (std::size_t j = 0; j < y.size(); ++j) {
    const double e = a * a1[j] + b * a2[j] - y[j];
    residual += e * e;
  }
  return {residual / total_power, c.time, c.damper, a, b};
}

}  // namespace

BestFit Transition::best_with_damper(double predelay) const {
  const double total_power = std::max(sum_power(*this), 1e-300);
  const std::size_t count = points.size();
  std::vector<double> y(count), a1(count), a2(count);
  for (std::size_t j = 0; j < count; ++j) y[j] = std::sqrt(points[j].second);
  BestFit best;
  bool have = false;
  for (const auto& c : candidates()) {
    const auto m = model(c.time, predelay, c.damper);
    for (std::size_t j = 0; j < count; ++j) {
      a1[j] = m.direct[offsets[j]] / y[j];
      a2[j] = m.reverb[offsets[j]] / y[j];
    }
    const BestFit fit = solve_fit(a1, a2, y, total_power, c);
    if (!have || fit.cost < best.cost) {
      best = fit;
      have = true;
    }
  }
  return best;
}

namespace {

// The delays every predelay search reaches: the grid up to 60 ms, the
// refinement up to 3 ms past its best, and the probes within the grid.
constexpr std::size_t searched_delays = 64;

// Candidates evaluated together, each in its own lane: their recurrences
// run side by side, every lane with its own values and sums in frame and
// point order, so each lane gives the bits it would alone.
constexpr std::size_t lanes = 4;
using Lanes = double[lanes];

// The direct sounds of up to four release candidates (moment v, damper
// decay per frame `damped`, first damped value `first_damped` at frame
// `split`) into s[k * 4 + l]: before the moment the note decays by `step` a
// frame from `first`, after it the damper's fall.
void release_sounds(std::size_t frames, const std::size_t* split, const double* first, double step,
                    const double* first_damped, const double* damped, double* s) {
  Lanes value{};
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t l = 0; l < lanes; ++l) {
      if (k < split[l])
        value[l] = k == 0 ? first[l] : value[l] * step;
      else
        value[l] = k == split[l] ? first_damped[l] : value[l] * damped[l];
      s[k * lanes + l] = value[l];
    }
}

// The moving-average prefix sums of the direct sounds from the window's first
// frame, and of their undelayed followers (factor a, starting values
// `start`) from frame `base`.
VORN_TARGET_CLONES void lane_prefixes(const double* s, std::size_t frames, std::size_t base, std::size_t first,
                                      double a, const double* start, double* sp, double* p) {
  Lanes previous, direct{}, follower{};
  for (std::size_t l = 0; l < lanes; ++l) previous[l] = start[l], sp[l] = 0.0, p[l] = 0.0;
  const double keep = 1.0 - a;
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t l = 0; l < lanes; ++l) previous[l] = s[k * lanes + l] * keep + previous[l] * a;
    if (k >= base) {
      for (std::size_t l = 0; l < lanes; ++l) follower[l] += previous[l];
      for (std::size_t l = 0; l < lanes; ++l) p[(k - base + 1) * lanes + l] = follower[l];
    }
    if (k >= first) {
      for (std::size_t l = 0; l < lanes; ++l) direct[l] += s[k * lanes + l];
      for (std::size_t l = 0; l < lanes; ++l) sp[(k - first + 1) * lanes + l] = direct[l];
    }
  }
}

// The sums over the points of the follower terms at D delays for the four
// lanes, from their prefix sums p (the point's average starts at from[j] - d
// and spans width[j] frames). Several delays at once keep independent sums
// in flight. out holds s22, s12 and sy2 of each delay, lane by lane.
template <std::size_t D>
[[gnu::always_inline]] inline void sums_at(const double* p, const double* a1, const double* y, const double* mean,
                                           const double* tail, const std::size_t* from, const std::size_t* width,
                                           std::size_t count, const std::size_t* d, const double* shift,
                                           double* out) {
  double q22[D][lanes] = {}, q12[D][lanes] = {}, qy2[D][lanes] = {};
  for (std::size_t j = 0; j < count; ++j) {
    const double m = mean[j], g = tail[j], v = y[j];
    const double* u = a1 + j * lanes;
    for (std::size_t i = 0; i < D; ++i) {
      const double* lo = p + (from[j] - d[i]) * lanes;
      const double* hi = lo + width[j] * lanes;
      for (std::size_t l = 0; l < lanes; ++l) {
        const double a2 = (hi[l] - lo[l]) * m + shift[i * lanes + l] * g;
        q22[i][l] += a2 * a2;
        q12[i][l] += u[l] * a2;
        qy2[i][l] += v * a2;
      }
    }
  }
  for (std::size_t i = 0; i < D; ++i)
    for (std::size_t l = 0; l < lanes; ++l) {
      out[(i * 3 + 0) * lanes + l] = q22[i][l];
      out[(i * 3 + 1) * lanes + l] = q12[i][l];
      out[(i * 3 + 2) * lanes + l] = qy2[i][l];
    }
}

VORN_TARGET_CLONES void sums_at_one(const double* p, const double* a1, const double* y, const double* mean,
                                    const double* tail, const std::size_t* from, const std::size_t* width,
                                    std::size_t count, const std::size_t* d, const double* shift, double* out) {
  sums_at<1>(p, a1, y, mean, tail, from, width, count, d, shift, out);
}

VORN_TARGET_CLONES void sums_at_two(const double* p, const double* a1, const double* y, const double* mean,
                                    const double* tail, const std::size_t* from, const std::size_t* width,
                                    std::size_t count, const std::size_t* d, const double* shift, double* out) {
  sums_at<2>(p, a1, y, mean, tail, from, width, count, d, shift, out);
}

}  // namespace

std::vector<BestFit> best_at_delays(const Transition& t, std::span<const std::size_t> delays) {
  for (std::size_t d : delays) VORN_INVARIANT(d <= max_delay, "predelay beyond the prepared frames");
  const std::vector<Candidate> list = t.candidates();
  const std::size_t count = t.points.size(), half = smoothing / 2;
  std::vector<double> y(count);
  for (std::size_t j = 0; j < count; ++j) y[j] = std::sqrt(t.points[j].second);
  const double total_power = std::max(sum_power(t), 1e-300);
  const std::size_t frames = t.frames + lead_in;
  // The follower's prefix sums start early enough for the largest delay.
  const std::size_t base = lead_in - smoothing - max_delay;
  const double a = std::exp(-1.0 / (1000.0 * t.tau));
  std::vector<double> powers(frames + 2);
  powers[0] = 1.0;
  for (std::size_t j = 1; j < powers.size(); ++j) powers[j] = powers[j - 1] * a;
  // Per point: the frames of its moving average, where it starts in the
  // follower's prefix sums at delay 0, 1 / (frames * y), and the geometric
  // term at delay 0 over the same.
  std::vector<double> mean(count), tail(count);
  std::vector<std::size_t> from(count), width(count), lows(count), highs(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t o = t.offsets[j];
    const std::size_t lo = o > half ? o - half : 0, hi = std::min(t.frames, o + smoothing - half);
    lows[j] = lo;
    highs[j] = hi;
    from[j] = lead_in + lo - base;
    width[j] = hi - lo;
    mean[j] = 1.0 / (static_cast<double>(hi - lo) * y[j]);
    tail[j] = powers[lead_in + lo + 1] * (1.0 - powers[hi - lo]) / (1.0 - a) * mean[j];
  }
  std::vector<double> times(frames);
  for (std::size_t k = 0; k < frames; ++k)
    times[k] = (static_cast<double>(k) - static_cast<double>(lead_in)) / 1000.0 + t.start;
  const bool release = t.kind == TransitionKind::release;
  const double step = std::exp(-t.rate / 1000.0);  // the note's own decay over a frame
  const double settled = std::max(1.0 - t.tau * t.rate, 0.2);

  std::vector<BestFit> best(delays.size());
  std::vector<bool> have(delays.size(), false);
  std::vector<double> s(frames * lanes), sp((t.frames + 1) * lanes), p((frames - base + 1) * lanes), a1(count * lanes);
  for (std::size_t c0 = 0; c0 < list.size(); c0 += lanes) {
    const std::size_t used = std::min(lanes, list.size() - c0);
    // Lanes past the last candidate repeat it and are not read.
    Candidate lane[lanes];
    for (std::size_t l = 0; l < lanes; ++l) lane[l] = list[c0 + std::min(l, used - 1)];
    // The first frame at or after each moment; the times only grow.
    std::size_t split[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
      const double v = lane[l].time;
      split[l] = static_cast<std::size_t>(
          std::partition_point(times.begin(), times.end(), [v](double time) { return time - v < 0.0; }) -
          times.begin());
    }
    if (release) {
      Lanes first, first_damped{}, damped;
      for (std::size_t l = 0; l < lanes; ++l) {
        const Candidate& c = lane[l];
        first[l] = std::exp(t.rate * (c.time - times[0]));
        damped[l] = std::exp(-0.001 / c.damper);
        if (split[l] < frames) first_damped[l] = std::exp(-(times[split[l]] - c.time) / c.damper);
      }
      release_sounds(frames, split, first, step, first_damped, damped, s.data());
    } else {
      for (std::size_t l = 0; l < lanes; ++l) {
        const Candidate& c = lane[l];
        double value = 0;
        for (std::size_t k = 0; k < frames; ++k) {
          const double d = times[k] - c.time;
          double v = 0.0;
          if (k >= split[l]) {
            value = k == split[l] ? std::exp(-t.rate * d) : value * step;
            v = d < t.rise ? value * (0.5 - 0.5 * std::cos(std::numbers::pi * d / t.rise)) : value;
          }
          s[k * lanes + l] = v;
        }
      }
    }
    Lanes start, edge, s11{}, sy1{};
    for (std::size_t l = 0; l < lanes; ++l) {
      start[l] = release ? s[l] / settled : 0.0;
      edge[l] = s[l] - start[l];
    }
    lane_prefixes(s.data(), frames, base, lead_in, a, start, sp.data(), p.data());
    for (std::size_t j = 0; j < count; ++j) {
      const double w = static_cast<double>(highs[j] - lows[j]);
      for (std::size_t l = 0; l < lanes; ++l) {
        const double v = (sp[highs[j] * lanes + l] - sp[lows[j] * lanes + l]) / w / y[j];
        a1[j * lanes + l] = v;
        s11[l] += v * v;
        sy1[l] += y[j] * v;
      }
    }
    // The fit at delay d from the sums over the points; r[k] = g[k - d] +
    // edge (1 - a^d) a^(k - d + 1) over the frames the points read, all past d.
    for (std::size_t i = 0; i < delays.size(); i += 2) {
      const std::size_t n = std::min<std::size_t>(2, delays.size() - i);
      double shift[2 * lanes], sums[2 * 3 * lanes];
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t d = delays[i + k];
        for (std::size_t l = 0; l < lanes; ++l) shift[k * lanes + l] = edge[l] * (1.0 - powers[d]) * (1.0 / powers[d]);
      }
      (n == 2 ? sums_at_two : sums_at_one)(p.data(), a1.data(), y.data(), mean.data(), tail.data(), from.data(),
                                            width.data(), count, delays.data() + i, shift, sums);
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < used; ++l) {
          const double s22 = sums[(k * 3 + 0) * lanes + l], s12 = sums[(k * 3 + 1) * lanes + l],
                       sy2 = sums[(k * 3 + 2) * lanes + l];
          const auto [ga, gb] = nonnegative_gains(s11[l], s12, s22, sy1[l], sy2);
          // The residual expanded over the sums; the points' powers sum to the divisor.
          const double residual = ga * ga * s11[l] + gb * gb * s22 + 2.0 * ga * gb * s12 - 2.0 * ga * sy1[l] -
                                  2.0 * gb * sy2 + total_power;
          const double cost = std::max(residual, 0.0) / total_power;
          if (!have[i + k] || cost < best[i + k].cost) {
            best[i + k] = {cost, lane[l].time, lane[l].damper, ga, gb};
            have[i + k] = true;
          }
        }
    }
  }
  return best;
}

PointModel point_model(const Transition& t, const TransitionModel& model) {
  PointModel m;
  for (std::size_t j = 0; j < t.points.size(); ++j) {
    const std::size_t o = t.offsets[j];
    m.y.push_back(std::sqrt(t.points[j].second));
    m.direct.push_back(model.direct[o]);
    m.reverb.push_back(model.reverb[o]);
  }
  return m;
}

namespace {

// The costs at four weights h, each lane with its own sums in point order.
VORN_TARGET_CLONES void costs_at_four(const double* y, const double* direct, const double* reverb, std::size_t count,
                                      const double* h, double* out) {
  Lanes saa{}, say{}, syy{}, g, residual{};
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t l = 0; l < lanes; ++l) {
      const double a = (direct[j] + h[l] * reverb[j]) / y[j];
      saa[l] += a * a;
      say[l] += a * y[j];
      syy[l] += y[j] * y[j];
    }
  for (std::size_t l = 0; l < lanes; ++l) g[l] = std::max(say[l] / std::max(saa[l], 1e-300), 0.0);
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t l = 0; l < lanes; ++l) {
      const double e = g[l] * ((direct[j] + h[l] * reverb[j]) / y[j]) - y[j];
      residual[l] += e * e;
    }
  for (std::size_t l = 0; l < lanes; ++l) out[l] = residual[l] / std::max(syy[l], 1e-300);
}

}  // namespace

void costs_at_ratios(const PointModel& m, std::span<const double> h, std::span<double> costs) {
  for (std::size_t i = 0; i < h.size(); i += lanes) {
    const std::size_t used = std::min(lanes, h.size() - i);
    double weights[lanes], out[lanes];
    for (std::size_t l = 0; l < lanes; ++l) weights[l] = h[i + std::min(l, used - 1)];
    costs_at_four(m.y.data(), m.direct.data(), m.reverb.data(), m.y.size(), weights, out);
    for (std::size_t l = 0; l < used; ++l) costs[i + l] = out[l];
  }
}

PredelaySearch::PredelaySearch(std::span<const Transition> transitions)
    : transitions_(transitions), fits_(transitions.size()) {
  std::vector<std::size_t> delays(searched_delays);
  for (std::size_t d = 0; d < searched_delays; ++d) delays[d] = d;
  for (std::size_t i = 0; i < transitions.size(); ++i) fits_[i] = best_at_delays(transitions[i], delays);
}

const BestFit& PredelaySearch::known(std::size_t i, std::size_t delay) {
  auto& fits = fits_[i];
  if (delay >= fits.size()) {
    // Beyond what the search reaches: one more pass, for that delay alone.
    std::vector<std::size_t> more;
    for (std::size_t d = fits.size(); d <= delay; ++d) more.push_back(d);
    const auto extra = best_at_delays(transitions_[i], more);
    fits.insert(fits.end(), extra.begin(), extra.end());
  }
  return fits[delay];
}

const BestFit& PredelaySearch::fit(std::size_t i, double predelay) { return known(i, delay_frames(predelay)); }

double PredelaySearch::total(double predelay) {
  const std::size_t d = delay_frames(predelay);
  double sum = 0;
  for (std::size_t i = 0; i < transitions_.size(); ++i)
    sum += known(i, d).cost / static_cast<double>(transitions_[i].points.size());
  return sum;
}

}  // namespace vorn_instrument_lab::capture::room
