#include "instrument-lab/src/capture/room/transition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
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

// Prefix sums of values[from ...], for moving averages read at single offsets.
void prefix_of(std::span<const double> values, std::size_t from, std::vector<double>& prefix) {
  const std::size_t n = values.size() - from;
  prefix.resize(n + 1);
  prefix[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[from + i];
}

// The value of dsp::smooth(window 12) at offset o, from its prefix sums.
double smoothed_at(const std::vector<double>& prefix, std::size_t o) {
  const std::size_t n = prefix.size() - 1, half = smoothing / 2;
  const std::size_t lo = o > half ? o - half : 0, hi = std::min(n, o + smoothing - half);
  return (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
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

// The direct sound by recurrence: one exponential at the start of each piece.
void direct_by_recurrence(const Transition& t, Candidate c, std::vector<double>& s) {
  s.resize(t.frames + lead_in);
  bool started = false;
  double value = 0, factor = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double time = (static_cast<double>(k) - static_cast<double>(lead_in)) / 1000.0 + t.start;
    const double d = time - c.time;
    if (t.kind == TransitionKind::release) {
      if (d < 0.0) {
        value = k == 0 ? std::exp(t.rate * (c.time - time)) : value * std::exp(-t.rate / 1000.0);
      } else {
        if (!started) factor = std::exp(-0.001 / c.damper);
        value = started ? value * factor : std::exp(-d / c.damper);
        started = true;
      }
      s[k] = value;
    } else if (d < 0.0) {
      s[k] = 0.0;
    } else {
      if (!started) factor = std::exp(-t.rate / 1000.0);
      value = started ? value * factor : std::exp(-t.rate * d);
      started = true;
      s[k] = d < t.rise ? value * (0.5 - 0.5 * std::cos(std::numbers::pi * d / t.rise)) : value;
    }
  }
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

PreparedTransition::PreparedTransition(const Transition& t) : list_(t.candidates()) {
  const std::size_t count = t.points.size(), half = smoothing / 2;
  y_.resize(count);
  for (std::size_t j = 0; j < count; ++j) y_[j] = std::sqrt(t.points[j].second);
  total_power_ = std::max(sum_power(t), 1e-300);
  const std::size_t frames = t.frames + lead_in;
  // Delays stay within 100 frames (60 ms and the refinement around it).
  base_ = lead_in - smoothing - 100;
  span_ = frames - base_ + 1;
  const double a = std::exp(-1.0 / (1000.0 * t.tau));
  powers_.resize(frames + 2);
  powers_[0] = 1.0;
  for (std::size_t j = 1; j < powers_.size(); ++j) powers_[j] = powers_[j - 1] * a;
  mean_.resize(count);
  tail_.resize(count);
  from_.resize(count);
  width_.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t o = t.offsets[j];
    const std::size_t lo = o > half ? o - half : 0, hi = std::min(t.frames, o + smoothing - half);
    from_[j] = lead_in + lo - base_;
    width_[j] = hi - lo;
    mean_[j] = 1.0 / (static_cast<double>(hi - lo) * y_[j]);
    tail_[j] = powers_[lead_in + lo + 1] * (1.0 - powers_[hi - lo]) / (1.0 - a) * mean_[j];
  }
  a1_.resize(list_.size() * count);
  prefix_.resize(list_.size() * span_);
  edge_.resize(list_.size());
  s11_.resize(list_.size());
  sy1_.resize(list_.size());
  std::vector<double> s, g, sp;
  for (std::size_t c = 0; c < list_.size(); ++c) {
    direct_by_recurrence(t, list_[c], s);
    prefix_of(s, lead_in, sp);
    double s11 = 0, sy1 = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const double v = smoothed_at(sp, t.offsets[j]) / y_[j];
      a1_[c * count + j] = v;
      s11 += v * v;
      sy1 += y_[j] * v;
    }
    s11_[c] = s11;
    sy1_[c] = sy1;
    follow(t, s, 0, g);
    const double start = t.kind == TransitionKind::release ? s[0] / std::max(1.0 - t.tau * t.rate, 0.2) : 0.0;
    edge_[c] = s[0] - start;
    double* p = prefix_.data() + c * span_;
    p[0] = 0.0;
    for (std::size_t k = base_; k < frames; ++k) p[k - base_ + 1] = p[k - base_] + g[k];
  }
}

BestFit PreparedTransition::best(std::size_t delay) const {
  VORN_INVARIANT(delay <= 100, "predelay beyond the prepared frames");
  const std::size_t count = y_.size();
  // a^-d: the geometric term of a point at delay d is its term at delay 0 times this.
  const double grow = 1.0 / powers_[delay];
  BestFit best;
  bool have = false;
  for (std::size_t c = 0; c < list_.size(); ++c) {
    const double* p = prefix_.data() + c * span_;
    const double* a1 = a1_.data() + c * count;
    // r[k] = g[k - d] + edge (1 - a^d) a^(k - d + 1) over the frames the points read, all past d.
    const double shift = edge_[c] * (1.0 - powers_[delay]) * grow;
    double s22 = 0, s12 = 0, sy2 = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t from = from_[j] - delay;
      const double a2 = (p[from + width_[j]] - p[from]) * mean_[j] + shift * tail_[j];
      s22 += a2 * a2;
      s12 += a1[j] * a2;
      sy2 += y_[j] * a2;
    }
    const double s11 = s11_[c], sy1 = sy1_[c];
    const auto [a, b] = nonnegative_gains(s11, s12, s22, sy1, sy2);
    // The residual expanded over the sums; the points' powers sum to the divisor.
    const double residual =
        a * a * s11 + b * b * s22 + 2.0 * a * b * s12 - 2.0 * a * sy1 - 2.0 * b * sy2 + total_power_;
    const double cost = std::max(residual, 0.0) / total_power_;
    if (!have || cost < best.cost) {
      best = {cost, list_[c].time, list_[c].damper, a, b};
      have = true;
    }
  }
  return best;
}

double cost_at_ratio(const Transition& t, const TransitionModel& model, double h) {
  double saa = 0, say = 0, syy = 0;
  std::vector<double> a(t.points.size());
  for (std::size_t j = 0; j < t.points.size(); ++j) {
    const double y = std::sqrt(t.points[j].second);
    const std::size_t o = t.offsets[j];
    a[j] = (model.direct[o] + h * model.reverb[o]) / y;
    saa += a[j] * a[j];
    say += a[j] * y;
    syy += y * y;
  }
  const double g = std::max(say / std::max(saa, 1e-300), 0.0);
  double residual = 0;
  for (std::size_t j = 0; j < t.points.size(); ++j) {
    const double e = g * a[j] - std::sqrt(t.points[j].second);
    residual += e * e;
  }
  return residual / std::max(syy, 1e-300);
}

PredelaySearch::PredelaySearch(std::span<const Transition> transitions)
    : transitions_(transitions), costs_(transitions.size()) {}

void PredelaySearch::prepare(std::span<const std::size_t> delays) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < transitions_.size(); ++i) {
    auto& known = costs_[i];
    missing.clear();
    for (std::size_t d : delays) {
      if (d >= known.size()) known.resize(d + 1, std::numeric_limits<double>::quiet_NaN());
      if (std::isnan(known[d]) && std::find(missing.begin(), missing.end(), d) == missing.end()) missing.push_back(d);
    }
    if (missing.empty()) continue;
    const PreparedTransition prepared(transitions_[i]);
    const double points = static_cast<double>(transitions_[i].points.size());
    for (std::size_t d : missing) known[d] = prepared.best(d).cost / points;
  }
}

double PredelaySearch::total(double predelay) {
  const std::size_t d = delay_frames(predelay);
  prepare(std::span(&d, 1));
  double sum = 0;
  for (const auto& known : costs_) sum += known[d];
  return sum;
}

}  // namespace vorn_instrument_lab::capture::room
