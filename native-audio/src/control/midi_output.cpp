/*
 * Keeps outgoing MIDI events in a fixed ring until they are popped. The host owns the queue only
 * while output is on; when off, events are dropped and popping gives nothing.
 */
#include "native-audio/src/control/midi_output.h"

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace midi_output {

std::uint16_t pack_mutes(const std::array<bool, 7>& mutes) noexcept {
  std::uint16_t mask = 0;
  for (std::size_t track = 0; track < 6; ++track)
    if (mutes[track]) mask = static_cast<std::uint16_t>(mask | (1u << track));
  // Tracks 0 and 2 with the drums give 1 + 4 + 512 = 517.
  if (mutes[6]) mask = static_cast<std::uint16_t>(mask | drum_bit);
  return mask;
}

void Queue::append(const MidiOutEvent& event) noexcept {
  if (count_ == queue_capacity) {
    clear();
    events_[0] = Overflow{};
    count_ = 1;
    return;
  }
  // The back wraps round the array: head 1000 with 30 events writes slot 1030 % 1024 = 6.
  events_[(head_ + count_) % queue_capacity] = event;
  ++count_;
}

std::optional<MidiOutEvent> Queue::pop() noexcept {
  if (count_ == 0) return std::nullopt;
  MidiOutEvent event = events_[head_];
  head_ = (head_ + 1) % queue_capacity;
  --count_;
  return event;
}

}  // namespace midi_output

void Host::set_midi_out(bool on) {
  // Switching on again also starts with an empty queue.
  midi_out_.reset();
  midi_mutes_ = 0;
  if (!on) return;
  midi_out_.emplace();
  // Without a looper nothing is muted.
}

std::optional<midi_output::MidiOutEvent> Host::next_midi_out() noexcept {
  if (!midi_out_) return std::nullopt;
  return midi_out_->pop();
}

void Host::discard_midi_out() noexcept {
  if (midi_out_) midi_out_->clear();
}

void Host::queue_midi_out(const midi_output::MidiOutEvent& event) noexcept {
  if (midi_out_) midi_out_->append(event);
}

}  // namespace vorn_native_audio::control
