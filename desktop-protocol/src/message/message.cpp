/*
 * Decodes one tagged JSON command into a typed Message: read::tagged turns the tag into its
 * position in the tag table, the switch picks the case with that number, and the shared helper
 * fills that variant's struct field by field. Tag position, case number and place in Message::Kind
 * are the same number, and the tag lookup uses it the other way, from a variant's index back to
 * its name. A failed step ends the read with its error, so no half-filled message comes out. The
 * age calculation stands apart from decoding and works on a message already built. The tables are
 * constants, so calls share no changing state.
 */
#include "desktop-protocol/src/message/message.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "base/src/invariant.h"
#include "core/src/drum_machine/document.h"
#include "desktop-protocol/src/message/read.h"

namespace vorn_desktop_protocol {
namespace json = vorn_base::json;
namespace strict = vorn_core::strict;
using json::Value;
using strict::Fields;
using strict::Read;
using namespace std::string_view_literals;

namespace {

// The position of a name is its meaning: "on" is entry 18, so it is decoded by case 18 and must be
// alternative 18 of Message::Kind. Adding a tag at the end, with its alternative and case, leaves
// the existing numbers alone; inserting one in the middle shifts every case after it.
constexpr std::array tags{"initialize"sv,
                          "ensure"sv,
                          "chooseOutput"sv,
                          "testOutput"sv,
                          "selectOutput"sv,
                          "outputBuffer"sv,
                          "midiConnect"sv,
                          "midiDisconnect"sv,
                          "midiRefresh"sv,
                          "midiSelect"sv,
                          "midiConfigure"sv,
                          "midiPanic"sv,
                          "midiReset"sv,
                          "edit"sv,
                          "recall"sv,
                          "captureLoop"sv,
                          "captureMusic"sv,
                          "loadLoop"sv,
                          "on"sv,
                          "off"sv,
                          "release"sv,
                          "chords"sv,
                          "chordPlate"sv,
                          "auditionOn"sv,
                          "auditionOff"sv,
                          "drag"sv,
                          "bend"sv,
                          "monitor"sv,
                          "instrument"sv,
                          "trackInstrument"sv,
                          "organ"sv,
                          "scene"sv,
                          "sound"sv,
                          "tempo"sv,
                          "countIn"sv,
                          "click"sv,
                          "metering"sv,
                          "spectrum"sv,
                          "loop"sv,
                          "renameTrack"sv,
                          "mixer"sv,
                          "trackKind"sv,
                          "audioInput"sv,
                          "audioClearClip"sv,
                          "audioArm"sv,
                          "audioDevice"sv,
                          "audioRefresh"sv,
                          "audioOffset"sv,
                          "audioPeaks"sv,
                          "soundFields"sv,
                          "library"sv,
                          "drum"sv,
                          "drumFill"sv,
                          "rack"sv,
                          "drumSample"sv,
                          "drumHit"sv};
// Compares the counts only. A tag added without an alternative stops the build, but two tags
// swapped in one list still compile, so the order has to be kept by hand.
static_assert(tags.size() == std::variant_size_v<Message::Kind>);

// N has to equal the number of keys written. One key too many does not compile, while one too few
// leaves an empty name at the end of the array.
template <std::size_t N>
using Names = std::array<std::string_view, N>;
using M = Message;

// Listed in the order of the TrackKind enumerators, because the position found here is cast
// straight to that enum.
constexpr std::array track_kinds{"midi"sv, "audio"sv};

// Has the same shape as the strict readers, so the "trackKind" case can hand it to a required
// field. A name outside the two listed is an error, not a default kind.
Read<vorn_core::loop_format::TrackKind> track_kind(const Value& v) {
  VORN_TRY(i, strict::unit_variant(v, track_kinds));
  // "midi" is position 0 and "audio" is position 1; the cast gives the enumerator with that value,
  // so reordering either side would silently exchange the kinds.
  return static_cast<vorn_core::loop_format::TrackKind>(i);
}

// The common path for every variant that has fields. The caller names T; N and Fill are deduced.
// The fill callback addresses fields by their position in names, and first is handed on unchanged
// from the tag reader. The T{} default is used only when no blank is given, so a variant whose
// action needs a chosen starting value passes its own.
template <typename T, std::size_t N, typename Fill>
Read<Message> fields(const Value& v, std::size_t first, std::string_view member, const Names<N>& names, Fill fill,
                     T blank = T{}) {
  // The member string serves only the label in error text, for example "struct variant
  // Message::Drag". The key "type" is passed along because in an object the tag sits beside the
  // fields and is not one of them.
  VORN_TRY(m, read::record_of<T>(v, first, names, "struct variant Message::" + std::string(member), "type", fill,
                                 std::move(blank)));
  // The alternative is chosen by the type T, not by the case number. A case that named the wrong
  // struct would still compile, and the message would then report another tag.
  return Message{std::move(m)};
}

}  // namespace

// Each case either returns a message with no fields or goes through the helper with its struct,
// its keys and a callback. Only types and presence are settled here; limits such as a sensible
// tempo or an existing track are not passed to the readers.
Read<Message> Message::read(const Value& value) {
  // Runs before any field is looked at, since the tag decides which keys are allowed. An unknown
  // or unreadable tag ends the read here.
  VORN_TRY(t, read::tagged(value, "type", tags, "Message"));
  switch (t.variant) {
    case 0:
      return fields<M::Initialize>(value, t.first, "Initialize", Names<1>{"settings"}, [](Fields& f, M::Initialize& m) {
        // Kept as raw JSON, so its contents are not checked against any record at this point.
        m.settings = f.required<vorn_base::json::Value>(0, read::any);
      });
    case 1:
      // Variants without fields return straight away and skip the helper, which is where keys are
      // checked.
      return Message{M::Ensure{}};
    case 2:
      return fields<M::ChooseOutput>(value, t.first, "ChooseOutput", Names<2>{"x", "y"},
                                     [](Fields& f, M::ChooseOutput& m) {
                                       // The number is the position in the names list: 0 is "x"
                                       // and 1 is "y". The key given to finite_at repeats the name
                                       // from that list, so renaming a key means changing both.
                                       m.x = f.required<double>(0, read::finite_at("x"));
                                       m.y = f.required<double>(1, read::finite_at("y"));
                                     });
    case 3:
      return Message{M::TestOutput{}};
    case 4:
      // A missing or null "deviceId" is accepted and leaves device_id empty, which stays distinct
      // from an empty string.
      return fields<M::SelectOutput>(
          value, t.first, "SelectOutput", Names<1>{"deviceId"},
          [](Fields& f, M::SelectOutput& m) { m.device_id = f.optional<std::string>(0, strict::string); });
    case 5:
      return fields<M::OutputBuffer>(
          value, t.first, "OutputBuffer", Names<1>{"step"},
          [](Fields& f, M::OutputBuffer& m) { m.step = f.required<std::uint32_t>(0, strict::u32); });
    case 6:
      return fields<M::MidiConnect>(
          value, t.first, "MidiConnect", Names<1>{"chosen"}, [](Fields& f, M::MidiConnect& m) {
            // A given device is read whole by its own reader; a fault inside it refuses the
            // message and is not treated as no device chosen.
            m.chosen = f.optional<vorn_core::midi_input::NativeDevice>(0, vorn_core::midi_input::read_device);
          });
    case 7:
      return Message{M::MidiDisconnect{}};
    case 8:
      return Message{M::MidiRefresh{}};
    case 9:
      return fields<M::MidiSelect>(value, t.first, "MidiSelect", Names<1>{"id"}, [](Fields& f, M::MidiSelect& m) {
        m.id = f.required<std::string>(0, strict::string);
      });
    case 10:
      return fields<M::MidiConfigure>(
          value, t.first, "MidiConfigure", Names<1>{"configuration"}, [](Fields& f, M::MidiConfigure& m) {
            // The nested configuration is decoded by the MIDI input code's own reader, so its
            // rules change there and not here.
            m.configuration =
                f.required<vorn_core::midi_input::NativeConfiguration>(0, vorn_core::midi_input::read_configuration);
          });
    case 11:
      return Message{M::MidiPanic{}};
    case 12:
      return Message{M::MidiReset{}};
    case 13:
      return fields<M::Edit>(value, t.first, "Edit", Names<2>{"revision", "action"}, [](Fields& f, M::Edit& m) {
        // In the array form the order of the names is the wire order: ["edit", 7, action] gives
        // revision 7, then reads the action.
        m.revision = f.required<std::uint64_t>(0, strict::u64);
        m.action = f.required<vorn_core::timeline_notes::wire::TimelineAction>(
            1, vorn_core::timeline_notes::wire::TimelineAction::read);
      });
    case 14:
      return fields<M::Recall>(value, t.first, "Recall", Names<1>{"action"}, [](Fields& f, M::Recall& m) {
        m.action = f.required<vorn_core::recall::RecallAction>(0, vorn_core::recall::read_action);
      });
    case 15:
      return Message{M::CaptureLoop{}};
    case 16:
      return Message{M::CaptureMusic{}};
    case 17:
      return fields<M::LoadLoop>(value, t.first, "LoadLoop", Names<4>{"requestId", "guard", "tempo", "document"},
                                 [](Fields& f, M::LoadLoop& m) {
                                   m.request_id = f.required<std::string>(0, strict::string);
                                   // The guard is a record of its own, read by
                                   // LoopLoadGuard::read. It is required, so a load cannot be
                                   // decoded without the revisions it was based on.
                                   m.guard = f.required<LoopLoadGuard>(1, LoopLoadGuard::read);
                                   m.tempo = f.required<double>(2, read::finite_at("tempo"));
                                   // The document stays undecoded JSON. A message that decodes
                                   // well therefore says nothing yet about whether the loop inside
                                   // it can be loaded.
                                   m.document = f.required<vorn_base::json::Value>(3, read::any);
                                 });
    case 18:
      return fields<M::On>(value, t.first, "On", Names<5>{"midi", "velocity", "x", "y", "age"},
                           [](Fields& f, M::On& m) {
                             // The note number is bounded only by its eight-bit type, 0 to 255.
                             m.midi = f.required<std::uint8_t>(0, strict::u8);
                             m.velocity = f.required<double>(1, read::finite_at("velocity"));
                             // Position and age are separate options: a note may carry "x" without
                             // "y", and an absent one stays empty instead of becoming 0, which is
                             // a real value.
                             m.x = f.optional<double>(2, read::finite_at("x"));
                             m.y = f.optional<double>(3, read::finite_at("y"));
                             m.age = f.optional<double>(4, read::finite_at("age"));
                           });
    case 19:
      return fields<M::Off>(value, t.first, "Off", Names<2>{"midi", "age"}, [](Fields& f, M::Off& m) {
        m.midi = f.required<std::uint8_t>(0, strict::u8);
        // The age is stored as sent; played_age applies the limits later.
        m.age = f.optional<double>(1, read::finite_at("age"));
      });
    case 20:
      return Message{M::Release{}};
    case 21:
      return fields<M::Chords>(value, t.first, "Chords", Names<1>{"settings"}, [](Fields& f, M::Chords& m) {
        m.settings = f.required<vorn_core::chords::Settings>(0, vorn_core::chords::read_settings);
      });
    case 22:
      return fields<M::ChordPlate>(
          value, t.first, "ChordPlate", Names<3>{"button", "down", "tap"}, [](Fields& f, M::ChordPlate& m) {
            m.button = f.required<vorn_core::chords::Button>(0, vorn_core::chords::read_button);
            m.down = f.required<bool>(1, strict::boolean);
            // Three outcomes are kept apart: true, false and not given.
            m.tap = f.optional<bool>(2, strict::boolean);
          });
    case 23:
      return fields<M::AuditionOn>(value, t.first, "AuditionOn", Names<3>{"track", "midi", "velocity"},
                                   [](Fields& f, M::AuditionOn& m) {
                                     // Track and note share a type, so only their order tells them
                                     // apart in the array form: ["auditionOn", 2, 60, 0.8] is
                                     // track 2, note 60, velocity 0.8.
                                     m.track = f.required<std::uint8_t>(0, strict::u8);
                                     m.midi = f.required<std::uint8_t>(1, strict::u8);
                                     m.velocity = f.required<double>(2, read::finite_at("velocity"));
                                   });
    case 24:
      return Message{M::AuditionOff{}};
    case 25:
      return fields<M::Drag>(value, t.first, "Drag", Names<5>{"midi", "x", "y", "bend", "voice"},
                             [](Fields& f, M::Drag& m) {
                               // Every field is required here, unlike "on", where the position may
                               // be left out.
                               m.midi = f.required<std::uint8_t>(0, strict::u8);
                               m.x = f.required<double>(1, read::finite_at("x"));
                               m.y = f.required<double>(2, read::finite_at("y"));
                               m.bend = f.required<double>(3, read::finite_at("bend"));
                               m.voice = f.required<std::uint32_t>(4, strict::u32);
                             });
    case 26:
      return fields<M::Bend>(value, t.first, "Bend", Names<1>{"semitones"}, [](Fields& f, M::Bend& m) {
        m.semitones = f.required<double>(0, read::finite_at("semitones"));
      });
    case 27:
      return fields<M::Monitor>(value, t.first, "Monitor", Names<1>{"enabled"},
                                [](Fields& f, M::Monitor& m) { m.enabled = f.required<bool>(0, strict::boolean); });
    case 28:
      return fields<M::Instrument>(value, t.first, "Instrument", Names<1>{"id"}, [](Fields& f, M::Instrument& m) {
        m.id = f.required<std::string>(0, strict::string);
      });
    case 29:
      return fields<M::TrackInstrument>(value, t.first, "TrackInstrument", Names<2>{"track", "id"},
                                        [](Fields& f, M::TrackInstrument& m) {
                                          m.track = f.required<std::uint8_t>(0, strict::u8);
                                          m.id = f.required<std::string>(1, strict::string);
                                        });
    case 30:
      return fields<M::Organ>(value, t.first, "Organ", Names<3>{"registration", "chorus", "rotary"},
                              [](Fields& f, M::Organ& m) {
                                // The three settings are carried as plain text; no list of
                                // permitted names is consulted here.
                                m.registration = f.required<std::string>(0, strict::string);
                                m.chorus = f.required<std::string>(1, strict::string);
                                m.rotary = f.required<std::string>(2, strict::string);
                              });
    case 31:
      return fields<M::Scene>(value, t.first, "Scene", Names<2>{"scene", "chosen"}, [](Fields& f, M::Scene& m) {
        // The scene is passed on as raw JSON, while "chosen" is decoded and must be given.
        m.scene = f.required<vorn_base::json::Value>(0, read::any);
        m.chosen = f.required<bool>(1, strict::boolean);
      });
    case 32:
      return fields<M::Sound>(value, t.first, "Sound", Names<5>{"attack", "release", "brightness", "volume", "reverb"},
                              [](Fields& f, M::Sound& m) {
                                // All five are doubles, so the compiler cannot notice two
                                // exchanged positions. Keep the numbers in step with the names
                                // list when adding or moving one.
                                m.attack = f.required<double>(0, read::finite_at("attack"));
                                m.release = f.required<double>(1, read::finite_at("release"));
                                m.brightness = f.required<double>(2, read::finite_at("brightness"));
                                m.volume = f.required<double>(3, read::finite_at("volume"));
                                m.reverb = f.required<double>(4, read::finite_at("reverb"));
                              });
    case 33:
      return fields<M::Tempo>(value, t.first, "Tempo", Names<1>{"bpm"},
                              [](Fields& f, M::Tempo& m) { m.bpm = f.required<double>(0, read::finite_at("bpm")); });
    case 34:
      return fields<M::CountIn>(value, t.first, "CountIn", Names<1>{"bars"},
                                [](Fields& f, M::CountIn& m) { m.bars = f.required<std::uint8_t>(0, strict::u8); });
    case 35:
      return fields<M::Click>(value, t.first, "Click", Names<2>{"action", "enabled"}, [](Fields& f, M::Click& m) {
        // Both keys are optional, so a "click" with neither still decodes, to two empty options.
        m.action = f.optional<std::string>(0, strict::string);
        m.enabled = f.optional<bool>(1, strict::boolean);
      });
    case 36:
      return fields<M::Metering>(value, t.first, "Metering", Names<1>{"enabled"},
                                 [](Fields& f, M::Metering& m) { m.enabled = f.required<bool>(0, strict::boolean); });
    case 37:
      return fields<M::Spectrum>(value, t.first, "Spectrum", Names<1>{"strip"}, [](Fields& f, M::Spectrum& m) {
        // No strip and strip 0 are different messages: the first leaves the option empty, the
        // second holds 0.
        m.strip = f.optional<std::uint64_t>(0, strict::u64);
      });
    case 38:
      return fields<M::Loop>(value, t.first, "Loop", Names<4>{"action", "track", "value", "ticket"},
                             [](Fields& f, M::Loop& m) {
                               // The action is required but kept as text, and the other fields are
                               // optional whatever the action is. No check here ties an action to
                               // the fields it uses.
                               m.action = f.required<std::string>(0, strict::string);
                               m.track = f.optional<std::uint8_t>(1, strict::u8);
                               m.value = f.optional<double>(2, read::finite_at("value"));
                               m.ticket = f.optional<std::uint32_t>(3, strict::u32);
                             });
    case 39:
      return fields<M::RenameTrack>(value, t.first, "RenameTrack", Names<2>{"track", "name"},
                                    [](Fields& f, M::RenameTrack& m) {
                                      m.track = f.required<std::uint8_t>(0, strict::u8);
                                      // A null name and an empty name differ: null leaves the
                                      // option empty, "" stores an empty string.
                                      m.name = f.optional<std::string>(1, strict::string);
                                    });
    case 40:
      return fields<M::Mixer>(value, t.first, "Mixer", Names<3>{"strip", "key", "value"}, [](Fields& f, M::Mixer& m) {
        // Strips are read as 64-bit numbers, while tracks elsewhere in these messages are
        // eight-bit; the two are not interchangeable without a range check.
        m.strip = f.required<std::uint64_t>(0, strict::u64);
        m.key = f.required<std::string>(1, strict::string);
        m.value = f.required<double>(2, read::finite_at("value"));
      });
    case 41:
      return fields<M::TrackKind>(value, t.first, "TrackKind", Names<2>{"track", "kind"},
                                  [](Fields& f, M::TrackKind& m) {
                                    m.track = f.required<std::uint8_t>(0, strict::u8);
                                    m.kind = f.required<vorn_core::loop_format::TrackKind>(1, track_kind);
                                  });
    case 42:
      return fields<M::AudioInput>(value, t.first, "AudioInput",
                                   Names<5>{"track", "source", "monitor", "firstChannel", "gainDb"},
                                   [](Fields& f, M::AudioInput& m) {
                                     m.track = f.required<std::uint8_t>(0, strict::u8);
                                     // Only the track is required. Each other setting stays empty
                                     // when not given, so a receiver can tell an untouched monitor
                                     // or gain from one set to false or 0.
                                     m.source = f.optional<AudioSource>(1, read_audio_source);
                                     m.monitor = f.optional<bool>(2, strict::boolean);
                                     m.first_channel = f.optional<std::uint32_t>(3, strict::u32);
                                     m.gain_db = f.optional<double>(4, read::finite_at("gainDb"));
                                   });
    case 43:
      // The track may be left out, and an empty option must not be read as track 0.
      return fields<M::AudioClearClip>(
          value, t.first, "AudioClearClip", Names<1>{"track"},
          [](Fields& f, M::AudioClearClip& m) { m.track = f.optional<std::uint8_t>(0, strict::u8); });
    case 44:
      return fields<M::AudioArm>(value, t.first, "AudioArm", Names<1>{"enabled"},
                                 [](Fields& f, M::AudioArm& m) { m.enabled = f.required<bool>(0, strict::boolean); });
    case 45:
      return fields<M::AudioDevice>(
          value, t.first, "AudioDevice", Names<1>{"deviceId"},
          [](Fields& f, M::AudioDevice& m) { m.device_id = f.optional<std::string>(0, strict::string); });
    case 46:
      return Message{M::AudioRefresh{}};
    case 47:
      return fields<M::AudioOffset>(value, t.first, "AudioOffset", Names<1>{"ms"}, [](Fields& f, M::AudioOffset& m) {
        // No limit is applied to the offset here, in contrast to a gesture's age, which played_age
        // cuts at 1000 ms.
        m.ms = f.required<double>(0, read::finite_at("ms"));
      });
    case 48:
      return fields<M::AudioPeaks>(value, t.first, "AudioPeaks", Names<1>{"id"}, [](Fields& f, M::AudioPeaks& m) {
        m.id = f.required<std::string>(0, strict::string);
      });
    case 49:
      return fields<M::SoundFields>(
          value, t.first, "SoundFields", Names<1>{"action"},
          [](Fields& f, M::SoundFields& m) {
            // The third argument gives required a ready SoundAction built from the first variant.
            // The same value starts the blank record passed after the callback, so both places
            // change together.
            m.action = f.required<SoundAction>(0, SoundAction::read, read::first_variant<SoundAction>());
          },
          M::SoundFields{read::first_variant<SoundAction>()});
    case 50:
      return Message{M::Library{}};
    case 51:
      return fields<M::Drum>(
          value, t.first, "Drum", Names<2>{"edit", "gesture"},
          [](Fields& f, M::Drum& m) {
            // The edit is handled like the sound action above: its first variant serves as the
            // argument here and again in the blank record. The empty braces in that blank leave
            // the gesture unset.
            m.edit = f.required<vorn_core::drum_machine::DrumEdit>(
                0, vorn_core::drum_machine::DrumEdit::read, read::first_variant<vorn_core::drum_machine::DrumEdit>());
            m.gesture = f.optional<std::uint64_t>(1, strict::u64);
          },
          M::Drum{read::first_variant<vorn_core::drum_machine::DrumEdit>(), {}});
    case 52:
      return fields<M::DrumFill>(value, t.first, "DrumFill", Names<1>{"on"},
                                 [](Fields& f, M::DrumFill& m) { m.on = f.required<bool>(0, strict::boolean); });
    case 53:
      return fields<M::Rack>(
          value, t.first, "Rack", Names<2>{"action", "gesture"},
          [](Fields& f, M::Rack& m) {
            // Follows the drum edit's pattern with the rack's own action type and reader.
            m.action = f.required<vorn_core::rack::RackAction>(0, vorn_core::rack::RackAction::read,
                                                               read::first_variant<vorn_core::rack::RackAction>());
            m.gesture = f.optional<std::uint64_t>(1, strict::u64);
          },
          M::Rack{read::first_variant<vorn_core::rack::RackAction>(), {}});
    case 54:
      return fields<M::DrumSample>(
          value, t.first, "DrumSample", Names<1>{"action"},
          [](Fields& f, M::DrumSample& m) {
            // The nested action carries its own tag under "kind", so it does not clash with the
            // outer "type".
            m.action = f.required<DrumSampleAction>(0, DrumSampleAction::read, read::first_variant<DrumSampleAction>());
          },
          M::DrumSample{read::first_variant<DrumSampleAction>()});
    case 55:
      return fields<M::DrumHit>(
          value, t.first, "DrumHit", Names<6>{"pad", "velocity", "quantize", "strength", "erase", "age"},
          [](Fields& f, M::DrumHit& m) {
            // The pad and velocity are required; the remaining four keys can each be missing or
            // null without affecting the others.
            m.pad = f.required<std::uint8_t>(0, strict::u8);
            m.velocity = f.required<double>(1, read::finite_at("velocity"));
            // An unreadable quantize value is refused, not dropped; only absent or null means
            // none.
            m.quantize = f.optional<vorn_core::drum_machine::Quantize>(2, vorn_core::drum_machine::read_quantize);
            m.strength = f.optional<double>(3, read::finite_at("strength"));
            m.erase = f.optional<bool>(4, strict::boolean);
            m.age = f.optional<double>(5, read::finite_at("age"));
          });
    default:
      break;
  }
  // The tag reader yields a position in the table, so input alone should not lead here. Reaching
  // it means a tag was added without a case.
  VORN_INVARIANT(false, "a message tag without its variant");
}

// Works for any message holding an alternative, whether read or built in code: M::On is index 18
// and gives "on". The view points at a string literal, so it outlives the message.
std::string_view tag(const Message& message) noexcept { return tags[message.kind.index()]; }

// Accepts messages built directly as well as decoded ones, so it makes its own checks on the
// number.
std::chrono::nanoseconds played_age(const Message& message) noexcept {
  // Visits whichever alternative is held and reduces it to an optional age, so the arithmetic
  // below is written once for all variants.
  const std::optional<double> age = std::visit(
      [](const auto& m) -> std::optional<double> {
        using T = std::decay_t<decltype(m)>;
        // The test must be made at compile time, because m.age does not exist in the other
        // structs. A new variant with an age returns zero until it is added to this list.
        if constexpr (std::is_same_v<T, M::On> || std::is_same_v<T, M::Off> || std::is_same_v<T, M::DrumHit>) {
          return m.age;
        } else {
          return std::nullopt;
        }
      },
      message.kind);
  // NaN fails the comparison as well: only a positive age dates a gesture.
  if (!age || !(*age > 0)) return std::chrono::nanoseconds{0};
  // Capping comes before the conversion, so a huge or infinite age never reaches llround, whose
  // result would not fit. An age of 5000 becomes 1000.
  const double ms = std::min(*age, 1000.0);
  // One millisecond is a million nanoseconds: 12.5 gives 12,500,000 and the cap gives
  // 1,000,000,000. Rounding keeps fractions of a millisecond, though an age under half a
  // nanosecond becomes zero.
  return std::chrono::nanoseconds{std::llround(ms * 1e6)};
}

}  // namespace vorn_desktop_protocol
