// The closed set of commands that `vorn-control` carries out. Other threads
// build them through the session `Handle`, which stamps each with the time
// its gesture was made (`Received`); the control thread drains them in the
// order their sends succeeded.
//
// Requests carry the answering end of a one-slot reply and always answer
// through it; gestures and settings have none, and a failure of theirs is
// told by the session itself. A command owns its payload; dropping a request
// unanswered closes its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/chords/records.h"
#include "core/src/click_controller/click_controller.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/records.h"
#include "core/src/midi_input/records.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/rack/action.h"
#include "core/src/rack/view.h"
#include "core/src/recall/records.h"
#include "core/src/strips/strips.h"
#include "core/src/timeline_notes/commands.h"
#include "core/src/timeline_notes/wire.h"
#include "native-window/src/loop_load/request.h"
#include "native-window/src/session/captures.h"
#include "native-window/src/view/audio_tracks.h"
#include "native-window/src/view/choice.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/input_source.h"
#include "native-window/src/view/loop.h"
#include "native-window/src/view/note_action.h"
#include "native-window/src/view/recall.h"
#include "native-window/src/view/saved_instrument.h"
#include "native-window/src/view/sound.h"
#include "platform/src/reply.h"

namespace vorn_native_window::session {

template <class T>
using Reply = vorn_platform::ReplySender<vorn_base::Result<T>>;
template <class T>
using Answer = vorn_platform::ReplyReceiver<vorn_base::Result<T>>;

namespace link_setting {
struct Status {};
struct Clock {
  bool enabled = false;
  bool sync_start_stop = false;
};
struct Audio {
  bool on = false;
};
struct Midi {
  bool on = false;
};
}  // namespace link_setting
using LinkSetting = std::variant<link_setting::Status, link_setting::Clock, link_setting::Audio, link_setting::Midi>;

using Choice = view::Choice;
using SoundAction = view::sound::SoundAction;
using SoundView = view::sound::SoundView;
using RecallResult = view::RecallAnswer;
using NoteActionResult = view::NoteActionAnswer;
using Peaks = view::Peaks;
using DrumAnswer = std::pair<std::optional<double>, std::uint64_t>;
using SavedSound = view::SavedSound;
using DrumSampleAction = view::drum_samples::DrumSampleAction;
using DrumSampleReceipt = view::drum_samples::DrumSampleReceipt;

// The output worker's answering end for one request. Only native-window's
// own files see inside it (view/output_channel.h): the worker answers there
// in its own records, and the handle's reply reads them into the view's.
struct OutputChannel;

namespace command {
struct Link {
  LinkSetting config;
  Reply<vorn_base::json::Value> reply;
};
struct OpenDevice {};
struct MidiConnect {
  std::optional<vorn_core::midi_input::NativeDevice> device;
};
struct MidiDisconnect {};
struct MidiRefresh {};
struct MidiSelect {
  std::string port;
};
// The configuration travels to the MIDI player as the record it is.
struct MidiConfigure {
  vorn_core::midi_input::NativeConfiguration configuration;
};
static_assert(std::is_trivially_copyable_v<vorn_core::midi_input::NativeConfiguration>);
struct MidiPanic {};
struct MidiReset {};
struct Play {};
struct Stop {};
struct On {
  std::uint8_t midi = 0;
};
struct NormalizedOn {
  std::uint8_t midi = 0;
  double velocity = 0.0;
};
struct Off {
  std::uint8_t midi = 0;
};
struct Chords {
  vorn_core::chords::Settings settings;
};
struct ChordPlate {
  vorn_core::chords::Button button = vorn_core::chords::Button::Maj;
  bool down = false;
  bool tap = false;
};
struct PositionedOn {
  std::uint8_t midi = 0;
  double velocity = 0.0;
  std::optional<double> x;
  std::optional<double> y;
};
struct Drag {
  std::uint8_t midi = 0;
  double x = 0.0;
  double y = 0.0;
  double bend = 0.0;
  std::uint32_t voice = 0;
};
struct Bend {
  double semitones = 0.0;
};
struct ReleasePlayer {};
struct AuditionOn {
  std::size_t track = 0;
  std::uint8_t midi = 0;
  double velocity = 0.0;
};
struct AuditionOff {};
struct InjectFault {};
struct SetMonitor {
  bool on = false;
};
struct SelectOutput {
  std::optional<std::string> id;
  std::shared_ptr<OutputChannel> reply;
};
struct SelectBuffer {
  std::uint32_t step = 0;
  std::shared_ptr<OutputChannel> reply;
};
struct TestOutputSound {
  Reply<void> reply;
};
struct SetSound {
  vorn_core::music_settings::Sound sound;
};
struct InitializePreferences {
  vorn_base::json::Value document;
};
struct SetMixer {
  std::size_t strip = 0;
  vorn_core::mixer::Key key = vorn_core::mixer::Key::Level;
  double value = 0.0;
};
struct ResetMixer {
  std::optional<std::size_t> strip;
};
struct SetMetering {
  bool on = false;
};
struct SetSpectrum {
  std::optional<std::size_t> strip;
};
struct SetOrgan {
  vorn_core::music_settings::Organ organ;
};
struct SongScene {
  vorn_base::json::Value scene;
  bool chosen = false;
};
struct SelectInstrument {
  Choice choice;
};
struct TrackInstrument {
  std::size_t track = 0;
  Choice instrument;
};
struct ClickAction {
  vorn_core::click_controller::Command command;
};
struct Loop {
  vorn_core::looper::Command command;
};
struct LoopRequest {
  vorn_core::looper::Command command;
  std::uint32_t request = 0;
};
struct EditLoop {
  vorn_core::timeline_notes::Commit commit;
};
struct NoteAction {
  std::uint64_t revision = 0;
  vorn_core::timeline_notes::commands::NoteAction action;
  Reply<NoteActionResult> reply;
};
struct Recall {
  vorn_core::recall::RecallAction action;
  Reply<RecallResult> reply;
};
struct CaptureLoop {
  Reply<CapturedLoop> reply;
};
struct CaptureMusic {
  Reply<CapturedMusic> reply;
};
struct LoadLoop {
  loop_load::Request request;
};
struct Tempo {
  double bpm = 0.0;
};
struct CountIn {
  std::uint8_t count = 0;
};
struct ClickTap {};
struct RetrySave {};
struct DiscardSaving {};
struct Save {
  bool closing = false;
  Reply<void> reply;
};
struct ExportMidi {
  std::uint64_t revision = 0;
  Reply<view::LoopSnapshot> reply;
};
struct TrackKind {
  std::size_t track = 0;
  vorn_core::loop_format::TrackKind kind = vorn_core::loop_format::TrackKind::Midi;
};
struct AudioInput {
  std::size_t track = 0;
  std::optional<view::input::Source> source;
  std::optional<bool> monitor;
  std::optional<std::uint32_t> first_channel;
  std::optional<double> gain_db;
};
struct AudioClearClip {
  std::optional<std::size_t> track;
};
struct AudioArm {
  bool armed = false;
};
struct AudioDevice {
  std::optional<std::string> device;
};
struct AudioRefresh {};
struct AudioOffset {
  double offset = 0.0;
};
struct AudioPeaks {
  std::string id;
  vorn_platform::ReplySender<std::optional<Peaks>> reply;
};
struct LeaveInstrument {
  std::string id;
  Reply<std::vector<std::uint32_t>> reply;
};
struct SavedSound {
  std::size_t track = 0;
  Reply<view::SavedSound> reply;
};
struct Drum {
  vorn_core::drum_machine::DrumEdit edit;
  std::optional<std::uint64_t> gesture;
  std::optional<std::uint64_t> expected_revision;
  Reply<DrumAnswer> reply;
};
struct DrumSample {
  DrumSampleAction action;
  Reply<DrumSampleReceipt> reply;
};
struct DrumFill {
  bool on = false;
};
struct Rack {
  vorn_core::rack::RackAction action;
  std::optional<std::uint64_t> gesture;
  Reply<std::shared_ptr<const vorn_core::rack::RackState>> reply;
};
struct DrumHit {
  std::uint8_t pad = 0;
  double velocity = 0.0;
  vorn_core::drum_machine::Quantize quantize{};
  double strength = 0.0;
  bool erase = false;
};
struct Sound {
  SoundAction action;
  Reply<SoundView> reply;
};
}  // namespace command

using Command = std::variant<
    command::Link, command::OpenDevice, command::MidiConnect, command::MidiDisconnect, command::MidiRefresh,
    command::MidiSelect, command::MidiConfigure, command::MidiPanic, command::MidiReset, command::Play, command::Stop,
    command::On, command::NormalizedOn, command::Off, command::Chords, command::ChordPlate, command::PositionedOn,
    command::Drag, command::Bend, command::ReleasePlayer, command::AuditionOn, command::AuditionOff,
    command::InjectFault, command::SetMonitor, command::SelectOutput, command::SelectBuffer, command::TestOutputSound,
    command::SetSound, command::InitializePreferences, command::SetMixer, command::ResetMixer, command::SetMetering,
    command::SetSpectrum, command::SetOrgan, command::SongScene, command::SelectInstrument, command::TrackInstrument,
    command::ClickAction, command::Loop, command::LoopRequest, command::EditLoop, command::NoteAction,
    command::Recall, command::CaptureLoop, command::CaptureMusic, command::LoadLoop, command::Tempo,
    command::CountIn, command::ClickTap, command::RetrySave, command::DiscardSaving, command::Save,
    command::ExportMidi, command::TrackKind, command::AudioInput, command::AudioClearClip, command::AudioArm,
    command::AudioDevice, command::AudioRefresh, command::AudioOffset, command::AudioPeaks,
    command::LeaveInstrument, command::SavedSound, command::Drum, command::DrumSample, command::DrumFill,
    command::Rack, command::DrumHit, command::Sound>;
inline constexpr std::size_t command_count = 69;
static_assert(std::variant_size_v<Command> == command_count);
static_assert(std::is_same_v<std::variant_alternative_t<68, Command>, command::Sound>);

// A queued command and the monotonic nanoseconds at which its gesture was made.
struct Received {
  Command command;
  std::uint64_t received_ns = 0;
};

// The variant name followed by its values, for the session report's trace;
// replies print as an opaque value.
std::string debug_text(const Command& command);
// How the input trace shows it: loop commands in their traced forms, edits
// by their revision and size, a few by their name alone.
std::string trace_text(const Command& command);
// The command's name alone.
const char* name(const Command& command) noexcept;

// The looper's Record or Play, the only looper commands that sound on their own.
bool sounds_loop(const vorn_core::looper::Command& command) noexcept;
// Commands that may bring a cut output back: the gestures that sound.
bool can_resume_output(const Command& command) noexcept;
// Commands that cut the output the moment they are asked for.
bool cuts_output(const Command& command) noexcept;
// Gestures that start a sound: skipped, never waited for, on a full queue.
bool sounding_gesture(const Command& command) noexcept;
// Gestures that end sound: on a full queue, the player is released instead.
bool ending_gesture(const Command& command) noexcept;
// The looper command a `Loop` or `LoopRequest` carries.
const vorn_core::looper::Command* looper_command(const Command& command) noexcept;

}  // namespace vorn_native_window::session
