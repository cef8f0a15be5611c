// How the one device renderer moves between the output worker and whichever
// stream callback plays it, without locks and never to two callbacks.
//
// The worker lends the renderer as a `Lease`; dropping the lease (on the
// callback, or on the thread that destroys the stream) closes the renderer's
// Link audio gate and pushes the renderer into a one-slot return ring, which
// the worker's `Returned` end reclaims with a bounded wait. Renderers travel
// as owning pointers, so a hand-over moves one word and frees nothing.
#pragma once

#include <chrono>
#include <memory>

#include "audio-render/src/rings/ring.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "native-audio/src/render/renderer.h"

namespace vorn_native_audio::device::renderer_owner {

using RendererBox = std::unique_ptr<render::Renderer>;

inline constexpr std::chrono::milliseconds reclaim_wait{500};

class Lease {
 public:
  Lease(vorn_audio_render::ring::Producer<RendererBox> back, RendererBox renderer) noexcept
      : back_(std::move(back)), renderer_(std::move(renderer)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      release();
      back_ = std::move(other.back_);
      renderer_ = std::move(other.renderer_);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  // The lent renderer; null once given back.
  render::Renderer* renderer() noexcept { return renderer_.get(); }
  const render::Renderer* renderer() const noexcept { return renderer_.get(); }
  // Gives the renderer back now: its gate closes and it enters the return ring.
  void release() noexcept VORN_NONBLOCKING;

 private:
  vorn_audio_render::ring::Producer<RendererBox> back_;
  RendererBox renderer_;
};

class Returned {
 public:
  explicit Returned(vorn_audio_render::ring::Consumer<RendererBox> back) noexcept : back_(std::move(back)) {}

  // The renderer once its lease gave it back, waiting at most `wait` in 1 ms
  // steps; "The audio stream did not return its renderer." when the wait ran
  // out or the lease went without giving anything back.
  vorn_base::Result<RendererBox> reclaim(std::chrono::milliseconds wait = reclaim_wait);

 private:
  vorn_audio_render::ring::Consumer<RendererBox> back_;
};

struct Lent {
  Lease lease;
  Returned returned;
};

// A lease of `renderer` on a new return ring with its one slot.
Lent lend(RendererBox renderer);

}  // namespace vorn_native_audio::device::renderer_owner
