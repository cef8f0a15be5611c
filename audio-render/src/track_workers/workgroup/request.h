// A helper's workgroup request: what the control asked of it last, and what
// the helper has done about it. The control (a host thread, under its bind
// mutex) posts; the helper takes the request with an atomic exchange on its own
// thread. A request posted over one not yet taken replaces it.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio-render/src/track_workers/workgroup/audio_workgroup.h"

namespace vorn_audio_render::track_workers::workgroup {

class Request {
 public:
  Request() = default;
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Host side: join `group` (a null handle asks to leave), as request `number`.
  void post(Handle group, std::uint64_t number);

  struct Taken {
    enum class Kind : std::uint8_t { Nothing, Leave, Join } kind = Kind::Nothing;
    Handle group;
  };
  // Helper side: the posted request, emptying the cell.
  Taken take() noexcept;

  std::atomic<std::uint64_t> number{0};        // the last request posted
  std::atomic<std::uint64_t> acknowledged{0};  // the last the helper acted on
  std::atomic<bool> joined{false};             // the helper is a member now

 private:
  static void release(Handle* cell) noexcept;

  // Nothing, the leave marker, or a handle retained for this helper.
  std::atomic<Handle*> cell_{nullptr};
};

}  // namespace vorn_audio_render::track_workers::workgroup
