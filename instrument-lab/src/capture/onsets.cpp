#include "instrument-lab/src/capture/onsets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::onsets {

namespace {

constexpr std::size_t hop = 240;
constexpr std::size_t window = 2048;
constexpr std::size_t cells = 300;
constexpr double pi = std::numbers::pi;

struct Frames {
  const std::vector<double>& mono;
  const dsp::Fft& fft;
  const std::vector<double>& hann;
  std::size_t lo = 1, hi = 1;
  std::vector<double> parts = std::vector<double>(2 * window + dsp::list_gap);
  std::span<double> re = std::span(parts).first(window), im = std::span(parts).subspan(window + dsp::list_gap, window);
  // Each bin's floor in dB, and the power below which a bin surely sits under it.
  std::vector<double> floor = {}, quiet = {};

  // The transform of frame k, left in re and im.
  void transform(std::size_t k) {
    const std::int64_t first = static_cast<std::int64_t>(k * hop) - 1024;
    const std::int64_t n = static_cast<std::int64_t>(mono.size());
    // The window's samples inside the signal are [i0, i1); the rest are zero.
    const auto inside = [](std::int64_t i) { return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, window)); };
    const std::size_t i0 = inside(-first), i1 = std::max(inside(n - first), i0);
    std::fill(re.begin(), re.begin() + static_cast<std::ptrdiff_t>(i0), 0.0);
    for (std::size_t i = i0; i < i1; ++i) re[i] = mono[static_cast<std::size_t>(first + static_cast<std::int64_t>(i))] * hann[i];
    std::fill(re.begin() + static_cast<std::ptrdiff_t>(i1), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    fft.forward(re, im);
  }

  // Levels of bins below hi, each raised to its bin's floor, which is all that
  // the novelty pass and the change test read; bins below lo stay at -300 dB.
  // A power clearly below its floor's power takes the floor without the
  // logarithm (the margin dwarfs the rounding of both); any other, NaN too,
  // takes the exact level.
  void floored_spectrum(std::size_t k, std::vector<double>& level) {
    transform(k);
    level.assign(hi, -300.0);
    for (std::size_t b = lo; b < hi; ++b) {
      const double p = re[b] * re[b] + im[b] * im[b];
      level[b] = p < quiet[b] ? floor[b] : std::max(10.0 * std::log10(std::max(p, 1e-30)), floor[b]);
    }
  }

  void set_floor(std::vector<double> floors) {
    floor = std::move(floors);
    quiet.resize(floor.size());
    for (std::size_t b = 0; b < floor.size(); ++b) quiet[b] = std::pow(10.0, floor[b] / 10.0) * (1.0 - 1e-6);
  }
};

// One frame of the novelty pass. A bin's phase counts only where the bin is
// above its floor in this frame or one of the next two, so it is taken on
// first use rather than for every bin of every frame.
struct Held {
  std::vector<double> level, re, im, phase;
  std::vector<bool> known;

  void take(Frames& f, std::size_t k) {
    f.floored_spectrum(k, level);
    re.assign(f.re.begin(), f.re.begin() + static_cast<std::ptrdiff_t>(f.hi));
    im.assign(f.im.begin(), f.im.begin() + static_cast<std::ptrdiff_t>(f.hi));
    phase.resize(f.hi);
    known.assign(f.hi, false);
  }
  double phase_of(std::size_t b) {
    if (!known[b]) {
      phase[b] = std::atan2(im[b], re[b]);
      known[b] = true;
    }
    return phase[b];
  }
};

// The histogram cell of a bin's power: floor(level + 250) within the cells,
// level = 10 log10(p). A float logarithm decides it, a hundred times closer
// than needed, unless the level lies within a thousandth of a dB of a cell
// edge; there the exact level does, so the cells are those of the exact form.
std::size_t cell_of(double p) {
  const double q = std::max(p, 1e-30);
  const double near = 250.0 + 3.0102999566398120 * static_cast<double>(std::log2(static_cast<float>(q)));
  // Inside the cells and clear of an edge, the cell is the whole part.
  if (near >= 0.0 && near < static_cast<double>(cells - 1)) {
    const double whole = static_cast<double>(static_cast<std::int64_t>(near));
    const double part = near - whole;
    if (part >= 1e-3 && part <= 1.0 - 1e-3) return static_cast<std::size_t>(whole);
  }
  const double x = std::abs(near - std::round(near)) < 1e-3 ? 10.0 * std::log10(q) + 250.0 : near;
  return std::min<std::size_t>(vorn_base::to_usize(std::floor(std::max(x, 0.0))), cells - 1);
}

double mean_over(const std::vector<double>& e, std::size_t a, std::size_t b) {
  b = std::min(b, e.size());
  if (a >= b) return 0.0;
  double s = 0;
  for (std::size_t i = a; i < b; ++i) s += e[i];
  return s / static_cast<double>(b - a);
}

std::size_t ms_index(double x) { return vorn_base::to_usize(std::round(x * 1000.0)); }

}  // namespace

Onsets detect(const Signal& signal, double floor_db) {
  Onsets out;
  const double rate = signal.rate;
  out.hop_s = static_cast<double>(hop) / rate;
  const std::size_t frames = signal.mono.size() / hop + 1;
  const auto plan = dsp::Fft::shared(window);
  const dsp::Fft& fft = *plan;
  const std::vector<double> hann = dsp::hann(window);
  Frames f{signal.mono, fft, hann};
  f.lo = std::max<std::size_t>(vorn_base::to_usize(std::floor(30.0 * 2048.0 / rate)), 1);
  f.hi = std::min<std::size_t>(vorn_base::to_usize(std::floor(16000.0 * 2048.0 / rate)), 1024);
  const std::size_t lo = f.lo, hi = std::max(f.hi, f.lo);
  f.hi = hi;

  // Per-bin floors from a histogram of levels, so memory stays bounded.
  // The cells of a few frames are counted bin by bin, so that each bin's row
  // of counters is fetched once for all of them, not once a frame.
  std::vector<std::uint32_t> histogram(hi * cells, 0);
  constexpr std::size_t batch = 16;
  std::vector<std::uint16_t> batch_cells(batch * hi);
  double loudest = -std::numeric_limits<double>::infinity();
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t k0 = 0; k0 < frames; k0 += batch) {
    const std::size_t count = std::min(batch, frames - k0);
    for (std::size_t k = 0; k < count; ++k) {
      f.transform(k0 + k);
      for (std::size_t b = lo; b < hi; ++b) {
        const double p = f.re[b] * f.re[b] + f.im[b] * f.im[b];
        batch_cells[k * hi + b] = static_cast<std::uint16_t>(cell_of(p));
        // Only a power at or near the running maximum can raise the loudest level.
        if (!(p <= top * (1.0 - 1e-9))) {
          loudest = std::max(loudest, 10.0 * std::log10(std::max(p, 1e-30)));
          top = std::max(top, p);
        }
      }
    }
    for (std::size_t b = lo; b < hi; ++b) {
      std::uint32_t* row = histogram.data() + b * cells;
      for (std::size_t k = 0; k < count; ++k) ++row[batch_cells[k * hi + b]];
    }
  }
  const std::uint32_t target = vorn_base::to_u32(std::ceil(0.1 * static_cast<double>(frames)));
  std::vector<double> floor(hi, -240.0);
  for (std::size_t b = 0; b < hi; ++b) {
    std::uint64_t sum = 0;
    bool reached = false;
    double c = -240.0;
    for (std::size_t k = 0; k < cells; ++k) {
      sum += histogram[b * cells + k];
      if (sum >= target) {
        c = static_cast<double>(k) - 250.0 + 0.5;
        reached = true;
        break;
      }
    }
    const double base = reached ? c + 10.0 : -240.0;
    const double top = loudest - 90.0;
    floor[b] = std::isnan(top) ? base : std::max(base, top);
  }
  f.set_floor(floor);

  // Novelty from the level flux against the frame two hops back, plus phase deviation.
  std::vector<double> raw(frames, 0.0);
  Held held[3];
  Held* h0 = &held[0];
  Held* h1 = &held[1];
  Held* h2 = &held[2];
  const double bins = static_cast<double>(hi - lo);
  for (std::size_t k = 0; k < frames; ++k) {
    h0->take(f, k);
    if (k < 2) {
      // Before the first sample the recording is silent: the frames two hops
      // back lie there, every bin at its floor, so a note that starts at the
      // very first sample still rises against them.
      double flux = 0;
      for (std::size_t b = lo; b < hi; ++b) {
        const std::size_t j0 = std::max(b > 0 ? b - 1 : 0, lo), j1 = std::min(b + 1, hi - 1);
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t j = j0; j <= j1; ++j) m = std::max(m, floor[j]);
        flux += std::max(std::max(h0->level[b], floor[b]) - m, 0.0);
      }
      raw[k] = bins > 0 ? flux / bins : 0.0;
    } else {
      const std::vector<double>& lev0 = h0->level;
      const std::vector<double>& lev2 = h2->level;
      double flux = 0, dev = 0;
      for (std::size_t b = lo; b < hi; ++b) {
        const double x = std::max(lev0[b], floor[b]);
        const std::size_t j0 = std::max(b > 0 ? b - 1 : 0, lo), j1 = std::min(b + 1, hi - 1);
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t j = j0; j <= j1; ++j) m = std::max(m, std::max(lev2[j], floor[j]));
        flux += std::max(x - m, 0.0);
        if (lev0[b] > floor[b]) {
          double d = h0->phase_of(b) - 2.0 * h1->phase_of(b) + h2->phase_of(b);
          d = d - std::floor((d + pi) / (2.0 * pi)) * 2.0 * pi;
          dev += (x - floor[b]) * std::abs(d) / pi;
        }
      }
      raw[k] = bins > 0 ? (flux + 0.05 * dev) / bins : 0.0;
    }
    Held* const oldest = h2;
    h2 = h1;
    h1 = h0;
    h0 = oldest;
  }
  out.novelty = dsp::smooth(raw, 3);
  out.floors = floor;
  const auto& nov = out.novelty;

  // Adaptive peak picking.
  const double largest = nov.empty() ? 0.0 : *std::max_element(nov.begin(), nov.end());
  const double med = dsp::median(nov);
  std::vector<double> dev(nov.size());
  for (std::size_t i = 0; i < nov.size(); ++i) dev[i] = std::abs(nov[i] - med);
  const double mad = dsp::median(dev);
  double threshold = std::max(0.06 * largest, 0.12);
  if (!std::isnan(mad)) threshold = std::max(threshold, 3.0 * 1.4826 * mad);
  const std::size_t w_max = vorn_base::to_usize(0.012 * rate / static_cast<double>(hop));
  const std::size_t w_med = vorn_base::to_usize(0.15 * rate / static_cast<double>(hop));

  const std::vector<double> envelope = signal.power_envelope(0.001, 0.002);
  std::vector<double> la, lz;
  auto change = [&](double t, double x) {
    const std::size_t a = vorn_base::to_usize(std::round((t - 0.04) / out.hop_s));
    const std::size_t z = std::min(vorn_base::to_usize(std::round((t + x) / out.hop_s)), frames - 1);
    f.floored_spectrum(a, la);
    f.floored_spectrum(z, lz);
    std::size_t active = 0, rising = 0;
    for (std::size_t b = lo; b < hi; ++b) {
      const double before = std::max(la[b], floor[b]);
      const double after = std::max(lz[b], floor[b]);
      if (after > floor[b]) {
        ++active;
        if (after - before >= 9.0) ++rising;
      }
    }
    return rising >= 3 && active < 20 * rising;
  };
  auto ms_floor = [](double x) { return vorn_base::to_usize(std::floor(std::max(x * 1000.0, 0.0))); };

  struct Candidate {
    double t, value;
  };
  std::vector<Candidate> accepted;
  std::vector<double> scratch;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t a = k > w_max ? k - w_max : 0, b = std::min(k + w_max + 1, frames);
    const double top = *std::max_element(nov.begin() + static_cast<std::ptrdiff_t>(a), nov.begin() + static_cast<std::ptrdiff_t>(b));
    if (!(nov[k] >= top)) continue;
    const std::size_t ma = k > w_med ? k - w_med : 0, mb = std::min(k + w_med + 1, frames);
    const double m = dsp::median(std::span(nov).subspan(ma, mb - ma));
    if (!(nov[k] > m + threshold)) continue;
    const double t = static_cast<double>(k) * out.hop_s;
    const double pre = mean_over(envelope, ms_floor(t - 0.06), ms_floor(t - 0.01));
    const double post = mean_over(envelope, ms_floor(t + 0.02), ms_floor(t + 0.07));
    const double p = std::max(pre, 1e-14);
    bool ok;
    if (change(t, 0.05))
      ok = post > 2.0 * p || (post >= 0.8 * pre && change(t, 0.08));
    else
      ok = post > 2.0 * p;
    if (ok) accepted.push_back({t, nov[k]});
  }

  // Merge peaks closer than 60 ms to their predecessor, then build each event.
  const std::size_t length = envelope.size();
  std::vector<double> amp(length);
  for (std::size_t i = 0; i < length; ++i) amp[i] = std::sqrt(envelope[i]);
  auto build = [&](std::span<const Candidate> group) {
    Event e;
    for (const auto& c : group) {
      e.attacks.push_back(c.t);
      e.strength = e.attacks.size() == 1 ? c.value : std::max(e.strength, c.value);
    }
    if (length == 0) return e;
    auto ms = [&](double x) { return std::min(ms_index(x), length - 1); };
    const double t1 = group.front().t, tn = group.back().t;
    std::size_t p = ms(t1 - 0.05);
    const std::size_t from = ms(t1 - 0.02);
    const std::size_t to = std::max(std::min(ms_index(tn + 0.06), length - 1), from);
    for (std::size_t i = from; i <= to; ++i)
      if (amp[i] > amp[p]) p = i;
    std::size_t v = ms(t1 - 0.05);
    if (v < p) {
      std::size_t best = v;
      for (std::size_t i = v; i <= p; ++i)
        if (amp[i] < amp[best]) best = i;
      v = best;
    }
    const double w = amp[v], u = amp[p];
    std::size_t l = p, h = p;
    for (std::size_t i = v; i < p; ++i)
      if (amp[i] >= w + 0.1 * (u - w)) {
        l = i;
        break;
      }
    for (std::size_t i = v; i < p; ++i)
      if (amp[i] >= w + 0.9 * (u - w)) {
        h = i;
        break;
      }
    const std::size_t q0 = l > 40 ? l - 40 : 0;
    const std::size_t q1 = std::max(l > 5 ? l - 5 : 0, q0 + 1);
    const double quiet = 1.5 * dsp::median(std::span(amp).subspan(q0, std::min(q1, length) - q0));
    std::size_t start = 0;
    bool found = false;
    for (std::size_t m = l; m >= q0 + 1 && m <= l; --m) {
      if (amp[m] <= quiet) {
        start = m;
        found = true;
        break;
      }
      if (m == 0) break;
    }
    if (!found) start = amp[q0] <= quiet ? q0 : v;
    e.onset_s = static_cast<double>(l) / 1000.0;
    e.start_s = static_cast<double>(start) / 1000.0;
    e.peak_s = static_cast<double>(p) / 1000.0;
    e.peak_db = 10.0 * std::log10(std::max(u * u, 1e-30));
    e.attack_s = static_cast<double>(h > l ? h - l : 0) / 1000.0;
    return e;
  };
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > group_start && accepted[i].t - accepted[i - 1].t > 0.06) {
      out.events.push_back(build(std::span(accepted).subspan(group_start, i - group_start)));
      group_start = i;
    }
  }
  if (group_start < accepted.size())
    out.events.push_back(build(std::span(accepted).subspan(group_start)));

  gate(out.events, floor_db);
  return out;
}

void gate(std::vector<Event>& events, double floor_db) {
  if (!std::isfinite(floor_db)) return;
  const double level = floor_db + 12.0;
  std::erase_if(events, [&](const Event& e) { return !(e.peak_db >= level); });
}

}  // namespace vorn_instrument_lab::capture::onsets
