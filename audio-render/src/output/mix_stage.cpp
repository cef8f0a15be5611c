#include "audio-render/src/output/mix_stage.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio-render/src/output/convert.h"
#include "audio-render/src/renderer/shared.h"
#include "base/src/denormals.h"
#include "base/src/invariant.h"
#include "base/src/realtime.h"
#include "base/src/saturate.h"
#include "base/src/thread_name.h"
#include "dsp/mixer/src/block.h"
#include "platform/src/clock.h"

namespace vorn_audio_render::output {

namespace {

constexpr std::size_t block_limit = vorn_base::ProcessSpec::engine_block;
// A stay on the mix thread shorter than this was a misjudged move: the
// wait before the next one doubles, up to the longest.
constexpr std::uint64_t short_stay = 4 * MixStage::settle_blocks;
constexpr std::uint64_t longest_wait = 4096;
// Blocks between the moves of `alternating`.
constexpr std::uint64_t alternate_blocks = 3;

// A sixteenth of each new time, in whole nanoseconds.
void smooth(std::int64_t& average, std::int64_t sample) noexcept {
  average = average == 0 ? sample : average + (sample - average) / 16;
}

}  // namespace

float reduction_db(double floor) noexcept {
  double reduction = -20.0 * std::log10(floor);
  if (std::isnan(reduction)) reduction = 0.0;
  return static_cast<float>(std::max(0.0, reduction));
}

bool guard_on_mix_thread(bool now, const StagePace& pace) noexcept {
  if (pace.interval <= 0 || pace.mix <= 0 || pace.guard <= 0) return now;
  const std::int64_t both = pace.mix + pace.guard;
  return now ? 20 * both <= 19 * pace.interval : 20 * both < 17 * pace.interval;
}

BlockRecord::BlockRecord()
    // The adds and frames are written before they are read; untouched, most
    // of the room costs no memory.
    : adds_(std::make_unique_for_overwrite<Add[]>(add_capacity)),
      frames_(std::allocator<vorn_base::Frame>{}.allocate(frame_capacity)) {}

bool BlockRecord::add(std::size_t track, std::size_t bus, std::size_t first, vorn_base::ConstFrames x) noexcept {
  if (x.size() > frame_capacity - frames_count_) return false;
  std::copy(x.begin(), x.end(), frames_.get() + frames_count_);
  // A run that goes on where the last one ended, to the same place, is the
  // same sums as two: nothing comes between them.
  if (adds_count_ != 0) {
    Add& last = adds_[adds_count_ - 1];
    if (last.track == track && last.bus == bus && last.first + last.length == first &&
        last.at + last.length == frames_count_) {
      last.length += static_cast<std::uint32_t>(x.size());
      frames_count_ += x.size();
      return true;
    }
  }
  if (adds_count_ == add_capacity) return false;
  adds_[adds_count_++] = Add{static_cast<std::uint32_t>(track), static_cast<std::uint32_t>(bus),
                             static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(x.size()), frames_count_};
  frames_count_ += x.size();
  return true;
}

std::unique_ptr<MixStage> MixStage::start(vorn_dsp::mixer::Mixer& mixer, Shared& shared, GuardPlacement placement) {
  std::unique_ptr<MixStage> stage(new MixStage(mixer, shared, placement));
  if (!stage->wake_.ok() || !stage->back_.ok() || !stage->guard_wake_.ok() || !stage->guard_back_.ok())
    return nullptr;
  for (Slot& s : stage->slots_) s.queue = std::make_unique<vorn_dsp::mixer::GuardQueue>();
  auto [producer, consumer] = ring::make<std::uint32_t>(stage->slots_.size());
  stage->to_stage_ = std::move(producer);
  stage->from_caller_ = std::move(consumer);
  auto [to_guard, from_mix] = ring::make<std::uint32_t>(stage->slots_.size());
  stage->to_guard_ = std::move(to_guard);
  stage->from_mix_ = std::move(from_mix);
  try {
    stage->guard_thread_ = std::thread([s = stage.get()] { s->run_guard(); });
    stage->thread_ = std::thread([s = stage.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  mixer.set_guard_stage(stage.get());
  return stage;
}

MixStage::~MixStage() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) {
    wake_.notify();
    thread_.join();
  }
  if (guard_thread_.joinable()) {
    guard_stop_.store(true, std::memory_order_release);
    guard_wake_.notify();
    guard_thread_.join();
  }
  // The mixer outlives the stage only in a renderer being taken apart.
  mixer_.reclaim_guard();
  mixer_.set_guard_stage(nullptr);
}

void MixStage::join() noexcept {
  const std::uint64_t want = handed_out_.load(std::memory_order_acquire);
  if (guarded_.load(std::memory_order_acquire) >= want) return;
  // The queues may still wait for the guard's thread to be woken.
  guard_wake_.notify();
  while (guarded_.load(std::memory_order_acquire) < want) guard_back_.wait_for_signal();
}

void MixStage::submit() noexcept {
  next().submitted_ns = vorn_platform::monotonic_ns();
  VORN_INVARIANT(out() < depth && to_stage_.push(static_cast<std::uint32_t>(submitted_ % slots_.size())),
                 "a block goes to the mix stage with room for it");
  ++submitted_;
  if (to_stage_.pending() >= batch) wake_mix();
}

void MixStage::wake_mix() noexcept {
  if (woken_ == submitted_) return;
  woken_ = submitted_;
  wake_.notify();
}

void MixStage::await(std::size_t blocks) noexcept {
  VORN_INVARIANT(blocks <= out(), "the blocks waited for are out");
  const std::uint64_t want = delivered_ + blocks;
  if (mixed_.load(std::memory_order_acquire) >= want) return;
  ++waits_;
  wake_mix();
  // Sequentially consistent with the guard thread's count and read of
  // `wanted_`: either it sees what this thread waits for or this thread sees
  // its count, so no wake-up is lost.
  wanted_.store(want, std::memory_order_seq_cst);
  while (mixed_.load(std::memory_order_seq_cst) < want) back_.wait_for_signal();
  wanted_.store(~std::uint64_t{0}, std::memory_order_relaxed);
}

bool MixStage::defer_note(std::size_t bus, std::uint64_t frame, float velocity) noexcept {
  Slot& s = next();
  if (s.note_count == s.notes.size()) return false;
  s.notes[s.note_count++] = BusNote{bus, {frame, velocity}};
  return true;
}

void MixStage::send_notes() noexcept {
  VORN_INVARIANT(out() == 0, "the mixer is the calling thread's");
  Slot& s = next();
  for (std::size_t i = 0; i < s.note_count; ++i)
    mixer_.note_on(s.notes[i].bus, s.notes[i].note.frame, s.notes[i].note.velocity);
  s.note_count = 0;
}

MixStage::Slot& MixStage::oldest() noexcept {
  VORN_INVARIANT(out(), "a block is out");
  await(1);
  return slots_[delivered_ % slots_.size()];
}

void MixStage::run() noexcept {
  vorn_base::set_current_thread_name("vorn-mix");
  // The mix's arithmetic is the render thread's.
  const vorn_base::denormals::Scope flush;
  for (;;) {
    while (const auto index = from_caller_.pop()) {
      Slot& s = slots_[*index];
      if (last_submit_ns_ != 0) smooth(pace_.interval, s.submitted_ns - last_submit_ns_);
      last_submit_ns_ = s.submitted_ns;
      const bool here = place_guard();
      const std::int64_t t0 = vorn_platform::monotonic_ns();
      {
        const vorn_base::realtime::Scope mark;
        mix(s);
      }
      const std::int64_t t1 = vorn_platform::monotonic_ns();
      smooth(pace_.mix, t1 - t0);
      if (here) {
        const bool handed = s.handed;
        finish(s, false);
        if (handed) smooth(pace_.guard, vorn_platform::monotonic_ns() - t1);
        continue;
      }
      // Every block the guard's thread runs goes on through it, so that they
      // come back in order.
      std::uint32_t i = *index;
      VORN_INVARIANT(to_guard_.push(i), "the guard's ring holds every block out");
      ++sent_to_guard_;
      if (to_guard_.pending() >= batch) guard_wake_.notify();
    }
    // Nothing the guard's thread has yet to take waits on this thread's sleep.
    if (to_guard_.pending() != 0) guard_wake_.notify();
    if (stop_.load(std::memory_order_acquire)) return;
    wake_.wait_for_signal();
  }
}

void MixStage::run_guard() noexcept {
  vorn_base::set_current_thread_name("vorn-guard");
  const vorn_base::denormals::Scope flush;
  for (;;) {
    std::int64_t average = guard_ns_.load(std::memory_order_relaxed);
    while (const auto index = from_mix_.pop()) {
      Slot& s = slots_[*index];
      // Counted done, the slot is the calling thread's again.
      const bool handed = s.handed;
      const std::int64_t t0 = vorn_platform::monotonic_ns();
      finish(s, true);
      if (handed) {
        smooth(average, vorn_platform::monotonic_ns() - t0);
        guard_ns_.store(average, std::memory_order_relaxed);
      }
      through_guard_.fetch_add(1, std::memory_order_release);
      guard_back_.notify();
    }
    if (guard_stop_.load(std::memory_order_acquire)) return;
    guard_wake_.wait_for_signal();
  }
}

bool MixStage::place_guard() noexcept {
  bool here = guard_here_;
  ++since_move_;
  switch (placement_) {
    case GuardPlacement::guard_thread: here = false; break;
    case GuardPlacement::mix_thread: here = true; break;
    case GuardPlacement::alternating:
      if (since_move_ >= alternate_blocks) here = !here;
      break;
    case GuardPlacement::adaptive:
      if (since_move_ >= (guard_here_ ? settle_blocks : wait_)) {
        StagePace pace = pace_;
        if (!guard_here_) pace.guard = guard_ns_.load(std::memory_order_relaxed);
        here = guard_on_mix_thread(guard_here_, pace);
      }
      break;
  }
  if (here == guard_here_) return here;
  // The guard's state is the guard's thread's until it is through every
  // block handed to it. The blocks it has yet to count must be counted
  // before this thread counts the next: a block counted out of turn would
  // free its slot to the caller while the guard's thread still reads it.
  if (here) {
    join();
    while (through_guard_.load(std::memory_order_acquire) < sent_to_guard_) {
      guard_wake_.notify();
      guard_back_.wait_for_signal();
    }
  }
  if (!here && placement_ == GuardPlacement::adaptive)
    wait_ = since_move_ < short_stay ? std::min(2 * wait_, longest_wait) : settle_blocks;
  guard_here_ = here;
  since_move_ = 0;
  // The guard's time here starts afresh: the other thread's, woken from
  // sleep, ran slower.
  if (here) pace_.guard = 0;
  return here;
}

void MixStage::finish(Slot& s, bool on_guard_thread) noexcept {
  if (s.handed) {
    {
      const vorn_base::realtime::Scope mark;
      vorn_dsp::mixer::GuardQueue& q = *s.queue;
      mixer_.guard(q);
      take(s, std::span<const vorn_dsp::mixer::Processed>(q.done.data(), q.queued));
      q.queued = 0;
      q.settled = 0;
    }
    guarded_.fetch_add(1, std::memory_order_release);
    if (on_guard_thread) {
      guard_back_.notify();
    } else {
      guarded_here_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const std::uint64_t done = mixed_.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (done >= wanted_.load(std::memory_order_seq_cst)) back_.notify();
}

void MixStage::take(Slot& s, std::span<const vorn_dsp::mixer::Processed> mixed) noexcept {
  std::uint64_t nonzero = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    s.pcm.samples[i] = mixed[i].main.left;
    s.pcm.samples[block_limit + i] = mixed[i].main.right;
    vorn_base::Frame o = mixed[i].output;
    if (s.clamp) o = {std::clamp(o.left, -1.0f, 1.0f), std::clamp(o.right, -1.0f, 1.0f)};
    nonzero += Format<float>::nonzero(o.left) + Format<float>::nonzero(o.right);
  }
  const std::size_t tail = block_limit - std::min(mixed.size(), block_limit);
  std::fill_n(s.pcm.samples.begin() + static_cast<std::ptrdiff_t>(block_limit - tail), tail, 0.0f);
  std::fill_n(s.pcm.samples.begin() + static_cast<std::ptrdiff_t>(2 * block_limit - tail), tail, 0.0f);
  s.nonzero = nonzero;
}

// The block as the render alone mixes it once its sources are in: captured
// whole where the mixer takes the block at once, else frame by frame, each
// frame's sources added in the order they came.
void MixStage::mix(Slot& s) noexcept {
  vorn_dsp::mixer::Mixer& mixer = mixer_;
  const std::size_t n = s.frames;
  const auto adds = s.record.adds();
  bool ok = true;
  // The notes the starts before the block sent, as the render alone sends
  // them before it mixes it.
  for (std::size_t i = 0; i < s.note_count; ++i)
    mixer.note_on(s.notes[i].bus, s.notes[i].note.frame, s.notes[i].note.velocity);
  mixer.set_spectrum(false, s.spectrum);
  if (s.audible == mixer.muted()) mixer.set_muted(!s.audible);
  if (mixer.begin_mix_block(n)) {
    for (const BlockRecord::Add& a : adds) {
      if (!mixer.add_block(a.track, a.bus, a.first, s.record.frames(a))) {
        ok = false;
        break;
      }
    }
    if (ok) {
      mixer.next_mix_input_frames(n);
      std::uint64_t completed = 0;
      vorn_dsp::mixer::block::InlineRunner runner;
      mixer.prepare_mix_block(runner, completed);
      shared_.mix_blocks.fetch_add(1, std::memory_order_relaxed);
      const vorn_base::ConstFrames click = s.clicks ? vorn_base::ConstFrames(s.click.data(), n) : vorn_base::ConstFrames{};
      ok = mixer.queue_block(n, {}, click, {}).has_value();
    }
  } else {
    for (std::size_t i = 0; i < n && ok; ++i) {
      for (const BlockRecord::Add& a : adds) {
        if (i < a.first || i - a.first >= a.length) continue;
        if (!mixer.add(a.track, a.bus, s.record.frames(a)[i - a.first])) {
          ok = false;
          break;
        }
      }
      ok = ok && mixer.queue_frame({}, s.clicks ? s.click[i] : vorn_base::Frame{}, {}).has_value();
    }
  }
  // A block the head ran whole goes to the guard's thread; any other takes
  // its frames here, which first waits for the guard's thread to be through.
  s.handed = ok && mixer.can_hand_out() && mixer.queued_frames() == n;
  if (s.handed) {
    s.queue = mixer.hand_out(std::move(s.queue));
    ++handed_;
    handed_out_.store(handed_, std::memory_order_release);
  } else {
    take(s, mixer.take_frames());
  }
  s.reduction = reduction_db(mixer.take_limiter_floor());
  s.tail = vorn_base::sat_sub(mixer.busy_until(), mixer.clock());
  s.draining = mixer.draining();
  s.dropped_keys = mixer.dropped_keys();
  s.ok = ok;
  if (!ok) shared_.fail(fault::rejected);
}

}  // namespace vorn_audio_render::output
