/*
 * Runs recall through a real host on a rendering rig: notes are captured as if played live, a
 * review is opened over them, and further actions are sent against that review. Opening gives back
 * a view with a token, and keep, listen, select and MIDI must carry that token to be accepted. An
 * audition started by a listen moves on only when pump_recall is called, so the tests render up to
 * a chosen moment and then pump by hand. The helpers load the song and play the notes first,
 * because an open is refused without both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace rc = vorn_core::recall;
namespace bus = vorn_core::note_bus;
using A = rc::RecallAction;

// Passing false gives a host whose recall answers that the session is closed.
Rig rig_of(bool interactive = true) {
  vorn_test::host::Options options;
  options.interactive = interactive;
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

void open_song(Host& host) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  // The layer names no track, so its single note sits on the first one. That leaves track 1 as the
  // first empty track for a kept phrase.
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// Plays `count` notes into recall's memory one after another, each `length`
// seconds long; `overlap` keeps every note held until the last one ends.
void play(Rig& rig, int count, double length = 0.05, bool overlap = false) {
  Host& host = *rig.host;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(host.capture_loop(true, 60 + i, 0.7).has_value());
    // Rendering is what gives a note its length. With count 3, length 0.05 and overlap, the notes
    // start at about 0, 0.05 and 0.10 s and are all let go at about 0.15 s.
    rig.render_to(host.now() + length);
    if (!overlap) {
      ASSERT_TRUE(host.capture_loop(false, 60 + i, 0).has_value());
    }
  }
  if (overlap) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(host.capture_loop(false, 60 + i, 0).has_value());
  }
}

rc::RecallView open(Host& host) {
  auto opened = host.recall(A{A::Open{}});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  // An ASSERT_ macro needs a void function, so a refused open is recorded as a failure and
  // answered with an empty view.
  if (!opened) return {};
  EXPECT_TRUE(std::holds_alternative<rc::RecallView>(*opened));
  return std::get<rc::RecallView>(*opened);
}

// Only voices owned by the player count, which is the owner an audition's notes sound under.
// Voices built for the demo owner don't show up here.
bool sounding(const Host& host, int pitch) { return host.note_bus().voice_at(bus::Owner::player(), pitch).has_value(); }

TEST(Recall, OpeningNeedsALiveSessionASongAndSomethingPlayed) {
  {
    // This host has no song and no played notes either, yet the answer is about the session, so
    // the session is checked first. The next host shows in the same way that a missing song is
    // reported before missing notes.
    Rig rig = rig_of(false);
    auto closed = rig.host->recall(A{A::Open{}});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), "The music session is closed.");
  }
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto no_song = host.recall(A{A::Open{}});
  ASSERT_FALSE(no_song.has_value());
  EXPECT_EQ(no_song.error(), "No open song.");
  open_song(host);
  auto nothing = host.recall(A{A::Open{}});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "Play a few notes first, then open Recall.");
  rig.render_to(0.2);
  play(rig, 3);
  const rc::RecallView view = open(host);
  EXPECT_EQ(view.count, 3u);
  // Two refused opens came before this one, and the first view handed out carries token 2. Callers
  // have to use the token from the view and not count from one themselves.
  EXPECT_EQ(view.token, 2u) << "every open takes the next token";
  EXPECT_EQ(view.track, std::optional<std::uint64_t>(1)) << "the first empty track keeps the phrase";
}

TEST(Recall, StaleTokensStopQuietlyButActNowhere) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  play(rig, 3);
  const std::uint32_t token = open(host).token;
  // A stop or close that arrives late has nothing left to do, so it is answered as done and not as
  // an error.
  for (const A& lenient : {A{A::Stop{token + 1}}, A{A::Close{token + 1}}}) {
    auto done = host.recall(lenient);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(std::holds_alternative<recall_host::Done>(*done));
  }
  for (const A& strict : {A{A::Select{token + 1, rc::RecallRange::Minute}}, A{A::Listen{token + 1}},
                          A{A::Keep{token + 1}}, A{A::Midi{token + 1}}}) {
    auto refused = host.recall(strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The song or sound changed. Open Recall again.");
  }
  // Checked after both loops, so it also shows that the stale Close, though answered as done,
  // closed nothing.
  EXPECT_TRUE(host.recall_state().review.has_value()) << "the open review is untouched";
  auto selected = host.recall(A{A::Select{token, rc::RecallRange::Minute}});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(std::get<rc::RecallView>(*selected).range, rc::RecallRange::Minute);
}

TEST(Recall, ForgetNeedsNoTokenAndEmptiesTheMemory) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // No song is opened here: notes are remembered, and can be forgotten, without one.
  rig.render_to(0.2);
  play(rig, 2);
  ASSERT_EQ(host.recall_memory().stored(), 2u);
  auto forgot = host.recall(A{A::Forget{}});
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(host.recall_memory().stored(), 0u);
}

TEST(Recall, MidiLeavesTheReviewOpenAndKeepClosesIt) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  play(rig, 3);
  const std::uint32_t token = open(host).token;
  auto midi = host.recall(A{A::Midi{token}});
  ASSERT_TRUE(midi.has_value()) << midi.error();
  const auto& m = std::get<recall_host::Midi>(*midi);
  EXPECT_EQ(m.phrase->notes.size(), 3u);
  EXPECT_EQ(m.tempo, host.loop()->tempo);
  ASSERT_TRUE(host.recall_state().review.has_value());

  // The loaded song already holds a note, so the keep is measured as a difference: 1 before, 4
  // after a phrase of three.
  const std::size_t before = host.loop()->snapshot->notes->size();
  auto kept = host.recall(A{A::Keep{token}});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(std::holds_alternative<rc::RecallView>(*kept));
  EXPECT_FALSE(host.recall_state().review.has_value());
  EXPECT_EQ(host.loop()->snapshot->notes->size(), before + 3);
}

TEST(Recall, AKeepAfterTheTempoChangedIsRefused) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  play(rig, 3);
  const std::uint32_t token = open(host).token;
  // The token is still the one the open gave out. The changed tempo alone makes the keep fail, and
  // the review stays open afterwards.
  ASSERT_TRUE(host.set_loop_tempo(host.loop()->tempo + 10).has_value());
  auto refused = host.recall(A{A::Keep{token}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The song or sound changed. Open Recall again.");
  EXPECT_TRUE(host.recall_state().review.has_value());
}

// A live sound edit still waiting for its write is written when Recall
// opens, so the review holds it; one made while the review is open is
// written by the keep, which then finds the song changed.
TEST(Recall, OpenAndKeepWriteAPendingSoundEditFirst) {
  namespace act = sound::action;
  using sound::Field;
  using sound::SoundTarget;
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  ASSERT_TRUE(host.sound(act::Choose{SoundTarget::track(0), Field::Attitude, "worn-cassette"}).has_value());
  // Reads the song's written sound, not the live edit, and goes through host.loop() anew on each
  // call so that it sees the latest write.
  const auto axis = [&] { return host.loop()->song_sound->tracks[0].attitude->axes.first; };
  ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.8, 0.5}).has_value());
  ASSERT_TRUE(host.sound_host().document_due.has_value());
  EXPECT_EQ(axis(), 0.5) << "not written yet";
  play(rig, 3);
  ASSERT_TRUE(host.sound_host().document_due.has_value()) << "the notes took less than the debounce";
  const std::uint32_t token = open(host).token;
  EXPECT_FALSE(host.sound_host().document_due.has_value());
  // The pending 0.8 reached the song as part of the open, so it can't later count as a change made
  // during the review.
  EXPECT_EQ(axis(), 0.8);

  ASSERT_TRUE(host.sound(act::Axes{SoundTarget::track(0), Field::Attitude, 0.3, 0.5}).has_value());
  auto kept = host.recall(A{A::Keep{token}});
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), "The song or sound changed. Open Recall again.");
  // The refusal doesn't undo the write: the keep first put 0.3 into the song, then found that the
  // song no longer matched the review.
  EXPECT_EQ(axis(), 0.3);
  EXPECT_FALSE(host.sound_host().document_due.has_value());
}

TEST(Recall, ALongAuditionPlaysSixtyFourEventsATickInOrder) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  play(rig, 40, 0.03);
  const std::uint32_t token = open(host).token;
  ASSERT_TRUE(host.recall(A{A::Listen{token}}).has_value());
  ASSERT_TRUE(host.recall_state().audition.has_value());
  // Forty notes give a press and a release each. The first pump below stops at 64 of the 80 events
  // although all are due, and the second plays the remaining 16 and ends the audition.
  ASSERT_EQ(host.recall_state().audition->events.size(), 80u);
  // Everything is due once the phrase's length has passed.
  rig.render_to(host.now() + 40 * 0.03 + 0.1);
  ASSERT_TRUE(host.pump_recall().has_value());
  ASSERT_TRUE(host.recall_state().audition.has_value());
  EXPECT_EQ(host.recall_state().audition->cursor, 64u);
  ASSERT_TRUE(host.pump_recall().has_value());
  EXPECT_FALSE(host.recall_state().audition.has_value()) << "played to its end";
  for (int pitch = 60; pitch < 100; ++pitch) EXPECT_FALSE(sounding(host, pitch)) << pitch;
}

// An audition of notes held together, started and left sounding.
void sound_chord(Rig& rig) {
  Host& host = *rig.host;
  open_song(host);
  rig.render_to(0.2);
  play(rig, 3, 0.05, true);
  const std::uint32_t token = open(host).token;
  ASSERT_TRUE(host.recall(A{A::Listen{token}}).has_value());
  // The chord's notes start about 0.05 s apart, so 0.07 s in, 60 and 61 have started and 62, due
  // at about 0.10 s, has not. Callers rely on that start still being ahead.
  rig.render_to(host.now() + 0.07);
  ASSERT_TRUE(host.pump_recall().has_value());
  ASSERT_TRUE(sounding(host, 60));
  ASSERT_TRUE(sounding(host, 61));
  ASSERT_FALSE(sounding(host, 62));
}

TEST(Recall, AFullVoicePoolEndsTheAuditionAndReleasesItsNotes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  sound_chord(rig);
  while (host.voice_capacity_available()) {
    // Built for the demo owner, so that filling the pool leaves the player's 60 and 61 as they
    // are.
    ASSERT_TRUE(host.build_voice_with(instrument_host::Builtin{}, bus::Owner::demo(), 30, 0.5, host.now() + 5, 1.0)
                    .has_value());
  }
  // The third note's start finds no voice.
  rig.render_to(host.now() + 0.05);
  // The pump itself succeeds: running out of voices ends the audition without being reported as an
  // error.
  ASSERT_TRUE(host.pump_recall().has_value());
  EXPECT_FALSE(host.recall_state().audition.has_value());
  EXPECT_FALSE(sounding(host, 60));
  EXPECT_FALSE(sounding(host, 61));
  EXPECT_FALSE(sounding(host, 62));
}

TEST(Recall, AFailedReleaseStillReleasesTheLaterNotes) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  sound_chord(rig);
  const vorn_audio_render::voice::Command filler = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  // Nothing is rendered inside this loop, so the renderer takes no commands off the queue and send
  // ends up refusing.
  while (host.send(filler)) {
  }
  auto stopped = host.stop_recall();
  ASSERT_FALSE(stopped.has_value()) << "the full queue refused a release";
  // The error is passed on, but the audition is gone all the same, so a failed stop doesn't leave
  // it half running.
  EXPECT_FALSE(host.recall_state().audition.has_value());
  EXPECT_FALSE(sounding(host, 61)) << "a later note was left hanging";
}

TEST(Recall, ChangingInstrumentEndsTheAudition) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  sound_chord(rig);
  ASSERT_TRUE(host.select_instrument(vorn_dsp::instrument::Instrument::Rhodes).has_value());
  // The end is looked for after a pump, so the test holds whether the selection itself or the next
  // pump stops the audition.
  ASSERT_TRUE(host.pump_recall().has_value());
  EXPECT_FALSE(host.recall_state().audition.has_value());
  EXPECT_FALSE(sounding(host, 60));
}

}  // namespace
}  // namespace vorn_native_audio::control
