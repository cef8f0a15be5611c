#include "audio-render/src/track_workers/workgroup/membership.h"

#include <utility>

namespace vorn_audio_render::track_workers::workgroup {

void Membership::leave() noexcept {
  if (!group_) return;
  group_->leave(token_);
  group_.reset();
  token_ = {};
}

void Membership::update(Request& request) noexcept {
  const std::uint64_t n = request.number.load(std::memory_order_acquire);
  if (n == request.acknowledged.load(std::memory_order_relaxed)) return;
  Request::Taken taken = request.take();
  switch (taken.kind) {
    case Request::Taken::Kind::Nothing: break;
    case Request::Taken::Kind::Leave: leave(); break;
    case Request::Taken::Kind::Join:
      if (taken.group == group_) break;  // already a member: the extra retain goes with `taken`
      leave();
      if (const auto token = taken.group->join()) {
        group_ = std::move(taken.group);
        token_ = *token;
      }
      break;
  }
  taken.group.reset();  // let go of any extra hold before the host hears back
  request.joined.store(member(), std::memory_order_release);
  request.acknowledged.store(n, std::memory_order_release);
}

}  // namespace vorn_audio_render::track_workers::workgroup
