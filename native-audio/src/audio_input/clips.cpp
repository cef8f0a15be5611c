/*
 * Plays loaded clips on a sample timeline, split into a control side that validates requests and
 * tracks slots and a render side that mixes voices into track buffers. Commands travel one way
 * through a ring, and sample buffers come back through another, so the control side gets to free
 * the memory. A slot goes from free to installed to releasing, and is free again once `drain` sees
 * its buffer return. A generation number ties handles, commands and voices to one particular load
 * of a slot. The render side applies all waiting commands at the start of a block, then mixes,
 * then returns the clips that no voice uses any more.
 */
#include "native-audio/src/audio_input/clips.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/overloaded.h"

namespace vorn_native_audio::audio_input::clips {

namespace ring = vorn_audio_render::ring;
using vorn_base::Frame;
using vorn_base::Frames;

namespace {

constexpr const char* not_loaded = "That clip is not loaded.";
constexpr const char* busy_text = "The clip player is not keeping up with commands.";

using vorn_base::Overloaded;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// Timeline positions are unsigned 64-bit and clip offsets signed 64-bit; 128 bits hold both, and
// their sums, without wrapping.
__extension__ using Wide = __int128;

}  // namespace

std::string refusal_text(Refusal r) {
  switch (r) {
    case Refusal::accepted:
      return {};
    case Refusal::no_free_slot:
      return "All clip slots are in use.";
    case Refusal::over_budget:
      return "Loaded audio is at its memory budget.";
    case Refusal::busy:
      return busy_text;
  }
  return {};
}

// ---- Control side.

ClipControl::ClipControl(ring::Producer<Command> commands, ring::Consumer<Returned> returned,
                         std::shared_ptr<Status> status)
    : commands_(std::move(commands)), returned_(std::move(returned)), status_(std::move(status)) {}

// Each returned buffer is destroyed here as `back` goes out of scope, on the control side. A slot
// is freed only from the releasing state, so a load that the player sent back unused does not free
// a slot still marked as installed.
void ClipControl::drain() {
  while (auto back = returned_.pop()) {
    ++buffers_returned_;
    if (back->slot < slot_count && std::holds_alternative<slot::Releasing>(slots_[back->slot])) {
      slots_[back->slot] = slot::Free{};
    }
  }
}

// Draining first lets slots and memory that have just come back count for this request.
Refusal ClipControl::refusal(std::uint64_t samples) {
  drain();
  if (std::none_of(slots_.begin(), slots_.end(),
                   [](const Slot& s) { return std::holds_alternative<slot::Free>(s); })) {
    return Refusal::no_free_slot;
  }
  std::uint64_t used = 0;
  // Clips being released still count towards the budget, because their memory exists until the
  // player hands it back.
  for (const Slot& s : slots_) {
    if (const auto* i = std::get_if<slot::Installed>(&s)) used += i->bytes;
    if (const auto* r = std::get_if<slot::Releasing>(&s)) used += r->bytes;
  }
  std::uint64_t need = 0;
  std::uint64_t wanted = 0;
  // A sample takes 4 bytes, so one second of stereo at 48,000 Hz needs 384,000. An overflowing sum
  // is set to the maximum rather than wrapping to a small number that would pass the check.
  if (__builtin_mul_overflow(samples, std::uint64_t{4}, &wanted) ||
      __builtin_add_overflow(used, wanted, &need)) {
    need = std::numeric_limits<std::uint64_t>::max();
  }
  if (need > budget_) return Refusal::over_budget;
  // Loads stop while the last `install_reserve` places of the command ring are still open, which
  // leaves room for plays, stops and unloads.
  if (command_capacity - commands_.pending() <= install_reserve) return Refusal::busy;
  return Refusal::accepted;
}

vorn_base::Result<ClipHandle> ClipControl::install(std::vector<float> samples, std::uint16_t channels) {
  if (samples.empty() || (channels != 1 && channels != 2) || samples.size() % channels != 0) {
    return fail("Clips need 1 or 2 channels of whole frames.");
  }
  // Taken before the samples are moved into the command, after which the vector's size no longer
  // tells anything.
  const std::uint64_t bytes = 4 * static_cast<std::uint64_t>(samples.size());
  if (const Refusal r = refusal(samples.size()); r != Refusal::accepted) {
    return std::unexpected(refusal_text(r));
  }
  // The search cannot fail: `refusal` has just accepted, which needs a free slot.
  const auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const Slot& s) { return std::holds_alternative<slot::Free>(s); });
  const auto index = static_cast<std::uint64_t>(free - slots_.begin());
  const std::uint64_t generation = next_generation_;
  if (auto sent = send(Load{channels, index, generation, std::move(samples)}); !sent) return std::unexpected(std::move(sent).error());
  *free = slot::Installed{generation, bytes};
  // The slot and the generation change only after the command is in the ring, so a failed send
  // leaves the slot free and the number unused.
  ++next_generation_;
  return ClipHandle{index, generation};
}

// The generation catches stale handles: after a slot is unloaded and filled again, a handle from
// the earlier load names the right slot but an older number.
vorn_base::Result<void> ClipControl::check_installed(std::uint64_t slot, std::uint64_t generation) const {
  if (slot >= slot_count) return fail(not_loaded);
  const auto* i = std::get_if<slot::Installed>(&slots_[slot]);
  if (i == nullptr || i->generation != generation) return fail(not_loaded);
  return {};
}

vorn_base::Result<void> ClipControl::play(ClipHandle clip, std::uint64_t voice, std::uint64_t track,
                                          std::int64_t offset, std::uint64_t start, std::uint64_t end) {
  if (auto loaded = check_installed(clip.slot, clip.generation); !loaded) return std::unexpected(std::move(loaded).error());
  if (track >= track_count || start >= end) {
    return fail("Clip play needs a valid track and a non-empty range.");
  }
  return send(Play{clip.slot, clip.generation, voice, track, offset, start, end});
}

vorn_base::Result<void> ClipControl::unload(std::uint64_t slot, std::uint64_t generation) {
  if (auto loaded = check_installed(slot, generation); !loaded) return std::unexpected(std::move(loaded).error());
  const std::uint64_t bytes = std::get<slot::Installed>(slots_[slot]).bytes;
  if (auto sent = send(Unload{slot, generation}); !sent) return std::unexpected(std::move(sent).error());
  // The slot is not free yet, as the player may still be fading voices that read the samples. The
  // byte count is carried along to keep the budget right until `drain` sees the return.
  slots_[slot] = slot::Releasing{bytes};
  return {};
}

vorn_base::Result<void> ClipControl::send(Command command) {
  if (!commands_.push(std::move(command))) return fail(busy_text);
  return {};
}

// ---- Render side.

ClipPlayer::ClipPlayer(ring::Consumer<Command> commands, ring::Producer<Returned> returned,
                       std::shared_ptr<Status> status, std::uint32_t output_rate)
    : commands_(std::move(commands)), returned_(std::move(returned)), status_(std::move(status)) {
  // Fades last 2 ms: 96 frames at 48,000 Hz, and 88 at 44,100 Hz after rounding. The minimum of 1
  // keeps the gain formula in `mix` from dividing by zero.
  fade_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(output_rate * 0.002)));
}

void ClipPlayer::give_back(std::uint64_t slot, std::vector<float>& samples) noexcept {
  // Built in the ring only when there is room, so a full ring leaves `samples` here.
  if (returned_.emplace(slot, std::move(samples))) return;
  // With the return ring full, the buffer is parked here instead of being freed on the render
  // thread; `render` offers it again at its next call.
  for (auto& k : kept_) {
    if (!k) {
      k.emplace(Returned{slot, std::move(samples)});
      return;
    }
  }
  VORN_INVARIANT(false, "more loads met occupied clip slots than can be kept for return");
}

// Shortens a voice and never extends it. With a fade of 96 frames, stopping at 24,000 a voice that
// ends at 48,000 moves the end to 24,096 and fades over the last 96 frames. A second stop at
// 24,010 would reach 24,106, past the new end, so the running fade is not restarted. A stop at or
// before the start leaves an empty range, and the voice makes no sound.
void ClipPlayer::end_at(Voice& v, std::uint64_t at) noexcept {
  if (at >= v.end) return;
  if (at <= v.start) {
    v.end = v.start;
  } else if (at + fade_ < v.end) {
    v.end = at + fade_;
    v.fade_out = true;
  }
}

void ClipPlayer::apply(Command& command, std::uint64_t p) noexcept {
  std::visit(
      Overloaded{
          [&](Load& c) {
            const std::uint64_t channels = std::clamp<std::uint64_t>(c.channels, 1, 2);
            // An occupied slot is not overwritten, because voices may be reading its samples; the
            // new buffer goes back instead.
            if (c.slot < slot_count && !clips_[c.slot]) {
              const std::uint64_t frames = c.samples.size() / channels;
              clips_[c.slot].emplace(Clip{std::move(c.samples), channels, frames, c.generation, false});
            } else {
              give_back(c.slot, c.samples);
            }
          },
          [&](Unload& c) {
            if (c.slot >= slot_count || !clips_[c.slot] || clips_[c.slot]->generation != c.generation) {
              return;
            }
            // `releasing_` counts flagged clips, so a repeated unload must not raise it twice. The
            // clip stays in place while its voices fade out from the start of this block.
            if (!clips_[c.slot]->releasing) {
              clips_[c.slot]->releasing = true;
              ++releasing_;
            }
            for (auto& v : voices_) {
              if (v && v->slot == c.slot) end_at(*v, p);
            }
          },
          [&](Play& c) {
            if (c.slot >= slot_count) return;
            const auto& clip = clips_[c.slot];
            if (!clip || clip->generation != c.generation || clip->releasing || c.start >= c.end ||
                c.track >= track_count) {
              return;
            }
            const auto empty = std::find_if(voices_.begin(), voices_.end(), [](const auto& v) { return !v; });
            if (empty == voices_.end()) {
              status_->refused.fetch_add(1, std::memory_order_relaxed);
              return;
            }
            const Wide clip_end = static_cast<Wide>(c.offset) + static_cast<Wide>(clip->frames);
            // A fade is applied only where the range cuts into the clip. For a clip of 48,000
            // frames at offset 0, the range 1,000 to 20,000 fades at both ends, while 0 to 48,000
            // keeps the clip's own beginning and end untouched.
            empty->emplace(Voice{c.voice, c.slot, c.generation, c.track, c.offset, c.start, c.end,
                                 static_cast<Wide>(c.offset) < static_cast<Wide>(c.start),
                                 static_cast<Wide>(c.end) < clip_end});
          },
          [&](Stop& c) {
            // A stop that arrives late takes effect at the start of this block, since earlier
            // frames have already been rendered. Every voice with the given number is ended.
            const std::uint64_t a = std::max(c.at, p);
            for (auto& v : voices_) {
              if (v && v->voice == c.voice) end_at(*v, a);
            }
          },
          [&](StopAll& c) {
            const std::uint64_t a = std::max(c.at, p);
            for (auto& v : voices_) {
              if (v) end_at(*v, a);
            }
          },
      },
      command);
}

void ClipPlayer::mix(const Voice& v, const Clip& clip, std::uint64_t first, std::uint64_t last,
                     std::uint64_t p, Frames out) const noexcept {
  const float f = static_cast<float>(fade_);
  const std::uint64_t fade_in_end = v.fade_in ? v.start + fade_ : 0;
  // A voice that ends sooner than one fade length after position 0 would make the subtraction
  // wrap, so the start of the fade is held at 0.
  const std::uint64_t fade_out_start = v.fade_out ? (v.end > fade_ ? v.end - fade_ : 0) : last;
  // Frames outside every fade take the plain loop: gain 1 exactly.
  const std::uint64_t plain_first = std::clamp(fade_in_end, first, last);
  // The lower bound is `plain_first`, so when the two fades overlap the plain stretch is empty and
  // the frames all pass through `faded`, which multiplies both gains.
  const std::uint64_t plain_last = std::clamp(fade_out_start, plain_first, last);
  const float* samples = clip.samples.data();
  const bool stereo = clip.channels == 2;
  auto sample_at = [&](std::uint64_t i) {
    // The caller keeps `i` within the clip, so the difference is a valid frame index. At offset
    // -100, timeline frame 0 reads clip frame 100.
    const auto k = static_cast<std::uint64_t>(static_cast<Wide>(i) - v.offset);
    return stereo ? Frame{samples[2 * k], samples[2 * k + 1]} : Frame{samples[k], samples[k]};
  };
  auto faded = [&](std::uint64_t i) {
    float g = 1.0f;
    // The half-frame shift keeps the ramp symmetrical and off 0 and 1: with 96 frames the gains
    // run from 0.5/96 to 95.5/96, and the fade-out mirrors them.
    if (v.fade_in && i < v.start + fade_) g = (static_cast<float>(i - v.start) + 0.5f) / f;
    if (v.fade_out && i >= fade_out_start) g *= (static_cast<float>(v.end - 1 - i) + 0.5f) / f;
    const Frame s = sample_at(i);
    out[i - p].left += g * s.left;
    out[i - p].right += g * s.right;
  };
  for (std::uint64_t i = first; i < plain_first; ++i) faded(i);
  if (plain_first < plain_last) {
    Frame* dst = out.data() + (plain_first - p);
    const std::size_t count = plain_last - plain_first;
    const auto k0 = static_cast<std::uint64_t>(static_cast<Wide>(plain_first) - v.offset);
    if (stereo) {
      const float* src = samples + 2 * k0;
      for (std::size_t j = 0; j < count; ++j) {
        dst[j].left += src[2 * j];
        dst[j].right += src[2 * j + 1];
      }
    } else {
      const float* src = samples + k0;
      for (std::size_t j = 0; j < count; ++j) {
        dst[j].left += src[j];
        dst[j].right += src[j];
      }
    }
  }
  for (std::uint64_t i = plain_last; i < last; ++i) faded(i);
}

void ClipPlayer::render(std::uint64_t p, std::size_t frames,
                        const std::array<Frames, track_count>& tracks,
                        std::array<bool, track_count>& wrote) noexcept {
  // Frames beyond `max_block` are neither cleared nor written, so a caller has to keep its blocks
  // within that size.
  const std::uint64_t F = std::min(frames, max_block);
  wrote.fill(false);
  if (F > 0) {
    for (const Frames& t : tracks) std::fill_n(t.begin(), F, Frame{});
  }
  for (auto& k : kept_) {
    if (k && returned_.push(std::move(*k))) k.reset();
  }
  // The whole queue is applied before any voice is mixed, so a play and its stop arriving together
  // both count for this block. Commands are handled in place and then dropped; a load's samples
  // have been moved out by then.
  while (Command* c = commands_.front()) {
    apply(*c, p);
    commands_.drop_front();
  }

  std::uint64_t playing = 0;
  for (auto& slot : voices_) {
    if (!slot) continue;
    Voice& v = *slot;
    const auto& clip = clips_[v.slot];
    if (!clip || clip->generation != v.generation) {
      slot.reset();
      continue;
    }
    const Wide offset = v.offset;
    // The frames to mix are those shared by the block, the voice's range and the clip. Take a
    // block of 512 at 1,000, a range of 1,200 to 5,000 and a 300-frame clip at offset 1,100:
    // frames 1,200 up to 1,400 are mixed, starting 200 frames into the output.
    const Wide first = std::max({static_cast<Wide>(p), static_cast<Wide>(v.start), offset});
    const Wide last = std::min({static_cast<Wide>(p + F), static_cast<Wide>(v.end),
                                offset + static_cast<Wide>(clip->frames)});
    if (first < last) {
      wrote[v.track] = true;
      mix(v, *clip, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last), p, tracks[v.track]);
    }
    // A voice lives until its range ends, even when the clip has run out of samples, and voices
    // whose start is still ahead are counted as playing too.
    if (p + F >= v.end) {
      slot.reset();
    } else {
      ++playing;
    }
  }

  for (std::size_t s = 0; s < slot_count && releasing_ > 0; ++s) {
    auto& clip = clips_[s];
    if (!clip || !clip->releasing) continue;
    const bool used = std::any_of(voices_.begin(), voices_.end(),
                                  [s](const auto& v) { return v && v->slot == s; });
    if (used) continue;
    // The buffer is handed over before the slot is cleared, which is fine because a new load for
    // this slot is read at the next call at the earliest. If the ring is full the clip stays
    // flagged and the next block tries again.
    if (!returned_.emplace(std::uint64_t{s}, std::move(clip->samples))) break;
    clip.reset();
    --releasing_;
  }
  status_->playing.store(playing, std::memory_order_release);
}

ClipChannel clip_channel(std::uint32_t output_rate) {
  auto commands = ring::make<Command>(command_capacity);
  auto returned = ring::make<Returned>(return_capacity);
  auto status = std::make_shared<Status>();
  return {ClipControl(std::move(commands.producer), std::move(returned.consumer), status),
          ClipPlayer(std::move(commands.consumer), std::move(returned.producer), status, output_rate)};
}

}  // namespace vorn_native_audio::audio_input::clips
