/*
 * Checks how the host installs, replaces, parks, retires and brings back instruments, by calling
 * it directly and reading its library records, event rows and command rows. Tests build a load
 * with sampled() or modal() and hand it to put_library(). A sent version then waits for its
 * answer: rig.render() runs the renderer and rig.acknowledge_plans() brings the answers to the
 * host, in that order, while some tests call plan_acknowledged() themselves to choose the answer.
 * The Residency tests cover the limit of eight resident instruments; the rest covers music
 * settings and tracks whose instrument has lost its folder.
 */
#include "native-audio/src/control/library_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/music_settings.h"
#include "native-audio/tests/library/library_support.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
namespace load = library::load;
using library_host::PutError;
using vorn_test::host::Rig;

Rig make_rig() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::string last_event(const Host& host) { return json::dump(host.events().rows.back()); }
std::string last_command(const Host& host) { return json::dump(host.commands().rows.back()); }

std::vector<std::string> files(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("z" + std::to_string(i) + ".wav");
  return out;
}

// A load of `zones` recordings, each hashed by its content `seed`.
load::Prepared sampled(std::string_view id, std::size_t zones, std::size_t definition_zones = 0,
                       std::uint64_t changed = ~std::uint64_t{0}) {
  // A definition_zones of 0 means as many zones in the definition as recordings; another value
  // makes the two disagree, as 11 against 12 does below. The default for changed is the largest
  // 64-bit number, which no zone index reaches, so by default no zone is marked as changed.
  load::Prepared out;
  out.id = std::string(id);
  out.definition = library::test::definition(id, library::test::zones_voice(files(definition_zones ? definition_zones : zones)));
  out.rate = vorn_test::host::rate;
  for (std::size_t i = 0; i < zones; ++i) {
    // 480 frames at 48000 Hz are 10 ms of sound. As 4-byte floats they take 1920 bytes, so three
    // zones give the 5760 bytes that the install command reports.
    auto pcm = load::Pcm::create(48000.0, std::vector<float>(480, 0.25f));
    EXPECT_TRUE(pcm.has_value());
    // A changed zone differs from its earlier self in the third value alone: with changed at 1,
    // three zones carry 0, 99 and 2. The name, the second value and the samples stay the same, so
    // that number must be enough to make the host publish the recording again.
    out.zones.push_back(load::PreparedZone{"z" + std::to_string(i) + ".wav", 1000 + i, i == changed ? 99 : i,
                                           std::move(*pcm)});
  }
  return out;
}

// Builds a load without zones, so it needs no sample slots and can be brought back from its
// definition text alone. With parked set, put_library() keeps it on the host instead of sending it
// to the renderer.
load::Prepared modal(std::string_view id, bool parked = false, std::string_view extra = "") {
  load::Prepared out;
  out.id = std::string(id);
  out.definition = vorn_instrument::test::sine_definition(id, extra);
  out.rate = vorn_test::host::rate;
  out.parked = parked;
  return out;
}

// Lists the tokens of the newest version in zone order, so lists taken before and after an update
// can be compared index by index. The id must be in entries, since at() throws for an unknown one.
std::vector<library_host::SampleToken> tokens(const Host& host, std::string_view id) {
  std::vector<library_host::SampleToken> out;
  for (const auto& zone : host.library().entries.at(std::string(id)).versions.back().zones) out.push_back(zone.token);
  return out;
}

TEST(LibraryVersions, ALoadForAnotherRateOrAClosedHostIsBusy) {
  Rig rig = make_rig();
  load::Prepared p = sampled("harp", 1);
  p.rate = 44100;
  auto put = rig.host->put_library(std::move(p));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, PutError::Kind::Busy);
  EXPECT_EQ(put.error().text(), "The recordings were prepared at 44100 Hz; the engine runs at 48000 Hz.");
}

TEST(LibraryVersions, ANewVersionPublishesOnlyTheZonesThatChanged) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  auto first = host.put_library(sampled("harp", 3));
  ASSERT_TRUE(first) << first.error().text();
  const auto old_tokens = tokens(host, "harp");
  EXPECT_EQ(host.library().published, 3u);
  EXPECT_EQ(last_command(host), R"({"intent":{"kind":"install-library","id":"harp","slot":0,"generation":)" +
                                    std::to_string(*first) + R"(,"zones":3,"fresh":3,"bytes":5760},"status":"Sent"})");
  // The renderer has to take the plan before there is an answer to collect, so these two calls
  // come in this order. Without them the outcome would still be Waiting, as it is after the second
  // install below.
  rig.render();
  rig.acknowledge_plans();
  EXPECT_TRUE(std::holds_alternative<library_host::outcome::Accepted>(host.library_outcome("harp")));
  EXPECT_TRUE(host.library_playing("harp"));

  auto second = host.put_library(sampled("harp", 3, 0, 1));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(json::dump(host.commands().rows.back()["intent"]["fresh"]), "1");
  const auto new_tokens = tokens(host, "harp");
  // An unchanged zone keeps its token, so both versions share that recording and zone 1 alone gets
  // a new one. Dropping the old version must therefore spare the tokens that the new one still
  // lists, and retire just old_tokens[1].
  EXPECT_EQ(new_tokens[0], old_tokens[0]);
  EXPECT_NE(new_tokens[1], old_tokens[1]);
  EXPECT_EQ(new_tokens[2], old_tokens[2]);
  EXPECT_EQ(host.library().entries.at("harp").versions.size(), 2u) << "the older version plays until the answer";
  EXPECT_TRUE(std::holds_alternative<library_host::outcome::Waiting>(host.library_outcome("harp")));

  rig.render();
  rig.acknowledge_plans();
  EXPECT_EQ(host.library().entries.at("harp").versions.size(), 1u);
  EXPECT_TRUE(host.library().entries.at("harp").versions.back().acknowledged);
  EXPECT_TRUE(host.piano_to_retire().empty()) << "the one replaced recording was retired at once";
  EXPECT_FALSE(host.library().used(old_tokens[1]));
}

TEST(LibraryVersions, RefusalsOfTheInstallNameTheirCounts) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  auto mismatch = host.put_library(sampled("harp", 11, 12));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, PutError::Kind::Refused);
  EXPECT_EQ(mismatch.error().text(), "the definition lists 12 zones but 11 recordings were loaded");

  // Two free sample slots for three fresh zones.
  std::vector<library_host::SampleToken> held;
  while (auto token = host.port().commands().reserve_piano_sample()) held.push_back(*token);
  // The loop above reserves until the engine says no, so giving back two of the held tokens fixes
  // the free number whatever the capacity. Each token given back is popped, so none is released
  // twice.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(host.port().commands().release_piano_reservation(held.back()));
    held.pop_back();
  }
  auto full = host.put_library(sampled("harp", 3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "the engine holds 256 recordings at once (library and Grand piano together) and has no room for 3 more; "
            "remove an instrument or use fewer zones");
  // Both slots can be taken again, so the failed install gave back whatever it had reserved on the
  // way. A leak of even one would make the second call fail.
  EXPECT_TRUE(host.port().commands().reserve_piano_sample()) << "nothing stays reserved";
  EXPECT_TRUE(host.port().commands().reserve_piano_sample());
  EXPECT_FALSE(host.library().entries.contains("harp"));
}

TEST(LibraryVersions, AQueueWithoutRoomForEveryPublicationIsBusy) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  auto& commands = host.port().commands();
  while (commands.available() > 4) ASSERT_TRUE(commands.sustain(false));
  // Read after the queue is filled down to four free places, so it is the number the failed
  // install must leave unchanged. Four places are too few for a load of three recordings, and the
  // host has to answer Busy without keeping any sample slot.
  const std::size_t credits = commands.piano_sample_credits();
  auto put = host.put_library(sampled("harp", 3));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, PutError::Kind::Busy);
  EXPECT_EQ(put.error().text(), library_host::queue_busy);
  EXPECT_EQ(commands.piano_sample_credits(), credits) << "nothing was reserved";
}

TEST(LibraryVersions, ARefusedVersionPutsTheEarlierBackOnceThenRemovesTheInstrument) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 2)));
  rig.render();
  rig.acknowledge_plans();
  auto second = host.put_library(sampled("harp", 2, 0, 0));
  ASSERT_TRUE(second);
  const ar::custom::Refused refused{vorn_dsp::Error::NotPrepared};
  // The answer is given by hand, for the exact generation, in place of rendering. This is how the
  // test gets a refusal for a load that put_library() accepted.
  host.plan_acknowledged(0, *second, refused, 0);
  const std::string message = "the engine refused it (" + std::string(vorn_dsp::message(refused.error)) + ")";
  // Putting the earlier version back is an install of its own with the next generation number, so
  // its answer can be told apart from the one to the refused version. If the second install were
  // generation 2, the restored one would be 3.
  const std::uint64_t restored = *second + 1;
  EXPECT_EQ(last_event(host), R"({"kind":"library-refused","id":"harp","generation":)" + std::to_string(*second) +
                                  R"(,"error":")" + message + R"(","restored":)" + std::to_string(restored) + "}");
  const auto kept = host.library_outcome("harp");
  ASSERT_TRUE(std::holds_alternative<library_host::outcome::RefusedKept>(kept));
  EXPECT_EQ(std::get<library_host::outcome::RefusedKept>(kept).generation, restored);
  EXPECT_EQ(std::get<library_host::outcome::RefusedKept>(kept).refused, *second);

  // Refusing the restored version too must not start another round. The event carries a null
  // restored, and the instrument leaves both the library and the custom instruments, which ends
  // what could otherwise repeat without end.
  host.plan_acknowledged(0, restored, refused, 0);
  EXPECT_EQ(last_event(host), R"({"kind":"library-refused","id":"harp","generation":)" + std::to_string(restored) +
                                  R"(,"error":")" + message + R"(","restored":null})");
  EXPECT_FALSE(host.library().entries.contains("harp"));
  EXPECT_FALSE(host.custom().instruments.has("harp"));
  EXPECT_TRUE(std::holds_alternative<library_host::outcome::Refused>(host.library_outcome("harp")));
  EXPECT_FALSE(host.library_playing("harp"));
}

TEST(LibraryVersions, ParkedLoadsRemovalsAndGoneFolders) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  auto parked = host.put_library(modal("lute", true));
  ASSERT_TRUE(parked);
  EXPECT_EQ(last_command(host), R"({"intent":{"kind":"park-library","id":"lute","generation":)" +
                                    std::to_string(*parked) + R"(,"needsFiles":false},"status":"Kept"})");
  EXPECT_TRUE(std::holds_alternative<library_host::outcome::Parked>(host.library_outcome("lute")));
  EXPECT_TRUE(host.library_playing("lute"));
  EXPECT_EQ(host.library().ids(), std::vector<std::string>{"lute"});

  EXPECT_EQ(host.remove_library("oud").error(), "No library instrument has the id 'oud'.");
  ASSERT_TRUE(host.remove_library("lute"));
  EXPECT_FALSE(host.custom().instruments.has("lute"));
  EXPECT_TRUE(std::holds_alternative<library_host::outcome::Unknown>(host.library_outcome("lute")));

  library::test::TempFolder root;
  std::filesystem::create_directories(root / "instruments");
  EXPECT_FALSE(host.library_instrument_gone("harp")) << "without a folder nothing is gone";
  host.library().folder = root / "instruments";
  // The instruments folder exists but has no harp in it, which is what makes the installed harp
  // gone. The checks here show three conditions that must hold together: a folder set on the
  // library, an instrument the library installed, and no folder of that name.
  ASSERT_TRUE(host.put_library(modal("harp")));
  ASSERT_TRUE(host.put_instrument("saved", vorn_instrument::test::sine_definition("saved")));
  EXPECT_TRUE(host.library_instrument_gone("harp"));
  EXPECT_FALSE(host.library_instrument_gone("vorn-piano"));
  EXPECT_FALSE(host.library_instrument_gone("saved")) << "not installed by the library";
}

TEST(LibraryVersions, APlayerOnAGoneInstrumentLeavesForTheGlassWithoutAPiano) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  library::test::TempFolder root;
  std::filesystem::create_directories(root / "instruments");
  host.library().folder = root / "instruments";
  ASSERT_TRUE(host.put_library(modal("harp")));
  rig.render();
  rig.acknowledge_plans();
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"harp"})));
  auto fell = host.fall_back_missing();
  ASSERT_TRUE(fell) << fell.error();
  EXPECT_EQ(*fell, std::vector<std::string>{"harp"});
  EXPECT_EQ(host.instrument_for(std::nullopt).value().debug_text(), "Builtin(Glass)");
  EXPECT_TRUE(host.fall_back_missing().value().empty()) << "left once";
}

TEST(LibraryVersions, ARecordingTheRendererRetiresWhileListedIsOnItsWayBack) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 2)));
  rig.render();
  rig.acknowledge_plans();
  const auto lost = tokens(host, "harp")[1];
  // A retirement that reaches the renderer while the version still lists the token.
  host.piano_to_retire().push_back(lost);
  host.flush_library_retirements();
  // An empty list means the retirement has been sent, so the renderer can act on it in the next
  // render. The host learns of it with the acknowledgements and, since the harp still lists the
  // token, notes it in returning.
  ASSERT_TRUE(host.piano_to_retire().empty());
  rig.render();
  rig.acknowledge_plans();
  EXPECT_EQ(host.library().returning, std::vector{lost});
}

TEST(LibraryVersions, AVersionThatLostARecordingIsRefusedWhenItsPlanBinds) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  auto put = host.put_library(sampled("harp", 2));
  ASSERT_TRUE(put);
  // Marks the second recording as on its way back before the plan is answered. Bound alone would
  // make the version good, but a version must not be kept once one of its tokens has lost its
  // recording, so the host turns the acceptance into a refusal.
  host.library().returning.push_back(tokens(host, "harp")[1]);
  host.plan_acknowledged(0, *put, ar::custom::Bound{1}, 0);
  EXPECT_EQ(json::dump(host.events().rows.back()["error"]), R"("the engine rejected one of its recordings")");
  EXPECT_FALSE(host.library().entries.contains("harp")) << "no earlier version to put back";
}

TEST(LibraryVersions, ClosingRetiresEveryRecording) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(sampled("harp", 2)));
  const std::uint64_t sent = host.commands_sent();
  host.close_library();
  EXPECT_TRUE(host.library().entries.empty());
  EXPECT_EQ(host.commands_sent(), sent + 2);
}

// Residency: least recently used first, never-used before used, ties in set order.
TEST(Residency, TheLeastRecentlyUsedAreParkedDownToEight) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "i" + std::to_string(i);
    ASSERT_TRUE(host.put_instrument(id, vorn_instrument::test::sine_definition(id)));
  }
  // i0 was played a moment ago, so the never-played i1 goes first.
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"i0"})));
  host.sync_residency();
  EXPECT_EQ(json::dump(host.commands().rows.back()["intent"]["kind"]), R"("park-plan")");
  EXPECT_EQ(json::dump(host.commands().rows.back()["intent"]["id"]), R"("i1")");
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Builtin{})));
  const auto before = host.commands().total;
  host.sync_residency();
  EXPECT_EQ(host.commands().total, before) << "eight resident: nothing to do";

  // The parked i1 wanted again: one of the others makes room, in set order.
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"i1"})));
  // The selected i1 must be resident, which would make nine again, so the pass also parks one. i0
  // has been used and i1 is wanted now, which leaves i2 as the first never-used one.
  host.sync_residency();
  EXPECT_TRUE(host.custom_status("i1").has_value()) << "brought back";
  EXPECT_FALSE(host.custom_status("i2").has_value()) << "the first never-used one in set order was parked";
}

TEST(Residency, AParkedLibraryInstrumentComesBackFromItsDefinitionOrIsReloaded) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(modal("lute", true)));
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"lute"})));
  host.sync_residency();
  EXPECT_TRUE(host.library().entries.contains("lute"));
  EXPECT_FALSE(host.library().parked.contains("lute"));

  ASSERT_TRUE(host.put_library(sampled("harp", 1)));
  ASSERT_TRUE(host.park_instrument("harp"));
  // Parking gives up the recordings, so needs_files is set and the pass cannot rebuild the harp
  // from its definition. It asks for a reload instead, and the harp still has no status
  // afterwards.
  EXPECT_TRUE(host.library().parked.at("harp").needs_files);
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"harp"})));
  host.sync_residency();
  EXPECT_TRUE(host.library().reloads.contains("harp"));
  EXPECT_FALSE(host.custom_status("harp").has_value());
}

TEST(Residency, AnUnparkErrorIsReportedOncePerText) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  ASSERT_TRUE(host.put_library(modal("lute", true)));
  // The stored definition no longer compiles: bringing it back fails.
  host.library().parked.at("lute").definition = "{";
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"lute"})));
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& row : host.events().rows) n += json::dump(row).find("instrument-load") != std::string::npos;
    return n;
  };
  // Two passes meet the same failure. The pass runs on every tick, so without remembering the text
  // it would log an event each time.
  host.sync_residency();
  host.sync_residency();
  EXPECT_EQ(count(), 1u);
  host.library().parked.at("lute").definition = "[]";
  host.sync_residency();
  EXPECT_EQ(count(), 2u) << "a different text is reported again";
  // The newer failure takes the place of the older one for the same id, so the record does not
  // grow with each new text.
  EXPECT_EQ(host.residency().failures.size(), 1u);
}

TEST(Residency, EveryTickRunsThePass) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "i" + std::to_string(i);
    ASSERT_TRUE(host.put_instrument(id, vorn_instrument::test::sine_definition(id)));
  }
  // There is no call to sync_residency() here: playing for 10 ms runs ticks, and a tick has to
  // park the ninth instrument on its own.
  ASSERT_TRUE(rig.play(0.01));
  std::size_t resident = 0;
  for (int i = 0; i < 9; ++i) resident += host.custom_status("i" + std::to_string(i)).has_value();
  EXPECT_EQ(resident, 8u);
}

TEST(MusicSettings, TakenFromTheHostWithoutALooper) {
  // A finite session's host has no looper.
  auto made = vorn_test::host::make({false, true, 1.0, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  Rig rig = std::move(*made);
  Host& host = *rig.host;
  ASSERT_FALSE(host.loop().has_value());
  ASSERT_TRUE(host.put_instrument("harp", vorn_instrument::test::sine_definition("harp")));
  // A built-in is selected first and then a custom one. The settings name a built-in, so the host
  // has to remember rhodes while the harp is the one selected.
  ASSERT_TRUE(host.select_instrument(vorn_dsp::instrument::Instrument::Rhodes));
  ASSERT_TRUE(host.select_instrument(instrument_host::Choice(instrument_host::Custom{"harp"})));
  const auto settings = host.music_settings();
  EXPECT_EQ(settings.instrument, "rhodes") << "the last built-in, never a custom";
  EXPECT_EQ(settings.bpm, 100.0);
  EXPECT_TRUE(settings.loop_playback);
  EXPECT_EQ(settings.mixer.strips(), host.mixer().strips());
  EXPECT_TRUE(settings.valid());

  EXPECT_EQ(host.restore_music_settings(settings).error(),
            "Native preferences restore is no longer available in this musical session.");
  EXPECT_EQ(host.initialize_music_settings(settings).error(),
            "Native preferences restore is no longer available in this musical session.");
  EXPECT_FALSE(host.settings_baseline());
}

TEST(MusicSettings, ASongsCustomSoundsAreItsValidNonBuiltinIds) {
  vorn_core::music_settings::Sounds sounds;
  // rhodes and lofi drop out as built-ins, and Not Valid because it is no valid id. vorn-piano
  // stays, since it is not one of the built-ins.
  for (const char* id : {"rhodes", "harp", "Not Valid", "vorn-piano", "lofi"}) sounds[id] = {};
  std::vector<std::string> ids;
  for (const auto& [id, sound] : music_settings::custom_sounds(sounds)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"harp", "vorn-piano"}));
}

// The open loop's tracks that play a gone instrument move too, in track
// order, and only counted tracks are reported; tracks on other instruments
// stay.
TEST(LibraryVersions, TracksOnAGoneInstrumentMoveToTheReplacement) {
  Rig rig = make_rig();
  Host& host = *rig.host;
  library::test::TempFolder root;
  std::filesystem::create_directories(root / "instruments" / "harp");
  host.library().folder = root / "instruments";
  ASSERT_TRUE(host.put_library(modal("harp")));
  rig.render();
  rig.acknowledge_plans();
  auto loop = vorn_test::host::one_note_loop();
  loop.tracks = 4;
  loop.instruments[0] = "harp";
  loop.instruments[1] = "organ";
  loop.instruments[2] = "harp";
  ASSERT_TRUE(vorn_test::host::load_song(host, loop));
  const std::string replacement = host.custom().instruments.has("vorn-piano") ? "vorn-piano" : "glass";
  const auto moved = host.leave_instrument("harp");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (std::vector<std::uint32_t>{0, 2}));
  const auto document = host.loop_document();
  ASSERT_TRUE(document);
  for (const std::size_t t : {0u, 2u}) {
    ASSERT_TRUE(document->instruments[t]);
    EXPECT_EQ(vorn_core::looper::instrument_text(*document->instruments[t]), replacement) << t;
  }
  EXPECT_EQ(vorn_core::looper::instrument_text(*document->instruments[1]), "organ");

  // Once its folder is gone, a pass over the candidates finds the tracks' id.
  ASSERT_TRUE(vorn_test::host::load_song(host, loop));
  // The song was loaded again first because the earlier move took the harp off its tracks. With
  // the folder deleted, fall_back_missing() has to find the id through the tracks, as this test
  // never selects the harp for a player.
  std::filesystem::remove_all(root / "instruments" / "harp");
  auto fell = host.fall_back_missing();
  ASSERT_TRUE(fell) << fell.error();
  EXPECT_EQ(*fell, std::vector<std::string>{"harp"});
  EXPECT_EQ(host.library().missing, std::vector<std::string>{"harp"});
}

}  // namespace
}  // namespace vorn_native_audio::control
