// One helper's membership of an audio workgroup. Private to the helper
// thread: the system requires join and leave on the member's own thread.
#pragma once

#include "audio-render/src/track_workers/workgroup/audio_workgroup.h"
#include "audio-render/src/track_workers/workgroup/request.h"

namespace vorn_audio_render::track_workers::workgroup {

class Membership {
 public:
  Membership() = default;
  ~Membership() { leave(); }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Acts on a request the helper has not acknowledged yet: leaves, joins or
  // switches workgroups, then publishes `joined` and the acknowledgement. A
  // refused join leaves the helper outside any workgroup.
  void update(Request& request) noexcept;

  // Leaves the current workgroup, if any, and releases it.
  void leave() noexcept;

  bool member() const noexcept { return group_ != nullptr; }

 private:
  Handle group_;
  JoinToken token_{};
};

}  // namespace vorn_audio_render::track_workers::workgroup
