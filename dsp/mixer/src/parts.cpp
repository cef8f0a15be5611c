/*
 * Mixer building blocks: a stereo delay ring, a beat clock, wake hints, the filter and compressor
 * stage of a bus, faders, fading-out chains, racks, a click limiter and programmed volume curves.
 * run_rack calls run_drains for chains being replaced and feeds the live chain with the share of
 * the signal they leave over. render_head_block runs gain, lowpass and compressor over a block,
 * and lowpass_block keeps the same filter state as the single-frame run_lowpass. Ramps, tails and
 * idle counts move by one frame per call, so a skipped or repeated call shifts them.
 */
#include "dsp/mixer/src/parts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/process_spec.h"

namespace vorn_dsp::mixer {

// The ring starts full of silence, so zeros, the length of the current run of silent frames,
// starts at the full capacity.
Pad Pad::create(std::size_t capacity) {
  Pad p;
  p.buffer.assign(capacity, Frame{});
  p.zeros = capacity;
  return p;
}

// Stores x, then reads the delayed output, so a delay of 0 returns x itself. While a ramp runs,
// the old and new delays are both read and mixed linearly. The ring must hold at least one frame.
Frame Pad::step_ring(Frame x, std::uint32_t crossfade) noexcept {
  const std::size_t cap = buffer.size();
  buffer[write] = x;
  // The test is on bits, so a frame holding -0.0 counts as sound. The run stops at cap, where the
  // whole ring is known to be silent.
  zeros = std::bit_cast<std::uint64_t>(x) == 0 ? std::min(zeros + 1, cap) : 0;
  // A delay inside the ring needs no division, which costs more than the rest of the step.
  auto at = [&](std::uint64_t d) {
    const auto back = static_cast<std::size_t>(d);
    // With cap 8, write 2 and back 5 the slot is 2 + 8 - 5 = 5, the frame stored five steps ago.
    if (back < cap) return buffer[write >= back ? write - back : write + cap - back];
    return buffer[(cap + write - back) % cap];
  };
  Frame out;
  if (ramp_left > 0) {
    // The old delay's weight starts at 1: with a crossfade of 4 it goes 1, 0.75, 0.5, 0.25, and
    // the next frame reads the new delay alone.
    const float t = static_cast<float>(ramp_left) / static_cast<float>(crossfade);
    const Frame a = at(previous);
    const Frame b = at(delay);
    out = {a[0] * t + b[0] * (1.0f - t), a[1] * t + b[1] * (1.0f - t)};
    --ramp_left;
    // A target that arrived during the ramp starts its own ramp now, from the delay just reached,
    // so the output has no jump. It is capped at cap - 1, the oldest frame in the ring.
    if (ramp_left == 0 && pending) {
      const std::uint64_t d = std::min<std::uint64_t>(cap - 1, *pending);
      pending.reset();
      if (fresh) {
        delay = d;
        ramp_left = 0;
        fresh = false;
      } else if (d != delay) {
        previous = delay;
        delay = d;
        ramp_left = crossfade;
      }
    }
  } else {
    out = at(delay);
  }
  write = write + 1 == cap ? 0 : write + 1;
  return out;
}

// Moves to a new delay by crossfade. During a ramp the target is just remembered, the latest one
// winning, because changing either end midway would click. Asking again for the delay already
// being approached drops the remembered one. A fresh pad has no sound to fade from and jumps.
void Pad::retarget(std::uint64_t target, std::uint32_t crossfade) noexcept {
  if (fresh) {
    snap(target);
  } else if (ramp_left > 0) {
    if (target != delay)
      pending = target;
    else
      pending.reset();
  } else if (target != delay) {
    previous = delay;
    delay = target;
    ramp_left = crossfade;
  }
}

void Pad::snap(std::uint64_t target) noexcept {
  delay = target;
  ramp_left = 0;
  pending.reset();
  fresh = false;
}

// The delay itself is kept, but fresh makes the next retarget jump to its target without a ramp.
void Pad::clear() noexcept {
  std::fill(buffer.begin(), buffer.end(), Frame{});
  zeros = buffer.size();
  ramp_left = 0;
  pending.reset();
  fresh = true;
}

// The longest delay that is still in use or waiting. run_drains adds it to a chain's tail so that
// sound held in the ring gets out before the slot ends.
std::uint64_t Pad::span_delay() const noexcept {
  if (ramp_left == 0) return delay;
  std::uint64_t d = std::max(previous, delay);
  if (pending) d = std::max(d, *pending);
  return d;
}

// Accepts 20 to 400 bpm and finite values; the comparison is written so that NaN fails too. At a
// rate of 48000 and 120 bpm a beat is 48000 * 60 / 120 = 24000 frames.
std::optional<BeatGrid> BeatGrid::create(double rate, double bpm, double offset) noexcept {
  if (!std::isfinite(bpm) || !std::isfinite(offset) || !(bpm >= 20.0 && bpm <= 400.0)) return std::nullopt;
  return BeatGrid{rate * 60.0 / bpm, offset};
}

// Returns the first tick strictly later than now, or infinity if the beat length is unusable, so a
// caller comparing against it sees no tick. A tick of minus infinity stands for no earlier tick
// and gives now plus one beat.
double BeatGrid::next_tick_after(double tick, double now) const noexcept {
  const double beat = frames_per_beat;
  if (!(beat > 0.0) || !std::isfinite(beat)) return std::numeric_limits<double>::infinity();
  if (tick == -std::numeric_limits<double>::infinity()) tick = now;
  constexpr int stepped_beats = 64;
  for (int i = 0; i < stepped_beats && tick <= now; ++i) tick += beat;
  if (tick <= now) {
    // After 64 single steps the rest is jumped at once, which bounds the work after a long gap.
    // With beat 100, tick 0 and now 10050, stepping reaches 6400, the jump adds 36 beats to reach
    // 10000, and one more step gives 10100.
    tick += std::floor((now - tick) / beat) * beat;
    for (int i = 0; i < 4 && tick <= now; ++i) tick += beat;
    // Last resort when rounding, or a beat too small to change a large tick, leaves the tick at or
    // before now.
    if (tick <= now) tick = now + beat;
  }
  return tick;
}

// When the list is full, the note is merged into the one nearest in time, the first of them on a
// tie. The merged entry takes the earlier frame and the larger velocity, so the new note is not
// reported late.
void Notes::record(std::uint64_t frame, float velocity) noexcept {
  velocity = std::clamp(velocity, 0.0f, 1.0f);
  if (count < note_capacity) {
    hints[count++] = Note{frame, velocity};
  } else {
    std::size_t best = 0;
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t d = hints[i].frame > frame ? hints[i].frame - frame : frame - hints[i].frame;
      if (d < best_distance) {
        best_distance = d;
        best = i;
      }
    }
    hints[best].frame = std::min(hints[best].frame, frame);
    hints[best].velocity = std::max(hints[best].velocity, velocity);
  }
  earliest = std::min(earliest, frame);
}

// Removes the notes due by clock and returns their largest velocity, or 0 if none is due. earliest
// lets the common case return without a scan, so it must stay no later than any stored frame.
float Notes::collect(std::uint64_t clock) noexcept {
  float wake = 0.0f;
  if (earliest > clock) return wake;
  earliest = std::numeric_limits<std::uint64_t>::max();
  std::size_t i = 0;
  while (i < count) {
    if (hints[i].frame <= clock) {
      if (!std::isnan(hints[i].velocity)) wake = std::max(wake, hints[i].velocity);
      // The last entry fills the gap, so order is not kept, and i stays put because the moved
      // entry has yet to be checked.
      hints[i] = hints[count - 1];
      --count;
    } else {
      earliest = std::min(earliest, hints[i].frame);
      ++i;
    }
  }
  return wake;
}

// One frame through a two-pole filter that keeps its last two inputs and outputs in double
// precision. It also detects when silence no longer changes the state, which lowpass_block uses to
// skip the arithmetic.
Frame Bus::run_lowpass(Frame x) noexcept {
  const bool silent_in = std::bit_cast<std::uint64_t>(x) == 0;
  filter_resting = false;
  const biquad::Coefficients& k = lowpass;
  std::uint64_t differ = 0;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    auto& s = filter_state[ch];
    const double in = x[ch];
    const double y = k.b0 * in + k.b1 * s[0] + k.b2 * s[1] - k.a1 * s[2] - k.a2 * s[3];
    s[1] = s[0];
    s[0] = in;
    s[3] = s[2];
    s[2] = y;
    x[ch] = static_cast<float>(y);
    differ |= (std::bit_cast<std::uint64_t>(s[0]) ^ std::bit_cast<std::uint64_t>(s[1])) |
              (std::bit_cast<std::uint64_t>(s[2]) ^ std::bit_cast<std::uint64_t>(s[3]));
  }
  // The state is (in, last in, out, last out): equal pairs twice running
  // mean a frame of silence changes nothing any more.
  if (silent_in && differ == 0) {
    // One match shows just that two outputs were equal. The second output is computed from that
    // equal state, so if it matches again, further silence must repeat it.
    if (++filter_still >= 2) {
      filter_resting = true;
      filter_rest = x;
    }
  } else {
    filter_still = 0;
  }
  return x;
}

namespace {

// Both channels side by side: each lane's sums are the scalar ones, in the
// same order.
using Pair = double __attribute__((vector_size(16)));

// Compares bits because == would take 0.0 and -0.0 as equal and a NaN as different from itself.
bool same_bits(const Pair& a, const Pair& b) noexcept {
  return std::bit_cast<std::uint64_t>(a[0]) == std::bit_cast<std::uint64_t>(b[0]) &&
         std::bit_cast<std::uint64_t>(a[1]) == std::bit_cast<std::uint64_t>(b[1]);
}

}  // namespace

// Works on local copies of the state and writes them back at the end in the order run_lowpass
// uses, so the two can follow each other on one stream.
void Bus::lowpass_block(std::span<Frame> x) noexcept {
  const biquad::Coefficients& k = lowpass;
  const Pair b0{k.b0, k.b0};
  const Pair b1{k.b1, k.b1};
  const Pair b2{k.b2, k.b2};
  const Pair a1{k.a1, k.a1};
  const Pair a2{k.a2, k.a2};
  auto& l = filter_state[0];
  auto& r = filter_state[1];
  Pair x1{l[0], r[0]};
  Pair x2{l[1], r[1]};
  Pair y1{l[2], r[2]};
  Pair y2{l[3], r[3]};
  bool resting = filter_resting;
  std::uint8_t still = filter_still;
  Frame rest = filter_rest;
  if (resting) {
    // A resting filter given a block of silence gives its rest at every
    // frame and keeps its state: one pass with no branch to predict.
    std::uint64_t bits = 0;
    for (const Frame f : x) bits |= std::bit_cast<std::uint64_t>(f);
    if (bits == 0) {
      std::fill(x.begin(), x.end(), rest);
      return;
    }
  }
  for (Frame& f : x) {
    const bool silent_in = std::bit_cast<std::uint64_t>(f) == 0;
    // Skipping the state update is sound here, since at rest a silent frame would reproduce the
    // same state and output.
    if (resting && silent_in) {
      f = rest;
      continue;
    }
    resting = false;
    const Pair in{static_cast<double>(f[0]), static_cast<double>(f[1])};
    const Pair y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    f = {static_cast<float>(y[0]), static_cast<float>(y[1])};
    if (silent_in && same_bits(x1, x2) && same_bits(y1, y2)) [[unlikely]] {
      if (++still >= 2) {
        resting = true;
        rest = f;
      }
    } else {
      still = 0;
    }
  }
  l = {x1[0], x2[0], y1[0], y2[0]};
  r = {x1[1], x2[1], y1[1], y2[1]};
  filter_resting = resting;
  filter_still = still;
  filter_rest = rest;
}

// Fills out with the compressed and uncompressed versions of each frame, both with the same trim.
// o may hold at most engine_block frames, the size of the local arrays, and out must be at least
// as long as o.
void Bus::render_head_block(std::span<const Frame> o, std::span<HeadPair> out, bool align) noexcept {
  std::array<Frame, vorn_base::ProcessSpec::engine_block> x;
  std::array<Frame, vorn_base::ProcessSpec::engine_block> c;
  const std::size_t n = o.size();
  const auto gain = static_cast<float>(profile.gain);
  for (std::size_t i = 0; i < n; ++i) x[i] = scale(o[i], gain);
  if (lowpass_on) lowpass_block(std::span(x).first(n));
  // Runs even when the compressor is neutral, because every pairing below needs its output.
  compressor->process_block(std::span(x).first(n), c);
  const auto trim = static_cast<float>(profile.trim);
  for (std::size_t i = 0; i < n; ++i) {
    const Frame compressed = scale(c[i], trim);
    const Frame uncompressed = scale(x[i], trim);
    if (!align)
      out[i] = {compressed, compressed};
    else if (compressor_neutral)
      out[i] = {uncompressed, compressed};
    else
      out[i] = {compressed, uncompressed};
  }
}

// Panning folds one side into the other and leaves the far side's own signal at full level. At p =
// 0.5 the left keeps about 0.707 of itself and the right gains 0.707 of the left; at p = 1 the
// right carries the sum. A pan of 0 leaves the frame untouched. The meter reads the mono average
// after pan and level.
Frame BusFader::process(Frame x, std::uint64_t clock, double rate) noexcept {
  const float p = pan.value_moving(clock, rate);
  if (p > 0.0f) {
    const double theta = static_cast<double>(p) * std::numbers::pi / 2.0;
    const float c = static_cast<float>(std::cos(theta));
    const float s = static_cast<float>(std::sin(theta));
    x = {x[0] * c, x[1] + x[0] * s};
  } else if (p < 0.0f) {
    const double theta = (static_cast<double>(p) + 1.0) * std::numbers::pi / 2.0;
    const float c = static_cast<float>(std::cos(theta));
    const float s = static_cast<float>(std::sin(theta));
    x = {x[0] + x[1] * c, x[1] * s};
  }
  const float g = level.value_moving(clock, rate);
  if (g != 1.0f) x = scale(x, g);
  meter.write((x[0] + x[1]) * 0.5f);
  return x;
}

// Runs the draining slots that match place and sums their output. Each slot's input fades out over
// e frames, then its chain gets silence until its tail, capped at g, has passed. pads go with
// slots by index and may be fewer, or none.
DrainOutput run_drains(std::span<Drain> slots, std::span<Pad> pads, DrainPlace place, Frame c, Frame d,
                       const chain::dynamics::KeyInputs& context, std::uint32_t e, std::uint32_t r,
                       std::uint64_t g) noexcept {
  DrainOutput out;
  float w = 1.0f;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Drain& s = slots[i];
    if (s.state != DrainState::Draining || !(s.place == place)) continue;
    float gain = 0.0f;
    if (s.input_left > 0) {
      // With e = 4 and level 1 the gains are 1, 0.75, 0.5, 0.25. Their sum is taken off w, so the
      // live path fades in by what the slots give up.
      gain = static_cast<float>(s.input_left) * s.level / static_cast<float>(e);
      --s.input_left;
    }
    const Frame x = scale(s.uncompressed ? d : c, gain);
    Frame y;
    std::uint64_t tail;
    DrainState end_state;
    if (s.chain) {
      y = from_chain(s.chain->process(to_chain(x), context));
      tail = std::min(g, s.chain->tail());
      // A slot that still holds a chain ends as Finished, one without a chain goes straight to
      // Free.
      end_state = DrainState::Finished;
    } else {
      y = x;
      tail = 0;
      end_state = DrainState::Free;
    }
    if (i < pads.size()) {
      y = pads[i].step(y, e);
      tail = sat_add(tail, pads[i].span_delay());
    }
    bool ends = false;
    // A separate fade on the output, over r frames, ends the slot when it runs out, even if the
    // tail is longer.
    if (s.output_left > 0) {
      y = scale(y, static_cast<float>(s.output_left) / static_cast<float>(r));
      --s.output_left;
      if (s.output_left == 0) ends = true;
    }
    if (s.input_left == 0) {
      if (s.after >= tail)
        ends = true;
      else
        ++s.after;
    }
    if (s.bypass)
      out.b = add(out.b, y);
    else
      out.a = add(out.a, y);
    if (ends) {
      s.state = end_state;
      out.finished = true;
    } else {
      // Frames still to come: with a tail of 100, 30 of them passed and no input left, 70 remain.
      // The largest value over the slots is reported.
      const std::uint64_t left = (tail > s.after ? tail - s.after : 0) + s.input_left;
      out.remaining = std::max(out.remaining, left);
    }
    w -= gain;
  }
  // Overlapping drains can take more than the whole signal, and a negative weight would invert the
  // live path.
  out.weight = std::max(w, 0.0f);
  return out;
}

RackOutput run_rack(Rack& rack, std::span<Drain> slots, std::uint64_t drain_mask, std::uint32_t r, Frame x,
                    std::uint32_t crossfade, std::uint32_t release, std::uint64_t tail_cap,
                    std::uint64_t idle_limit) noexcept {
  RackOutput out;
  const chain::dynamics::KeyInputs empty{};
  // Bit 27 + r of the mask says that rack r has draining slots, so r must stay below 37 for the
  // shift to be valid.
  if ((drain_mask >> (27 + r)) & 1u) {
    const DrainOutput d = run_drains(slots, {}, DrainPlace{DrainKind::Rack, r}, x, x, empty, crossfade, release,
                                     tail_cap);
    const Frame xw = scale(x, d.weight);
    Frame y = add(d.a, d.b);
    if (rack.chain) {
      y = add(y, from_chain(rack.chain->process(to_chain(xw), empty)));
      // Time spent draining does not count as idle, so the count restarts afterwards.
      rack.silent = 0;
    } else {
      y = add(y, xw);
    }
    out.frame = y;
    out.remaining = d.remaining;
    out.finished = d.finished;
    return out;
  }
  if (!rack.chain) {
    out.frame = x;
    return out;
  }
  if (std::fabs(x[0]) < 1e-10f && std::fabs(x[1]) < 1e-10f) {
    if (rack.silent != std::numeric_limits<std::uint64_t>::max()) ++rack.silent;
    // The chain keeps running until its tail has rung out and the idle limit has passed. With a
    // limit of 1000 and a tail of 500, the 1501st silent frame is the first to skip it.
    if (rack.silent > sat_add(idle_limit, rack.chain->tail())) return out;
  } else {
    rack.silent = 0;
  }
  out.frame = from_chain(rack.chain->process(to_chain(x), empty));
  return out;
}

// Mixes a and b with c at half level. While c sounds, a and b are turned down just enough to keep
// the sum within 0.99, and c keeps its level. The reduction is immediate and recovers gradually
// over later frames.
Frame MonitorGuard::turn_down(Frame a, Frame b, Frame c, float g) noexcept {
  const bool click = non_zero(c);
  if (click && scale == 1.0) {
    const Frame f{(0.5f * c[0] + a[0] + b[0]) * g, (0.5f * c[1] + a[1] + b[1]) * g};
    if (std::fabs(f[0]) <= 0.99f && std::fabs(f[1]) <= 0.99f) return f;
  }
  double m = scale + (1.0 - scale) * recovery;
  // The recovery closes a fraction of the gap per frame and would approach 1 ever more slowly;
  // snapping lets the quick path above apply again.
  if (m > 0.999) m = 1.0;
  const Frame u{(a[0] + b[0]) * g, (a[1] + b[1]) * g};
  const Frame v{0.5f * c[0] * g, 0.5f * c[1] * g};
  if (click) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      if (u[ch] == 0.0f) continue;
      const double out = m * static_cast<double>(u[ch]) + static_cast<double>(v[ch]);
      if (std::fabs(out) > static_cast<double>(0.99f)) {
        // Solves s * u + v = 0.99, with the sign of the output. For u = 0.8 and v = 0.4 that gives
        // 0.59 / 0.8 = 0.7375. Both channels share the smaller factor, which keeps the stereo
        // balance.
        double s = (std::copysign(static_cast<double>(0.99f), out) - static_cast<double>(v[ch])) /
                   static_cast<double>(u[ch]);
        s = std::clamp(s, 0.0, 1.0);
        if (!std::isnan(s)) m = std::min(m, s);
      }
    }
  }
  scale = m;
  const float mf = static_cast<float>(m);
  return {v[0] + u[0] * mf, v[1] + u[1] * mf};
}

// Linear glide: from 0 to 1 between frames 100 and 200, frame 125 gives 0.25. Frames before start
// give start_value. end must be later than start, and n no later than end, as the fraction is not
// capped at 1.
float Lane::gliding(std::uint64_t n) const noexcept {
  const float done = static_cast<float>(n > start ? n - start : 0) / static_cast<float>(end - start);
  return start_value + (target - start_value) * done;
}

namespace {

// Linear interpolation over points sorted by time; the list must not be empty. Outside the points
// the nearest end value holds. Where points share a time, the last of them applies from that time
// on.
double lane_value(const std::vector<Point>& points, double h) noexcept {
  const auto it = std::upper_bound(points.begin(), points.end(), h,
                                   [](double t, const Point& p) { return t < p.time; });
  const std::size_t k = static_cast<std::size_t>(it - points.begin());
  if (k == 0) return points.front().value;
  if (k == points.size()) return points.back().value;
  const Point& p = points[k - 1];
  const Point& q = points[k];
  const double span = q.time - p.time;
  if (!(span > 0.0)) return q.value;
  return p.value + (q.value - p.value) * (h - p.time) / span;
}

}  // namespace

// Turns a frame into a position in the program, wraps it into the loop, and softens the jump where
// the loop restarts. Frames before the origin hold the start position. program must be set and the
// lane must have points.
float StripVolumes::programmed(std::size_t lane, std::uint64_t frame) const noexcept {
  const VolumeProgram& pr = *program;
  const auto& points = pr.lanes[lane];
  const double rel = static_cast<double>(static_cast<std::int64_t>(frame) - pr.origin);
  const double position = std::max(0.0, rel) * pr.scale;
  const bool looping = pr.loop_length > 0.0;
  const double g = looping && position >= pr.loop_length ? std::fmod(position, pr.loop_length) : position;
  double value = lane_value(points, pr.start + g);
  const double half = pr.loop_length / 2.0;
  // Half the loop at most, so the ramps at its two ends cannot overlap.
  const double t = std::isnan(half) ? pr.fade : std::min(pr.fade, half);
  if (t > 0.0 && (g > pr.loop_length - t || (looping && g < t))) {
    const double a = lane_value(points, pr.start);
    const double e = lane_value(points, pr.start + pr.loop_length);
    // The louder side of the restart is brought down to the quieter one. With an end value of 0.2,
    // a start value of 0.8 and t = 10, the ceiling at g = 5 is 0.5 * 0.8 + 0.2 = 0.6.
    if (g < t && a > e) {
      const double cap = (g / t) * (1.0 - e) + e;
      if (!std::isnan(cap)) value = std::min(value, cap);
    }
    if (g > pr.loop_length - t && a < e) {
      const double cap = ((pr.loop_length - g) / t) * (1.0 - a) + a;
      if (!std::isnan(cap)) value = std::min(value, cap);
    }
  }
  // Until fade_end the result blends from the held value, at weight 0, to the program, at weight
  // 1. frame must not precede fade_start, since the subtraction is unsigned.
  if (frame < fade_end) {
    const double h = held[lane];
    const double w = static_cast<double>(weights[0]) +
                     static_cast<double>(weights[1] - weights[0]) * static_cast<double>(frame - fade_start) /
                         static_cast<double>(fade_end - fade_start);
    value = h + (value - h) * w;
  }
  return static_cast<float>(value);
}

}  // namespace vorn_dsp::mixer
