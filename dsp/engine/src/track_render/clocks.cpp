/*
 * Runs the engine's shared modulators ahead over one block and records their value at each frame,
 * so that voices can later read them by index. Clocks::prepare advances the wheels once for all
 * buses, then the motor, drawbars and scope of each bus in turn, all from the same engine clock.
 * Each stage sets an active flag, and inputs lends out only the arrays whose flag is set, since an
 * inactive source keeps the frames of an earlier block. The wheels and scopes advance only at
 * frames where some voice can still read them.
 */
#include "dsp/engine/src/track_render/clocks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/engine/src/engine.h"

namespace vorn_dsp::track_render::clocks {
namespace {

constexpr std::uint64_t scope_block = 128;

// The larger of two times; a missing time (NaN) never wins.
double later(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// A multiple of the block stays as it is: 128 gives 128, 129 gives 256. The sum saturates, so an
// end frame near the 64-bit limit does not wrap round to a small one.
std::uint64_t round_up_block(std::uint64_t frame) noexcept {
  const std::uint64_t down = frame / scope_block * scope_block;
  return down == frame ? frame : vorn_base::sat_add(down, scope_block);
}

}  // namespace

float ScopeBlock::at(std::size_t channel, std::uint64_t frame) const noexcept {
  if (channel > 1) return 0.0f;
  // The history is indexed by remainder, so only the 128 frames before the block are distinct:
  // with block_start 256, frame 255 reads entry 127, and frame 127 would read that same entry.
  if (frame < block_start) return history[channel][frame % history_frames];
  const std::uint64_t offset = frame - block_start;
  VORN_INVARIANT(offset < values.size() / 2, "a scope frame beyond the prepared block");
  return values[static_cast<std::size_t>(offset) * 2 + channel];
}

Clocks Clocks::create(std::size_t capacity) {
  Clocks c;
  c.capacity_ = capacity;
  for (Bus& bus : c.buses_) {
    bus.drawbar_frames.assign(capacity * organ::drawbar_count, 0.0f);
    bus.motor_frames.assign(capacity, 0.0f);
    bus.scope = ScopeBlock(capacity);
  }
  c.wheel_frames_.assign(capacity * wheel_frame, 0.0f);
  c.scope_need_.assign(capacity, 0);
  return c;
}

void Clocks::prepare(InstrumentEngine& engine, std::size_t frames) noexcept {
  VORN_INVARIANT(frames <= capacity_, "a block beyond the clocks' capacity");
  prepare_wheels(engine, frames);

  const double rate = engine.rate_;
  const float glide = drawbar_glide_factor(rate);
  for (std::size_t b = 0; b < topology::buses; ++b) {
    Bus& bus = buses_[b];

    BusMotor& motor = engine.motors_[b];
    bus.motor_active = motor.active;
    if (motor.active) {
      // The motor steps before it is stored, so entry 0 already holds the value after one step;
      // the drawbars below glide before their copy in the same way.
      for (std::size_t f = 0; f < frames; ++f) {
        motor.step(rate);
        bus.motor_frames[f] = motor.value();
      }
    }

    bus.drawbars_active = engine.drawbars_ && (*engine.drawbars_)[b].active;
    if (bus.drawbars_active) {
      BusDrawbars& drawbars = (*engine.drawbars_)[b];
      float* out = bus.drawbar_frames.data();
      for (std::size_t f = 0; f < frames; ++f, out += organ::drawbar_count) {
        drawbars.glide(glide);
        for (std::size_t j = 0; j < organ::drawbar_count; ++j) out[j] = drawbars.current[j];
      }
    }

    prepare_scope(engine, b, frames);
  }
}

void Clocks::prepare_wheels(InstrumentEngine& engine, std::size_t frames) noexcept {
  const std::uint64_t start = engine.clock_;
  const double rate = engine.rate_;

  // How long some voice may still read the wheels.
  bool found = false;
  double latest = -std::numeric_limits<double>::infinity();
  for (const auto& slot : engine.slots_) {
    const ModalVoice& v = slot.voice;
    // The negated comparison also skips a NaN leak, which a plain test for below zero would let
    // through.
    if (!slot.occupied || v.ended() || !(v.wheel_leak >= 0.0f)) continue;
    found = true;
    latest = later(latest, later(v.end_time, static_cast<double>(v.onset_frame) / rate));
  }

  // An organ voice may play from a bus's own click burst without the organ
  // prepared; like the live path, it then reads no wheels.
  wheels_active_ = engine.wheels_ && (found || engine.wheels_used_);
  // Returning here leaves wheels_used_ as it was, so nothing advances for this block.
  if (!wheels_active_) return;
  organ::Wheels& wheels = *engine.wheels_;
  for (std::size_t f = 0; f < frames; ++f) {
    // The flag tested here was set by the frame before, or by the previous block for frame 0, so
    // the wheels advance once more after the last frame that passes the test below. With latest at
    // 484.8 frames, frame 484 sets the flag, frame 485 still advances and clears it, and frame 486
    // repeats the same values.
    if (engine.wheels_used_) wheels.advance();
    float* out = wheel_frames_.data() + f * wheel_frame;
    std::ranges::copy(wheels.value(), out);
    std::ranges::copy(wheels.leak(), out + organ::wheel_count);
    engine.wheels_used_ = found && latest > static_cast<double>(vorn_base::sat_add(start, f)) / rate;
  }
}

void Clocks::prepare_scope(InstrumentEngine& engine, std::size_t b, std::size_t frames) noexcept {
  Bus& bus = buses_[b];
  bus.scope_active = engine.scopes_ && (*engine.scopes_)[b];
  if (!bus.scope_active) return;

  BusScope& bus_scope = *(*engine.scopes_)[b];
  scope::Scope& sc = bus_scope.scope;
  const std::uint64_t start = engine.clock_;
  const std::uint64_t stop = vorn_base::sat_add(start, frames);
  const double rate = engine.rate_;
  const std::size_t channels = std::min<std::size_t>(sc.count, 2);

  ScopeBlock& out = bus.scope;
  out.block_start = start;
  // The rings must be copied before the loop at the end calls next, which moves the scope on;
  // voices looking back past the block start need the older values.
  for (std::size_t c = 0; c < channels; ++c) out.history[c] = sc.rings[c];

  const waveform::WaveTable* table = nullptr;
  if (bus_scope.kind == strings_scope) {
    VORN_INVARIANT(engine.waves_, "a strings scope without the wave tables");
    table = &engine.waves_->table(waveform::Waveform::Sine);
  } else {
    VORN_INVARIANT(engine.tine_, "a tine scope without the tine bank");
    table = &engine.tine_->sine();
  }

  // The frames where some voice on the bus reads the scope.
  std::fill_n(scope_need_.begin(), frames, std::uint8_t{0});
  for (const auto& slot : engine.slots_) {
    const ModalVoice& v = slot.voice;
    if (!slot.occupied || v.ended() || v.bus != b) continue;
    const bool tine = v.tine != nullptr;
    std::uint64_t from = start;
    std::uint64_t to = stop;
    if (!tine) {
      // Apart from tine voices, only strings with a detune modulator count as readers of the
      // scope.
      if (!v.strings || !v.strings->profile.detune_modulator) continue;
      std::optional<std::uint64_t> last;
      for (std::size_t k = 0; k < 8; ++k) {
        // The last sounding mode decides how long the strings read, in whole scope blocks: an end
        // frame of 500 gives 512. With no mode sounding, the voice asks for nothing.
        if (v.modes[k].sounding) last = std::max(last.value_or(0), round_up_block(v.modes[k].end_frame));
      }
      if (!last) continue;
      // The start is rounded down likewise, so an onset at 300 counts from 256, but never from
      // before this block.
      from = std::max(v.onset_frame / scope_block * scope_block, start);
      to = std::min(*last, stop);
    }
    // The voice stops reading at the frame where it ends.
    const auto reads_until = [&](std::uint64_t x) {
      return static_cast<double>(x) / rate >= v.end_time && (tine || x >= v.onset_frame);
    };
    // Once reads_until holds it holds for later frames too, so testing to - 2 tells whether the
    // range can shrink at all; a first hit at to - 1 would leave it unchanged. The test on start
    // keeps to - 2 from falling below the block.
    if (std::isfinite(v.end_time) && to > start + 1 && reads_until(to - 2)) {
      std::uint64_t x = start;
      while (x < to - 2 && !reads_until(x)) ++x;
      // The ending frame itself is still read: if the voice ends at frame 10, the range stops
      // before 11.
      to = x + 1;
    }
    // Empty when the voice starts after this block or its strings finished before it.
    if (from >= to) continue;
    // Voices that overlap set the same flags, so the scope advances once per frame however many
    // read it.
    std::fill(scope_need_.begin() + static_cast<std::ptrdiff_t>(from - start),
              scope_need_.begin() + static_cast<std::ptrdiff_t>(to - start), std::uint8_t{1});
    // The whole block is marked, so no further voice can add to it.
    if (from == start && to == stop) break;
  }

  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint64_t frame = start + f;
    if (scope_need_[f] != 0) sc.next(frame, *table);
    // Copied on unmarked frames too, where the ring has not advanced and still holds an older
    // value at that position.
    for (std::size_t c = 0; c < channels; ++c) out.values[2 * f + c] = sc.rings[c][frame % scope::ring_frames];
  }
}

Inputs Clocks::inputs(std::size_t bus, std::size_t track) const noexcept {
  VORN_INVARIANT(bus < topology::buses, "a voice bus beyond the 27 buses");
  const Bus& own = buses_[bus];
  // A track past the last one gives null, and the voice then has only its own bus to read from.
  const Bus* track_bus = track < topology::tracks ? &buses_[topology::first_track_bus + track] : nullptr;

  Inputs in;
  in.frame_capacity = capacity_;
  if (own.scope_active) in.scope = &own.scope;
  // Drawbars and motor are chosen separately, so a voice may take its drawbars from the track bus
  // and its motor from its own. When neither bus is active the optional stays empty.
  if (track_bus != nullptr && track_bus->drawbars_active) {
    in.drawbar_frames = std::span<const float>(track_bus->drawbar_frames);
  } else if (own.drawbars_active) {
    in.drawbar_frames = std::span<const float>(own.drawbar_frames);
  }
  if (track_bus != nullptr && track_bus->motor_active) {
    in.wave_frames = std::span<const float>(track_bus->motor_frames);
  } else if (own.motor_active) {
    in.wave_frames = std::span<const float>(own.motor_frames);
  }
  // The spans cover the full capacity, not the frames just prepared, so a reader must keep to the
  // block's length.
  if (wheels_active_) in.tonewheel_frames = std::span<const float>(wheel_frames_);
  return in;
}

}  // namespace vorn_dsp::track_render::clocks
