// Joins the send tap's three sides when an output device session opens, on
// the control thread, while the renderer is still with the session.
#pragma once

#include <memory>
#include <optional>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_audio::audio_send {

// A closed gate into `gate_slot` and a control without a ring into the host,
// both on one new never-written gate record; earlier ones are replaced.
void attach(control::Host& host, std::optional<RenderGate>& gate_slot, lifecycle::Lifecycle lifecycle,
            std::shared_ptr<const audio_input::clock::AnchorCell> anchor);

}  // namespace vorn_native_audio::audio_send
