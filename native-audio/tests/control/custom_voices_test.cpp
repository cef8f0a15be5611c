// Notes of custom instruments on a host over a real renderer: which version
// a note plays as the renderer answers, refusals, sampled library voices and
// their recordings, mono voices that glide between held keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/sampled.h"
#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/tests/library/library_support.h"
#include "sound-core/src/controls.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace ar = vorn_audio_render;
namespace bus = vorn_core::note_bus;
namespace json = vorn_base::json;
namespace load = library::load;
using instrument_host::Choice;
using instrument_host::Custom;
using vorn_instrument::test::sine_definition;
using vorn_test::host::Rig;
using vorn_base::TrackIndex;

Rig make_rig() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::string last_event(const Host& host) { return json::dump(host.events().rows.back()); }

// Puts the definition and lets the renderer bind it.
void install(Rig& rig, std::string_view id, const std::string& definition) {
  const auto put = rig.host->put_instrument(id, definition);
  ASSERT_TRUE(put.has_value()) << put.error();
  rig.render();
  rig.acknowledge_plans();
}

// A library load of one zone per file, on keys 40 upwards.
load::Prepared sampled(std::string_view id, std::size_t zones) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < zones; ++i) files.push_back("z" + std::to_string(i) + ".wav");
  load::Prepared out;
  out.id = std::string(id);
  out.definition = library::test::definition(id, library::test::zones_voice(files));
  out.rate = vorn_test::host::rate;
  for (std::size_t i = 0; i < zones; ++i) {
    auto pcm = load::Pcm::create(48000.0, std::vector<float>(480, 0.25f));
    EXPECT_TRUE(pcm.has_value());
    out.zones.push_back(load::PreparedZone{files[i], 1000 + i, i, std::move(*pcm)});
  }
  return out;
}

custom_host::PlayableCustom playable(const Host& host, std::string_view id) {
  const auto note = host.custom_note(id);
  const auto* p = custom_note::playable(note);
  EXPECT_NE(p, nullptr) << id;
  return p ? *p : custom_host::PlayableCustom{};
}

vorn_dsp::VoiceParams note_at(double key, double onset) {
  vorn_dsp::VoiceParams note;
  note.note = key;
  note.velocity = 0.8;
  note.onset = onset;
  note.release = default_sound.release;
  note.brightness = default_sound.brightness;
  note.attack = default_sound.attack;
  note.level = 1.0;
  return note;
}

std::uint32_t started_plan(const Host& host, std::uint32_t voice) {
  const auto view = host.session().get(voice);
  return view ? (*view)->slot : 0;
}

TEST(CustomVoices, ANoteWaitsForTheNewVersionThenPlaysTheEarlierThenTheNew) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  install(rig, "alpha", sine_definition("alpha"));
  ASSERT_TRUE(host.select_instrument(Choice(Custom{"alpha"})));
  ASSERT_TRUE(host.put_instrument("alpha", sine_definition("alpha", R"("description": "v2")")));
  // The slot's last answer is still the old generation's Bound.
  EXPECT_TRUE(std::holds_alternative<custom_note::NotReady>(host.custom_note("alpha")));
  ASSERT_TRUE(host.bus_command(bus::PressNote{{}, {}, {}, bus::Owner::player(), 60, 0.8}));
  EXPECT_EQ(host.refused_voice_starts(), 1u);
  EXPECT_EQ(last_event(host).find(R"("kind":"custom-note-refused","midi":60.0,"reason":"its new version is still being installed")"),
            1u)
      << last_event(host);
  EXPECT_EQ(host.session().held_leases(), 0u);

  host.plan_acknowledged(0, 2, ar::custom::Pending{}, 0);
  const auto previous = host.custom_note("alpha");
  ASSERT_TRUE(std::holds_alternative<custom_note::Previous>(previous));
  EXPECT_EQ(std::get<custom_note::Previous>(previous).playable.generation, 1u);
  const auto pressed = host.bus_command(bus::PressNote{{}, {}, {}, bus::Owner::player(), 62, 0.8});
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  EXPECT_EQ(host.session().held_leases(), 1u) << "the earlier version sounds";

  rig.render();
  rig.acknowledge_plans();
  const auto current = host.custom_note("alpha");
  ASSERT_TRUE(std::holds_alternative<custom_note::Current>(current));
  EXPECT_EQ(std::get<custom_note::Current>(current).playable.generation, 2u);
  const auto voice = host.build_voice_with(Choice(Custom{"alpha"}), bus::Owner::player(), 64, 0.8, host.now() + 0.1, 1.0);
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_NE(started_plan(host, *voice), 0u);
}

TEST(CustomVoices, ParkedIdsAreRefusedAndUnknownIdsPlayTheFirstBuiltin) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  load::Prepared lute;
  lute.id = "lute";
  lute.definition = sine_definition("lute");
  lute.rate = vorn_test::host::rate;
  lute.parked = true;
  ASSERT_TRUE(host.put_library(std::move(lute)));
  EXPECT_TRUE(std::holds_alternative<custom_note::NotReady>(host.custom_note("lute")));
  EXPECT_TRUE(std::holds_alternative<custom_note::Unknown>(host.custom_note("nobody")));
  // A choice the set does not hold takes the built-in path and sounds.
  const auto built = host.build_voice_with(Choice(Custom{"nobody"}), bus::Owner::player(), 60, 0.8, host.now() + 0.1, 1.0);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(host.session().held_leases(), 1u);
}

TEST(CustomVoices, ASampledLibraryNoteAttachesItsZoneRecordings) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 2)));
  rig.render();
  rig.acknowledge_plans();
  const auto p = playable(host, "harp");
  EXPECT_EQ(host.custom_refusal(p, note_at(41, host.now()), bus::Owner::player()), std::nullopt);
  // A key no zone covers: the voice's envelope already refuses it.
  EXPECT_EQ(host.custom_refusal(p, note_at(70, host.now()), bus::Owner::player()),
            std::optional<std::string>("voice parameters must be finite"));

  const std::size_t queued = host.port().commands().pending();
  const auto voice = host.start_custom_voice(p, note_at(41, host.now() + 0.05), bus::Owner::player());
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_EQ(host.port().commands().pending(), queued + 2) << "the start and its sample sources";
  const auto view = host.session().get(*voice);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->attached_mask, (*view)->source_mask);
}

TEST(CustomVoices, RecordingsOfAnotherVersionOrAMissingZoneRefuseTheNote) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 1)));
  rig.render();
  rig.acknowledge_plans();
  custom_host::PlayableCustom other = playable(host, "harp");
  other.generation += 1;
  // The same id compiled with a second zone that no installed version holds.
  custom_host::PlayableCustom wider = playable(host, "harp");
  {
    auto scratch = custom_host::Instruments::create();
    auto held = scratch.lock();
    auto staged = held.set().stage("harp", sampled("harp", 2).definition);
    ASSERT_TRUE(staged.has_value());
    wider.instrument = std::make_shared<const vorn_instrument::compile::CompiledInstrument>(staged->custom.instrument);
  }
  struct Case {
    const custom_host::PlayableCustom* playable;
    double key;
  };
  for (const Case c : {Case{&other, 40}, Case{&wider, 41}}) {
    EXPECT_EQ(host.custom_refusal(*c.playable, note_at(c.key, host.now()), bus::Owner::player()),
              std::optional<std::string>("its recordings are not installed"))
        << c.key;
    const std::size_t queued = host.port().commands().pending();
    const auto started = host.start_custom_voice(*c.playable, note_at(c.key, host.now() + 0.05), bus::Owner::player());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "The instrument's recordings are not installed.");
    EXPECT_EQ(host.session().held_leases(), 0u);
    EXPECT_EQ(host.port().commands().pending(), queued);
  }
}

TEST(CustomVoices, AFullQueueAtASampledStartLeavesNoLeaseAndNothingQueued) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 1)));
  rig.render();
  rig.acknowledge_plans();
  const auto p = playable(host, "harp");
  // Room for the start alone, then for the start and what it sends, never
  // for the sample sources as well.
  for (const std::size_t room : {std::size_t{1}, std::size_t{2}}) {
    while (host.port().commands().available() > room) ASSERT_TRUE(host.port().commands().sustain(false));
    const std::size_t queued = host.port().commands().pending();
    const std::uint64_t sent = host.commands_sent();
    const auto started = host.start_custom_voice(p, note_at(40, host.now() + 0.05), bus::Owner::player());
    ASSERT_FALSE(started.has_value()) << room;
    EXPECT_EQ(started.error(), "Control queue full; no command was silently dropped.");
    EXPECT_EQ(host.session().held_leases(), 0u) << room;
    EXPECT_EQ(host.port().commands().pending(), queued);
    EXPECT_EQ(host.commands_sent(), sent);
  }
  rig.render();
  EXPECT_TRUE(host.start_custom_voice(p, note_at(40, host.now() + 0.05), bus::Owner::player()).has_value());
}

TEST(CustomVoices, AllLeasesTakenRefusesTheVoiceWithNothingQueued) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  install(rig, "alpha", sine_definition("alpha"));
  const auto p = playable(host, "alpha");
  for (std::uint32_t i = 0; i < session_voices; ++i) {
    if (host.port().commands().available() < 2) rig.render();
    ASSERT_TRUE(host.start_custom_voice(p, note_at(40 + i % 40, host.now() + 5.0), bus::Owner::player()));
  }
  const std::size_t queued = host.port().commands().pending();
  const auto refused = host.start_custom_voice(p, note_at(60, host.now() + 5.0), bus::Owner::player());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Renderer voice leases exhausted.");
  EXPECT_EQ(host.port().commands().pending(), queued);
}

TEST(CustomVoices, AVoiceTakesTheControlsOfItsOwnersTrack) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  struct Case {
    bus::Owner owner;
    TrackIndex track;
  };
  for (const Case c : {Case{bus::Owner::loop(TrackIndex{7}), TrackIndex{5}},
                       Case{bus::Owner::loop(TrackIndex{2}), TrackIndex{2}},
                       Case{bus::Owner::loop(std::nullopt), TrackIndex{0}}, Case{bus::Owner::player(), TrackIndex{0}},
                       Case{bus::Owner::demo(), TrackIndex{0}}})
    EXPECT_EQ(host.custom_track(c.owner), c.track) << bus::text_form(c.owner);

  const std::string id(vorn_instrument::suite::ids[0]);
  const auto text = vorn_instrument::suite::suite(id);
  ASSERT_TRUE(text.has_value());
  install(rig, id, std::string(*text));
  const auto p = playable(host, id);
  const auto shown = vorn_sound_core::controls::player_controls(*p.instrument);
  ASSERT_FALSE(shown.empty());
  vorn_core::loop_format::TrackControls saved;
  saved.instrument = id;
  saved.values[shown.front().name] = shown.front().default_value > 0.5 ? 0.0 : 1.0;
  host.set_live_track_controls(TrackIndex{5}, saved);
  EXPECT_EQ(host.custom_controls(id, *p.instrument, host.custom_track(bus::Owner::loop(TrackIndex{7}))),
            vorn_sound_core::controls::controls_on_track(id, *p.instrument, saved));
  EXPECT_NE(host.custom_controls(id, *p.instrument, TrackIndex{4}),
            host.custom_controls(id, *p.instrument, TrackIndex{5}));
}

TEST(CustomVoices, ABankInstrumentAsksThePianoHostAndSendsNoZones) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  std::optional<std::string> bank;
  std::vector<std::pair<std::string_view, std::string_view>> shipped;
  for (const std::string_view id : vorn_instrument::suite::ids) shipped.emplace_back(id, *vorn_instrument::suite::suite(id));
  for (const std::string_view id : vorn_instrument::signature_ids)
    shipped.emplace_back(id, *vorn_instrument::signature(id));
  for (const auto& [id, text] : shipped) {
    auto scratch = custom_host::Instruments::create();
    auto held = scratch.lock();
    const auto staged = held.set().stage(id, text);
    if (!staged) continue;
    const auto* plan = std::get_if<vorn_instrument::compile::sampled::Plan>(&staged->custom.instrument.plan);
    if (plan != nullptr && std::holds_alternative<vorn_instrument::compile::sampled::Set>(plan->recordings)) {
      bank = std::string(id);
      install(rig, id, std::string(text));
      break;
    }
  }
  ASSERT_TRUE(bank.has_value()) << "a shipped instrument plays the recorded piano";
  ASSERT_TRUE(host.custom_plays_bank(*bank));
  const auto p = playable(host, *bank);
  EXPECT_EQ(host.custom_refusal(p, note_at(60, host.now()), bus::Owner::player()), std::nullopt);
  const std::size_t queued = host.port().commands().pending();
  const auto started = host.start_custom_voice(p, note_at(60, host.now() + 0.05), bus::Owner::player());
  EXPECT_EQ(host.piano_plan_requests(), 1u);
  // The voice waits for the piano host's samples; no zone of its own is sent.
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(host.port().commands().pending(), queued + 1) << "only the start";
  EXPECT_EQ(host.session().held_leases(), 1u) << "the committed voice stays with the session";
}

constexpr std::string_view mono_voice =
    R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]}],
    "chain": [{"type": "ladder", "cutoff": 6000, "mono": 1, "glide": 0.02,
               "filter_env": {"attack": 0, "decay": 1, "sustain": 1, "release": 1},
               "amp_env": {"attack": 0.001, "decay": 1, "sustain": 1, "release": 1}},
              {"type": "lowpass", "cutoff": 20000}],
    "envelope": {"level": 0.5}})";

TEST(CustomVoices, MonoNotesJoinOneVoicePerBusAndWalkBackThroughHeldKeys) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  install(rig, "lead", library::test::definition("lead", mono_voice));
  ASSERT_TRUE(host.select_instrument(Choice(Custom{"lead"})));
  const auto press = [&](double key) { return host.bus_command(bus::PressNote{{}, {}, {}, bus::Owner::player(), key, 0.8}); };
  const auto lift = [&](double key) { return host.bus_command(bus::ReleaseNote{{}, bus::Owner::player(), key}); };

  ASSERT_TRUE(press(60));
  ASSERT_EQ(host.mono_voices().voices().size(), 1u);
  const std::uint32_t voice = host.mono_voices().voices()[0].voice;
  const std::size_t queued = host.port().commands().pending();
  ASSERT_TRUE(press(62));
  EXPECT_EQ(host.session().held_leases(), 1u) << "the second key glides the voice";
  EXPECT_EQ(host.port().commands().pending(), queued + 1);
  EXPECT_EQ(host.mono_voices().voices()[0].count, 2u);
  // The same instrument on another bus has a voice of its own.
  const auto other =
      host.build_voice_with(Choice(Custom{"lead"}), bus::Owner::loop(TrackIndex{3}), 64, 0.8, host.now() + 0.1, 1.0);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, voice);

  ASSERT_TRUE(lift(62));
  EXPECT_EQ(host.port().commands().pending(), queued + 3) << "the start on bus 3, then back to 60";
  ASSERT_TRUE(host.session().get(voice).has_value());
  EXPECT_TRUE((*host.session().get(voice))->held());
  ASSERT_TRUE(lift(60));
  EXPECT_FALSE((*host.session().get(voice))->held()) << "the last key released the voice";
}

TEST(CustomVoices, ASeventeenthKeyDropsTheOldestAndAFullQueueKeepsTheStack) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  install(rig, "lead", library::test::definition("lead", mono_voice));
  const Choice lead(Custom{"lead"});
  std::optional<std::uint32_t> voice;
  for (int i = 0; i < 17; ++i) {
    if (host.port().commands().available() < 4) rig.render();
    const auto v = host.build_voice_with(lead, bus::Owner::player(), 40 + i, 0.8, host.now() + 0.1, 1.0);
    ASSERT_TRUE(v.has_value()) << v.error();
    if (voice) {
      EXPECT_EQ(*v, *voice);
    }
    voice = *v;
  }
  const auto& entry = host.mono_voices().voices().at(0);
  EXPECT_EQ(entry.count, 16u);
  EXPECT_EQ(entry.keys[0], 41.0) << "key 40 went";
  EXPECT_EQ(entry.keys[15], 56.0);

  while (host.port().commands().available() > 0) ASSERT_TRUE(host.port().commands().sustain(false));
  const auto refused = host.build_voice_with(lead, bus::Owner::player(), 70, 0.8, host.now() + 0.1, 1.0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Control queue full; the note was not played.");
  EXPECT_EQ(host.mono_voices().voices().at(0).keys[15], 56.0);
}

}  // namespace
}  // namespace vorn_native_audio::control
