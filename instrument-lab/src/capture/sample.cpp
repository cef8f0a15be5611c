// The sample stretch, fades, bleed and sustain loop of one clean single note.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/notes.h"

namespace vorn_instrument_lab::capture::notes {

namespace {

// The level series has one frame every 10 ms, so 1.5 s is index 150.
std::size_t centi(double seconds) { return vorn_base::to_usize(seconds * 100.0); }

// The loop's verdict: a loop, or why there is none. `held` is where the note
// stops being steady: its sample's end before the fade.
void find_loop(NoteSample& sample, const Note& note, const SampleContext& c, std::span<const double> level,
               double held) {
  const std::size_t n = level.size();
  // The search starts 150 ms after the peak, to leave the attack out, and stops where the fade
  // begins. With the peak at 1.0 s, `held` at 3.2 s and a 0.2 s fade it covers 1.15 to 3.0 s.
  const double from = note.peak_s + 0.15, to = held - sample.fade_out_s, d = to - from;
  if (!(d >= 0.5)) {
    sample.not_loopable = "the note is too short to loop";
    return;
  }
  std::vector<double> tx, ty;
  for (std::size_t i = centi(from); i < std::min(n, centi(to)); ++i) {
    tx.push_back(static_cast<double>(i) / 100.0);
    ty.push_back(level[i]);
  }
  const double slope = dsp::line_fit(tx, ty).slope;
  if (std::abs(slope) > 3.0) {
    sample.not_loopable = "it decays (" + fixed(slope, 0) + " dB/s), so it is played whole, not looped";
    return;
  }
  const auto& p = *note.pitch;
  if (p.spread_cents > 15.0) {
    sample.not_loopable = "its pitch moves (" + fixed(p.spread_cents, 0) + " cents), so a loop would stick";
    return;
  }
  const auto& x = c.signal.source_mono;
  const double rate = c.signal.source_rate;
  const double period = rate / p.hz;
  // The loop starts at the first upward zero crossing from 30 % into the steady part, looked for
  // over about one period. When there is none, the 30 % point itself is used.
  const std::size_t s0 = vorn_base::to_usize((from + 0.3 * d) * rate);
  std::size_t s = s0;
  const std::size_t looks = vorn_base::to_usize(std::ceil(period)) + 1;
  for (std::size_t i = s0; i < s0 + looks && i + 1 < x.size(); ++i)
    if (x[i] <= 0 && x[i + 1] > 0) {
      s = i;
      break;
    }
  // The compared stretch spans two periods or 5 ms, whichever is longer. At 440 Hz and 48 kHz two
  // periods are 218 samples, so the 240 of 5 ms win.
  const std::size_t w = vorn_base::to_usize(std::max(2.0 * period, 0.005 * rate));
  const std::size_t h = w / 2;
  // A loop must hold whole periods to join in phase, so the length is the whole number of periods
  // nearest 0.3 s, at least one: 132 at 440 Hz.
  const double nominal = static_cast<double>(s) + std::max(1.0, std::round(0.3 * p.hz)) * period;
  const std::size_t last_e = vorn_base::to_usize(std::ceil(nominal + period / 2.0));
  // The positions are unsigned, so s < h would wrap in `s - h`. The last two tests keep both
  // compared stretches inside the recording.
  if (s < h || h + vorn_base::to_usize(period + nominal) >= vorn_base::to_usize(to * rate) || w == 0 ||
      last_e + w - h > x.size() || s - h + w > x.size()) {
    sample.not_loopable = "the steady part is too short to loop";
    return;
  }
  const double* a = x.data() + (s - h);
  double ea = 0;
  for (std::size_t j = 0; j < w; ++j) ea += a[j] * a[j];
  double best = std::numeric_limits<double>::lowest(), change = 0;
  std::size_t best_e = s;
  // A small pitch error adds up over many periods, so every end within half a period of the
  // nominal one is tried and the best match kept.
  for (std::size_t e = vorn_base::to_usize(std::floor(nominal - period / 2.0)); e <= last_e; ++e) {
    if (e < h) continue;
    const double* b = x.data() + (e - h);
    double ab = 0, eb = 0;
    for (std::size_t j = 0; j < w; ++j) {
      ab += a[j] * b[j];
      eb += b[j] * b[j];
    }
    const double corr = ab / std::max(std::sqrt(ea * eb), 1e-300);
    if (corr > best) {
      best = corr;
      best_e = e;
      change = 10.0 * std::log10(eb / std::max(ea, 1e-300));
    }
  }
  // The correlation is normalised and so blind to level, which is why the change is tested as
  // well. An identical wave at 0.85 of the amplitude correlates at 1 but is 1.4 dB lower, and is
  // refused.
  if (best >= 0.98 && std::abs(change) < 1.0) {
    sample.loop = NoteLoop{static_cast<double>(s) / rate, static_cast<double>(best_e) / rate, best, 0.02};
    return;
  }
  sample.not_loopable = "no seamless loop (best match " + fixed(best, 2) + ", level change " + fixed(change, 1) + " dB)";
}

}  // namespace

void find_sample(Note& note, const SampleContext& c) {
  if (!note.pitch) return;
  const std::span<const double> level = c.level;
  const std::size_t n = level.size();
  NoteSample sample;
  double start = note.start_s - 0.005;
  if (c.first)
    start = std::max(start, 0.0);
  else if (!std::isnan(c.previous_peak_s))
    start = std::max(start, c.previous_peak_s);
  start = std::max(start, 0.0);
  sample.start_s = start;
  // Without a finite noise floor, 70 dB below the peak stands in for it.
  const double threshold = std::isfinite(c.floor_db) ? c.floor_db + 6.0 : note.peak_db - 70.0;
  const auto s = dsp::smooth(level, 3);
  const double duration = c.signal.duration();
  double peak = -300.0;
  std::size_t a = 0;
  if (n > 0) {
    a = std::min(n - 1, centi(note.peak_s));
    const std::size_t z = std::min(n - 1, centi(std::min(note.peak_s + 0.1, c.next_s)));
    // When the next note starts before this one's peak frame the window is
    // empty; the peak frame alone keeps the levels finite.
    peak = s[a];
    for (std::size_t i = a; i <= z; ++i) peak = std::max(peak, s[i]);
  }
  bool ended = false;
  double held = 0;
  // The fade follows the point where the note meets the floor, so its tail
  // (a room's decay most of all) stays whole down to the floor.
  if (n > 0)
    for (std::size_t i = a + 2; i < std::min(n - 1, centi(c.next_s)); ++i) {
      if (s[i] <= threshold) {
        const double reached = std::min(static_cast<double>(i) / 100.0 + 0.05, c.next_s - 0.005);
        // The fade is added after the point reached. With a start at 1.0 s and the floor met at
        // frame 300, `reached` is 3.05 s, the fade 0.2 s and the end 3.25 s, unless the next note
        // comes first.
        sample.fade_out_s = std::min(0.15 * (reached - start), 0.2);
        sample.end_s = std::min(reached + sample.fade_out_s, c.next_s - 0.005);
        held = reached;
        sample.ends_in = "noise_floor";
        ended = true;
        break;
      }
    }
  if (!ended) {
    sample.end_s = c.has_next ? c.next_s - 0.005 : duration;
    sample.ends_in = c.has_next ? "next_note" : "end_of_file";
  }
  const double end_level = n > 0 ? s[std::min(n - 1, centi(std::min(sample.end_s, duration - 0.001)))] : -300.0;
  sample.decayed_db = peak - end_level;
  if (!ended) {
    // Here the fade lies inside the sample, because nothing may follow its end. Samples of 0.3 s
    // or more get the full 30 ms.
    sample.fade_out_s = std::min(0.1 * (sample.end_s - start), 0.03);
    held = sample.end_s;
  }
  sample.fade_in_s = std::min(std::max(note.start_s - start, 0.0), 0.004);
  // What still sounds at the start counts as bleed only when it is above the threshold and less
  // than 40 dB under this note's peak.
  if (!c.first && n > 0) {
    const double b = s[std::min(n - 1, centi(start))];
    if (b > threshold && peak - b < 40.0) sample.bleed_db = peak - b;
  }
  sample.root_key = note.pitch->key;
  sample.cents = note.pitch->cents;
  // The loop search reads the pitch and `fade_out_s`, so it must follow the pitch check and the
  // choice of the fade.
  find_loop(sample, note, c, level, held);
  if (sample.decayed_db < 20.0 && sample.ends_in == "next_note")
    note.why_no_sample =
        "the next note starts " + fixed(sample.decayed_db, 0) + " dB after this one's peak; the sample is short";
  note.sample = std::move(sample);
}

}  // namespace vorn_instrument_lab::capture::notes
