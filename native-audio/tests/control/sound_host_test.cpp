/*
 * Checks how a host turns the sound chosen for a song and its tracks into running effect chains.
 * Actions change the live song sound and send commands through a bounded queue to the renderer,
 * and the loop document receives the result, at once for a choice and after a delay for moves of a
 * control. Changes coming from the document go the other way and are installed by the sound step
 * of the tick. Several tests write into the live song directly to reach states the actions refuse,
 * and fill the queue to check that a refused command leaves the state as it was.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/snapshot.h"
#include "native-audio/tests/control/audio_tracks/rig.h"
#include "sound-core/src/controls.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using sound::Field;
using sound::SoundTarget;
using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace act = sound::action;
using player_controls::PlayKind;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Each note lasts one beat at pitch 60; only its id and its start beat vary.
lf::LoopNote note(double id, double beat) { return lf::LoopNote{id, beat, 1, 60, 0.5, std::nullopt}; }

// A loop of four beats with one note on each listed track.
lf::LoopData loop_of(std::vector<std::size_t> noted = {0}) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  // Each listed track gets a layer of its own, and the note's id is the track index plus one, so
  // ids do not repeat within a loop.
  for (const std::size_t t : noted) {
    lf::Layer layer;
    layer.track = static_cast<double>(t);
    layer.notes = {note(static_cast<double>(t + 1), 0)};
    loop.layers.push_back(std::move(layer));
  }
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

void load(Host& host, lf::LoopData loop) {
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  // A failed ASSERT leaves only this helper; the test that called it is marked as failed but runs
  // on.
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_FALSE(loaded->notice) << *loaded->notice;
}

// The suite clav: player macros and an attitude and environment of its own.
void put_clav(Host& host) {
  // Stores the shipped instrument under its own id, so a loop can name it as a track's instrument.
  const auto put = host.put_instrument("vorn-clav", *vorn_instrument::suite::suite("vorn-clav"));
  ASSERT_TRUE(put.has_value()) << put.error();
}

lf::FieldSound choice(std::string character, double x = 0.5, double y = 0.5) {
  lf::FieldSound f;
  f.character = std::move(character);
  f.axes = {x, y};
  return f;
}

// Reads the sound written in the loop document, as opposed to the live one in sound_host().song,
// or null when the document has none. The pointer leads into the loop, so the tests ask for it
// anew after each change.
const lf::SongSound* document_sound(const Host& host) {
  return host.loop()->song_sound ? &*host.loop()->song_sound : nullptr;
}

// A success becomes a text too, so a test that expects an error shows a plain mismatch and never
// reads the error of a successful result.
std::string error_of(const Result<sound::SoundView>& r) { return r ? std::string("(ok)") : r.error(); }

void fill_queue(Host& host) {
  // The command only takes up space. Nothing empties the queue until the rig renders, so it stays
  // full for whatever the test tries next.
  const vorn_audio_render::voice::Command filler = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  while (host.send(filler)) {
  }
}

// A library character keying track `key` (index), made from a shipped one.
json::Value keyed_character(const std::string& id, int key) {
  std::string text(*vorn_instrument::chain::character("make-room-for-the-voice"));
  const std::string from = "\"track\": 1";
  // Searching on from the next character keeps the loop finite when key is 1 and the replaced text
  // still matches. The key is an index from zero: 3 makes the character listen to the track that
  // messages call track 4.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
    text.replace(at, from.size(), "\"track\": " + std::to_string(key));
  json::Value doc = json::parse(text).value();
  doc["id"] = id;
  return doc;
}

// ---- Installation -----------------------------------------------------------

TEST(SoundInstall, TheDefaultBusProfileIsTheListedValues) {
  // The default profile leaves the signal as it is: no lowpass, gain and trim of 1, and a
  // compressor whose ratio of 1 does not reduce anything.
  const vorn_dsp::mixer::BusProfile profile{};
  EXPECT_FALSE(profile.lowpass.has_value());
  EXPECT_EQ(profile.gain, 1.0);
  EXPECT_EQ(profile.trim, 1.0);
  EXPECT_EQ(profile.compressor.threshold_db, 0.0f);
  EXPECT_EQ(profile.compressor.knee_db, 0.0f);
  EXPECT_EQ(profile.compressor.ratio, 1.0f);
  EXPECT_EQ(profile.compressor.attack, 0.003f);
  EXPECT_EQ(profile.compressor.release, 0.25f);
}

TEST(SoundInstall, AnEmptySoundIsWrittenAsNoneAndDocumentsAreCutOrPaddedToSix) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  ASSERT_NE(document_sound(host), nullptr) << "a choice is written at once";
  EXPECT_EQ(document_sound(host)->tracks[0].attitude->character, "worn-cassette");
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, std::nullopt}).has_value());
  EXPECT_EQ(document_sound(host), nullptr) << "the empty sound is written as none";
  EXPECT_EQ(host.sound_host().track_chains[0], std::nullopt);

  // The attitude sits on the last track given. With seven tracks that is index 6, which is cut
  // off, so track index 4 has none; with five it is index 4, which stays while an empty sixth
  // track is added.
  for (const std::size_t count : {7u, 5u}) {
    lf::SongSound given;
    given.tracks.resize(count);
    given.tracks[count - 1].attitude = choice("worn-cassette");
    ASSERT_TRUE(host.adopt_sound(given).has_value());
    EXPECT_EQ(host.sound_host().song.tracks.size(), 6u);
    EXPECT_EQ(host.sound_host().stored.tracks.size(), 6u);
    EXPECT_EQ(host.sound_host().song.tracks[4].attitude.has_value(), count == 5) << count;
  }
}

TEST(SoundInstall, TheAudioTracksLearnEachTracksCharacterNames) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  vorn_test::audio_tracks::Rig parts;
  parts.host->add(vorn_test::FakeInputSpec{});
  ASSERT_TRUE(host.attach_audio_tracks({std::move(parts.clips.control), std::move(parts.rings.processor),
                                        std::move(parts.rings.record), parts.rings.shared, parts.routes, parts.anchor},
                                       parts.host));
  const audio_tracks::AudioTracks& tracks = **host.audio_tracks();
  load(host, loop_of());
  using Names = audio_tracks::AudioTracks::SoundNames;
  EXPECT_EQ(tracks.sound_names(0), Names{});
  const std::uint64_t before = tracks.revision();
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  // The first name is the track's attitude and the second its environment, which was not chosen.
  EXPECT_EQ(tracks.sound_names(0), (Names{"worn-cassette", std::nullopt}));
  EXPECT_EQ(tracks.sound_names(1), Names{});
  const std::uint64_t named = tracks.revision();
  EXPECT_GT(named, before);
  // Moving the axes changes the sound but not the character, so the names and with them the audio
  // tracks' revision stay. The play gives the ticks time to pass the change on and to write the
  // document.
  ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.2, 0.7}).has_value());
  ASSERT_TRUE(rig.play(0.3).has_value());
  EXPECT_EQ(tracks.revision(), named) << "the same names change nothing";
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, std::nullopt}).has_value());
  EXPECT_EQ(tracks.sound_names(0), Names{});
  EXPECT_GT(tracks.revision(), named);
}

TEST(SoundInstall, KeyedAttitudesNameTheTracksTheyListenTo) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  // The shipped one listens to track 2.
  const auto own = host.sound(act::Choose{SoundTarget::track(1), Field::Attitude, "make-room-for-the-voice"});
  EXPECT_EQ(error_of(own), "This attitude listens to track 2. Give it to the other track.");
  EXPECT_FALSE(host.sound_host().song.tracks[1].attitude.has_value()) << "the live sound is restored";

  // A key of 0 listens to the first track. Together with the shipped character on that track,
  // which listens to the second, it would close a circle.
  const std::vector<json::Value> library{keyed_character("listens-to-one", 0)};
  const auto set = host.set_library_characters(library);
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "make-room-for-the-voice"}).has_value());
  // The first track already listens to the second, so letting the second listen back is refused.
  const auto back = host.sound(act::Choose{SoundTarget::track(1), Field::Attitude, "listens-to-one"});
  EXPECT_EQ(error_of(back), "Track 1 already listens to this track; two tracks cannot duck each other.");
}

TEST(SoundInstall, AdoptionNotesTheTracksItCouldNotInstallAndKeepsTheirControls) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  lf::SongSound given;
  given.tracks.resize(6);
  given.tracks[0].attitude = choice("worn-cassette");
  given.tracks[2].attitude = choice("no-such-thing");
  // The controls belong to the track's instrument and not to its attitude, so they must outlive an
  // attitude that cannot be installed.
  given.tracks[2].controls = lf::TrackControls{"vorn-clav", {{"k1", 0.5}}};
  // Adoption succeeds although one track's character is unknown: the other tracks are installed
  // and the failure is left in the notice.
  ASSERT_TRUE(host.adopt_sound(given).has_value());
  const auto& s = host.sound_host();
  EXPECT_EQ(s.notice, "Track 3: There is no character called no-such-thing.");
  EXPECT_TRUE(s.track_chains[0].has_value());
  EXPECT_FALSE(s.track_chains[2].has_value());
  EXPECT_FALSE(s.song.tracks[2].attitude.has_value());
  EXPECT_EQ(s.song.tracks[2].controls, given.tracks[2].controls);
  // The live song drops the unknown attitude while the stored copy keeps it. The copy mirrors the
  // document, so the name is not lost and can be installed if the character turns up later.
  EXPECT_EQ(s.stored.tracks[2].attitude, given.tracks[2].attitude) << "the stored sound keeps the document's";

  given.environment = choice("no-such-room");
  ASSERT_TRUE(host.adopt_sound(given).has_value());
  // The song's own environment is reported before the tracks, and both failures share one notice.
  EXPECT_EQ(host.sound_host().notice,
            "There is no character called no-such-room. Track 3: There is no character called no-such-thing.");
}

TEST(SoundInstall, AFullQueueRefusesTheInstallationAndChangesNothing) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  // The serial and the installed state are copied before the refused choice, since comparing them
  // afterwards is what shows that the running chain was not replaced.
  const auto generation = host.sound_host().track_chains[0]->serial;
  const auto installed = host.sound_host().installed[0];
  fill_queue(host);
  const auto refused = host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "dusty-vinyl"});
  EXPECT_EQ(error_of(refused), "Control queue full; the track's sound was not changed.");
  EXPECT_EQ(host.sound_host().track_chains[0]->serial, generation);
  EXPECT_EQ(host.sound_host().installed[0], installed);
  EXPECT_EQ(host.sound_host().song.tracks[0].attitude->character, "worn-cassette");
  // The song's environment takes another path with its own message, and it too must leave no chain
  // behind when the queue is full.
  const auto song = host.sound(act::Choose{SoundTarget::song(), Field::Environment, "big-hall"});
  EXPECT_EQ(error_of(song), "Control queue full; the song's environment was not changed.");
  EXPECT_FALSE(host.sound_host().environment_chain.has_value());
}

TEST(SoundInstall, ARackTakenAwayKeepsTheBusSettingsItWasHeardWith) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  lf::LoopData loop = loop_of({1});
  // This instrument has no chain of its own, so without a rack the track has nothing that would
  // need its own bus settings.
  loop.instruments[1] = "rhodes";
  load(host, std::move(loop));
  // Reads the settings from the renderer's mixer, not from the host, so a tick must render before
  // a change shows here. The lambda returns a copy, so heard keeps the values from before the rack
  // is removed.
  const auto profile = [&] { return rig.renderer->mixer().bus(vorn_audio_render::first_track_bus + 1).profile; };
  const auto tick = [&] { ASSERT_TRUE(rig.play(0.02).has_value()); };
  tick();
  EXPECT_EQ(profile().gain, 1.0) << "a plain track's bus is not its own";

  const auto put = [&](std::optional<lf::Rack> rack) {
    const auto answered = vorn_test::host::put_rack(host, lf::RackStrip::for_track(1), std::move(rack));
    ASSERT_TRUE(answered.has_value()) << answered.error();
    ASSERT_TRUE(*answered);
  };
  put(vorn_test::host::rack_of({"amp"}));
  tick();
  const vorn_dsp::mixer::BusProfile heard = profile();
  EXPECT_NE(heard.gain, 1.0) << "the rack plays through the instrument's bus settings";
  ASSERT_TRUE(heard.lowpass.has_value());

  put(std::nullopt);
  tick();
  // The installation stays in place with its rack flag off. Dropping it entirely would put the bus
  // back to its plain settings, and the track's level and tone would jump.
  ASSERT_TRUE(host.sound_host().installed[1].has_value());
  ASSERT_FALSE(host.sound_host().installed[1]->rack);
  EXPECT_EQ(profile().gain, heard.gain);
  EXPECT_EQ(profile().lowpass, heard.lowpass);
  EXPECT_EQ(profile().trim, heard.trim);
}

TEST(SoundInstall, SettlingIsASecondOfSilenceAsTheRendererRunsIt) {
  const auto plate = vorn_instrument::chain::compile_character(*vorn_instrument::chain::character("seventies-plate"));
  ASSERT_TRUE(plate.has_value());
  // The organ's own chain, the costliest shipped: settled from silence it
  // comes to rest, so the second costs little more than its resting steps.
  const auto organ = vorn_instrument::compile::compile(*vorn_instrument::suite::suite("vorn-organ"));
  ASSERT_TRUE(organ.has_value() && organ->chain.has_value());
  for (const vorn_instrument::chain::CompiledChain* compiled : {&plate->chain, &*organ->chain}) {
    vorn_instrument::chain::NoFiles none;
    const auto position = compiled->default_position();
    // Three equal chains take different ways through the same second of silence: the host's
    // settle, one block of 48000 frames, and 48000 single frames. If settle took a shortcut that
    // altered the state, the frames played afterwards would differ.
    auto settled = vorn_instrument::chain::prepare(*compiled, position, none, vorn_base::ProcessSpec{48000.0});
    auto twin = vorn_instrument::chain::prepare(*compiled, position, none, vorn_base::ProcessSpec{48000.0});
    auto framed = vorn_instrument::chain::prepare(*compiled, position, none, vorn_base::ProcessSpec{48000.0});
    ASSERT_TRUE(settled && twin && framed);
    sound::settle(**settled, 48000.0);
    std::vector<vorn_base::Frame> silence(48000);
    (*twin)->process_block(silence);
    for (int i = 0; i < 48000; ++i) (void)(*framed)->process({}, {});
    // Only the organ's chain is expected to come to rest within that second; nothing is claimed
    // for the plate.
    if (compiled == &*organ->chain) {
      EXPECT_TRUE((*settled)->resting());
    }
    std::vector<vorn_base::Frame> a(512), b(512), c(512);
    // The left side is a sine of about 126 frames a cycle, so 512 frames hold about four cycles;
    // the right side is constant. The two sides thus carry different signals.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = c[i] = {std::sin(0.05f * static_cast<float>(i)), 0.25f};
    // The settled chain now runs frame by frame and the other two by block, so the comparison also
    // covers the two ways of processing against each other.
    for (auto& f : a) f = (*settled)->process(f, {});
    (*twin)->process_block(b);
    (*framed)->process_block(c);
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Comparing the bits instead of the values lets no rounding difference pass and tells 0 from
      // -0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].left), std::bit_cast<std::uint32_t>(b[i].left)) << "frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].right), std::bit_cast<std::uint32_t>(b[i].right)) << "frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].left), std::bit_cast<std::uint32_t>(c[i].left)) << "frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i].right), std::bit_cast<std::uint32_t>(c[i].right)) << "frame " << i;
    }
  }
}

// ---- The Sound panel ----------------------------------------------------------

TEST(SoundPanel, AxesAreClampedAndANumberIsRequired) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  const auto moved = host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 1.7, -0.2});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  ASSERT_EQ(moved->fields.size(), 1u);
  // Both numbers lie outside the range from 0 to 1 and are moved to its nearest end: 1.7 becomes
  // 1.0 and -0.2 becomes 0.0.
  EXPECT_EQ(moved->fields[0].axes, (sound::Axes{1.0, 0.0}));
  const auto revision = host.sound_host().revision;
  // A NaN compares false with either limit, so clamping would not catch it. It is refused instead,
  // and neither the stored position nor the revision moves.
  const auto nan = host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, std::nan(""), 0.5});
  EXPECT_EQ(error_of(nan), "The field's position is not a number.");
  EXPECT_EQ(host.sound_host().song.tracks[0].attitude->axes, (lf::Span{1.0, 0.0}));
  EXPECT_EQ(host.sound_host().revision, revision);
  EXPECT_EQ(error_of(host.sound(act::Axes{SoundTarget::track(0), Field::Environment, 0.5, 0.5})),
            "Choose a character for this field first.");
}

TEST(SoundPanel, ARefusedAxesMoveStoresNothing) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Writing the choice straight into the live song skips its installation, which gives a field
  // that has a character but no chain to move.
  host.sound_host().song.tracks[0].attitude = choice("worn-cassette", 0.3, 0.3);
  const auto refused = host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.9, 0.9});
  EXPECT_EQ(error_of(refused), "This field has no running chain.");
  EXPECT_EQ(host.sound_host().song.tracks[0].attitude->axes, (lf::Span{0.3, 0.3}));
  // A refused move must not plan a document write either, or a later tick would store a change
  // that never took place.
  EXPECT_FALSE(host.sound_host().document_due.has_value());
}

TEST(SoundPanel, ChoosingAgainKeepsThePositionAndOverridesAnotherCharacterStartsAtHome) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  const auto target = SoundTarget::track(0);
  ASSERT_TRUE(host.sound(act::Choose{target, Field::Attitude, "worn-cassette"}).has_value());
  ASSERT_TRUE(host.sound(act::Axes{target, Field::Attitude, 0.1, 0.9}).has_value());
  const auto view = host.sound(act::Describe{target});
  ASSERT_TRUE(view.has_value());
  ASSERT_FALSE(view->parameters.empty());
  const std::string id = view->parameters.front().state.id;
  // Even the lowest allowed value counts as an override once it is set, and the choices below are
  // checked by whether this override survives.
  ASSERT_TRUE(host.sound(act::Set{target, id, view->parameters.front().state.min}).has_value());
  ASSERT_EQ(host.sound_host().song.tracks[0].attitude->parameters.count(id), 1u);

  // Choosing the character that is already there keeps the position and the override, so repeating
  // a choice does not undo the player's work.
  ASSERT_TRUE(host.sound(act::Choose{target, Field::Attitude, "worn-cassette"}).has_value());
  const auto& kept = *host.sound_host().song.tracks[0].attitude;
  EXPECT_EQ(kept.axes, (lf::Span{0.1, 0.9}));
  EXPECT_EQ(kept.parameters.count(id), 1u);

  ASSERT_TRUE(host.sound(act::Choose{target, Field::Attitude, "dusty-vinyl"}).has_value());
  const auto& fresh = *host.sound_host().song.tracks[0].attitude;
  // The home position is the new character's own x and y, looked up in the same list that the host
  // chooses from.
  const auto* character = *host.sound_host().characters.get("dusty-vinyl", Field::Attitude);
  EXPECT_EQ(fresh.axes, (lf::Span{character->x, character->y}));
  EXPECT_TRUE(fresh.parameters.empty());
  EXPECT_EQ(error_of(host.sound(act::Set{target, "volume", 1.0})), "No parameter volume.");
  EXPECT_EQ(error_of(host.sound(act::Choose{SoundTarget::song(), Field::Attitude, "worn-cassette"})),
            "The song shares an environment, not an attitude.");
  // Tracks are counted from 0 to 5, so index 6 is the first that does not exist.
  EXPECT_EQ(error_of(host.sound(act::Describe{SoundTarget::track(6)})), "There is no such track.");
  EXPECT_EQ(error_of(host.sound(act::Choose{target, Field::Attitude, "nothing-like-it"})),
            "There is no character called nothing-like-it.");
}

TEST(SoundPanel, ResetGivesBackOneAllOrOneFieldsOverrides) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  const auto target = SoundTarget::track(0);
  // Both fields are chosen in one call, so the track's parameter list holds entries from the
  // attitude and from the environment.
  ASSERT_TRUE(host.choose(target, {{Field::Attitude, "worn-cassette"}, {Field::Environment, "big-hall"}}).has_value());
  const auto view = host.sound(act::Describe{target});
  ASSERT_TRUE(view.has_value());
  std::optional<std::string> attitude_id, environment_id;
  // Takes the first parameter of each field, whatever their order in the list, so each field has
  // one override to give back.
  for (const auto& p : view->parameters) {
    if (!attitude_id && p.state.field == Field::Attitude) attitude_id = p.state.id;
    if (!environment_id && p.state.field == Field::Environment) environment_id = p.state.id;
  }
  ASSERT_TRUE(attitude_id && environment_id);
  const auto set_both = [&] {
    ASSERT_TRUE(host.sound(act::Set{target, *attitude_id, 0.0}).has_value());
    ASSERT_TRUE(host.sound(act::Set{target, *environment_id, 0.0}).has_value());
  };
  const auto overrides = [&] {
    const auto& t = host.sound_host().song.tracks[0];
    return t.attitude->parameters.size() + t.environment->parameters.size();
  };
  set_both();
  ASSERT_EQ(overrides(), 2u);
  // An action with a field but no id clears that field alone, one with neither clears both fields,
  // and one with an id clears just that parameter.
  ASSERT_TRUE(host.sound(act::Reset{target, std::nullopt, Field::Environment}).has_value());
  EXPECT_EQ(host.sound_host().song.tracks[0].environment->parameters.size(), 0u);
  EXPECT_EQ(overrides(), 1u);
  ASSERT_TRUE(host.sound(act::Reset{target, std::nullopt, std::nullopt}).has_value());
  EXPECT_EQ(overrides(), 0u);
  set_both();
  ASSERT_TRUE(host.sound(act::Reset{target, *attitude_id, std::nullopt}).has_value());
  EXPECT_EQ(host.sound_host().song.tracks[0].attitude->parameters.size(), 0u);
  EXPECT_EQ(overrides(), 1u);

  // Without a running chain nothing is reset, yet the action counts.
  const auto before = host.sound_host().revision;
  // Track 3 has no sound, so there is nothing to clear. The action still succeeds and raises the
  // revision by one, and describing a track raises it once more.
  const auto empty = host.sound(act::Reset{SoundTarget::track(3), std::nullopt, std::nullopt});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision, before + 1);
  EXPECT_EQ(host.sound(act::Describe{target})->revision, before + 2) << "describing counts too";
}

TEST(SoundPanel, TheInstrumentsOwnChainIsNotEditableAndItsOwnCharactersAreAsked) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  put_clav(host);
  // Tracks 0 and 1 share an instrument and only track 0 has notes, so track 0 leads the shared
  // chain and track 1 runs a copy of its own. Track 2 has an instrument without an attitude.
  lf::LoopData loop = loop_of({0});
  loop.instruments[0] = "vorn-clav";
  loop.instruments[1] = "vorn-clav";
  loop.instruments[2] = "rhodes";
  load(host, std::move(loop));
  ASSERT_TRUE(rig.play(0.05).has_value());
  const auto plays = host.track_plays();
  ASSERT_TRUE(plays.has_value()) << plays.error();
  ASSERT_EQ((*plays)[1].play_kind, PlayKind::Separate);
  ASSERT_TRUE(host.sound_host().track_chains[1].has_value());
  EXPECT_TRUE(host.sound_host().track_chains[1]->from_instrument);
  // The attitude is only written down here. The chain running on the track is still the copy of
  // its instrument's, so the field has nothing of its own to move.
  host.sound_host().song.tracks[1].attitude = choice("worn-cassette");
  EXPECT_EQ(error_of(host.sound(act::Axes{SoundTarget::track(1), Field::Attitude, 0.2, 0.2})),
            "This field has no running chain.");
  host.sound_host().song.tracks[1].attitude.reset();
  EXPECT_EQ(error_of(host.sound(act::Set{SoundTarget::track(1), "attitude.bite.mix", 0.2})),
            "This field has no running chain.");
  // The snapshot reports generation 0 for a chain that came from the instrument, the same way it
  // leaves that chain's parameters out of the panel.
  EXPECT_EQ(host.sound_snapshot().track_generations[1], 0u);
  EXPECT_TRUE(host.sound(act::Describe{SoundTarget::track(1)})->parameters.empty());

  // The copy's body macros follow the track's pad and knobs, without a rebuild.
  const auto status = host.custom_status("vorn-clav");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(host.custom().slots[status->slot].bound.has_value());
  const auto& clav = *host.custom().slots[status->slot].bound->instrument;
  const auto shown = vorn_sound_core::controls::player_controls(clav);
  ASSERT_FALSE(shown.empty());
  ASSERT_TRUE(host.sound_host().track_chains[1]->macros.has_value());
  const auto serial = host.sound_host().track_chains[1]->serial;
  const auto before = host.sound_host().track_chains[1]->macros->values;
  // Picks the end of the range that lies farther from the default: a default of 0.7 gives 0.0 and
  // one of 0.3 gives 1.0, so the knob moves by at least 0.5.
  const double moved = shown.front().default_value > 0.5 ? 0.0 : 1.0;
  ASSERT_TRUE(host.set_track_controls(vorn_base::TrackIndex{1}, {{shown.front().name, moved}}).has_value());
  ASSERT_TRUE(rig.play(0.01).has_value());
  const auto& copy = *host.sound_host().track_chains[1];
  // An unchanged serial with new macro values shows that the running copy was adjusted and not
  // built again.
  EXPECT_EQ(copy.serial, serial);
  EXPECT_NE(copy.macros->values, before);
  EXPECT_EQ(copy.macros->values,
            vorn_sound_core::controls::controls_on_track("vorn-clav", clav, host.sound_host().song.tracks[1].controls).macros);

  EXPECT_EQ(error_of(host.sound(act::Own{SoundTarget::track(2), Field::Attitude})),
            "This instrument has no attitude of its own.");
  EXPECT_EQ(error_of(host.sound(act::Own{SoundTarget::song(), Field::Environment})),
            "The song has no instrument of its own.");
  // The instrument's own attitude becomes an ordinary choice on the track, marked as own and with
  // the instrument's id as its character, so from now on its parameters can be edited.
  const auto own = host.sound(act::Own{SoundTarget::track(0), Field::Attitude});
  ASSERT_TRUE(own.has_value()) << own.error();
  const auto& chosen = *host.sound_host().song.tracks[0].attitude;
  EXPECT_TRUE(chosen.own);
  EXPECT_EQ(chosen.character, "vorn-clav");
  // Parameters of the instrument's body are no part of its attitude and must not show up in the
  // panel.
  for (const auto& p : own->parameters) EXPECT_FALSE(p.state.id.starts_with("body.")) << p.state.id;
  ASSERT_TRUE(host.sound_snapshot().instrument_fields[0].has_value());
  EXPECT_EQ(host.sound_snapshot().instrument_fields[0]->instrument, "vorn-clav");
}

// ---- Synchronisation ------------------------------------------------------------

TEST(SoundSync, AKnobDragIsWrittenOnceAfterTheDebounceAndAnUndoWins) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  // No time passes between reading the clock and the first move in the loop, so the write is due
  // exactly one delay after this moment.
  const double first = host.now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.02 * i, 0.5}).has_value());
    ASSERT_TRUE(rig.play(0.005).has_value());
    if (host.now() < first + sound::document_delay) {
      // Until the delay is over the document still holds the 0.5 that was written with the choice,
      // whatever the live position is.
      EXPECT_EQ(document_sound(host)->tracks[0].attitude->axes.first, 0.5) << "not written before the debounce";
    }
  }
  // The due time is set by the first move and not pushed back by later ones, so a long drag is
  // still saved on time.
  ASSERT_EQ(host.sound_host().document_due, first + sound::document_delay) << "later edits do not postpone it";
  while (host.sound_host().document_due) ASSERT_TRUE(rig.play(0.005).has_value());
  EXPECT_GE(host.now(), first + sound::document_delay);
  // The last of the 20 moves has i at 19, and 0.02 times 19 is 0.38; the values before it never
  // reach the document once the write is late enough.
  EXPECT_DOUBLE_EQ(document_sound(host)->tracks[0].attitude->axes.first, 0.38);

  // A document change from elsewhere while a write is pending: the next tick
  // adopts the document's sound and the write then finds nothing to write.
  ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.9, 0.5}).has_value());
  lf::SongSound elsewhere = sound::six_tracks({});
  elsewhere.tracks[0].attitude = choice("dusty-vinyl", 0.2, 0.2);
  // This arrives while the write of 0.9 is still waiting. If the write went ahead with the older
  // live sound, it would overwrite the newer document.
  ASSERT_TRUE(host.loop_command(lp::Command::SetSound{elsewhere}).has_value());
  ASSERT_TRUE(rig.play(0.2).has_value());
  EXPECT_FALSE(host.sound_host().document_due.has_value());
  EXPECT_EQ(host.sound_host().song.tracks[0].attitude->character, "dusty-vinyl");
  EXPECT_EQ(document_sound(host)->tracks[0].attitude->character, "dusty-vinyl");
}

TEST(SoundSync, TheBeatGridFollowsThePlayingLoopWithinItsTempos) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(rig.play(0.02).has_value());
  EXPECT_FALSE(host.sound_host().beat_grid.has_value()) << "no beat, no metronome: no grid";
  // The tempo is set on the loop directly, and the grid appears only once the loop plays.
  host.loop()->tempo = 120;
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  ASSERT_TRUE(rig.play(0.05).has_value());
  ASSERT_TRUE(host.sound_host().beat_grid.has_value());
  const vorn_dsp::mixer::BeatGrid first = *host.sound_host().beat_grid;
  // At 48000 frames a second and 120 beats a minute, a beat lasts 48000 times 60 over 120, which
  // is 24000 frames.
  EXPECT_EQ(first.frames_per_beat, 24'000.0);
  // Ticks over several beats find anchors whole beats apart: the grid first
  // sent stays.
  ASSERT_TRUE(rig.play(1.7).has_value());
  // 1.7 s at 120 beats a minute is 3.4 beats, so the playing position has passed several beats.
  // The offset still may not change, as an anchor a whole number of beats later describes the same
  // grid.
  EXPECT_EQ(host.sound_host().beat_grid->offset, first.offset);

  // The grid holds from 20 to 400 beats a minute; outside it is withdrawn,
  // and it comes back with a tempo inside.
  struct Case {
    double tempo;
    bool grid;
  };
  // The cases alternate between outside and inside the range, so each refused tempo finds a grid
  // to withdraw and each accepted one has to bring it back. Both limits count as inside: 400 gives
  // 7200 frames a beat and 20 gives 144000.
  for (const Case c : {Case{400.01, false}, Case{400.0, true}, Case{19.99, false}, Case{20.0, true},
                       Case{std::numeric_limits<double>::infinity(), false}, Case{120.0, true}}) {
    host.loop()->tempo = c.tempo;
    ASSERT_TRUE(rig.play(0.01).has_value());
    ASSERT_EQ(host.sound_host().beat_grid.has_value(), c.grid) << c.tempo;
    if (c.grid) {
      EXPECT_DOUBLE_EQ(host.sound_host().beat_grid->frames_per_beat, 48'000.0 * 60.0 / c.tempo) << c.tempo;
    }
  }
}

TEST(SoundSync, CutKeysAreReportedByTrackAndClearedOnlyWhenTheyWereTheNotice) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The word is shared state reached through the port; the test writes it in place of the renderer
  // and then lets the host read it.
  auto& word = host.port().shared()->key_cycles;
  // The tracks' bits begin at 21, so bit 21 is track 1 and bit 23 is track 3. Bit 3, used further
  // down, lies below them and stands for an instrument.
  word.store((1u << 21) | (1u << 23));
  host.sync_key_cut();
  EXPECT_EQ(host.sound_host().notice,
            "Track 1, Track 3: the attitude cannot hear the track it listens to while that track plays through it.");
  word.store(0);
  host.sync_key_cut();
  EXPECT_FALSE(host.sound_host().notice.has_value());
  word.store(1u << 3);
  host.sync_key_cut();
  EXPECT_EQ(host.sound_host().notice,
            "An instrument's attitude cannot hear the track it listens to while that track plays through it.");
  // The notice now tells of something else. Clearing the bits may only take back the cut key
  // message, so this text and the revision have to stay.
  host.sound_host().notice = "Something else.";
  const auto revision = host.sound_host().revision;
  word.store(0);
  host.sync_key_cut();
  EXPECT_EQ(host.sound_host().notice, "Something else.");
  EXPECT_EQ(host.sound_host().revision, revision);
}

TEST(SoundSync, ABrokenTrackIsToldOnceAndTheOthersAndLaterStepsGoOn) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  auto& s = host.sound_host();
  // Both attitudes are written past the action that would have checked them, so the sound step is
  // the first to find out that one character does not exist.
  s.song.tracks[0].attitude = choice("gone-character");
  s.song.tracks[2].attitude = choice("worn-cassette");
  // Writing into the song directly plans no document write, so the test asks for one itself.
  s.schedule_document(host.now());
  // The step returns the error of the broken track, but only after it has gone through the
  // remaining ones.
  const auto ticked = host.sync_sound();
  ASSERT_FALSE(ticked.has_value());
  EXPECT_EQ(ticked.error(), "There is no character called gone-character.");
  EXPECT_EQ(s.notice, "Track 1: There is no character called gone-character.");
  EXPECT_TRUE(s.track_chains[2].has_value()) << "a later track still installs";
  // The document write came due and still happened.
  ASSERT_TRUE(rig.play(0.2).has_value());
  ASSERT_NE(document_sound(host), nullptr);
  EXPECT_EQ(document_sound(host)->tracks[2].attitude->character, "worn-cassette");
  const auto generation = s.chain_generation;
  // The broken track is still broken, yet further steps succeed: a failure is returned once and
  // the track is not tried again until something changes. Without that, the chain generation would
  // rise with every tick.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.sync_sound().has_value()) << "nothing changed, nothing rebuilt";
  EXPECT_EQ(s.chain_generation, generation);
  // Settled stays false because track 1 still lacks the chain its sound asks for.
  EXPECT_EQ(host.track_sounds_settled(), Result<bool>(false));
}

// The sound step comes after the clock, the timers and the instrument
// follow-up: its failure ends the tick once they ran.
TEST(SoundSync, TheTickRunsTheSoundStepLastAndEndsWithItsFailure) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // A timer due at time 0 shows whether timers ran: it must be gone after the pump, even though
  // the pump returns an error.
  ASSERT_TRUE(host.timer(timer::Voice{3}, 0.0).has_value());
  host.sound_host().song.tracks[4].environment = choice("no-room-like-it");
  const auto pumped = host.pump(1.0);
  ASSERT_FALSE(pumped.has_value());
  EXPECT_EQ(pumped.error(), "There is no character called no-room-like-it.");
  // The clock has moved and the timer has run, which proves that the failing sound step came after
  // both.
  EXPECT_EQ(host.control_seconds(), 1.0);
  EXPECT_TRUE(host.timers().empty());
  EXPECT_EQ(host.sound_host().notice, "Track 5: There is no character called no-room-like-it.");
  EXPECT_TRUE(host.pump(1.1).has_value()) << "the broken track waits for a change";
}

TEST(SoundSync, TracksWaitForAFreePlaceAndInstallInOrder) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  auto& s = host.sound_host();
  s.song.tracks[1].attitude = choice("worn-cassette");
  s.song.tracks[4].attitude = choice("dusty-vinyl");
  EXPECT_EQ(host.track_sounds_settled(), Result<bool>(false));
  fill_queue(host);
  // With a full queue the step reports success and leaves the tracks for later, unlike an action
  // from the panel, which returns an error to its caller.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.sync_sound().has_value());
  EXPECT_FALSE(s.track_chains[1].has_value());
  // Rendering empties the queue, so the next step has room for both waiting tracks.
  rig.render();
  ASSERT_TRUE(host.sync_sound().has_value());
  EXPECT_TRUE(s.track_chains[1].has_value());
  EXPECT_TRUE(s.track_chains[4].has_value());
  EXPECT_EQ(host.track_sounds_settled(), Result<bool>(true));
}

TEST(SoundSync, NewLibraryCharactersRestoreADroppedOneAndOtherwiseRebuildNothing) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  lf::SongSound given = sound::six_tracks({});
  given.tracks[0].attitude = choice("mine-later");
  ASSERT_TRUE(host.loop_command(lp::Command::SetSound{given}).has_value());
  // A sound adopted from the document only notes a missing character, so this tick succeeds while
  // the track stays without a chain.
  ASSERT_TRUE(rig.play(0.01).has_value());
  ASSERT_FALSE(host.sound_host().track_chains[0].has_value());
  const auto generation = host.sound_host().chain_generation;
  // The new character is not the one that the track waits for, so no chain may be built.
  ASSERT_TRUE(host.set_library_characters(std::vector<json::Value>{keyed_character("other", 3)}).has_value());
  EXPECT_EQ(host.sound_host().chain_generation, generation) << "nothing to rebuild";
  // Now the missing character arrives and the call installs it straight away, with no tick in
  // between. It can do so because the stored sound kept the name.
  ASSERT_TRUE(host.set_library_characters(std::vector<json::Value>{keyed_character("mine-later", 3)}).has_value());
  EXPECT_TRUE(host.sound_host().track_chains[0].has_value());
  EXPECT_TRUE(sound::same_document(document_sound(host), host.sound_host().stored));
  // The error names the place in the character's document that did not fit, and the call refuses
  // the list.
  EXPECT_EQ(host.set_library_characters(std::vector<json::Value>{json::parse(R"({"format": "x"})").value()}).error(),
            "Character: $.format: expected 'vorn.character/1'");
}

TEST(SoundSync, AnEditTheQueueCannotTakeChangesNothingAndWorksOnceThereIsRoom) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  const auto target = SoundTarget::track(0);
  ASSERT_TRUE(host.sound(act::Choose{target, Field::Attitude, "worn-cassette"}).has_value());
  const auto view = host.sound(act::Describe{target});
  ASSERT_TRUE(view.has_value() && !view->parameters.empty());
  const auto& first = view->parameters.front().state;
  const std::vector<sound::SoundAction> edits = {act::Axes{target, Field::Attitude, 0.9, 0.1},
                                                 act::Set{target, first.id, first.min == first.value ? first.max : first.min}};
  for (const auto& edit : edits) {
    // These are copies taken before the edit; references would follow the host's state and the
    // comparisons could not fail.
    const lf::SongSound song = host.sound_host().song;
    const auto revision = host.sound_host().revision;
    const auto values = host.sound_host().track_chains[0]->controls.values();
    fill_queue(host);
    EXPECT_EQ(error_of(host.sound(edit)), "Control queue full; mixer settings were not changed.");
    EXPECT_EQ(host.sound_host().song, song);
    EXPECT_EQ(host.sound_host().revision, revision);
    EXPECT_EQ(host.sound_host().track_chains[0]->controls.values(), values);
    rig.render();
    const auto sent = host.commands_sent();
    // With room in the queue again, asking for the remaining updates sends nothing. This shows
    // that the refused edit was taken back in full and did not leave a change waiting to be sent.
    ASSERT_TRUE(host.send_sound_updates(target).has_value());
    EXPECT_EQ(host.commands_sent(), sent) << "nothing was left to send";
    // The same edit goes through now, so the refusal left nothing behind that would block it.
    ASSERT_TRUE(host.sound(edit).has_value());
    EXPECT_GT(host.commands_sent(), sent);
    EXPECT_FALSE(host.sound_host().song == song);
  }
}

// ---- Track plays and controls -------------------------------------------------------

TEST(TrackPlays, TheLowerTrackWithNotesLeadsTheSharedChain) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  put_clav(host);
  rig.render();
  rig.acknowledge_plans();
  // Only track 3 has notes, so it leads the shared chain although track 1 plays the same
  // instrument and has the lower index.
  lf::LoopData loop = loop_of({3});
  loop.instruments[1] = "vorn-clav";
  loop.instruments[3] = "vorn-clav";
  load(host, std::move(loop));
  host.sound_host().song.tracks[2].attitude = choice("worn-cassette");
  auto plays = host.track_plays();
  ASSERT_TRUE(plays.has_value()) << plays.error();
  EXPECT_EQ((*plays)[3].play_kind, PlayKind::Plain) << "the lower one with notes leads";
  EXPECT_EQ((*plays)[1].play_kind, PlayKind::Separate);
  EXPECT_EQ((*plays)[2].play_kind, PlayKind::OwnSound);
  EXPECT_EQ((*plays)[5].play_kind, PlayKind::Plain);

  { auto r = host.set_track_controls(vorn_base::TrackIndex{3}, {{"k1", 0.9}}); ASSERT_TRUE(r.has_value()) << r.error(); }
  // The two tracks get different values, 0.9 on the leader and 0.1 here, so the macros of the
  // shared chain show whose controls it follows.
  ASSERT_TRUE(host.set_track_controls(vorn_base::TrackIndex{1}, {{"k1", 0.1}}).has_value());
  const auto status = host.custom_status("vorn-clav");
  ASSERT_TRUE(status.has_value());
  const auto& slot = host.custom().slots[status->slot];
  ASSERT_TRUE(slot.bound.has_value());
  const auto leader = vorn_sound_core::controls::controls_on_track("vorn-clav", *slot.bound->instrument,
                                                                   host.sound_host().song.tracks[3].controls);
  EXPECT_EQ(slot.chain.macros, leader.macros) << "the shared chain follows the leader";

  // Without notes on either, the lower track leads.
  lf::LoopData quiet = loop_of({5});
  quiet.instruments[1] = "vorn-clav";
  quiet.instruments[3] = "vorn-clav";
  load(host, std::move(quiet));
  plays = host.track_plays();
  ASSERT_TRUE(plays.has_value());
  EXPECT_EQ((*plays)[1].play_kind, PlayKind::Plain);
  EXPECT_EQ((*plays)[3].play_kind, PlayKind::Separate);
}

TEST(TrackPlays, RacksPlayByWhetherTheInstrumentHasAChain) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  put_clav(host);
  rig.render();
  rig.acknowledge_plans();
  lf::LoopData loop = loop_of({0, 1, 2, 3});
  loop.instruments[0] = "vorn-clav";
  loop.instruments[1] = "rhodes";
  loop.instruments[2] = "vorn-clav";
  loop.instruments[3] = "rhodes";
  load(host, std::move(loop));
  // The racks go on one track of each instrument, and tracks 0 and 3 keep the same instruments
  // without a rack for comparison.
  for (const std::uint64_t t : {1u, 2u}) {
    const auto put = vorn_test::host::put_rack(host, lf::RackStrip::for_track(t), vorn_test::host::rack_of({"amp"}));
    ASSERT_TRUE(put.has_value()) << put.error();
    ASSERT_TRUE(*put) << t;
  }
  const auto plays = host.track_plays();
  ASSERT_TRUE(plays.has_value()) << plays.error();
  struct Case {
    std::size_t track;
    PlayKind kind;
  };
  // Rack units on an instrument without a chain shape the track's own sound;
  // on one with a chain they need the track's own copy of it.
  for (const Case c : {Case{0, PlayKind::Plain}, Case{1, PlayKind::OwnSound}, Case{2, PlayKind::Separate},
                       Case{3, PlayKind::Plain}})
    EXPECT_EQ((*plays)[c.track].play_kind, c.kind) << c.track;
}

TEST(TrackPlays, AnAudioTrackPlaysAsAudioEvenWithASoundOfItsOwn) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of({0}));
  // The track is turned into an audio track through a loop command after loading, since the loop
  // helper makes every track a note track.
  const auto kind = host.loop_command(lp::Command::SetKind{2, lf::TrackKind::Audio});
  ASSERT_TRUE(kind.has_value()) << kind.error();
  // The same sound on an audio and on a note track: only the note track
  // shapes its own sound.
  host.sound_host().song.tracks[2].attitude = choice("worn-cassette");
  host.sound_host().song.tracks[3].attitude = choice("worn-cassette");
  const auto plays = host.track_plays();
  ASSERT_TRUE(plays.has_value()) << plays.error();
  struct Case {
    std::size_t track;
    PlayKind kind;
  };
  for (const Case c : {Case{0, PlayKind::Plain}, Case{2, PlayKind::Audio}, Case{3, PlayKind::OwnSound}})
    EXPECT_EQ((*plays)[c.track].play_kind, c.kind) << c.track;
}

TEST(TrackPlays, AnInstrumentNoPlainTrackPlaysGetsItsDefaultControls) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  put_clav(host);
  rig.render();
  rig.acknowledge_plans();
  lf::LoopData loop = loop_of({0});
  loop.instruments[0] = "vorn-clav";
  load(host, std::move(loop));
  // An attitude of its own takes the track off the shared chain. As no other track plays the
  // instrument, the shared chain has no leader left.
  host.sound_host().song.tracks[0].attitude = choice("worn-cassette");
  host.sound_host().song.tracks[0].controls = lf::TrackControls{"vorn-clav", {{"k1", 1.0}}};
  ASSERT_TRUE(host.sync_plan_chains().has_value());
  const auto& slot = host.custom().slots[host.custom_status("vorn-clav")->slot];
  // The shared chain falls back to the instrument's defaults and ignores the 1.0 stored on the
  // track, because that value belongs to the track's own copy.
  EXPECT_EQ(slot.chain.macros, slot.bound->instrument->default_controls().macros);
}

TEST(TrackControls, RefusalsAndOneSaveForQuickMoves) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  put_clav(host);
  rig.render();
  rig.acknowledge_plans();
  lf::LoopData loop = loop_of({0, 1, 2});
  loop.instruments[0] = "vorn-clav";
  loop.instruments[1] = "rhodes";
  loop.instruments[2] = "vorn-clav";
  load(host, std::move(loop));
  EXPECT_EQ(host.set_track_controls(vorn_base::TrackIndex{1}, {{"k1", 0.5}}).error(), "This instrument has no pad or knobs.");
  EXPECT_EQ(host.set_track_controls(vorn_base::TrackIndex{6}, {{"k1", 0.5}}).error(), "There is no such track.");
  // Track 2 follows track 0's shared chain and has no chain of its own yet,
  // so only its live controls are sent.
  ASSERT_TRUE(host.sync_plan_chains().has_value());
  fill_queue(host);
  // Unlike a refused move of the axes, this error does not undo the change: the value is stored
  // and only the notes already held keep their old sound.
  const auto full = host.sound(act::Controls{SoundTarget::track(2), {{"k3", 0.1}}});
  EXPECT_EQ(error_of(full), "Control queue full; the held notes keep their sound.");
  EXPECT_EQ(host.sound_host().song.tracks[2].controls->values.at("k3"), 0.1) << "the controls stay stored";
  rig.render();
  while (host.sound_host().document_due) ASSERT_TRUE(rig.play(0.005).has_value());
  // The clock is read only after the earlier write has gone out. Were it still pending, the next
  // move would join it and the due time would belong to that older change.
  const double first = host.now();
  ASSERT_TRUE(host.set_track_controls(vorn_base::TrackIndex{0}, {{"k1", 0.5}}).has_value());
  ASSERT_TRUE(rig.play(0.01).has_value());
  ASSERT_TRUE(host.set_track_controls(vorn_base::TrackIndex{0}, {{"k2", 0.7}}).has_value());
  // The second move comes while the first is waiting and keeps its due time, so a single write
  // saves both.
  EXPECT_EQ(host.sound_host().document_due, first + sound::document_delay);
  while (host.sound_host().document_due) ASSERT_TRUE(rig.play(0.005).has_value());
  ASSERT_NE(document_sound(host), nullptr);
  EXPECT_EQ(document_sound(host)->tracks[0].controls->values.at("k2"), 0.7);

  // A song has no instrument of its own, so even an empty set of controls is refused for it.
  EXPECT_EQ(error_of(host.sound(act::Controls{SoundTarget::song(), {}})),
            "The pad and knobs belong to a track's instrument.");
}

TEST(SoundSnapshot, TheHostSnapshotCarriesTheSound) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::song(), Field::Environment, "big-hall"}).has_value());
  const Snapshot s = snapshot(host);
  EXPECT_EQ(s.sound_state.revision, host.sound_host().revision);
  EXPECT_EQ(s.sound_state.environment_generation, host.sound_host().environment_chain->serial);
  // Comparing the pointers shows that a snapshot refers to the host's list of characters, so
  // taking one does not copy the list.
  EXPECT_EQ(s.sound_state.characters.get(), host.sound_host().character_infos.get()) << "shared, not copied";
  EXPECT_EQ(s.sound_state.song.environment->character, "big-hall");
}

TEST(SoundHostStop, StoppingWritesThePendingSound) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of());
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  // No time passes after this move, so its delayed write is still pending when the player is
  // released.
  ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.8, 0.8}).has_value());
  ASSERT_TRUE(host.release_player().has_value());
  // Releasing the player writes the pending sound at once; otherwise the last move would be lost,
  // as no later tick would write it.
  EXPECT_EQ(document_sound(host)->tracks[0].attitude->axes, (lf::Span{0.8, 0.8}));
}

}  // namespace
}  // namespace vorn_native_audio::control
