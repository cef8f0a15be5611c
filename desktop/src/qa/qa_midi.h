// The QA command that plays the private MIDI sources: only in a QA run whose
// close mode is exactly "midi" and whose output is hard-muted, so that no
// other run can make MIDI input appear.
//
// Threads: the main thread, as a synchronous page command; the sources' lock
// is held while the action runs, and "complete" waits there for the phrases.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/desktop.h"

namespace vorn_desktop::qa_midi {

namespace text {
inline constexpr std::string_view disabled = "Native MIDI fixture is disabled.";
}  // namespace text

// The close mode that enables the fixture.
inline constexpr std::string_view midi_mode = "midi";

vorn_base::Result<vorn_base::json::Value> desktop_qa_midi(Desktop& desktop, std::string_view action, std::uint8_t port,
                                                          std::span<const std::uint8_t> bytes);

}  // namespace vorn_desktop::qa_midi
