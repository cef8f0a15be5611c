/*
 * Gates one QA command, then hands it to a set of MIDI sources that is built on first use and kept
 * in the desktop.
 */
#include "desktop/src/qa/qa_midi.h"

#include <memory>
#include <mutex>
#include <string>

namespace vorn_desktop::qa_midi {

vorn_base::Result<vorn_base::json::Value> desktop_qa_midi(Desktop& desktop, std::string_view action, std::uint8_t port,
                                                          std::span<const std::uint8_t> bytes) {
  if (!desktop.autorun || desktop.qa_close != midi_mode || !desktop.handle.snapshot().hard_muted) {
    return std::unexpected(std::string(text::disabled));
  }
  auto& midi = desktop.qa_midi;
  std::lock_guard lock(midi.lock);
  // Built under the lock, so two calls cannot both create it.
  if (!midi.sources) {
    midi.sources = std::make_unique<vorn_native_window::midi::QaSources>(
        midi.layer != nullptr ? *midi.layer : vorn_platform::midi::system_layer());
  }
  return midi.sources->command(action, port, bytes);
}

}  // namespace vorn_desktop::qa_midi
