/*
 * Turns queued note events into MIDI messages on a virtual source and keeps a list of the keys
 * still sounding outside. `set` opens the source and tells the host to start queuing, and `pump`
 * then drains the queue. Releasing goes through `silence`, which needs the open sink to send, so
 * closing paths call it before dropping the sink. A failed send or a full key list ends the output
 * through `stop`, and its text stays in `error_` until the next successful switch-on.
 */
#include "native-window/src/midi_out/midi_out.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>


namespace vorn_native_window::midi_out {

namespace {

namespace mo = vorn_native_audio::control::midi_output;
using vorn_native_audio::control::midi_output::Outlet;

// Channels count from zero here, so 9 is what MIDI users call channel 10.
constexpr std::uint8_t drum_channel = 9;

void count(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The low four bits of `kind` must be zero, since the channel goes there: 0x90 on channel 9 gives
// 0x99.
std::uint8_t with_channel(std::uint8_t kind, std::uint8_t channel) noexcept {
  return static_cast<std::uint8_t>(kind + (channel & 0x0F));
}

// Another held key, apart from index `except`, sounding this channel and note.
bool still_held(const std::vector<Held>& held, std::uint8_t channel, std::uint8_t note,
                std::size_t except = std::numeric_limits<std::size_t>::max()) {
  for (std::size_t i = 0; i < held.size(); ++i)
    if (i != except && held[i].channel == channel && held[i].note == note) return true;
  return false;
}

// Does not keep the order: the last entry takes the freed slot. The list must not be empty.
void swap_remove(std::vector<Held>& held, std::size_t i) {
  held[i] = held.back();
  held.pop_back();
}

}  // namespace

MidiOut::MidiOut(vorn_platform::midi::Layer& layer) : layer_(layer) { held_.reserve(max_held); }

// Needs an open sink, which is not checked here. Only messages that went out are counted.
vorn_base::Result<> MidiOut::send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  if (auto r = sink_->send({status, data1, data2}); !r) return r;
  count(messages_);
  return {};
}

vorn_base::Result<vorn_base::json::Value> MidiOut::set(Outlet host, bool enabled) {
  if (enabled) {
    // Already on: the source and the counters stay as they are.
    if (sink_) return status();
    auto client = layer_.create_client(port_name);
    if (!client) {
      error_ = "Could not start MIDI output: " + client.error();
      return std::unexpected(*error_);
    }
    auto source = (*client)->create_source(port_name);
    if (!source) {
      error_ = "Could not create MIDI output: " + source.error();
      return std::unexpected(*error_);
    }
    // The sink is filled only once both client and source exist, so a failed attempt leaves the
    // output off.
    sink_.emplace(Sink{std::move(*client), std::move(*source)});
    messages_ = notes_ = 0;
    error_.reset();
    host.set_midi_out(true);
    return status();
  }
  // Queued events go first, so that none is played after the release below.
  host.discard_midi_out();
  if (auto failed = silence(0xFFFF)) error_ = std::move(failed);
  host.set_midi_out(false);
  sink_.reset();
  return status();
}

std::optional<std::string> MidiOut::silence(std::uint16_t mask) {
  std::optional<std::string> first;
  // Walking from the back is what makes `swap_remove` fit here: the entry moved into slot i was
  // already visited. The key is copied because its slot is overwritten.
  for (std::size_t i = held_.size(); i-- > 0;) {
    const Held key = held_[i];
    if ((mask & (1u << key.channel)) == 0) continue;
    swap_remove(held_, i);
    // The entry is already gone, so this asks about other keys only. Two holds of note 60 on one
    // channel give a single note-off, with the second removal.
    if (still_held(held_, key.channel, key.note) || !sink_) continue;
    // If the note-off fails, controller 123 (all notes off) is tried on that channel. The entry
    // stays removed either way, and only the first error is reported.
    if (auto r = send(with_channel(0x80, key.channel), key.note, 0); !r) {
      if (!first) first = r.error();
      (void)send(with_channel(0xB0, key.channel), 123, 0);
    }
  }
  return first;
}

void MidiOut::stop(Outlet host, const std::string& failure) {
  host.discard_midi_out();
  (void)silence(0xFFFF);
  sink_.reset();
  host.set_midi_out(false);
  error_ = "MIDI output stopped: " + failure;
}

void MidiOut::pump(Outlet host) {
  if (!sink_) return;
  while (auto event = host.next_midi_out()) {
    std::optional<std::string> failure;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, mo::NoteOn>) {
            const auto c = static_cast<std::uint8_t>(e.channel & 0x0F);
            // A note that already sounds is released before it is struck again. On the drum
            // channel the new hit replaces the older entries; elsewhere they stay, so the final
            // note-off waits for the last owner.
            if (still_held(held_, c, e.pitch)) {
              if (auto r = send(with_channel(0x80, c), e.pitch, 0); !r) {
                failure = r.error();
                return;
              }
              if (c == drum_channel)
                std::erase_if(held_, [&](const Held& h) { return h.channel == c && h.note == e.pitch; });
            }
            if (held_.size() >= max_held) {
              failure = too_many_text;
              return;
            }
            // Recorded before sending, so that after a failed note-on `stop` still tries to
            // release the key.
            held_.push_back({e.voice, c, e.pitch});
            if (auto r = send(with_channel(0x90, c), e.pitch, e.velocity); !r) {
              failure = r.error();
              return;
            }
            count(notes_);
          } else if constexpr (std::is_same_v<E, mo::NoteOff>) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
              const Held key = held_[i];
              // The held entry supplies the channel used at note-on. The drum test keeps a drum
              // and a melodic key of the same voice and pitch apart.
              if (key.note != e.pitch || key.owner != e.voice || (key.channel == drum_channel) != e.drum) continue;
              // Index i is left out because the entry is still listed. It is removed only after a
              // successful send, so a failure leaves it for `stop`.
              if (!still_held(held_, key.channel, key.note, i)) {
                if (auto r = send(with_channel(0x80, key.channel), key.note, 0); !r) {
                  failure = r.error();
                  return;
                }
              }
              swap_remove(held_, i);
              return;
            }
          } else if constexpr (std::is_same_v<E, mo::Mutes>) {
            failure = silence(e.newly_muted);
          } else {
            // The remaining event kind releases everything but leaves the output on, with the text
            // as its error.
            failure = silence(0xFFFF);
            if (!failure) error_ = queue_full_text;
          }
        },
        *event);
    if (failure) {
      stop(host, *failure);
      return;
    }
  }
}

void MidiOut::panic(Outlet host) {
  host.discard_midi_out();
  if (auto failed = silence(0xFFFF)) error_ = std::move(failed);
}

vorn_base::json::Value MidiOut::status() const {
  vorn_base::json::Value out = vorn_base::json::Value::object();
  out["enabled"] = sink_.has_value();
  out["port"] = port_name;
  out["messages"] = messages_;
  out["notes"] = notes_;
  out["held"] = held_.size();
  out["error"] = error_ ? vorn_base::json::Value(*error_) : vorn_base::json::Value(nullptr);
  return out;
}

}  // namespace vorn_native_window::midi_out
