// The page's one command message: a JSON object whose "type" names one of 56
// variants and whose other keys are that variant's fields, decoded whole
// before anything acts on it. A variant with fields refuses any key it does
// not list; one without fields ignores every other key. A message also reads
// from an array (the tag first, then the fields in row order), as every record
// the page sends does. Nested records keep their own readers' rules, and any
// fault refuses the whole message with one sentence naming the key, tag or
// value at fault: the shell's argument error carries it to the page.
//
// Pure; decoding allocates only the message and the error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/chords/records.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/midi_input/records.h"
#include "core/src/rack/action.h"
#include "core/src/recall/records.h"
#include "core/src/timeline_notes/wire.h"
#include "desktop-protocol/src/message/actions.h"

namespace vorn_desktop_protocol {

// The command the page sends its messages with, and the argument carrying one.
inline constexpr std::string_view message_command = "desktop_command";
inline constexpr std::string_view message_argument = "message";

// One variant per tag, named after it; an optional field absent or null is
// not given.
struct Message {
  struct Initialize {
    vorn_base::json::Value settings;
  };
  struct Ensure {};
  struct ChooseOutput {
    double x = 0;
    double y = 0;
  };
  struct TestOutput {};
  struct SelectOutput {
    std::optional<std::string> device_id;
  };
  struct OutputBuffer {
    std::uint32_t step = 0;
  };
  struct MidiConnect {
    std::optional<vorn_core::midi_input::NativeDevice> chosen;
  };
  struct MidiDisconnect {};
  struct MidiRefresh {};
  struct MidiSelect {
    std::string id;
  };
  struct MidiConfigure {
    vorn_core::midi_input::NativeConfiguration configuration;
  };
  struct MidiPanic {};
  struct MidiReset {};
  struct Edit {
    std::uint64_t revision = 0;
    vorn_core::timeline_notes::wire::TimelineAction action;
  };
  struct Recall {
    vorn_core::recall::RecallAction action;
  };
  struct CaptureLoop {};
  struct CaptureMusic {};
  struct LoadLoop {
    std::string request_id;
    LoopLoadGuard guard;
    double tempo = 0;
    vorn_base::json::Value document;
  };
  struct On {
    std::uint8_t midi = 0;
    double velocity = 0;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> age;
  };
  struct Off {
    std::uint8_t midi = 0;
    std::optional<double> age;
  };
  struct Release {};
  struct Chords {
    vorn_core::chords::Settings settings;
  };
  struct ChordPlate {
    vorn_core::chords::Button button;
    bool down = false;
    std::optional<bool> tap;
  };
  struct AuditionOn {
    std::uint8_t track = 0;
    std::uint8_t midi = 0;
    double velocity = 0;
  };
  struct AuditionOff {};
  struct Drag {
    std::uint8_t midi = 0;
    double x = 0;
    double y = 0;
    double bend = 0;
    std::uint32_t voice = 0;
  };
  struct Bend {
    double semitones = 0;
  };
  struct Monitor {
    bool enabled = false;
  };
  struct Instrument {
    std::string id;
  };
  struct TrackInstrument {
    std::uint8_t track = 0;
    std::string id;
  };
  struct Organ {
    std::string registration;
    std::string chorus;
    std::string rotary;
  };
  struct Scene {
    vorn_base::json::Value scene;
    bool chosen = false;
  };
  struct Sound {
    double attack = 0;
    double release = 0;
    double brightness = 0;
    double volume = 0;
    double reverb = 0;
  };
  struct Tempo {
    double bpm = 0;
  };
  struct CountIn {
    std::uint8_t bars = 0;
  };
  struct Click {
    std::optional<std::string> action;
    std::optional<bool> enabled;
  };
  struct Metering {
    bool enabled = false;
  };
  struct Spectrum {
    std::optional<std::uint64_t> strip;
  };
  struct Loop {
    std::string action;
    std::optional<std::uint8_t> track;
    std::optional<double> value;
    std::optional<std::uint32_t> ticket;
  };
  struct RenameTrack {
    std::uint8_t track = 0;
    std::optional<std::string> name;
  };
  struct Mixer {
    std::uint64_t strip = 0;
    std::string key;
    double value = 0;
  };
  struct TrackKind {
    std::uint8_t track = 0;
    vorn_core::loop_format::TrackKind kind;
  };
  struct AudioInput {
    std::uint8_t track = 0;
    std::optional<AudioSource> source;
    std::optional<bool> monitor;
    std::optional<std::uint32_t> first_channel;
    std::optional<double> gain_db;
  };
  struct AudioClearClip {
    std::optional<std::uint8_t> track;
  };
  struct AudioArm {
    bool enabled = false;
  };
  struct AudioDevice {
    std::optional<std::string> device_id;
  };
  struct AudioRefresh {};
  struct AudioOffset {
    double ms = 0;
  };
  struct AudioPeaks {
    std::string id;
  };
  struct SoundFields {
    SoundAction action;
  };
  struct Library {};
  struct Drum {
    vorn_core::drum_machine::DrumEdit edit;
    std::optional<std::uint64_t> gesture;
  };
  struct DrumFill {
    bool on = false;
  };
  struct Rack {
    vorn_core::rack::RackAction action;
    std::optional<std::uint64_t> gesture;
  };
  struct DrumSample {
    DrumSampleAction action;
  };
  struct DrumHit {
    std::uint8_t pad = 0;
    double velocity = 0;
    std::optional<vorn_core::drum_machine::Quantize> quantize;
    std::optional<double> strength;
    std::optional<bool> erase;
    std::optional<double> age;
  };
  // In the tags' declaration order.
  using Kind = std::variant<Initialize, Ensure, ChooseOutput, TestOutput, SelectOutput, OutputBuffer, MidiConnect,
                            MidiDisconnect, MidiRefresh, MidiSelect, MidiConfigure, MidiPanic, MidiReset, Edit, Recall,
                            CaptureLoop, CaptureMusic, LoadLoop, On, Off, Release, Chords, ChordPlate, AuditionOn,
                            AuditionOff, Drag, Bend, Monitor, Instrument, TrackInstrument, Organ, Scene, Sound, Tempo,
                            CountIn, Click, Metering, Spectrum, Loop, RenameTrack, Mixer, TrackKind, AudioInput,
                            AudioClearClip, AudioArm, AudioDevice, AudioRefresh, AudioOffset, AudioPeaks, SoundFields,
                            Library, Drum, DrumFill, Rack, DrumSample, DrumHit>;
  Kind kind;

  static vorn_base::Result<Message> read(const vorn_base::json::Value& value);
};

// The tag the message was read from ("chooseOutput").
std::string_view tag(const Message& message) noexcept;

// How long ago the gesture was played: the "age" of "on", "off" and
// "drumHit" in milliseconds, at most one second; zero when it is not given,
// not above zero, or the variant carries none. The session dates the queued
// gesture back by it.
std::chrono::nanoseconds played_age(const Message& message) noexcept;

}  // namespace vorn_desktop_protocol
