/*
 * Turns a session command into text and sorts commands by what they mean for the sound.
 * `debug_text` visits the command, the matching `write` overload lays out its fields, and `value`
 * formats each field by its type, all appending to one string. `trace_text` is the shorter form:
 * it cuts some commands down to a name or a count and hands the rest to `debug_text`. The
 * predicates at the end look at the held type, and some also at its fields; `looper_command` gives
 * them one view of the two commands that wrap a looper command.
 */
#include "native-window/src/session/command.h"

#include <array>
#include <type_traits>

#include "core/src/looper/debug_text.h"

namespace vorn_native_window::session {

namespace {

// These compile-time tests let `value` recognise a template whatever its argument, where
// std::is_same can only match one complete type.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_reply : std::false_type {};
// Matches a ReplySender for any answer type, so a new kind of answer needs no branch of its own in
// `value`.
template <class T>
struct is_reply<vorn_platform::ReplySender<T>> : std::true_type {};

// The trace shows a field's own value where it is a plain one; a nested
// record shows its type's place only, which is all the report needs.
template <class T>
void value(std::string& out, const T& v) {
  // bool is an integral type too, so it has to be tested before the integral branch; otherwise
  // true would print as 1.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    // Widened to double so that float and double fields share the looper's number format.
    vorn_core::looper::append_number(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // std::to_string gives digits even for a one-byte integer, so a uint8_t of 60 prints as 60 and
    // not as a character.
    out += std::to_string(v);
  } else if constexpr (std::is_enum_v<T>) {
    // An enum prints as its number, not its name, so reordering the enumerators can change the
    // text.
    out += std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The string goes in as it is, with no escaping of quotes or line breaks inside it: the result
    // is for reading, not for parsing back.
    out += '"';
    out += v;
    out += '"';
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      // The contained value goes through the same branches again, so an optional holding 5 gives
      // Some(5) and an empty one gives None.
      value(out, *v);
      out += ')';
    }
  } else if constexpr (is_reply<T>::value ||
                       std::is_same_v<T, std::shared_ptr<OutputChannel>>) {
    // Sending ends are marked by a fixed text; neither their state nor their address gets into the
    // output.
    out += "Sender { .. }";
  } else if constexpr (std::is_same_v<T, Choice>) {
    out += v.debug_text();
  } else if constexpr (std::is_same_v<T, vorn_core::looper::Command>) {
    out += vorn_core::looper::debug_text(v);
  } else if constexpr (std::is_same_v<T, vorn_core::midi_input::NativeDevice>) {
    out += "NativeDevice { id: \"" + v.id + "\", name: \"" + v.name + "\" }";
  } else if constexpr (std::is_same_v<T, vorn_base::json::Value>) {
    // The whole JSON value is written out, so the text grows with the document.
    out += v.dump();
  } else if constexpr (std::is_same_v<T, vorn_core::timeline_notes::Commit>) {
    // Edits are counted, not listed: revision 7 with three edits gives Commit { revision: 7,
    // edits: 3 }.
    out += "Commit { revision: " + std::to_string(v.revision) + ", edits: " + std::to_string(v.edits.size()) + " }";
  } else if constexpr (std::is_same_v<T, LinkSetting>) {
    std::visit(
        [&out](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, link_setting::Status>) {
            out += "Status";
          } else if constexpr (std::is_same_v<S, link_setting::Clock>) {
            out += std::string("Clock { enabled: ") + (s.enabled ? "true" : "false") +
                   ", sync_start_stop: " + (s.sync_start_stop ? "true" : "false") + " }";
          } else if constexpr (std::is_same_v<S, link_setting::Audio>) {
            out += std::string("Audio(") + (s.on ? "true" : "false") + ")";
          } else {
            // Whatever is not one of the three types above lands here and prints as Midi, so a new
            // setting needs its own branch before this one.
            out += std::string("Midi(") + (s.on ? "true" : "false") + ")";
          }
        },
        v);
  } else {
    // A type without a branch still compiles and prints this, so a field of a new type shows no
    // content until it is given a branch.
    out += "{ .. }";
  }
}

// `name` looks up this array by the variant's index, so the strings must follow the order of
// Command's alternatives exactly. One string too many does not compile, but one too few does, and
// leaves a null pointer in the last place.
constexpr std::array<const char*, command_count> names = {
    // clang-format off
    // in declaration order
"Link",
    "OpenDevice",
    "MidiConnect",
    "MidiDisconnect",
    "MidiRefresh",
    "MidiSelect",
    "MidiConfigure",
    "MidiPanic",
    "MidiReset",
    "Play",
    "Stop",
    "On",
    "NormalizedOn",
    "Off",
    "Chords",
    "ChordPlate",
    "PositionedOn",
    "Drag",
    "Bend",
    "ReleasePlayer",
    "AuditionOn",
    "AuditionOff",
    "InjectFault",
    "SetMonitor",
    "SelectOutput",
    "SelectBuffer",
    "TestOutputSound",
    "SetSound",
    "InitializePreferences",
    "SetMixer",
    "ResetMixer",
    "SetMetering",
    "SetSpectrum",
    "SetOrgan",
    "SongScene",
    "SelectInstrument",
    "TrackInstrument",
    "ClickAction",
    "Loop",
    "LoopRequest",
    "EditLoop",
    "NoteAction",
    "Recall",
    "CaptureLoop",
    "CaptureMusic",
    "LoadLoop",
    "Tempo",
    "CountIn",
    "ClickTap",
    "RetrySave",
    "DiscardSaving",
    "Save",
    "ExportMidi",
    "TrackKind",
    "AudioInput",
    "AudioClearClip",
    "AudioArm",
    "AudioDevice",
    "AudioRefresh",
    "AudioOffset",
    "AudioPeaks",
    "LeaveInstrument",
    "SavedSound",
    "Drum",
    "DrumSample",
    "DrumFill",
    "Rack",
    "DrumHit",
    "Sound"
    // clang-format on
};

// Commands with named fields print as the name, then each field and its value in braces. The names
// are typed by hand here, so renaming a command in the array above does not change this text, and
// a new field stays out of it until lines are added for it.
void write(std::string& out, const command::Link& c) {
  out += "Link { ";
  out += "config: ";
  value(out, c.config);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

// A command shown without fields prints its bare name. The parameter is there so that overload
// resolution can pick this function, and the cast to void marks it as unused on purpose.
void write(std::string& out, const command::OpenDevice& c) {
  (void)c;
  out += "OpenDevice";
}

// Many commands with a single value print it in parentheses and leave out the member's name.
void write(std::string& out, const command::MidiConnect& c) {
  out += "MidiConnect(";
  value(out, c.device);
  out += ")";
}

void write(std::string& out, const command::MidiDisconnect& c) {
  (void)c;
  out += "MidiDisconnect";
}

void write(std::string& out, const command::MidiRefresh& c) {
  (void)c;
  out += "MidiRefresh";
}

void write(std::string& out, const command::MidiSelect& c) {
  out += "MidiSelect(";
  value(out, c.port);
  out += ")";
}

void write(std::string& out, const command::MidiConfigure& c) {
  out += "MidiConfigure(";
  value(out, c.configuration);
  out += ")";
}

void write(std::string& out, const command::MidiPanic& c) {
  (void)c;
  out += "MidiPanic";
}

void write(std::string& out, const command::MidiReset& c) {
  (void)c;
  out += "MidiReset";
}

void write(std::string& out, const command::Play& c) {
  (void)c;
  out += "Play";
}

void write(std::string& out, const command::Stop& c) {
  (void)c;
  out += "Stop";
}

void write(std::string& out, const command::On& c) {
  out += "On(";
  value(out, c.midi);
  out += ")";
}

// Velocity is printed even when it is 0, the value at which `can_resume_output` stops counting
// this command.
void write(std::string& out, const command::NormalizedOn& c) {
  out += "NormalizedOn { ";
  out += "midi: ";
  value(out, c.midi);
  out += ", velocity: ";
  value(out, c.velocity);
  out += " }";
}

void write(std::string& out, const command::Off& c) {
  out += "Off(";
  value(out, c.midi);
  out += ")";
}

void write(std::string& out, const command::Chords& c) {
  out += "Chords(";
  value(out, c.settings);
  out += ")";
}

// `down` tells a press from a release, and it is the one field here that `can_resume_output` looks
// at.
void write(std::string& out, const command::ChordPlate& c) {
  out += "ChordPlate { ";
  out += "button: ";
  value(out, c.button);
  out += ", down: ";
  value(out, c.down);
  out += ", tap: ";
  value(out, c.tap);
  out += " }";
}

void write(std::string& out, const command::PositionedOn& c) {
  out += "PositionedOn { ";
  out += "midi: ";
  value(out, c.midi);
  out += ", velocity: ";
  value(out, c.velocity);
  out += ", x: ";
  value(out, c.x);
  out += ", y: ";
  value(out, c.y);
  out += " }";
}

void write(std::string& out, const command::Drag& c) {
  out += "Drag { ";
  out += "midi: ";
  value(out, c.midi);
  out += ", x: ";
  value(out, c.x);
  out += ", y: ";
  value(out, c.y);
  out += ", bend: ";
  value(out, c.bend);
  out += ", voice: ";
  value(out, c.voice);
  out += " }";
}

void write(std::string& out, const command::Bend& c) {
  out += "Bend(";
  value(out, c.semitones);
  out += ")";
}

void write(std::string& out, const command::ReleasePlayer& c) {
  (void)c;
  out += "ReleasePlayer";
}

void write(std::string& out, const command::AuditionOn& c) {
  out += "AuditionOn { ";
  out += "track: ";
  value(out, c.track);
  out += ", midi: ";
  value(out, c.midi);
  out += ", velocity: ";
  value(out, c.velocity);
  out += " }";
}

void write(std::string& out, const command::AuditionOff& c) {
  (void)c;
  out += "AuditionOff";
}

void write(std::string& out, const command::InjectFault& c) {
  (void)c;
  out += "InjectFault";
}

void write(std::string& out, const command::SetMonitor& c) {
  out += "SetMonitor(";
  value(out, c.on);
  out += ")";
}

void write(std::string& out, const command::SelectOutput& c) {
  out += "SelectOutput { ";
  out += "id: ";
  value(out, c.id);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::SelectBuffer& c) {
  out += "SelectBuffer { ";
  out += "step: ";
  value(out, c.step);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

// A lone reply gets the form with braces and a field name, unlike the single values in
// parentheses.
void write(std::string& out, const command::TestOutputSound& c) {
  out += "TestOutputSound { ";
  out += "reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::SetSound& c) {
  out += "SetSound(";
  value(out, c.sound);
  out += ")";
}

// Reached only through `debug_text` called directly: `trace_text` returns the bare name before it
// gets this far.
void write(std::string& out, const command::InitializePreferences& c) {
  out += "InitializePreferences(";
  value(out, c.document);
  out += ")";
}

void write(std::string& out, const command::SetMixer& c) {
  out += "SetMixer { ";
  out += "strip: ";
  value(out, c.strip);
  out += ", key: ";
  value(out, c.key);
  out += ", value: ";
  value(out, c.value);
  out += " }";
}

void write(std::string& out, const command::ResetMixer& c) {
  out += "ResetMixer(";
  value(out, c.strip);
  out += ")";
}

void write(std::string& out, const command::SetMetering& c) {
  out += "SetMetering(";
  value(out, c.on);
  out += ")";
}

void write(std::string& out, const command::SetSpectrum& c) {
  out += "SetSpectrum(";
  value(out, c.strip);
  out += ")";
}

void write(std::string& out, const command::SetOrgan& c) {
  out += "SetOrgan(";
  value(out, c.organ);
  out += ")";
}

void write(std::string& out, const command::SongScene& c) {
  out += "SongScene { ";
  out += "scene: ";
  value(out, c.scene);
  out += ", chosen: ";
  value(out, c.chosen);
  out += " }";
}

void write(std::string& out, const command::SelectInstrument& c) {
  out += "SelectInstrument(";
  value(out, c.choice);
  out += ")";
}

void write(std::string& out, const command::TrackInstrument& c) {
  out += "TrackInstrument { ";
  out += "track: ";
  value(out, c.track);
  out += ", instrument: ";
  value(out, c.instrument);
  out += " }";
}

void write(std::string& out, const command::ClickAction& c) {
  out += "ClickAction(";
  value(out, c.command);
  out += ")";
}

// The looper's own formatter supplies the inner text, by way of the looper branch in `value`.
void write(std::string& out, const command::Loop& c) {
  out += "Loop(";
  value(out, c.command);
  out += ")";
}

// Two values stand side by side without names. `trace_text` writes this command as Loop(...) and
// drops the request, so the request shows only in `debug_text`.
void write(std::string& out, const command::LoopRequest& c) {
  out += "LoopRequest(";
  value(out, c.command);
  out += ", ";
  value(out, c.request);
  out += ")";
}

void write(std::string& out, const command::EditLoop& c) {
  out += "EditLoop(";
  value(out, c.commit);
  out += ")";
}

// Shows the action and reply fields too, where the trace form gives only the revision and a note
// count.
void write(std::string& out, const command::NoteAction& c) {
  out += "NoteAction { ";
  out += "revision: ";
  value(out, c.revision);
  out += ", action: ";
  value(out, c.action);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::Recall& c) {
  out += "Recall { ";
  out += "action: ";
  value(out, c.action);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::CaptureLoop& c) {
  out += "CaptureLoop { ";
  out += "reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::CaptureMusic& c) {
  out += "CaptureMusic { ";
  out += "reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::LoadLoop& c) {
  out += "LoadLoop(";
  value(out, c.request);
  out += ")";
}

void write(std::string& out, const command::Tempo& c) {
  out += "Tempo(";
  value(out, c.bpm);
  out += ")";
}

void write(std::string& out, const command::CountIn& c) {
  out += "CountIn(";
  value(out, c.count);
  out += ")";
}

void write(std::string& out, const command::ClickTap& c) {
  (void)c;
  out += "ClickTap";
}

void write(std::string& out, const command::RetrySave& c) {
  (void)c;
  out += "RetrySave";
}

void write(std::string& out, const command::DiscardSaving& c) {
  (void)c;
  out += "DiscardSaving";
}

void write(std::string& out, const command::Save& c) {
  out += "Save { ";
  out += "closing: ";
  value(out, c.closing);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::ExportMidi& c) {
  out += "ExportMidi { ";
  out += "revision: ";
  value(out, c.revision);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::TrackKind& c) {
  out += "TrackKind { ";
  out += "track: ";
  value(out, c.track);
  out += ", kind: ";
  value(out, c.kind);
  out += " }";
}

void write(std::string& out, const command::AudioInput& c) {
  out += "AudioInput { ";
  out += "track: ";
  value(out, c.track);
  out += ", source: ";
  // The source is a variant with no branch in `value`, so a chosen one prints as { .. } whichever
  // kind it is, and Mono and Stereo look alike here.
  value(out, c.source);
  out += ", monitor: ";
  value(out, c.monitor);
  // None for first_channel or gain_db means that the command leaves that setting alone.
  out += ", first_channel: ";
  value(out, c.first_channel);
  out += ", gain_db: ";
  value(out, c.gain_db);
  out += " }";
}

void write(std::string& out, const command::AudioClearClip& c) {
  out += "AudioClearClip(";
  value(out, c.track);
  out += ")";
}

void write(std::string& out, const command::AudioArm& c) {
  out += "AudioArm(";
  value(out, c.armed);
  out += ")";
}

void write(std::string& out, const command::AudioDevice& c) {
  out += "AudioDevice(";
  value(out, c.device);
  out += ")";
}

void write(std::string& out, const command::AudioRefresh& c) {
  (void)c;
  out += "AudioRefresh";
}

void write(std::string& out, const command::AudioOffset& c) {
  out += "AudioOffset(";
  value(out, c.offset);
  out += ")";
}

void write(std::string& out, const command::AudioPeaks& c) {
  out += "AudioPeaks { ";
  out += "id: ";
  value(out, c.id);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::LeaveInstrument& c) {
  out += "LeaveInstrument { ";
  out += "id: ";
  value(out, c.id);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::SavedSound& c) {
  out += "SavedSound { ";
  out += "track: ";
  value(out, c.track);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

// `trace_text` cuts this command to its name, so the gesture and the expected revision appear only
// in `debug_text`.
void write(std::string& out, const command::Drum& c) {
  out += "Drum { ";
  out += "edit: ";
  value(out, c.edit);
  out += ", gesture: ";
  value(out, c.gesture);
  out += ", expected_revision: ";
  value(out, c.expected_revision);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::DrumSample& c) {
  out += "DrumSample { ";
  out += "action: ";
  value(out, c.action);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

void write(std::string& out, const command::DrumFill& c) {
  out += "DrumFill(";
  value(out, c.on);
  out += ")";
}

void write(std::string& out, const command::Rack& c) {
  out += "Rack { ";
  out += "action: ";
  value(out, c.action);
  out += ", gesture: ";
  value(out, c.gesture);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

// An erasing hit prints under the same name as a played one; only the `erase` field tells them
// apart.
void write(std::string& out, const command::DrumHit& c) {
  out += "DrumHit { ";
  out += "pad: ";
  value(out, c.pad);
  out += ", velocity: ";
  value(out, c.velocity);
  out += ", quantize: ";
  value(out, c.quantize);
  out += ", strength: ";
  value(out, c.strength);
  out += ", erase: ";
  value(out, c.erase);
  out += " }";
}

void write(std::string& out, const command::Sound& c) {
  out += "Sound { ";
  out += "action: ";
  value(out, c.action);
  out += ", reply: ";
  value(out, c.reply);
  out += " }";
}

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. The command must hold an alternative, because the index of a valueless variant lies
// outside the array.
const char* name(const Command& command) noexcept { return names[command.index()]; }

std::string debug_text(const Command& command) {
  std::string out;
  // The lambda is compiled once for each command type and overload resolution picks the `write`
  // for it, so a command type added without an overload fails to compile here.
  std::visit([&out](const auto& c) { write(out, c); }, command);
  return out;
}

// The special cases come first and each returns, so a command that needs a shorter trace must be
// handled before the last line, which prints it in full.
std::string trace_text(const Command& command) {
  // The name alone: the document the command carries is left out of the trace.
  if (std::holds_alternative<command::InitializePreferences>(command)) return "InitializePreferences";
  if (const auto* load = std::get_if<command::LoadLoop>(&command)) {
    (void)load;
    return "LoadLoop";
  }
  if (std::holds_alternative<command::Drum>(command)) return "Drum";
  if (const auto* edit = std::get_if<command::EditLoop>(&command)) {
    // A commit with revision 7 and three edits traces as EditLoop(revision=7, notes=3).
    return "EditLoop(revision=" + std::to_string(edit->commit.revision) +
           ", notes=" + std::to_string(edit->commit.edits.size()) + ")";
  }
  if (const auto* action = std::get_if<command::NoteAction>(&command)) {
    // Stays 0 for an action of another kind than Edit, so notes=0 in a trace does not by itself
    // mean an empty edit.
    std::size_t notes = 0;
    if (const auto* edit = std::get_if<vorn_core::timeline_notes::commands::NoteAction::Edit>(&action->action.kind)) {
      notes = edit->edits.size();
    }
    return "NoteAction(revision=" + std::to_string(action->revision) + ", notes=" + std::to_string(notes) + ")";
  }
  if (std::holds_alternative<command::Loop>(command) || std::holds_alternative<command::LoopRequest>(command)) {
    // The condition above admits just the two types for which `looper_command` returns a pointer,
    // so it is not null here. Both types trace as Loop(...), with nothing to tell them apart.
    const auto& looped = *looper_command(command);
    using L = vorn_core::looper::Command;
    const auto& kind = looped.kind;
    // Stop is missing from the list below, so without this line it would trace as a number.
    if (std::holds_alternative<L::Stop>(kind)) return "Loop(Stop)";
    // These kinds are traced with the looper's full text; a kind added to the looper traces as a
    // number until it is listed here.
    const bool full = std::holds_alternative<L::Record>(kind) || std::holds_alternative<L::Play>(kind) ||
                      std::holds_alternative<L::Undo>(kind) || std::holds_alternative<L::Redo>(kind) ||
                      std::holds_alternative<L::Clear>(kind) || std::holds_alternative<L::Arm>(kind) ||
                      std::holds_alternative<L::Mute>(kind) || std::holds_alternative<L::Solo>(kind) ||
                      std::holds_alternative<L::SetLoop>(kind);
    if (full) return "Loop(" + vorn_core::looper::debug_text(looped) + ")";
    // The number is the kind's place in the looper's variant, counted from 0, so the fourth
    // alternative gives Loop(Discriminant(3)). It shifts when the alternatives are reordered.
    return "Loop(Discriminant(" + std::to_string(kind.index()) + "))";
  }
  return debug_text(command);
}

// The result points into `command` itself, so it is valid only while that object lives and keeps
// the same alternative. Null means that the command wraps no looper command; a caller that has not
// checked the type must test for it.
const vorn_core::looper::Command* looper_command(const Command& command) noexcept {
  if (const auto* loop = std::get_if<command::Loop>(&command)) return &loop->command;
  if (const auto* request = std::get_if<command::LoopRequest>(&command)) return &request->command;
  return nullptr;
}

// Goes by the kind alone, whatever the rest of the command says; `can_resume_output` relies on it
// for Loop commands.
bool sounds_loop(const vorn_core::looper::Command& command) noexcept {
  using L = vorn_core::looper::Command;
  return std::holds_alternative<L::Record>(command.kind) || std::holds_alternative<L::Play>(command.kind);
}

// Decides by the held type, then for some types by the field that separates a sounding action from
// a silent one. A type without a branch gives false, so a new command that should resume output
// has to be added here.
bool can_resume_output(const Command& command) noexcept {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Play> || std::is_same_v<C, command::On>) {
          return true;
        } else if constexpr (std::is_same_v<C, command::NormalizedOn> || std::is_same_v<C, command::PositionedOn> ||
                             std::is_same_v<C, command::AuditionOn>) {
          // A note at velocity 0 does not count: 0.0 gives false and 0.01 gives true.
          return c.velocity > 0.0;
        } else if constexpr (std::is_same_v<C, command::ChordPlate>) {
          // Pressing the plate counts, letting it go does not.
          return c.down;
        } else if constexpr (std::is_same_v<C, command::ClickAction>) {
          return std::holds_alternative<vorn_core::click_controller::command::Start>(c.command);
        } else if constexpr (std::is_same_v<C, command::Loop>) {
          return sounds_loop(c.command);
        } else if constexpr (std::is_same_v<C, command::Recall>) {
          // Listen is the one recall action that counts.
          return std::holds_alternative<vorn_core::recall::RecallAction::Listen>(c.action.kind);
        } else if constexpr (std::is_same_v<C, command::DrumHit>) {
          // Erasing rules the hit out at any velocity: 0.8 gives true without `erase` and false
          // with it.
          return !c.erase && c.velocity > 0.0;
        } else {
          return false;
        }
      },
      command);
}

// A looper Stop counts in either wrapper, Loop or LoopRequest, because `looper_command` unwraps
// both.
bool cuts_output(const Command& command) noexcept {
  if (std::holds_alternative<command::MidiPanic>(command) || std::holds_alternative<command::Stop>(command)) return true;
  const auto* looped = looper_command(command);
  // The pointer is null for a command that wraps no looper command, so it is tested before its
  // kind is read.
  return looped && std::holds_alternative<vorn_core::looper::Command::Stop>(looped->kind);
}

// Goes by type alone, unlike `can_resume_output`: a NormalizedOn at velocity 0 gives true here and
// false there. Choosing an instrument counts as well, though it plays no note itself.
bool sounding_gesture(const Command& command) noexcept {
  return std::holds_alternative<command::On>(command) || std::holds_alternative<command::NormalizedOn>(command) ||
         std::holds_alternative<command::PositionedOn>(command) || std::holds_alternative<command::Drag>(command) ||
         std::holds_alternative<command::Bend>(command) || std::holds_alternative<command::AuditionOn>(command) ||
         std::holds_alternative<command::SelectInstrument>(command) ||
         std::holds_alternative<command::TrackInstrument>(command) || std::holds_alternative<command::DrumHit>(command);
}

// Not the opposite of `sounding_gesture`. No type is in both lists, but many are in neither, such
// as Tempo, or ChordPlate even when its `down` is false, so a false here does not mean that a
// gesture is sounding.
bool ending_gesture(const Command& command) noexcept {
  return std::holds_alternative<command::Off>(command) || std::holds_alternative<command::ReleasePlayer>(command) ||
         std::holds_alternative<command::AuditionOff>(command);
}

}  // namespace vorn_native_window::session
