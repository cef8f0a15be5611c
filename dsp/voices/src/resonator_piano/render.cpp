// Frame rendering of resonator piano voices: the piano voice renders in
// cached chunks of up to 32 frames, cut short wherever a cut, a damper
// release or a bend must land on its exact frame.
#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/engaged.h"

namespace vorn_dsp {
namespace {

constexpr std::uint32_t cull_period = 128;
constexpr std::uint64_t chunk = resonator_voice::Slot::buffer_frames;

}  // namespace

std::optional<vorn_base::Frame> ModalVoice::sample_resonator(resonator_voice::Slot& entry, std::uint64_t n, bool pedal_down,
                                                   std::uint64_t block_end, double r) noexcept {
  // Whether the voice gives a frame, written to `out`: the optional is made
  // once, at the end, so that it leaves in registers.
  vorn_base::Frame out;
  const auto frame = [&]() -> bool {
    if (state == VoiceState::Ended) return false;
    const double t = static_cast<double>(n) / r;
    if (t >= end_time) {
      state = VoiceState::Ended;
      return false;
    }
    if (n < onset_frame) {
      out = vorn_base::Frame{};
      return true;
    }
    if (!resonator) return false;
    VORN_INVARIANT(entry.voice, "resonator slot without its piano voice");
    ResonatorPart& part = *resonator;
    resonator_piano::Voice& piano = *entry.voice;

    if (!part.absorbed && n >= modes[0].end_frame) {
      entry.stop();
      part.cull_frames = 0;
      part.absorbed = true;
      part.kind = 1;
    }
    if (!pedal_down && part.damper_owner == 0 && !part.landed && n >= part.damper_frame) {
      entry.release(part.release_t60, part.release_lift);
      part.landed = true;
      part.pending = true;
    }
    if (n % chunk == 0) {
      const float b = modes[0].pitch.value_moving(n, r) / 100.0f;
      if (!(b == part.bend)) {
        part.bend = b;
        entry.bend(b);
      }
    }

    std::uint64_t e = std::min(block_end, n / chunk * chunk + chunk);
    if (!part.absorbed) e = std::min(e, modes[0].end_frame);
    if (!pedal_down && part.damper_owner == 0 && !part.landed && part.damper_frame > n) {
      e = std::min(e, part.damper_frame);
    }
    if (part.damper_owner != 0 || (part.has_followers && n % chunk == 0)) e = n + 1;

    vorn_base::Frame pair;
    if (entry.next < entry.buffered && entry.buffer_start + entry.next == n) {
      pair = entry.buffer[entry.next++];
    } else {
      std::uint64_t count = e > n ? e - n : 0;
      count = std::max<std::uint64_t>(count, 1);
      count = std::min<std::uint64_t>(count, cull_period - part.cull_frames % cull_period);
      count = std::min<std::uint64_t>(count, chunk);
      // Only the first `count` frames are written and read.
      std::array<float, chunk> left, right;
      const bool s0 = piano.active();
      if (s0) {
        piano.next_frames(left.data(), count, right.data(), count);
      } else {
        std::fill_n(left.data(), count, 0.0f);
        std::fill_n(right.data(), count, 0.0f);
        piano.rest_frames(count);
      }
      part.cull_frames += static_cast<std::uint32_t>(count);
      if (part.cull_frames >= cull_period) part.cull_frames = 0;
      const bool s1 = piano.active();
      for (std::size_t i = 0; i < count; ++i) {
        double l = static_cast<double>(left[i]), rr = static_cast<double>(right[i]);
        if (entry.has_lowpass) {
          l = entry.lowpass[0].process(l);
          rr = entry.lowpass[1].process(rr);
        }
        if (entry.has_low_shelf) {
          l = entry.low_shelf[0].process(l);
          rr = entry.low_shelf[1].process(rr);
        }
        entry.buffer[i] = {static_cast<float>(l), static_cast<float>(rr)};
      }
      entry.buffer_start = n;
      entry.buffered = static_cast<std::uint8_t>(count);
      entry.next = 1;
      const auto c = static_cast<std::uint32_t>(count);
      std::uint32_t mask = s0 && c > 1 ? ((1u << (c - 1)) - 1u) : 0u;
      if (s1) mask |= 1u << (c - 1);
      entry.activity = mask;
      pair = entry.buffer[0];
    }
    const float env = envelope_sample(t);
    const float lvl = level.value_moving(n, r);
    out = vorn_base::Frame{pair.left * env * lvl, pair.right * env * lvl};
    return true;
  };
  const bool sounds = frame();
  return resonator_piano::engaged(sounds, out);
}

void ModalVoice::end_if_spent(const resonator_voice::Slot* entry, bool followed) noexcept {
  if (state == VoiceState::Ended) return;
  if (piano != nullptr) {
    if (piano->ended()) state = VoiceState::Ended;
    return;
  }
  if (!resonator || entry == nullptr || !entry->voice || state == VoiceState::Sounding || followed) return;
  const ResonatorPart& part = *resonator;
  if (part.pending || part.kind != 0 || entry->next < entry->buffered || entry->voice->active()) return;
  // Filters at rest give nothing but zeros from the silent voice, so ending
  // here changes no sample.
  for (std::size_t c = 0; c < 2; ++c) {
    if (entry->has_lowpass && !entry->lowpass[c].faint()) return;
    if (entry->has_low_shelf && !entry->low_shelf[c].faint()) return;
  }
  state = VoiceState::Ended;
}

}  // namespace vorn_dsp
