/*
 * Passes both calls straight to the audio library, so the layers above need none of its headers to
 * make them.
 */
#include "native-window/src/view/process.h"

#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/thread_class/thread_class.h"

namespace vorn_native_window::view {

bool enter_render_class() noexcept { return vorn_native_audio::thread_class::enter(2); }

void synthesized_pianos_only() noexcept { vorn_native_audio::control::instrument_host::synthesized_pianos_only(); }

}  // namespace vorn_native_window::view
