/*
 * Passes blocks to a guard thread and back, tracked by growing counts: submit() raises submitted_,
 * run() raises guarded_, and the caller's release raises delivered_. A count modulo depth names
 * its slot, so both sides agree on the order without a lock. The caller waits by comparing
 * guarded_ with the count it needs.
 */
#include "audio-render/src/output/guard_stage.h"

#include <system_error>

#include "base/src/denormals.h"
#include "base/src/invariant.h"
#include "base/src/realtime.h"
#include "base/src/thread_name.h"

namespace vorn_audio_render::output {

std::unique_ptr<GuardStage> GuardStage::start(vorn_dsp::mixer::Mixer& mixer) {
  std::unique_ptr<GuardStage> stage(new GuardStage(mixer));
  if (!stage->wake_.ok() || !stage->back_.ok()) return nullptr;
  for (Slot& s : stage->slots_) s = Slot{std::make_unique<vorn_dsp::mixer::GuardQueue>()};
  auto [producer, consumer] = ring::make<std::uint32_t>(depth);
  stage->to_guard_ = std::move(producer);
  stage->from_caller_ = std::move(consumer);
  try {
    // Started last, since run() uses the slots and ring set above.
    stage->thread_ = std::thread([s = stage.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return stage;
}

GuardStage::~GuardStage() {
  if (!thread_.joinable()) return;
  // Set before the wake-up, or the thread could sleep again and the join never end.
  stop_.store(true, std::memory_order_release);
  wake_.notify();
  thread_.join();
}

void GuardStage::submit() noexcept {
  VORN_INVARIANT(has_room() && to_guard_.push(static_cast<std::uint32_t>(submitted_ % depth)),
                 "a block goes to the guard with a slot free");
  ++submitted_;
  wake_.notify();
}

GuardStage::Slot& GuardStage::oldest() noexcept {
  VORN_INVARIANT(out() > 0, "a block is out");
  // With 4 delivered, this waits for guarded_ to reach 5, then returns slot 4 % 3 = 1.
  wait_for(delivered_ + 1);
  return slots_[delivered_ % depth];
}

void GuardStage::join() noexcept { wait_for(submitted_); }

void GuardStage::wait_for(std::uint64_t count) noexcept {
  if (guarded_.load(std::memory_order_acquire) >= count) return;
  ++waits_;
  while (guarded_.load(std::memory_order_acquire) < count) back_.wait_for_signal();
}

void GuardStage::run() noexcept {
  vorn_base::set_current_thread_name("vorn-guard");
  // The guard's arithmetic is the render thread's.
  const vorn_base::denormals::Scope flush;
  for (;;) {
    while (const auto index = from_caller_.pop()) {
      {
        const vorn_base::realtime::Scope mark;
        mixer_.guard(*slots_[*index].queue);
      }
      // Release publishes the guard's writes to the caller's acquire load.
      guarded_.fetch_add(1, std::memory_order_release);
      back_.notify();
    }
    if (stop_.load(std::memory_order_acquire)) return;
    wake_.wait_for_signal();
  }
}

}  // namespace vorn_audio_render::output
