// What the layers above set of the process's own running: the scheduling
// class of a thread by what it does, and the process-wide switches.
#pragma once

namespace vorn_native_window::view {

// Puts the calling thread in the class of the export, stem and film renders,
// below the session's own; false when the system refused, and then nothing
// changed.
bool enter_render_class() noexcept;

// From now on every piano plays synthesized, none from recordings.
void synthesized_pianos_only() noexcept;

}  // namespace vorn_native_window::view
