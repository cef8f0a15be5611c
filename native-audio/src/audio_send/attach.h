// Joins the send tap's three sides when an output device session opens, on
// the control thread, while the renderer is still with the session.
#pragma once

#include <memory>
#include <optional>

#include "audio-render/src/renderer/shared.h"

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_audio::audio_send {

// A closed gate into `gate_slot` on one new never-written gate record, which
// the host's send control takes (`Host::attach_audio_send`); an earlier gate
// is replaced.
std::shared_ptr<Device> attach(std::shared_ptr<vorn_audio_render::Shared> shared,
                               std::optional<RenderGate>& gate_slot, lifecycle::Lifecycle lifecycle,
                               std::shared_ptr<const audio_input::clock::AnchorCell> anchor);

}  // namespace vorn_native_audio::audio_send
