// What the host answers the page's polls and commands with besides the state
// delta: the events since the page last polled with the stream's counters,
// the meters, and the twelve untagged command replies. Every key is always
// written, an absent value as null, except the keys left out when absent
// (an edit receipt's refusal, selection, region and clipboard, the meters'
// reductions).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json_writer.h"
#include "desktop-protocol/src/sound/sound.h"
#include "desktop-protocol/src/state/health.h"
#include "desktop-protocol/src/state/landed.h"
#include "desktop-protocol/src/state/library.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol {

struct EventReceipts {
  std::uint64_t received = 0;
  std::uint64_t voice_on = 0;
  std::uint64_t voice_off = 0;
  std::uint64_t light_on = 0;
  std::uint64_t light_off = 0;
  std::uint64_t moves = 0;
  std::uint64_t resets = 0;
  std::uint64_t dropped = 0;  // of the last reset
  std::uint64_t last_sequence = 0;
  std::optional<std::uint64_t> last_audio_frame;
  std::optional<double> last_control_seconds;
  bool producer_closed = false;
  std::optional<std::string> fault;
};
template <typename Writer>
void put(Writer& out, const EventReceipts& r) {
  out.begin_object();
  write::member(out, "received", r.received);
  write::member(out, "voiceOn", r.voice_on);
  write::member(out, "voiceOff", r.voice_off);
  write::member(out, "lightOn", r.light_on);
  write::member(out, "lightOff", r.light_off);
  write::member(out, "moves", r.moves);
  write::member(out, "resets", r.resets);
  write::member(out, "dropped", r.dropped);
  write::member(out, "lastSequence", r.last_sequence);
  write::member(out, "lastAudioFrame", r.last_audio_frame);
  write::member(out, "lastControlSeconds", r.last_control_seconds);
  write::member(out, "producerClosed", r.producer_closed);
  write::member(out, "fault", r.fault);
  out.end_object();
}

struct MeterReading {
  std::optional<double> peak;
  std::optional<double> rms;
};
template <typename Writer>
void put(Writer& out, const MeterReading& r) {
  out.begin_object();
  write::member(out, "peak", r.peak);
  write::member(out, "rms", r.rms);
  out.end_object();
}

struct LoopCapture {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  double tempo = 0;
  std::optional<vorn_core::loop_format::LoopData> document;
};
template <typename Writer>
void put(Writer& out, const LoopCapture& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "settingsRevision", r.settings_revision);
  write::member(out, "tempo", r.tempo);
  write::member(out, "document", r.document);
  out.end_object();
}

struct MusicCaptureReply {
  LoopCapture arrangement;
  vorn_base::json::Value preferences;
  bool muted = false;
  bool hard_muted = false;
};
template <typename Writer>
void put(Writer& out, const MusicCaptureReply& r) {
  out.begin_object();
  write::member(out, "arrangement", r.arrangement);
  write::member(out, "preferences", r.preferences);
  write::member(out, "muted", r.muted);
  write::member(out, "hardMuted", r.hard_muted);
  out.end_object();
}

struct LoopLoadReply {
  std::string request_id;
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  double tempo = 0;
};
template <typename Writer>
void put(Writer& out, const LoopLoadReply& r) {
  out.begin_object();
  write::member(out, "requestId", r.request_id);
  write::member(out, "revision", r.revision);
  write::member(out, "settingsRevision", r.settings_revision);
  write::member(out, "tempo", r.tempo);
  out.end_object();
}

struct TakePeaksReply {
  std::string id;
  double buckets_per_second = 0;
  double seconds = 0;
  std::vector<float> min;
  std::vector<float> max;
};
template <typename Writer>
void put(Writer& out, const TakePeaksReply& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "bucketsPerSecond", r.buckets_per_second);
  write::member(out, "seconds", r.seconds);
  write::member(out, "min", r.min);
  write::member(out, "max", r.max);
  out.end_object();
}

struct DrumEditReply {
  std::optional<double> drum;
  std::uint64_t revision = 0;
};
template <typename Writer>
void put(Writer& out, const DrumEditReply& r) {
  out.begin_object();
  write::member(out, "drum", r.drum);
  write::member(out, "revision", r.revision);
  out.end_object();
}

struct DrumSampleReply {
  std::uint64_t revision = 0;
  std::optional<std::string> kit;
};
template <typename Writer>
void put(Writer& out, const DrumSampleReply& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "kit", r.kit);
  out.end_object();
}

enum class EditRefusal : std::uint8_t { Revision, Pass, Engine };
inline std::string_view text(EditRefusal v) noexcept {
  constexpr std::array<std::string_view, 3> texts{"revision", "pass", "engine"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, EditRefusal v) {
  out.string(text(v));
}

struct EditReceipt {
  std::uint64_t revision = 0;
  bool accepted = false;
  std::optional<EditRefusal> refusal;
  std::optional<std::vector<double>> selection;
  std::optional<std::optional<std::uint64_t>> region;  // null clears the region selection; left out, it is untouched
  std::optional<vorn_base::json::Value> clipboard;
};
template <typename Writer>
void put(Writer& out, const EditReceipt& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "accepted", r.accepted);
  if (r.refusal) write::member(out, "refusal", *r.refusal);
  if (r.selection) write::member(out, "selection", *r.selection);
  if (r.region) write::member(out, "region", *r.region);
  if (r.clipboard) write::member(out, "clipboard", *r.clipboard);
  out.end_object();
}

// One visual event; its kind's keys follow "type" in the same object.
struct Event {
  struct Midi {
    vorn_core::midi_input::NativeEvent event;
  };
  // The producer ran out of room; the lights and voices still on follow as
  // fresh events.
  struct Reset {
    std::uint64_t dropped = 0;
  };
  struct VoiceOn {
    double midi = 0;
    std::string owner;  // "player", "demo", "loop", "loop:<track>" or "drums"
    std::uint32_t voice = 0;
    double velocity = 0;
  };
  struct VoiceRefused {
    double midi = 0;
    std::string owner;
  };
  struct VoiceOff {
    double midi = 0;
    std::string owner;
    std::uint32_t voice = 0;
  };
  struct LightOn {
    std::uint32_t light = 0;
    double midi = 0;
    std::string owner;
    double velocity = 0;
    double x = 0;
    double y = 0;
    bool positioned = false;  // x and y carry the gesture's position
  };
  struct LightOff {
    std::uint32_t light = 0;
    double midi = 0;
  };
  struct Move {
    double midi = 0;
    double x = 0;
    double y = 0;
  };
  struct Hit {
    std::uint8_t pad = 0;
    double velocity = 0;
    std::uint8_t voice = 0;
    std::optional<std::uint8_t> step;
  };
  struct Chord {
    vorn_core::chords::Readout chord;
  };
  using Kind = std::variant<Midi, Reset, VoiceOn, VoiceRefused, VoiceOff, LightOn, LightOff, Move, Hit, Chord>;

  std::uint64_t sequence = 0;  // from 1, without gaps
  std::uint64_t audio_frame = 0;
  double audio_time = 0;  // seconds, as the producer gives it
  double control_seconds = 0;
  Kind kind;
};

std::string_view type_of(const Event::Kind& kind) noexcept;

template <typename Writer>
void put(Writer& out, const Event& e) {
  out.begin_object();
  write::member(out, "sequence", e.sequence);
  write::member(out, "audioFrame", e.audio_frame);
  write::member(out, "audioTime", e.audio_time);
  write::member(out, "controlSeconds", e.control_seconds);
  write::member(out, "type", type_of(e.kind));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Event::Midi>) {
          // A variant alias, which argument lookup does not find our overload for.
          out.key("event");
          vorn_core::midi_input::put(out, k.event);
        } else if constexpr (std::is_same_v<K, Event::Reset>) {
          write::member(out, "dropped", k.dropped);
        } else if constexpr (std::is_same_v<K, Event::VoiceOn>) {
          write::member(out, "midi", k.midi);
          write::member(out, "owner", k.owner);
          write::member(out, "voice", k.voice);
          write::member(out, "velocity", k.velocity);
        } else if constexpr (std::is_same_v<K, Event::VoiceRefused>) {
          write::member(out, "midi", k.midi);
          write::member(out, "owner", k.owner);
        } else if constexpr (std::is_same_v<K, Event::VoiceOff>) {
          write::member(out, "midi", k.midi);
          write::member(out, "owner", k.owner);
          write::member(out, "voice", k.voice);
        } else if constexpr (std::is_same_v<K, Event::LightOn>) {
          write::member(out, "light", k.light);
          write::member(out, "midi", k.midi);
          write::member(out, "owner", k.owner);
          write::member(out, "velocity", k.velocity);
          write::member(out, "x", k.x);
          write::member(out, "y", k.y);
          write::member(out, "positioned", k.positioned);
        } else if constexpr (std::is_same_v<K, Event::LightOff>) {
          write::member(out, "light", k.light);
          write::member(out, "midi", k.midi);
        } else if constexpr (std::is_same_v<K, Event::Move>) {
          write::member(out, "midi", k.midi);
          write::member(out, "x", k.x);
          write::member(out, "y", k.y);
        } else if constexpr (std::is_same_v<K, Event::Hit>) {
          write::member(out, "pad", k.pad);
          write::member(out, "velocity", k.velocity);
          write::member(out, "voice", k.voice);
          write::member(out, "step", k.step);
        } else {
          write::member(out, "chord", k.chord);
        }
      },
      e.kind);
  out.end_object();
}

// The answer of the events poll; text only, as the clock it carries.
struct Events {
  std::optional<std::uint32_t> close_request;  // none while no close is pending
  Health health;
  std::optional<AudioClock> clock;  // none without an audio host snapshot
  std::vector<Event> events;        // oldest first
  EventReceipts receipts;
};
void put(vorn_base::json::TextWriter& out, const Events& events);

// Bands at or below this level read as silence.
inline constexpr double spectrum_floor_db = -120;

struct SpectrumReading {
  std::uint64_t strip = 0;
  std::vector<double> bands;  // decibels
};
template <typename Writer>
void put(Writer& out, const SpectrumReading& s) {
  out.begin_object();
  write::member(out, "strip", s.strip);
  out.key("bands");
  out.begin_array();
  for (const double b : s.bands) {
    if (b > spectrum_floor_db) {
      out.number(b);
    } else {
      out.null();
    }
  }
  out.end_array();
  out.end_object();
}

inline constexpr std::size_t rack_meter_count = 8;

struct Meters {
  double audio_time = 0;
  float peak = 0;
  float rms = 0;
  std::optional<std::vector<MeterReading>> strips;  // the six tracks, then the master
  std::optional<std::vector<MeterReading>> inputs;
  std::optional<MeterReading> drums;
  std::optional<std::vector<std::optional<double>>> input_holds;
  std::optional<SpectrumReading> spectrum;
  std::optional<float> output_reduction_db;  // left out when absent
  // One list per rack of one value per unit place; left out when absent.
  std::optional<std::array<std::array<float, rack_meter_count>, rack_meter_count>> rack_reductions_db;
};
template <typename Writer>
void put(Writer& out, const Meters& m) {
  out.begin_object();
  write::member(out, "version", bridge_version);
  write::member(out, "audioTime", m.audio_time);
  write::member(out, "peak", m.peak);
  write::member(out, "rms", m.rms);
  write::member(out, "strips", m.strips);
  write::member(out, "inputs", m.inputs);
  write::member(out, "drums", m.drums);
  write::member(out, "inputHolds", m.input_holds);
  write::member(out, "spectrum", m.spectrum);
  if (m.output_reduction_db) write::member(out, "outputReductionDb", *m.output_reduction_db);
  if (m.rack_reductions_db) write::member(out, "rackReductionsDb", *m.rack_reductions_db);
  out.end_object();
}

// The answer of a page command whose message has something to return,
// written as its shape's record alone, without a tag.
using CommandReply = std::variant<vorn_core::recall::RecallView, EditReceipt, LoopCapture, MusicCaptureReply,
                                  LoopLoadReply, OutputState, TakePeaksReply, sound::SoundDescription, LibraryState,
                                  DrumEditReply, DrumSampleReply, vorn_core::rack::RackState>;

// The reply's text, or the literal null for a message with nothing to return.
void write_reply(std::string& out, const std::optional<CommandReply>& reply);

}  // namespace vorn_desktop_protocol
