/*
 * Forwards each call to the host's own MIDI-out methods and keeps no state but the pointer, so the
 * host must outlive it.
 */
#include "native-audio/src/control/midi_output_view.h"

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control::midi_output {

void Outlet::set_midi_out(bool on) { host_->set_midi_out(on); }
std::optional<MidiOutEvent> Outlet::next_midi_out() noexcept { return host_->next_midi_out(); }
void Outlet::discard_midi_out() noexcept { host_->discard_midi_out(); }

}  // namespace vorn_native_audio::control::midi_output
