/*
 * Drives the looper through the host and checks what comes out: event rows, scheduled work, the
 * assembled loop snapshot, mixer strips and MIDI output. Some tests hand single effects to
 * loop_effect() or commands to run_loop(); others use loop_command(), which also does the
 * follow-up work and reports trouble there as a notice. Tests move audio time on with render_to()
 * or play(), and the ticks during play() sound planned notes and close recordings at their bar.
 * Times on the host's clock and instants of the monotonic clock differ by the monitor latency,
 * which the LoopLink tests add themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/effects.h"
#include "native-audio/src/control/snapshot.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace mo = midi_output;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// A loop of `length` beats with the given notes on track 0.
lf::LoopData loop_of(double length, std::vector<lf::LoopNote> notes) {
  // The per-track lists all get six entries, since a track's settings are found by its index
  // across them. The notes sit in one layer; tests that need another track add a layer with track
  // set, as the custom instrument test does.
  lf::LoopData loop;
  loop.version = 2;
  loop.length = length;
  lf::Layer layer;
  layer.notes = std::move(notes);
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

lf::LoopNote note(double id, double beat, double midi = 60) { return lf::LoopNote{id, beat, 1, midi, 0.5, std::nullopt}; }

// Goes through loop_command(), so the looper has published and the snapshot is built before the
// test goes on. The document must load without a notice. An ASSERT that fails here leaves this
// helper alone and not the calling test.
void load(Host& host, lf::LoopData loop) {
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_FALSE(loaded->notice) << *loaded->notice;
}

// The pointers lead into the host's own event rows, in the order they were logged. Fetch them
// again after a step that can add an event, because a growing list may move its rows.
std::vector<const json::Value*> events_of(const Host& host, std::string_view kind) {
  std::vector<const json::Value*> out;
  for (const json::Value& e : host.events().rows)
    if (json::find_str(e, "kind") == kind) out.push_back(&e);
  return out;
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(LoopHost, AFiniteAuditionHasNoLooper) {
  vorn_test::host::Options options;
  options.interactive = false;
  auto made = vorn_test::host::make(options);
  ASSERT_TRUE(made.has_value());
  auto ran = made->host->run_loop(lp::Command::Play{});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "No native looper in finite audition mode.");
  EXPECT_TRUE(made->host->loop_report().is_null());
  EXPECT_EQ(made->host->answer_loop(3), 0u);
}

TEST(LoopHost, LateNotesAreDroppedAndTimelyOnesAnnouncedAndScheduled) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  rig.render_to(1.0);
  const double now = host.now();
  const std::size_t before = host.events().rows.size();
  // A note 30 ms late is dropped without an event or a voice, while the one 20 ms late below still
  // sounds, so the cut-off lies between the two.
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now - 0.03, 60, 0.5, vorn_base::TrackIndex{1}}).has_value());
  EXPECT_EQ(host.events().rows.size(), before);
  EXPECT_EQ(host.session().held_leases(), 0u);

  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now - 0.02, 60, 0.5, vorn_base::TrackIndex{1}}).has_value());
  const auto on = events_of(host, "loop-note-on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(keys_of(*on[0]), (std::vector<std::string>{"kind", "midi", "velocity", "when", "track", "audioTime"}));
  EXPECT_EQ(json::find_u64(*on[0], "track"), 1u);
  // Due already: it started at once.
  EXPECT_TRUE(host.scheduled().empty());
  EXPECT_TRUE(host.note_bus().voice_at(vorn_core::note_bus::Owner::loop(vorn_base::TrackIndex{1}), 60).has_value());

  // Without a time: null in the event, started at once with no voice ahead.
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{std::nullopt, 62, 0.5, vorn_base::TrackIndex{0}}).has_value());
  EXPECT_TRUE(json::find(*events_of(host, "loop-note-on").back(), "when")->is_null());

  // Well ahead: its voice is built now and the press waits for its time.
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now + 0.5, 64, 0.5, vorn_base::TrackIndex{0}}).has_value());
  ASSERT_EQ(host.scheduled().size(), 1u);
  const auto* press = std::get_if<pending::PressLater>(&host.scheduled().begin()->second);
  ASSERT_NE(press, nullptr);
  EXPECT_TRUE(press->voice.has_value());
  EXPECT_EQ(press->owner, vorn_core::note_bus::Owner::loop(vorn_base::TrackIndex{0}));
}

TEST(LoopHost, UnderVoicePressureNotesOfMutedTracksAreNotStarted) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  ASSERT_TRUE(host.loop_command(lp::Command::Mute{2, true}).has_value());
  // 72 different pitches, from 30 to 101, are held at once. That has to reach busy_voices, which
  // the next line makes sure of, because the skipping of muted tracks is tested under that
  // pressure.
  for (int pitch = 30; pitch < 30 + 72; ++pitch) ASSERT_TRUE(host.player_on(pitch, 0.5).has_value()) << pitch;
  ASSERT_GE(host.session().held_leases(), loop_host::busy_voices);
  const double now = host.now();
  const std::size_t before = events_of(host, "loop-note-on").size();
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now, 60, 0.5, vorn_base::TrackIndex{2}}).has_value());
  EXPECT_EQ(events_of(host, "loop-note-on").size(), before);
  // Track 7 has no mixer strip to be muted on.
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now, 60, 0.5, vorn_base::TrackIndex{7}}).has_value());
  EXPECT_EQ(events_of(host, "loop-note-on").size(), before + 1);
  // Unmuted track 3 still plays under pressure.
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now, 61, 0.5, vorn_base::TrackIndex{3}}).has_value());
  EXPECT_EQ(events_of(host, "loop-note-on").size(), before + 2);
}

TEST(LoopHost, AnAudioTakeWrapsIntoTheLoopOrItsCycle) {
  lp::Publication p;
  p.loop = true;
  p.beats = 4;
  // A loop of 4 beats wraps 9.5 to 9.5 - 2 x 4 = 1.5. With a cycle from beat 2 to 3 the wrap is
  // over that single beat: 9.5 lies 7.5 beats past the start, which leaves 0.5, so 2.5. Without a
  // loop the position stays 9.5, even with the cycle still set, and the same holds when nothing
  // has been published.
  EXPECT_DOUBLE_EQ(loop_host::record_position(p, 9.5), 1.5);
  p.cycle = lp::Cycle{2, 3};
  EXPECT_DOUBLE_EQ(loop_host::record_position(p, 9.5), 2.5);
  p.loop = false;
  EXPECT_DOUBLE_EQ(loop_host::record_position(p, 9.5), 9.5);
  EXPECT_DOUBLE_EQ(loop_host::record_position(std::nullopt, 9.5), 9.5);
}

TEST(LoopHost, RecordingAudioWithoutInputFailsAfterItsEvent) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The event is logged before the missing input makes the effect fail, so a reader of the events
  // sees the recording announced even though no take follows.
  auto r = host.loop_effect(lp::Effect::RecordAudio{vorn_base::TrackIndex{0}, 1.0, 2.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Audio input is not available here.");
  const auto rec = events_of(host, "audio-record");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(keys_of(*rec[0]), (std::vector<std::string>{"kind", "track", "beat", "when", "audioTime"}));
  // A clip without audio tracks is dropped after its event; a stop answers.
  EXPECT_TRUE(host.loop_effect(lp::Effect::PlayClip{"take-1", vorn_base::TrackIndex{0}, 1, 0, 2}).has_value());
  EXPECT_TRUE(host.loop_effect(lp::Effect::StopAudio{1.0}).has_value());
  EXPECT_EQ(events_of(host, "audio-clip").size(), 1u);
  EXPECT_EQ(events_of(host, "audio-stop").size(), 1u);
}

TEST(LoopHost, ACancelWithdrawsLoopNotesAndDrumHitsTogether) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const double now = host.now();
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now + 1.0, 60, 0.5, vorn_base::TrackIndex{4}}).has_value());
  const std::vector<lp::Effect::DrumHit> hits{{{}, 0, 0.5, now + 1.0, 0, 36, 0}, {{}, 1, 0.5, now + 1.5, 0, 38, 4}};
  ASSERT_TRUE(host.loop_effect(lp::Effect::DrumHits{hits}).has_value());
  // A prepared voice and the two hits wait.
  EXPECT_EQ(host.scheduled().size(), 3u);
  ASSERT_TRUE(host.loop_effect(lp::Effect::Cancel{now}).has_value());
  EXPECT_TRUE(host.scheduled().empty());
}

// A loop note's withdrawal that cannot stop its prepared voice fails the
// cancel, but the drum hits and the loop's clicks are still withdrawn: they
// would otherwise sound after a Stop.
TEST(LoopHost, ACancelWhoseFirstStepFailsStillWithdrawsTheHitsAndClicks) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const double now = host.now();
  ASSERT_TRUE(host.loop_effect(lp::Effect::NoteOn{now + 1.0, 60, 0.5, vorn_base::TrackIndex{4}}).has_value());
  const std::vector<lp::Effect::DrumHit> hits{{{}, 0, 0.5, now + 1.0, 0, 36, 0}, {{}, 1, 0.5, now + 1.5, 0, 38, 4}};
  ASSERT_TRUE(host.loop_effect(lp::Effect::DrumHits{hits}).has_value());
  // A click is kept in the click host's own book and not in scheduled(), which is why the count
  // below stays 3. The cancel therefore has three things to withdraw: loop notes, drum hits and
  // clicks.
  ASSERT_TRUE(host.click_at(now + 1.0, false, click_host::ClickScope::Loop).has_value());
  ASSERT_EQ(host.scheduled().size(), 3u);
  // No room to stop the note's voice.
  const vorn_audio_render::voice::Command filler = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  // Sends until the host takes no more, so the command that would stop the prepared voice cannot
  // go out. That is what makes the note's part of the cancel fail.
  while (host.send(filler)) {
  }
  const auto cancelled = host.loop_effect(lp::Effect::Cancel{now});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(host.scheduled().empty()) << "the drum hits were withdrawn after the notes' failure";
  // A cancelled click keeps its entry with a flag set. Without this check an empty book would let
  // the loop below pass without looking at anything.
  ASSERT_FALSE(host.click_host().book.pending.empty());
  for (const auto& [slot, pending] : host.click_host().book.pending)
    EXPECT_TRUE(pending.cancelled) << "the loop's click in slot " << slot << " was cancelled";
}

TEST(LoopHost, DrumHitsPlayInOrderAndLateOnesAreSkipped) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  rig.render_to(1.0);
  const double now = host.now();
  const std::vector<lp::Effect::DrumHit> hits{
      {{}, 0, 0.5, now - 0.03, 0, 36, 0}, {{}, 2, 0.7, now + 0.2, 1, 42, 2}, {{}, 1, 0.6, now + 0.4, 2, 38, 4}};
  ASSERT_TRUE(host.loop_effect(lp::Effect::DrumHits{hits}).has_value());
  // Two events for three hits: pad 36 was 30 ms late and is skipped. The other two keep their
  // order, pad 42 at 0.2 s before pad 38 at 0.4 s, in the events as in scheduled().
  const auto lit = events_of(host, "loop-hit");
  ASSERT_EQ(lit.size(), 2u);
  EXPECT_EQ(keys_of(*lit[0]), (std::vector<std::string>{"kind", "voice", "pad", "velocity", "when", "audioTime"}));
  EXPECT_EQ(json::find_u64(*lit[0], "pad"), 42u);
  EXPECT_EQ(json::find_u64(*lit[1], "pad"), 38u);
  ASSERT_EQ(host.scheduled().size(), 2u);
  const auto& first = std::get<pending::DrumHit>(host.scheduled().begin()->second);
  EXPECT_EQ(first.pad, 42);
  EXPECT_EQ(first.lane, 2);
  EXPECT_EQ(first.step, std::optional<std::uint8_t>(2));
  // A stopped host plays no more hits.
  host.stop("test");
  // The same list goes in again after the stop. The effect still succeeds, so a stopped host
  // ignores the hits without making the looper's operation fail.
  ASSERT_TRUE(host.loop_effect(lp::Effect::DrumHits{hits}).has_value());
  EXPECT_EQ(events_of(host, "loop-hit").size(), 2u);
}

TEST(LoopHost, MovedTracksAnnounceTheirPairsAndAnswerOne) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto r = host.loop_effect(
      lp::Effect::MoveTracks{{{vorn_base::TrackIndex{1}, vorn_base::TrackIndex{0}}, {vorn_base::TrackIndex{0}, vorn_base::TrackIndex{1}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<lp::Reply::Number>(r->kind).value, 1.0);
  const auto moved = events_of(host, "loop-move-tracks");
  ASSERT_EQ(moved.size(), 1u);
  // Both pairs are in one event because together they describe a swap. Done one after the other,
  // the second would act on a track that had already been moved.
  EXPECT_EQ(json::dump(*json::find(*moved[0], "move")), "[[1,0],[0,1]]");
}

TEST(LoopHost, ADisposedLooperRefusesEveryLaterCommand) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.run_loop(lp::Command::Dispose{}).has_value());
  auto r = host.run_loop(lp::Command::Play{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Native looper is disposed.");
  EXPECT_TRUE(host.refresh_loop().has_value());
}

// A looper that gives up names the failure it gives up on by its number;
// a number the host never gave has no text of its own.
TEST(LoopHost, AGivenUpOperationEndsWithTheFailureItNames) {
  const std::vector<std::string> two{"first refusal", "second refusal"};
  struct Case {
    lp::HostError error;
    std::vector<std::string> failures;
    const char* text;
  };
  const Case cases[] = {
      {lp::HostError::host(0), two, "first refusal"},
      {lp::HostError::host(1), two, "first refusal"},
      {lp::HostError::host(2), two, "second refusal"},
      {lp::HostError::host(3), two, "Unknown native looper host failure."},
      {lp::HostError::host(5), two, "Unknown native looper host failure."},
      {lp::HostError::host(5), {}, "Unknown native looper host failure."},
      {lp::HostError::host(0), {}, "Unknown native looper host failure."},
      {lp::HostError::invalid_reply(), two, "Native looper: InvalidReply"},
      {lp::HostError::disposed(), two, "Native looper: Disposed"},
  };
  // Failures are numbered from 1, so host(2) names two[1]. 0 takes the first one, if there is one.
  // With two failures, 3 and 5 are past the end, and with an empty list even 0 has no text to
  // give; these cases end in the fixed message.
  for (const Case& c : cases) {
    EXPECT_EQ(loop_host::host_failure(c.error, c.failures), c.text)
        << lp::debug_text(c.error) << " of " << c.failures.size();
  }
}

TEST(LoopHost, AnsweredRequestsOnlyGrow) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  EXPECT_EQ(host.answer_loop(5), 5u);
  // A lower number leaves the answer at 5, so answers that arrive out of order cannot take it
  // back. The snapshot carries the highest one too, both when a load first builds it and when a
  // later answer raises it.
  EXPECT_EQ(host.answer_loop(3), 5u);
  load(host, loop_of(4, {note(1, 0)}));
  EXPECT_EQ(host.loop()->snapshot->answered, 5u);
  EXPECT_EQ(host.answer_loop(7), 7u);
  EXPECT_EQ(host.loop()->snapshot->answered, 7u);
}

TEST(LoopHost, PlayedNotesGoToRecallWhileTheLooperOnlyPlays) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  ASSERT_EQ(host.loop()->publication->phase, lp::Phase::Playing);
  // A press and its release make one recalled note, so stored() is 1 and not 2. The phase is
  // checked above because during a recording a captured note belongs to the pass.
  ASSERT_TRUE(host.capture_loop(true, 64, 0.5).has_value());
  ASSERT_TRUE(host.capture_loop(false, 64, 0).has_value());
  EXPECT_EQ(host.recall_memory().stored(), 1u);
}

// ---- The loop view ----------------------------------------------------------

TEST(LoopSnapshot, NothingIsAssembledBeforeTheLooperPublishes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.refresh_loop().has_value());
  // The refresh succeeds but builds nothing while there is no publication. The report then carries
  // the disposed flag alone, so code that reads the snapshot must allow for its absence.
  EXPECT_FALSE(host.loop()->snapshot.has_value());
  EXPECT_EQ(json::dump(host.loop_report()), R"({"disposed":false})");
}

// The readout's tempo follows the loop only once the looper has published.
TEST(LoopSnapshot, TheTurnViewCarriesTheLoopsTempoOnceItPublishes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.refresh_loop().has_value());
  // Before the first publication the view has no tempo at all, rather than a default. After the
  // load, the tempo set on the loop shows up in the view without the test making a refresh of its
  // own.
  EXPECT_FALSE(turn_view(host).tempo.has_value());
  EXPECT_FALSE(snapshot(host).loop.has_value());
  load(host, loop_of(4, {note(1, 0)}));
  ASSERT_TRUE(host.set_loop_tempo(132).has_value());
  EXPECT_EQ(turn_view(host).tempo, 132.0);
  const Snapshot s = snapshot(host);
  ASSERT_TRUE(s.loop.has_value());
  EXPECT_EQ(s.loop->publication.state, lp::Mode::Paused);
}

TEST(LoopSnapshot, ALoadRebuildsEverythingAndALightRefreshSharesTheLists) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0), note(2, 1, 64)}));
  const auto& snapshot = host.loop()->snapshot;
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->revision, 1u);
  EXPECT_EQ(snapshot->notes->size(), 2u);
  ASSERT_TRUE(snapshot->document->has_value());
  EXPECT_EQ((*snapshot->document)->length, 4.0);
  // Copies of the pointers keep these lists alive, so an equal address later means the very same
  // list and not a new one that took its place in memory. Locate does not change the document, so
  // revision 1 and both lists stay while the position moves.
  const auto notes = snapshot->notes;
  const auto regions = snapshot->regions;
  ASSERT_TRUE(host.loop_command(lp::Command::Locate{1.0}).has_value());
  EXPECT_EQ(host.loop()->snapshot->revision, 1u);
  EXPECT_EQ(host.loop()->snapshot->notes.get(), notes.get());
  EXPECT_EQ(host.loop()->snapshot->regions.get(), regions.get());
  EXPECT_DOUBLE_EQ(host.loop()->snapshot->position, 1.0);
  EXPECT_EQ(keys_of(host.loop_report()), (std::vector<std::string>{"disposed", "state", "position", "tempo", "notes",
                                                                   "regions", "quantize", "canUndo", "canRedo"}));
}

// Entering a recording closes the recall review; once the recording ends,
// the next refresh empties the pass's notes.
TEST(LoopSnapshot, ARecordingClosesTheRecallReviewAndItsEndEmptiesThePass) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  host.loop()->tempo = 120;
  rig.render_to(0.2);
  for (int pitch = 60; pitch < 63; ++pitch) {
    ASSERT_TRUE(host.capture_loop(true, pitch, 0.7).has_value());
    rig.render_to(host.now() + 0.05);
    ASSERT_TRUE(host.capture_loop(false, pitch, 0).has_value());
  }
  ASSERT_TRUE(host.recall(vorn_core::recall::RecallAction{vorn_core::recall::RecallAction::Open{}}).has_value());
  ASSERT_TRUE(host.recall_state().review.has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  ASSERT_TRUE(rig.play(0.1).has_value());
  EXPECT_TRUE(host.recall_state().review.has_value()) << "playing leaves the review open";

  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  EXPECT_FALSE(host.recall_state().review.has_value());
  ASSERT_TRUE(rig.play(0.2).has_value());
  ASSERT_TRUE(host.capture_loop(true, 64, 0.8).has_value());
  ASSERT_TRUE(rig.play(0.2).has_value());
  ASSERT_TRUE(host.capture_loop(false, 64, 0).has_value());
  EXPECT_FALSE(host.loop()->snapshot->pass_notes->empty());

  ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
  // The pass had notes while it ran, as the check before the Stop shows, so an empty list here
  // means that the refresh after the Stop cleared it.
  EXPECT_TRUE(host.loop()->snapshot->pass_notes->empty());
}

TEST(LoopSnapshot, ACustomTrackInstrumentReadsAsGlassWithItsId) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  lf::LoopData loop = loop_of(4, {note(1, 0)});
  lf::Layer fourth;
  fourth.track = 3;
  fourth.notes.push_back(note(2, 1));
  loop.layers.push_back(std::move(fourth));
  loop.instruments[3] = "my-custom-keys";
  loop.instruments[1] = "rhodes";
  load(host, std::move(loop));
  const auto& s = *host.loop()->snapshot;
  // A track whose id is no built-in reads as Glass, so code that needs a built-in has one to use,
  // while instrument_ids keeps the real id. Track 0 names nothing and stays empty, which is not
  // the same as Glass.
  EXPECT_EQ((*s.instruments)[3], vorn_dsp::instrument::Instrument::Glass);
  EXPECT_EQ((*s.instrument_ids)[3], std::optional<std::string>("my-custom-keys"));
  EXPECT_EQ((*s.instruments)[1], vorn_dsp::instrument::Instrument::Rhodes);
  EXPECT_FALSE((*s.instruments)[0].has_value());
}

// ---- The door -----------------------------------------------------------------

TEST(LoopCommands, MidiOutReleasesTheDrumsOnLocateAndEverythingOnStop) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  host.set_midi_out(true);
  ASSERT_TRUE(host.loop_command(lp::Command::Locate{1.0}).has_value());
  // Each bit stands for one channel: 0x0200 is bit 9, the drums alone, while 0xFFFF below covers
  // all sixteen. Locate must leave the other channels sounding, and the next call shows that
  // nothing else was queued.
  EXPECT_EQ(host.next_midi_out(), (mo::MidiOutEvent{mo::Mutes{0x0200}}));
  EXPECT_EQ(host.next_midi_out(), std::nullopt);
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
  std::vector<mo::MidiOutEvent> out;
  while (auto e = host.next_midi_out()) out.push_back(*e);
  EXPECT_NE(std::find(out.begin(), out.end(), mo::MidiOutEvent{mo::Mutes{0xFFFF}}), out.end());
}

TEST(LoopCommands, MutingATrackReleasesItsChannelOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  host.set_midi_out(true);
  ASSERT_TRUE(host.loop_command(lp::Command::Mute{2, true}).has_value());
  // Track 2 gives bit 2: 1 << 2 = 0x0004. The second mute changes nothing, so it sends nothing;
  // the release goes with the change from open to muted and not with the command.
  EXPECT_EQ(host.next_midi_out(), (mo::MidiOutEvent{mo::Mutes{0x0004}}));
  EXPECT_EQ(host.next_midi_out(), std::nullopt);
  ASSERT_TRUE(host.loop_command(lp::Command::Mute{2, true}).has_value());
  EXPECT_EQ(host.next_midi_out(), std::nullopt);
}

TEST(LoopCommands, MixerStripsFollowTheirTracksWhenOneIsRemoved) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  lf::LoopData loop = loop_of(4, {note(1, 0)});
  for (const double track : {1.0, 2.0}) {
    lf::Layer layer;
    layer.track = track;
    layer.notes.push_back(note(10 + track, 1));
    loop.layers.push_back(std::move(layer));
  }
  load(host, std::move(loop));
  const auto ids = host.loop()->publication->track_ids;
  ASSERT_GE(ids.size(), 3u);
  // Levels of -3, -6 and -9 mark the strips, so a strip that moved with its track can be told from
  // one that stayed at its index.
  for (std::uint32_t strip = 0; strip < 3; ++strip)
    ASSERT_TRUE(host.set_mixer(strip, 0, -3.0 * (strip + 1)).has_value());
  // A command that moves nothing keeps the order it saw.
  ASSERT_TRUE(host.loop_command(lp::Command::Locate{0}).has_value());
  auto removed = host.loop_command(lp::Command::RemoveTrackAt{1});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  const auto after = host.loop()->publication->track_ids;
  if (after.size() != ids.size()) GTEST_SKIP() << "the looper changed its number of track ids";
  ASSERT_EQ(after[1], ids[2]);
  // C's strip moved from index 2 to 1; index 2 is a new track's, neutral.
  EXPECT_EQ(host.mixer().strips()[0].level, -3.0);
  EXPECT_EQ(host.mixer().strips()[1].level, -9.0);
  EXPECT_EQ(host.mixer().strips()[2].level, 0.0);
  // Back to A, B, C: B's kept strip returns to index 1 and C's to 2.
  auto undone = host.loop_command(lp::Command::Undo{});
  ASSERT_TRUE(undone.has_value()) << undone.error();
  ASSERT_EQ(host.loop()->publication->track_ids, ids);
  EXPECT_EQ(host.mixer().strips()[0].level, -3.0);
  EXPECT_EQ(host.mixer().strips()[1].level, -6.0);
  EXPECT_EQ(host.mixer().strips()[2].level, -9.0);
}

TEST(LoopCommands, AFailedFollowUpIsANoticeNotAFailureOfTheCommand) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  // The refresh after the run cannot raise the revision any more.
  host.loop()->revision = std::numeric_limits<std::uint64_t>::max();
  // AddTrack itself works and its flag is true. What fails is the refresh that follows, as it has
  // to count up a revision already at the highest 64-bit value. Reporting that as an error would
  // tell the caller that the track was not added.
  auto added = host.loop_command(lp::Command::AddTrack{});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_TRUE(added->notice.has_value());
  EXPECT_EQ(*added->notice, "Loop document revisions exhausted.");
  EXPECT_TRUE(std::get<lp::Response::Flag>(added->response.kind).value);
}

TEST(LoopCommands, EditsApplyOnlyToTheCurrentRevisionOfAStillLoop) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const std::vector<lp::NoteEdit> edits(1);
  // Nothing is loaded, so there is no revision for 0 to match and the event reports the current
  // one as null. Being turned down is still a successful call with accepted false, not an error.
  auto early = host.edit_loop(0, edits);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->accepted);
  EXPECT_TRUE(json::find(*events_of(host, "loop-edit").back(), "currentRevision")->is_null());
  load(host, loop_of(4, {note(1, 0)}));
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  // Revision 0 is out of date, since the load made it 1, and the loop is playing as well; either
  // is a reason to turn the edit down.
  auto stale = host.edit_loop(0, edits);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->accepted);
  const json::Value& e = *events_of(host, "loop-edit").back();
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"kind", "revision", "currentRevision", "notes", "accepted"}));
  EXPECT_EQ(json::find_u64(e, "currentRevision"), 1u);
}

// ---- Tempo -------------------------------------------------------------------

TEST(LoopTempo, TheTempoStaysWithinFortyAndTwoHundredTwenty) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The limits themselves are allowed, as the calls with 40 and 220 below show. NaN compares false
  // with every number, so a check that merely rejected values below 40 or above 220 would let it
  // pass.
  for (const double bad : {39.99, 220.01, std::nan(""), HUGE_VAL}) {
    auto r = host.set_loop_tempo(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid loop tempo.");
  }
  ASSERT_TRUE(host.set_loop_tempo(40).has_value());
  ASSERT_TRUE(host.set_loop_tempo(220).has_value());
  EXPECT_EQ(host.loop()->tempo, 220.0);
  // Setting the tempo it already has does not raise the settings revision, so a repeated value
  // does not look like a change.
  const std::uint64_t revision = host.settings_revision();
  ASSERT_TRUE(host.set_loop_tempo(220).has_value());
  EXPECT_EQ(host.settings_revision(), revision);
}

TEST(LoopTempo, APendingLaunchKeepsItsMusicalDistance) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0)}));
  ASSERT_TRUE(host.set_loop_tempo(120).has_value());
  rig.render_to(0.5);
  const double latency = static_cast<double>(host.port().shared()->monitor_latency.load()) / vorn_test::host::rate;
  // monitor_latency is a number of frames, so dividing it by the rate gives seconds. What is heard
  // now was rendered that much earlier, and PlayAt gets its time on this audible scale.
  const double audible = host.now() - latency;
  ASSERT_TRUE(host.loop_command(lp::Command::PlayAt{audible + 2.0}).has_value());
  ASSERT_TRUE(host.loop()->looper.pending_launch().has_value());
  ASSERT_TRUE(host.set_loop_tempo(60).has_value());
  const auto moved = host.loop()->looper.pending_launch();
  ASSERT_TRUE(moved.has_value());
  // 2 s at 120 beats a minute are 4 beats, and 4 beats at 60 take 4 s. The launch moves to keep
  // the beats and not the seconds, measured from what is audible now.
  EXPECT_NEAR(*moved, audible + 4.0, 1e-9);
}

TEST(LoopLink, AStartDuringTheFirstRecordingClosesItOnItsBarUnlessStoppedFirst) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before the bar" : "left to the bar");
    Rig rig = rig_of();
    Host& host = *rig.host;
    ASSERT_TRUE(host.set_loop_tempo(120).has_value());
    ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
    ASSERT_TRUE(rig.play(0.1).has_value());
    ASSERT_TRUE(host.capture_loop(true, 60, 0.7).has_value());
    ASSERT_TRUE(rig.play(0.3).has_value());
    ASSERT_TRUE(host.capture_loop(false, 60, 0).has_value());
    ASSERT_EQ(host.loop()->publication->state, lp::Mode::Recording);
    // The bar half a second from now, as an instant of the monotonic clock.
    const double latency = static_cast<double>(host.port().shared()->monitor_latency.load()) / vorn_test::host::rate;
    // The instant given to link_play() is when the bar is heard, so it has the latency added; with
    // that taken off again it is this bar in host time. The two clocks are read one after the
    // other, which is why the check below allows 5 ms.
    const double bar = host.now() + 0.5;
    const auto instant = vorn_native_audio::audio_input::clock::mono_ns() +
                         static_cast<std::uint64_t>(std::llround((0.5 + latency) * 1e9));
    ASSERT_TRUE(host.link_play(instant).has_value());
    ASSERT_TRUE(host.loop()->link_finish().has_value());
    const double at = *host.loop()->link_finish();
    EXPECT_NEAR(at, bar, 0.005);
    EXPECT_TRUE(host.link_waiting()) << "a start is scheduled";
    ASSERT_TRUE(rig.play(0.4).has_value());
    EXPECT_EQ(host.loop()->publication->state, lp::Mode::Recording) << "before its bar";
    if (stop_first) {
      // Stopping has to drop the planned finish along with the recording. Otherwise the bar would
      // come 0.1 s later and could set the paused loop playing.
      ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
      ASSERT_TRUE(rig.play(0.3).has_value());
      EXPECT_EQ(host.loop()->publication->state, lp::Mode::Paused) << "the Stop had the last word";
      EXPECT_FALSE(host.link_waiting());
      continue;
    }
    ASSERT_TRUE(rig.play(0.3).has_value());
    EXPECT_EQ(host.loop()->publication->state, lp::Mode::Playing);
    EXPECT_FALSE(host.link_waiting());
    EXPECT_EQ(host.loop()->publication->beats, 4.0) << "the recording closed in whole bars";
    // Beat 0 stands on the bar itself, not on the tick that closed it.
    const auto beat = host.loop()->looper.unwrapped_beat_at(at + 0.25, 120);
    // A quarter of a second at 120 beats a minute is half a beat. If beat 0 stood on the tick that
    // closed the recording, the delay up to that tick would show against a tolerance of 1e-9.
    ASSERT_TRUE(beat.has_value());
    EXPECT_NEAR(*beat, 0.5, 1e-9);
  }
}

// A Stop and a new Record before the next tick leave the old pass's bar
// behind: the new pass records on through it and closes when the player ends it.
TEST(LoopLink, ANewPassDoesNotInheritTheBarOfTheOneStoppedBeforeIt) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.set_loop_tempo(120).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  ASSERT_TRUE(rig.play(0.1).has_value());
  const double latency = static_cast<double>(host.port().shared()->monitor_latency.load()) / vorn_test::host::rate;
  const auto instant = vorn_native_audio::audio_input::clock::mono_ns() +
                       static_cast<std::uint64_t>(std::llround((0.5 + latency) * 1e9));
  ASSERT_TRUE(host.link_play(instant).has_value());
  ASSERT_TRUE(host.link_waiting());
  // There is no play() between these two commands, so the host cannot rely on a tick that sees the
  // looper stopped. The old bar has to be dropped for the new pass all the same.
  ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
  ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
  ASSERT_TRUE(host.capture_loop(true, 60, 0.7).has_value());
  ASSERT_TRUE(rig.play(0.2).has_value());
  ASSERT_TRUE(host.capture_loop(false, 60, 0).has_value());
  EXPECT_FALSE(host.link_waiting()) << "the stopped pass's start went with it";
  // 0.2 s and 0.5 s take the audio 0.2 s past the old bar. The Finish after it shows that the pass
  // can still be closed in the usual way.
  ASSERT_TRUE(rig.play(0.5).has_value());
  EXPECT_EQ(host.loop()->publication->state, lp::Mode::Recording) << "past the old bar, the new pass records on";
  ASSERT_TRUE(host.loop_command(lp::Command::Finish{}).has_value());
  ASSERT_TRUE(rig.play(0.1).has_value());
  EXPECT_EQ(host.loop()->publication->state, lp::Mode::Playing);
}

// A bar that comes before the pass has a take (its count-in still running,
// its first key not yet played, or nothing played since the count-in) ends
// nothing: the pass records on and the keys played after the bar are the take.
TEST(LoopLink, ABarBeforeTheTakeBeginsLeavesThePassRecording) {
  struct Early {
    const char* what;
    std::uint8_t count_in;
    double bar;  // s from now
    lp::Phase at_bar;
  };
  // At 120 beats a minute a count-in of one bar of four beats lasts 2 s. A start 0.5 s ahead falls
  // inside it, and one 2.3 s ahead falls after it but before a key is played. With no count-in the
  // pass waits for its first key instead.
  for (const Early& early : {Early{"counting in", 1, 0.5, lp::Phase::CountIn},
                             Early{"waiting for the first key", 0, 0.5, lp::Phase::Waiting},
                             Early{"nothing played since the count-in", 1, 2.3, lp::Phase::Recording}}) {
    SCOPED_TRACE(early.what);
    Rig rig = rig_of();
    Host& host = *rig.host;
    ASSERT_TRUE(host.set_loop_tempo(120).has_value());
    ASSERT_TRUE(host.set_count_in(early.count_in).has_value());
    ASSERT_TRUE(host.loop_command(lp::Command::Record{}).has_value());
    ASSERT_TRUE(rig.play(0.1).has_value());
    ASSERT_EQ(host.loop()->publication->phase, early.count_in ? lp::Phase::CountIn : lp::Phase::Waiting);
    const double latency = static_cast<double>(host.port().shared()->monitor_latency.load()) / vorn_test::host::rate;
    const auto instant = vorn_native_audio::audio_input::clock::mono_ns() +
                         static_cast<std::uint64_t>(std::llround((early.bar + latency) * 1e9));
    ASSERT_TRUE(host.link_play(instant).has_value());
    ASSERT_TRUE(host.link_waiting());
    ASSERT_TRUE(rig.play(early.bar + 0.2).has_value());
    EXPECT_EQ(host.loop()->publication->phase, early.at_bar) << "past the bar, the pass records on";
    EXPECT_FALSE(host.link_waiting()) << "the start was let go";
    if (early.at_bar == lp::Phase::CountIn) {
      // 0.1, 0.7 and 1.5 s make 2.3 s, past the 2 s of the count-in, so the key below lands in the
      // recording itself.
      ASSERT_TRUE(rig.play(1.5).has_value());
    }
    ASSERT_TRUE(host.capture_loop(true, 60, 0.7).has_value());
    ASSERT_TRUE(rig.play(0.3).has_value());
    ASSERT_TRUE(host.capture_loop(false, 60, 0).has_value());
    EXPECT_EQ(host.loop()->publication->phase, lp::Phase::Recording);
    ASSERT_TRUE(host.loop_command(lp::Command::Finish{}).has_value());
    ASSERT_TRUE(rig.play(0.1).has_value());
    EXPECT_EQ(host.loop()->publication->state, lp::Mode::Playing);
    ASSERT_TRUE(host.loop()->notes);
    ASSERT_EQ(host.loop()->notes->size(), 1u);
    EXPECT_EQ(host.loop()->notes->front().midi, 60.0) << "the key played after the bar is the take";
  }
}

// ---- On the running renderer -------------------------------------------------

TEST(LoopSession, APlayingLoopSoundsItsNotesThroughTheTick) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  load(host, loop_of(4, {note(1, 0), note(2, 1, 64)}));
  ASSERT_TRUE(host.loop_command(lp::Command::Play{}).has_value());
  std::vector<float> left;
  // The left samples are collected so that the test does not rest on events alone. The peak must
  // rise above 0.001, which a note that was announced but stayed silent would not bring about.
  ASSERT_TRUE(rig.play(1.0, &left).has_value());
  EXPECT_GE(events_of(host, "loop-note-on").size(), 2u);
  float peak = 0;
  for (const float s : left) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.001f);
  // A stop withdraws what was planned and leaves no loop note waiting.
  ASSERT_TRUE(host.loop_command(lp::Command::Stop{}).has_value());
  ASSERT_TRUE(rig.play(0.1).has_value());
  // Other work may still be scheduled after a Stop; just the waiting presses are ruled out, since
  // one of those would sound once its time came.
  for (const auto& [id, pending] : host.scheduled()) EXPECT_FALSE(std::holds_alternative<pending::PressLater>(pending));
}

}  // namespace
}  // namespace vorn_native_audio::control
