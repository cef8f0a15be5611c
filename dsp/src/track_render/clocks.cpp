/*
 * Computes once per block what many voices share, so that they only have to read it. prepare runs
 * first: it steps the wheels, then for each bus the drawbar glide, the modulation wave and the
 * scope, writing frames into buffers sized by create and carrying the end state back into the
 * caller's BusState. inputs then picks the views for one voice, guided by the presence flags. A
 * broken precondition prints a message and aborts the process.
 */
#include "dsp/src/track_render/clocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace vorn_dsp::track_render::clocks {
namespace {

[[noreturn]] void broken(const char* invariant) noexcept {
  std::fprintf(stderr, "broken invariant: %s\n", invariant);
  std::abort();
}

}  // namespace

float ScopeBlock::at(std::size_t channel, std::uint64_t frame) const noexcept {
  if (channel > 1) broken("scope channel 0 or 1");
  // The ring holds 128 frames, so only frames up to 128 before the block start can be told apart.
  if (frame < block_start) return history[channel][frame % history_frames];
  const std::uint64_t offset = frame - block_start;
  if (offset >= frames) broken("scope frame inside the block");
  return block_frames[static_cast<std::size_t>(offset) * 2 + channel];
}

Clocks Clocks::create(std::size_t capacity) {
  Clocks c;
  c.capacity_ = capacity;
  for (Bus& bus : c.buses_) {
    bus.drawbar_frames.assign(capacity * drawbar_count, 0.0f);
    bus.wave_frames.assign(capacity, 0.0f);
    bus.scope = ScopeBlock(capacity);
  }
  c.tonewheel_frames_.assign(capacity * tonewheel_frame, 0.0f);
  return c;
}

void Clocks::prepare(const Block& block) noexcept {
  const std::size_t n = block.frames;
  // The buffers are never grown here, so a longer block would write past their end.
  if (n > capacity_) broken("a block within the clocks' capacity");

  tonewheel_valid_ = block.wheels != nullptr;
  if (organ::Wheels* wheels = block.wheels) {
    for (std::size_t f = 0; f < n; ++f) {
      // The wheels turn before they are copied, so frame 0 of the block already holds the first
      // step.
      wheels->advance();
      float* out = tonewheel_frames_.data() + f * tonewheel_frame;
      std::ranges::copy(wheels->value(), out);
      std::ranges::copy(wheels->leak(), out + organ::wheel_count);
    }
  }

  // Share of the remaining distance covered per frame. At 48000 Hz it is 1 - exp(-1/480), about
  // 0.00208, so after 480 frames a level has covered about 63 percent of the way.
  const double glide = 1.0 - std::exp(-1.0 / (drawbar_glide_seconds * block.rate));
  for (std::size_t b = 0; b < bus_count; ++b) {
    BusState& state = block.buses[b];
    Bus& bus = buses_[b];

    bus.drawbars_present = state.drawbars_on;
    if (state.drawbars_on) {
      std::array<float, drawbar_count> level = state.drawbar_level;
      const std::array<float, drawbar_count>& setting = state.drawbar_setting;
      for (std::size_t f = 0; f < n; ++f) {
        float* out = bus.drawbar_frames.data() + f * drawbar_count;
        for (std::size_t j = 0; j < drawbar_count; ++j) {
          level[j] = static_cast<float>(level[j] + (static_cast<double>(setting[j]) - level[j]) * glide);
          out[j] = level[j];
        }
      }
      state.drawbar_level = level;
    }

    bus.wave_present = state.wave_on;
    if (state.wave_on) {
      const double step = state.wave_rate / block.rate;
      double phase = state.wave_phase;
      for (std::size_t f = 0; f < n; ++f) {
        phase += step;
        phase -= std::floor(phase);
        // A tiny negative phase, such as -1e-20, rounds to exactly 1.0 after the floor is
        // subtracted; this keeps the range at [0, 1).
        if (phase >= 1.0) phase = 0.0;
        // Runs from 0 at phase 0 up to wave_depth at phase 0.5; phase 0.25 gives half the depth.
        bus.wave_frames[f] = static_cast<float>((0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase)) *
                                                static_cast<double>(state.wave_depth));
      }
      state.wave_phase = phase;
    }

    bus.scope_present = state.scope != nullptr;
    if (scope::Scope* scope = state.scope) {
      if (block.sine == nullptr) broken("a sine table for the scopes");
      ScopeBlock& out = bus.scope;
      // Copied before the scope is stepped through this block, so the frames before the block stay
      // readable.
      out.history = scope->rings;
      out.block_start = block.start;
      out.frames = n;
      for (std::size_t f = 0; f < n; ++f) {
        const std::uint64_t frame = block.start + f;
        scope->next(frame, *block.sine);
        out.block_frames[2 * f] = scope->at(0, frame);
        out.block_frames[2 * f + 1] = scope->at(1, frame);
      }
    }
  }
}

Inputs Clocks::inputs(std::size_t bus, std::size_t track) const noexcept {
  if (bus >= bus_count) broken("a voice bus below 27");
  const Bus& own = buses_[bus];
  // Track 2 maps to bus 23; a track of 6 or more leaves this null and the voice's own bus decides.
  const Bus* track_bus = track < track_count ? &buses_[first_track_bus + track] : nullptr;

  Inputs in;
  in.frame_capacity = capacity_;
  if (own.scope_present) in.scope = &own.scope;
  // Drawbars and wave are chosen separately, so a voice can take one from the track bus and the
  // other from its own. If neither bus has one, the view stays empty. The views span the full
  // capacity, but only the frames of the current block are fresh.
  if (track_bus != nullptr && track_bus->drawbars_present) {
    in.drawbar_frames = std::span<const float>(track_bus->drawbar_frames);
  } else if (own.drawbars_present) {
    in.drawbar_frames = std::span<const float>(own.drawbar_frames);
  }
  if (track_bus != nullptr && track_bus->wave_present) {
    in.wave_frames = std::span<const float>(track_bus->wave_frames);
  } else if (own.wave_present) {
    in.wave_frames = std::span<const float>(own.wave_frames);
  }
  if (tonewheel_valid_) in.tonewheel_frames = std::span<const float>(tonewheel_frames_);
  return in;
}

}  // namespace vorn_dsp::track_render::clocks
