#include "native-audio/src/device/renderer_owner.h"

#include <string>
#include <thread>

#include "base/src/invariant.h"

namespace vorn_native_audio::device::renderer_owner {

void Lease::release() noexcept VORN_NONBLOCKING {
  if (!renderer_) return;
  if (auto& gate = renderer_->track_render().gate) gate->close();
  // One slot per lease and one push: a full ring would mean a second lease
  // on it, and freeing the renderer here is not an option on the audio thread.
  const bool returned = back_.is_open() && back_.push(renderer_);
  VORN_INVARIANT(returned, "the return ring has room for its one lease");
  renderer_.reset();
}

vorn_base::Result<RendererBox> Returned::reclaim(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    while (auto entry = back_.pop())
      if (*entry) return std::move(*entry);
    // The lease may have pushed just before it went.
    const bool gone = back_.producer_gone();
    if (auto entry = back_.pop(); entry && *entry) return std::move(*entry);
    if (gone || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unexpected(std::string("The audio stream did not return its renderer."));
}

Lent lend(RendererBox renderer) {
  auto back = vorn_audio_render::ring::make<RendererBox>(1);
  return {Lease(std::move(back.producer), std::move(renderer)), Returned(std::move(back.consumer))};
}

}  // namespace vorn_native_audio::device::renderer_owner
