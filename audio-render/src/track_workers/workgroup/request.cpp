/*
 * Passes the latest request through a single atomic pointer, so an exchange on either side decides
 * who owns the heap-allocated handle.
 */
#include "audio-render/src/track_workers/workgroup/request.h"

#include <utility>

namespace vorn_audio_render::track_workers::workgroup {
namespace {
// Its address marks a posted leave.
Handle leave_marker;
}  // namespace

Request::~Request() { release(cell_.exchange(nullptr, std::memory_order_acq_rel)); }

void Request::release(Handle* cell) noexcept {
  if (cell != nullptr && cell != &leave_marker) delete cell;
}

void Request::post(Handle group, std::uint64_t n) {
  Handle* cell = group ? new Handle(std::move(group)) : &leave_marker;
  // Whatever the helper had not yet taken comes back here and is freed.
  release(cell_.exchange(cell, std::memory_order_acq_rel));
  // Stored after the cell, so a helper that sees the new number also finds its request, or has
  // already taken it.
  number.store(n, std::memory_order_release);
}

Request::Taken Request::take() noexcept {
  Handle* cell = cell_.exchange(nullptr, std::memory_order_acq_rel);
  if (cell == nullptr) return {};
  if (cell == &leave_marker) return {Taken::Kind::Leave, nullptr};
  Taken t{Taken::Kind::Join, std::move(*cell)};
  delete cell;
  return t;
}

}  // namespace vorn_audio_render::track_workers::workgroup
