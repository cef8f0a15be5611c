// What the output requests' opaque channel holds, for native-window's own
// files where the session meets the output worker: the worker's own
// answering end, and the chooser's reply that reads its answer into the
// view's records.
#pragma once

#include <memory>

#include "native-audio/src/device/output_worker.h"
#include "native-window/src/session/command.h"
#include "native-window/src/view/outputs.h"

namespace vorn_native_window::session {

struct OutputChannel {
  vorn_native_audio::device::output_worker::ReplyChannel worker =
      std::make_shared<vorn_platform::Channel<vorn_native_audio::device::output_worker::Answer>>(1);
};

}  // namespace vorn_native_window::session

namespace vorn_native_window::view {

// Waits on the worker's end and reads its one answer.
OutputReply output_reply(const session::OutputChannel& channel);

}  // namespace vorn_native_window::view
