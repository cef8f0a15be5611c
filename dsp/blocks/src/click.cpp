/*
 * Synthesises metronome ticks frame by frame against an engine clock, with late starts aligned to
 * 128-frame blocks. A start is checked, converted from seconds to frames and put in a free slot;
 * process then sums the held slots into both channels and advances the clock with each frame. A
 * click ends when the clock reaches its end frame or when it is cancelled, but its slot stays
 * taken. Nothing here frees slots, so the caller must collect the ended ones or starts run into
 * Capacity.
 */
#include "dsp/blocks/src/click.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/frame_of.h"
#include "base/src/saturate.h"

namespace vorn_dsp::click {

std::string_view name(Error e) noexcept {
  switch (e) {
    case Error::InvalidRate: return "InvalidRate";
    case Error::InvalidTime: return "InvalidTime";
    case Error::DuplicateId: return "DuplicateId";
    case Error::Capacity: return "Capacity";
    case Error::UnknownId: return "UnknownId";
    case Error::UnequalChannels: return "UnequalChannels";
    case Error::MissedRenderDeadline: return "MissedRenderDeadline";
    case Error::FutureCallFrame: return "FutureCallFrame";
    case Error::OwnedClockChange: return "OwnedClockChange";
  }
  return "Unknown";
}

namespace {

// Clears the low seven bits, giving the first frame of the 128-frame block: 300 becomes 256.
constexpr std::uint64_t block_of(std::uint64_t n) noexcept { return n & ~std::uint64_t{127}; }

// The tick's noise, stepped at 48 kHz whatever the rate.
double noise_at(double d) noexcept {
  // The small offset keeps a product that lands just under a whole number from dropping a step. At
  // 96 kHz frames 2 and 3 both give step 1, so they share one noise value. The mixing below relies
  // on 32-bit wraparound, and the result lies from -1 up to just under 1.
  std::uint32_t k = vorn_base::to_u32(std::floor(48000.0 * d + 1e-6));
  k = (k ^ (k >> 16)) ^ 61u;
  k = k * 9u;
  k = k ^ (k >> 4);
  k = k * 668265261u;
  k = k ^ (k >> 15);
  return static_cast<double>(k) * 0x1p-31 - 1.0;
}

}  // namespace

// Without this, sample fixes first_frame from the block it first renders, which can cost a frame.
// Take a start at 511.0001 with call frame 300 and clock 512: start_exact is 511 and fractional 1,
// so first_frame becomes 512 here, while sample would take 512 + 1 and skip frame 512.
void Click::prepare_silent_prefix(std::uint64_t call_frame, std::uint64_t clock) noexcept {
  if (state != State::Sounding || call_frame >= clock) return;
  const std::uint64_t b = block_of(start_exact);
  if (b < clock && !prefix_ready) {
    const std::uint64_t s = block_of(std::max(b, call_frame));
    if (start_exact < s + 128) {
      first_frame = std::max(start_exact, s) + fractional;
      prefix_ready = true;
    }
  }
}

void Click::end(State how, std::uint64_t at) noexcept {
  state = how;
  ended_at = at;
  ended_id = id;
}

float Click::sample(std::uint64_t n, double rate) noexcept {
  if (state != State::Sounding) return 0.0f;
  if (n >= end_frame) {
    end(State::Ended, n);
    return 0.0f;
  }
  if (!prefix_ready) {
    const std::uint64_t blk = block_of(n);
    // A start in a later block leaves the prefix open, to be settled when that block comes. A
    // start in an earlier block is moved up to the current one.
    if (start_exact >= blk + 128) return 0.0f;
    first_frame = std::max(start_exact, blk) + fractional;
    prefix_ready = true;
  }
  if (n < first_frame) return 0.0f;
  slot = SlotUse::Sounded;

  // The age counts from the intended start, so a late click joins its tick partway: one due at
  // frame 300 and first heard at 512 is already 212 frames in. The frames are unsigned, so a frame
  // before start_frame would wrap to a huge age without this test.
  const double d = n < start_frame ? 0.0 : static_cast<double>(n - start_frame) / rate;
  if (d >= click_seconds) return 0.0f;
  const double tone = accent ? 2350.0 : 1760.0;
  const double low = accent ? 880.0 : 660.0;
  const double partial1 = accent ? 6800.0 : 5600.0;
  const double partial2 = accent ? 4060.0 : 3040.0;
  const double decay1 = accent ? 0.01 : 0.009;
  const double decay2 = accent ? 0.0045 : 0.004;
  const double scale = accent ? 1.2221002561287961 : 0.8877520312970207;
  constexpr double tau = 2.0 * std::numbers::pi;
  const double body = 0.15 * std::exp(-d / 0.0004) * noise_at(d) +
                      std::exp(-d / decay1) * std::sin(tau * tone * d) +
                      0.06 * std::exp(-d / 0.0012) * std::sin(tau * partial1 * d) +
                      0.3 * std::exp(-d / decay2) * std::sin(tau * partial2 * d) +
                      0.3 * std::exp(-d / 0.006) * std::sin(tau * low * d);
  // The first factor fades the last 30 ms in a straight line: at 45 ms it is 0.5, and before 30 ms
  // the min holds it at 1.
  return static_cast<float>(std::min((click_seconds - d) / 0.03, 1.0) * scale * body);
}

std::expected<ClickEngine, Error> ClickEngine::create(const vorn_base::ProcessSpec& spec, std::uint64_t clock) noexcept {
  if (!std::isfinite(spec.rate) || !(spec.rate > 0.0)) return std::unexpected(Error::InvalidRate);
  return ClickEngine(spec, clock);
}

// Works on a local Click and stores it last, so a refused start leaves the slots untouched. An id
// may be reused as soon as its earlier click has stopped sounding, even if that slot is still
// held.
std::expected<void, Error> ClickEngine::start(std::uint32_t id, bool accent, std::uint64_t c, double t,
                                              bool prepared) noexcept {
  for (const Click& k : slots_) {
    if (k.slot != SlotUse::Free && k.id == id && k.state == State::Sounding) {
      return std::unexpected(Error::DuplicateId);
    }
  }
  if (clock_ < c) return std::unexpected(Error::FutureCallFrame);
  if (!std::isfinite(t) || t < 0.0 || !std::isfinite(t + click_seconds)) {
    return std::unexpected(Error::InvalidTime);
  }

  Click k;
  const double start = std::max(static_cast<double>(c) / rate_, t);
  k.start_frame = vorn_base::to_u64(std::ceil(start * rate_));
  k.end_frame = vorn_base::frame_of(t + click_seconds, rate_);
  k.start_exact = vorn_base::frame_of(start, rate_);
  k.fractional = start * rate_ > static_cast<double>(k.start_exact) ? 1 : 0;
  k.id = id;
  k.accent = accent;
  k.slot = SlotUse::Occupied;
  // The tick was already over when the call was made: at 48 kHz, time 0 with call frame 4800 ends
  // at about frame 2880. It is stored as ended rather than refused, so the caller still finds it
  // and can report its end.
  const bool over = c >= k.end_frame;
  if (over) {
    k.end(State::Ended, k.end_frame);
  } else {
    k.state = State::Sounding;
  }
  if (prepared) {
    if (k.start_frame < clock_ && !over) return std::unexpected(Error::MissedRenderDeadline);
    k.prepare_silent_prefix(c, clock_);
  }
  for (Click& slot : slots_) {
    if (slot.slot == SlotUse::Free) {
      slot = k;
      return {};
    }
  }
  return std::unexpected(Error::Capacity);
}

std::expected<void, Error> ClickEngine::start_prepared(std::uint32_t id, bool accent, std::uint64_t call_frame,
                                                       double time) noexcept {
  return start(id, accent, call_frame, time, true);
}

std::expected<void, Error> ClickEngine::start_from_original_call(std::uint32_t id, bool accent,
                                                                 std::uint64_t call_frame, double time) noexcept {
  return start(id, accent, call_frame, time, false);
}

// A click that has already ended gives UnknownId, even while its slot is still held.
std::expected<void, Error> ClickEngine::cancel(std::uint32_t id) noexcept {
  for (Click& k : slots_) {
    if (k.slot != SlotUse::Free && k.id == id && k.state == State::Sounding) {
      k.end(State::Cancelled, clock_);
      return {};
    }
  }
  return std::unexpected(Error::UnknownId);
}

std::expected<void, Error> ClickEngine::process(std::span<float> left, std::span<float> right) noexcept {
  if (left.size() != right.size()) return std::unexpected(Error::UnequalChannels);
  // The occupied slots, found once per call: free ones cost nothing per
  // frame, and the sum keeps its slot order. No slot is freed inside.
  std::array<std::uint8_t, voice_count> occupied;
  std::size_t count = 0;
  for (std::size_t s = 0; s < slots_.size(); ++s)
    if (slots_[s].slot != SlotUse::Free) occupied[count++] = static_cast<std::uint8_t>(s);
  if (count == 0) {
    // No slot to sound: the frames are silence and the clock moves on.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    clock_ = vorn_base::sat_add(clock_, static_cast<std::uint64_t>(left.size()));
    return {};
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t a = 0; a < count; ++a) sum += slots_[occupied[a]].sample(clock_, rate_);
    left[i] = sum;
    right[i] = sum;
    clock_ = vorn_base::sat_add(clock_, 1);
  }
  // Ends clicks whose last frame was in this call, so the caller sees them now rather than after
  // the next one.
  for (Click& k : slots_) {
    if (k.slot != SlotUse::Free && k.state == State::Sounding && k.end_frame <= clock_) {
      k.end(State::Ended, clock_);
    }
  }
  return {};
}

}  // namespace vorn_dsp::click
