// Frame rendering of resonator piano voices: the piano voice renders in
// cached chunks of up to 32 frames, cut short wherever a cut, a damper
// release or a bend must land on its exact frame.
#include <algorithm>
#include <cmath>

#include "dsp/src/modal_voice.h"

namespace vorn_dsp {
namespace {

// Upper limit on the frames between two multiples of this period; no chunk is allowed to run
// across one.
constexpr std::uint32_t cull_period = 128;
constexpr std::uint64_t chunk = 32;

// A key no table holds: striking it clears the voice and returns at once.
constexpr std::uint8_t no_midi = 255;
// Built before main (empty lists allocate nothing) and only read afterwards.
const resonator_piano::Tables no_tables = *resonator_piano::Tables::make({}, 0.0f);

}  // namespace

// Cached frames belong to the previous note and would still be played if the cache were not
// emptied before the new start.
bool ResonatorEntry::strike(const resonator_piano::Tables& tables, std::uint8_t midi,
                            const resonator_piano::PlayingParameters& params, std::optional<std::uint32_t> seed,
                            float velocity) noexcept {
  empty_cache();
  activity = 0;
  cull_frames = 0;
  return voice.start_with(tables, midi, params, seed, velocity);
}

void ResonatorEntry::silence() noexcept {
  empty_cache();
  activity = 0;
  cull_frames = 0;
  voice.start_with(no_tables, no_midi, {}, std::nullopt, 0.0f);
}

// Frames must be asked for in rising order, because a cache miss moves the piano voice and its
// filters forward. No value means the voice is over or has no resonator; before the onset the
// result is plain silence.
std::optional<Stereo> ModalVoice::sample_resonator(ResonatorEntry& entry, std::uint64_t n, bool pedal_down,
                                                   std::uint64_t block_end, double r) noexcept {
  if (state == 3) return std::nullopt;
  const double t = static_cast<double>(n) / r;
  if (t >= end_time) {
    state = 3;
    return std::nullopt;
  }
  if (n < onset_frame) return Stereo{};
  if (!resonator) return std::nullopt;
  ResonatorPart& part = *resonator;

  if (!part.absorbed && n >= modes[0].end_frame) {
    entry.silence();
    part.absorbed = true;
    part.kind = 1;
  }
  // A damper lands here at most once, and only with the pedal up and no other owner holding it.
  const bool free_dampers = !pedal_down && part.damper_owner == 0 && !part.landed;
  if (free_dampers && n >= part.damper_frame) {
    entry.empty_cache();
    entry.voice.release_lifted(part.release_t60, part.release_lift);
    part.landed = true;
    part.pending = true;
  }
  // Bends are read only on multiples of 32. Chunks end on the same grid, so a new bend does not
  // find frames already rendered with the old one.
  if (n % chunk == 0) {
    const float b = static_cast<float>(modes[0].pitch.value_moving(n, r) / 100.0f);
    if (!(b == part.bend)) {
      part.bend = b;
      entry.empty_cache();
      entry.voice.bend(b);
    }
  }

  // The next multiple of 32 after n, or the block end if nearer: n = 70 gives 96.
  std::uint64_t e = std::min(block_end, n / chunk * chunk + chunk);
  if (!part.absorbed) e = std::min(e, modes[0].end_frame);
  if (!pedal_down && part.damper_owner == 0 && !part.landed && part.damper_frame > n) {
    e = std::min(e, part.damper_frame);
  }
  // One frame at a time here, so that nothing is rendered ahead.
  if (part.damper_owner != 0 || (part.has_followers && n % chunk == 0)) e = n + 1;

  std::array<float, 2> pair;
  if (entry.cache_read < entry.cache_size && entry.cache_start + entry.cache_read == n) {
    pair = entry.cache[entry.cache_read++];
  } else {
    std::uint64_t count = e > n ? e - n : 0;
    count = std::max<std::uint64_t>(count, 1);
    // With cull_frames at 120 at most 8 frames are rendered. The inner minimum keeps the count at
    // 1 or more.
    count = std::min<std::uint64_t>(count, cull_period - std::min(entry.cull_frames, cull_period - 1));
    count = std::min<std::uint64_t>(count, chunk);
    std::array<float, chunk> left{}, right{};
    const bool s0 = entry.voice.active();
    entry.voice.next_frames(left.data(), count, right.data(), count);
    entry.cull_frames += static_cast<std::uint32_t>(count);
    if (entry.cull_frames >= cull_period) entry.cull_frames = 0;
    const bool s1 = entry.voice.active();
    for (std::size_t i = 0; i < count; ++i) {
      double l = static_cast<double>(left[i]), rr = static_cast<double>(right[i]);
      if (entry.lowpass) {
        l = entry.lowpass->left.process(l);
        rr = entry.lowpass->right.process(rr);
      }
      if (entry.shelf) {
        l = entry.shelf->left.process(l);
        rr = entry.shelf->right.process(rr);
      }
      entry.cache[i] = {static_cast<float>(l), static_cast<float>(rr)};
    }
    entry.cache_start = n;
    entry.cache_size = static_cast<std::uint8_t>(count);
    // Frame 0 is returned by this very call.
    entry.cache_read = 1;
    const auto c = static_cast<std::uint32_t>(count);
    // Bit i tells whether the voice counts as active at cached frame i. The last bit comes from
    // the state after rendering, the earlier ones from the state before: 4 frames of a voice that
    // ends in the chunk give 0b0111, of one that goes on 0b1111.
    std::uint32_t mask = s0 && c > 1 ? ((1u << (c - 1)) - 1u) : 0u;
    if (s1) mask |= 1u << (c - 1);
    entry.activity = mask;
    pair = entry.cache[0];
  }
  // Envelope and level are applied per frame and kept out of the cache, so they follow their own
  // curves inside a chunk.
  const float env = envelope_sample(t);
  const float lvl = level.value_moving(n, r);
  return Stereo{pair[0] * env * lvl, pair[1] * env * lvl};
}

}  // namespace vorn_dsp
