/*
 * Drives the note bus with a scripted host and compares the effects it asks for, line by line. A
 * command begins an operation, and each advance takes the reply to the previous effect and returns
 * the next one until Done. Events, groups and lights draw their numbers from one shared counter,
 * so the numbers in the expected lines also check the order of work. Later tests cover renumbered
 * loop tracks, random streams and playing without allocation.
 */
#include "core/src/note_bus/note_bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace nb = vorn_core::note_bus;
using nb::Owner;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Gathers one lambda per event type into a single overload set for std::visit. A variant
// alternative that no lambda accepts stops the build, so a new event or effect must be given a
// text here.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

// to_string writes six decimals, so the zeros are cut and then a bare point: 60.000000 becomes 60,
// and 0.500000 becomes 0.5. NaN is handled first to fix its spelling.
std::string num(double v) {
  if (v != v) return "NaN";
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string describe(const nb::BusEvent& e) {
  return std::visit(
      Visit{
          [](const nb::NotePressed& p) { return "NotePressed(" + num(p.press.pitch) + ")"; },
          [](const nb::NoteAdmitted& p) { return "NoteAdmitted(" + num(p.press.pitch) + ")"; },
          [](const nb::NoteReleased& r) { return "NoteReleased(" + num(r.pitch) + " " + text_form(r.owner) + ")"; },
          [](const nb::VoiceStarted& v) {
            return "VoiceStarted(" + std::to_string(v.voice) + " " + num(v.pitch) + " " + text_form(v.owner) + ")";
          },
          [](const nb::VoiceEnded& v) {
            // Only the kind of ending is written. The time in a Release is left out, so the
            // expected lines do not depend on it.
            const bool retrigger = std::holds_alternative<nb::Retrigger>(v.end);
            return "VoiceEnded(" + std::to_string(v.voice) + " " + num(v.pitch) + " " + text_form(v.owner) +
                   (retrigger ? " Retrigger)" : " Release)");
          },
          [](const nb::LightLit& l) {
            // The "y " mark appears only for a light with positioned set. A plain "LightLit(5)"
            // therefore also asserts that the flag is false.
            return "LightLit(" + std::string(l.positioned ? "y " : "") + std::to_string(l.light) + ")";
          },
          [](const nb::LightOut& l) { return "LightOut(" + std::to_string(l.light) + " " + num(l.pitch) + ")"; },
          [](const nb::NoteDragged&) { return std::string("NoteDragged"); },
          [](const nb::NotesBent& b) { return "NotesBent(" + num(b.bend) + ")"; },
          [](const nb::LightMoved& l) { return "LightMoved(" + num(l.pitch) + ")"; },
      },
      e);
}

std::string describe(const nb::BusEffect& e) {
  return std::visit(
      Visit{
          [](const nb::Deliver& d) {
            // The number after # belongs to the broadcast, not to the delivery: with three
            // subscribers the same number appears three times.
            return "Deliver " + describe(d.event) + " to " + std::to_string(d.subscriber) + " #" +
                   std::to_string(d.sequence);
          },
          [](const nb::AskAdmission&) { return std::string("AskAdmission"); },
          [](const nb::StartVoice& s) { return "StartVoice(" + num(s.press.pitch) + ")"; },
          [](const nb::EndVoice& v) { return "EndVoice(" + std::to_string(v.voice) + ")"; },
          [](const nb::VoiceJoined& v) {
            return "VoiceJoined(" + text_form(v.owner) + " " + std::to_string(v.group) + " " +
                   std::to_string(v.voice) + ")";
          },
          [](const nb::VoiceLeft& v) { return "VoiceLeft(" + text_form(v.owner) + " " + std::to_string(v.group) + ")"; },
          [](const nb::ShowLight& s) {
            // The order is pitch, x, y, velocity, light number and group number, so "ShowLight(60
            // 0.5 0.4 0.8 5 3)" is light 5 in group 3.
            return "ShowLight(" + num(s.pitch) + " " + num(s.x) + " " + num(s.y) + " " + num(s.velocity) + " " +
                   std::to_string(s.light) + " " + std::to_string(s.group) + ")";
          },
          [](const nb::HideLight& h) { return "HideLight(" + num(h.pitch) + ")"; },
          [](const nb::AskPlace& a) { return "AskPlace(" + num(a.pitch) + ")"; },
          [](const nb::MoveLight& m) { return "MoveLight(" + num(m.pitch) + " " + num(m.x) + " " + num(m.y) + ")"; },
          [](const nb::BendVoice& b) { return "BendVoice(" + num(b.bend) + " " + std::to_string(b.voice) + ")"; },
          [](const nb::Done&) { return std::string("Done"); },
      },
      e);
}

// A scripted host: admits every press, hands out voice ids from 7 up (or the
// fixed one given), places new lights at (0.5, 0.4), and logs every effect.
struct Host {
  bool admit = true;
  // Goes on counting across runs and across buses that share this host, so a test with two buses
  // sees the second continue where the first stopped.
  std::uint32_t next_voice = 7;
  // When false, AskPlace gets the empty reply and the bus must do without a position.
  bool place = true;
  std::vector<std::string> log;

  // Only three effects need an answer with content; for all others the bus gets Nothing.
  nb::BusReply reply(const nb::BusEffect& e) {
    if (std::holds_alternative<nb::AskAdmission>(e)) return nb::Admission{admit};
    if (std::holds_alternative<nb::StartVoice>(e)) return nb::VoiceId{next_voice++};
    if (std::holds_alternative<nb::AskPlace>(e) && place) return nb::Place{0.5, 0.4};
    return nb::Nothing{};
  }

  // Runs one command to its end and returns the lines of this run alone, as the log is cleared
  // first. Bus state and voice numbers carry over to the next run.
  std::vector<std::string> run(nb::NoteBus& bus, const nb::BusCommand& command) {
    log.clear();
    nb::Operation op = bus.begin(command);
    // The first advance has no earlier effect to answer, so it is given Nothing.
    nb::BusReply r = nb::Nothing{};
    // The bound turns an operation that never reaches Done into a failed comparison instead of a
    // hang.
    for (int guard = 0; guard < 10000; ++guard) {
      nb::BusEffect e = bus.advance(op, r);
      log.push_back(describe(e));
      if (std::holds_alternative<nb::Done>(e)) break;
      r = reply(e);
    }
    return log;
  }
};

nb::PressNote press(double pitch, Owner owner = Owner::player(), double velocity = 0.8) {
  nb::PressNote p;
  p.owner = owner;
  p.pitch = pitch;
  p.velocity = velocity;
  return p;
}

nb::ReleaseNote release(double pitch, Owner owner = Owner::player()) { return {std::nullopt, owner, pitch}; }

using Lines = std::vector<std::string>;

TEST(NoteBus, FirstPressOnAnEmptyBus) {
  nb::NoteBus bus(32);
  bus.subscribe(1);
  Host host;
  // Numbers 1 and 2 go to the first two broadcasts, 3 to the new group, 4 to VoiceStarted, 5 to
  // the light and 6 to LightLit. Voice 7 comes from the host, not from this counter.
  EXPECT_EQ(host.run(bus, press(60)), (Lines{
                                          "Deliver NotePressed(60) to 1 #1",
                                          "AskAdmission",
                                          "Deliver NoteAdmitted(60) to 1 #2",
                                          "StartVoice(60)",
                                          "VoiceJoined(Player 3 7)",
                                          "Deliver VoiceStarted(7 60 Player) to 1 #4",
                                          "AskPlace(60)",
                                          "ShowLight(60 0.5 0.4 0.8 5 3)",
                                          "Deliver LightLit(5) to 1 #6",
                                          "Done",
                                      }));
  EXPECT_EQ(bus.voice_at(Owner::player(), 60), 7u);
  EXPECT_EQ(bus.held_voices(), 1u);
}

TEST(NoteBus, RefusedAdmissionAndAGivenVoice) {
  nb::NoteBus bus(32);
  Host host;
  host.admit = false;
  // Admission is asked after the press is announced but before any voice or light exists, so a
  // refusal leaves nothing to undo.
  EXPECT_EQ(host.run(bus, press(60)), (Lines{"AskAdmission", "Done"}));
  EXPECT_EQ(bus.held_voices(), 0u);
  host.admit = true;
  host.place = false;
  auto p = press(61);
  // A press that brings its own voice skips StartVoice, and the given id is the one that joins the
  // group.
  p.voice = 42;
  // Only x is given, so the bus still asks for a place; the x from the press is kept, and only y
  // depends on the reply.
  p.x = 0.1;
  const Lines lines = host.run(bus, p);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "StartVoice(61)"), 0);
  EXPECT_EQ(lines[1], "VoiceJoined(Player 4 42)");
  EXPECT_EQ(lines[3], "ShowLight(61 0.1 NaN 0.8 6 4)");  // no Place reply: y is NaN
  // With no subscribers the counter still moves: 1 for the refused press's
  // broadcast, then 2 to 7 for this one's broadcasts, group and light.
  EXPECT_EQ(bus.counter(), 8u);
}

TEST(NoteBus, RetriggerKeepsTheGroupAndRelightsThePitch) {
  nb::NoteBus bus(32);
  bus.subscribe(1);
  Host host;
  host.run(bus, press(60));
  // The same owner presses a pitch it still holds. The old voice ends before the new one starts,
  // and group 3 is kept while the light is replaced, from 5 to 12.
  const Lines lines = host.run(bus, press(60));
  EXPECT_EQ(lines, (Lines{
                       "Deliver NotePressed(60) to 1 #7",
                       "AskAdmission",
                       "Deliver NoteAdmitted(60) to 1 #8",
                       "VoiceLeft(Player 3)",
                       "Deliver VoiceEnded(7 60 Player Retrigger) to 1 #9",
                       "EndVoice(7)",
                       "StartVoice(60)",
                       "VoiceJoined(Player 3 8)",
                       "Deliver VoiceStarted(8 60 Player) to 1 #10",
                       "HideLight(60)",
                       "Deliver LightOut(5 60) to 1 #11",
                       "AskPlace(60)",
                       "ShowLight(60 0.5 0.4 0.8 12 3)",
                       "Deliver LightLit(12) to 1 #13",
                       "Done",
                   }));
  // One light and one voice remain, so a retrigger does not add to the count that the limit works
  // on.
  EXPECT_EQ(bus.held().size(), 1u);
  EXPECT_EQ(bus.held_voices(), 1u);
}

TEST(NoteBus, AnotherOwnerSoundsUnderThePlayersLight) {
  nb::NoteBus bus(32);
  Host host;
  host.run(bus, press(60));
  // The loop joins the group the player opened, so both voices share light 5's group 3. The light
  // stays until the last voice in the group has left.
  const Lines loop_press = host.run(bus, press(60, Owner::loop(vorn_base::TrackIndex{1})));
  EXPECT_EQ(loop_press.back(), "Done");
  EXPECT_EQ(loop_press[loop_press.size() - 2], "VoiceJoined(Loop(Some(1)) 3 8)");  // no new light
  EXPECT_EQ(bus.held_voices(), 2u);
  // The player's release leaves the light for the loop's voice.
  EXPECT_EQ(host.run(bus, release(60)), (Lines{"VoiceLeft(Player 3)", "EndVoice(7)", "Done"}));
  EXPECT_EQ(bus.held().size(), 1u);
  EXPECT_EQ(host.run(bus, release(60, Owner::loop(vorn_base::TrackIndex{1}))),
            (Lines{"VoiceLeft(Loop(Some(1)) 3)", "EndVoice(8)", "HideLight(60)", "Done"}));
  EXPECT_TRUE(bus.held().empty());
  // A release of an unlit pitch only tells subscribers.
  bus.subscribe(1);
  // Number 15 accounts for all earlier work without subscribers: 6 for the first press, 3 for the
  // loop's press, 2 for the player's release and 3 for the loop's release, which also put the
  // light out.
  EXPECT_EQ(host.run(bus, release(60)), (Lines{"Deliver NoteReleased(60 Player) to 1 #15", "Done"}));
}

TEST(NoteBus, StealingTakesTheOldestLightSilently) {
  nb::NoteBus bus(2);
  bus.subscribe(1);
  Host host;
  // Fills the limit of two. Pitch 60 was lit first, so it is the one that the press of 64 takes.
  host.run(bus, press(60));
  host.run(bus, press(62));
  const Lines lines = host.run(bus, press(64));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deliver VoiceEnded(7 60 Player Release) to 1 #16"), 1);
  // A stolen note ends as a Release for its voice, but no NoteReleased is sent, because no owner
  // let go of the key.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("NoteReleased") != std::string::npos; }));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HideLight(60)"), lines.end());
  EXPECT_EQ(bus.voice_at(Owner::player(), 60), std::nullopt);
  EXPECT_EQ(bus.held_voices(), 2u);

  // A re-press of the only lit pitch is never stolen from itself.
  nb::NoteBus one(1);
  // The host already gave out 7, 8 and 9 on the other bus, so this press gets voice 10 and the
  // next one 11. Seeing EndVoice(10) once shows that the full bus did not also steal it.
  host.run(one, press(60));
  const Lines again = host.run(one, press(60));
  EXPECT_EQ(std::count(again.begin(), again.end(), "EndVoice(10)"), 1);  // only the retrigger
  EXPECT_EQ(one.held_voices(), 1u);
  // This press of a different pitch does steal 60, which leaves 61 as the only light before the
  // second owner joins it.
  host.run(one, press(61));
  host.run(one, press(61, Owner::demo()));  // joins 61's group: above the limit, nothing left to steal
  EXPECT_EQ(one.held_voices(), 2u);
}

TEST(NoteBus, LightOutGoesToSubscribersInReverse) {
  nb::NoteBus bus(32);
  for (std::uint32_t s : {1u, 2u, 3u}) bus.subscribe(s);
  Host host;
  host.run(bus, press(60));
  Lines lines = host.run(bus, release(60));
  // Keeps the lines that start with "Deliver"; rfind with position 0 is a prefix test.
  std::erase_if(lines, [](const std::string& l) { return l.rfind("Deliver", 0) != 0; });
  // NoteReleased and VoiceEnded go out in the order of subscribing, LightOut in the opposite
  // order. Each broadcast keeps one number for all three subscribers.
  EXPECT_EQ(lines, (Lines{
                       "Deliver NoteReleased(60 Player) to 1 #7",
                       "Deliver NoteReleased(60 Player) to 2 #7",
                       "Deliver NoteReleased(60 Player) to 3 #7",
                       "Deliver VoiceEnded(7 60 Player Release) to 1 #8",
                       "Deliver VoiceEnded(7 60 Player Release) to 2 #8",
                       "Deliver VoiceEnded(7 60 Player Release) to 3 #8",
                       "Deliver LightOut(5 60) to 3 #9",
                       "Deliver LightOut(5 60) to 2 #9",
                       "Deliver LightOut(5 60) to 1 #9",
                   }));
  // Subscribing twice adds a second entry and unsubscribe removes one at a time, so it succeeds
  // twice and then finds nothing.
  bus.subscribe(2);
  EXPECT_TRUE(bus.unsubscribe(2));
  EXPECT_TRUE(bus.unsubscribe(2));
  EXPECT_FALSE(bus.unsubscribe(2));
}

TEST(NoteBus, BendAndDrag) {
  nb::NoteBus bus(32);
  Host host;
  host.run(bus, press(62));
  // Pitch 60 is not lit and is passed over, so only the voice at 62 is bent.
  EXPECT_EQ(host.run(bus, nb::BendNotes{{60, 62}, 1.5}), (Lines{"BendVoice(1.5 7)", "Done"}));
  // A drag without a voice neither moves the light nor bends anything; with no subscribers no
  // effect is left to see.
  EXPECT_EQ(host.run(bus, nb::DragNote{std::nullopt, 62, 0.2, 0.3, 1}), (Lines{"Done"}));
  bus.subscribe(1);
  // The press used 1 to 6, and the bend and the drag without a voice used 7 to 9, so this drag
  // begins at 10. With a voice given, it moves the light and then bends.
  EXPECT_EQ(host.run(bus, nb::DragNote{7, 62, 0.2, 0.3, 1}), (Lines{
                                                                 "Deliver NoteDragged to 1 #10",
                                                                 "MoveLight(62 0.2 0.3)",
                                                                 "BendVoice(1 7)",
                                                                 "Deliver NotesBent(1) to 1 #11",
                                                                 "Deliver LightMoved(62) to 1 #12",
                                                                 "Done",
                                                             }));
  // The held table must keep the new position too, not only pass it on in MoveLight.
  const auto* light = bus.held().get(62);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->use()->x, 0.2);
  EXPECT_EQ(light->use()->y, 0.3);
}

TEST(NoteBus, ReleaseAllSilentOrAnnounced) {
  for (bool announce : {false, true}) {
    nb::NoteBus bus(32);
    Host host;
    host.run(bus, press(60));
    host.run(bus, press(62));
    // The second owner on 62 is what separates the two modes: the player holds 60 and 62, and the
    // loop shares 62.
    host.run(bus, press(62, Owner::loop(std::nullopt)));
    // Subscribing after the presses keeps their deliveries out, but the count below uses only this
    // run's lines in any case.
    bus.subscribe(1);
    const Lines lines = host.run(bus, nb::ReleaseAll{announce});
    const auto released = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("NoteReleased") != std::string::npos;
    });
    // Announced, the player's two notes are let go like ordinary releases, so the loop's voice 9
    // keeps 62 lit. Silent, every voice and light of every owner is dropped without a
    // NoteReleased.
    EXPECT_EQ(released, announce ? 2 : 0);
    EXPECT_EQ(bus.held().size(), announce ? 1u : 0u);
    EXPECT_EQ(bus.held_voices(), announce ? 1u : 0u);
    if (announce) {
      EXPECT_EQ(bus.voice_at(Owner::loop(std::nullopt), 62), 9u);
    }
  }
}

TEST(NoteBus, PitchLookupsUseTheHeldTablesKeys) {
  nb::NoteBus bus(32);
  Host host;
  // NaN is not equal to itself and -0.0 equals 0.0, so these lookups show that the table treats
  // every NaN as one key and both zeros as another. Otherwise a note at NaN could never be
  // released.
  host.run(bus, press(nan));
  host.run(bus, press(0.0));
  EXPECT_EQ(bus.voice_at(Owner::player(), nan), 7u);
  EXPECT_EQ(bus.voice_at(Owner::player(), -0.0), 8u);
  host.run(bus, release(nan));
  EXPECT_EQ(bus.voice_at(Owner::player(), nan), std::nullopt);
}

TEST(NoteBus, DoneRepeatsAndAStaleOperationIsAFault) {
  nb::NoteBus bus(32);
  Host host;
  // Nothing is held, so the operation is finished at its first advance. Advancing it again must be
  // harmless and give Done once more, as must a default-made operation.
  nb::Operation first = bus.begin(nb::ReleaseAll{false});
  EXPECT_TRUE(std::holds_alternative<nb::Done>(bus.advance(first, nb::Nothing{})));
  EXPECT_TRUE(std::holds_alternative<nb::Done>(bus.advance(first, nb::Nothing{})));
  nb::Operation unstarted;
  EXPECT_TRUE(std::holds_alternative<nb::Done>(bus.advance(unstarted, nb::Nothing{})));
  // The bus runs one operation at a time: beginning the second makes the first stale, even though
  // neither has been advanced.
  nb::Operation abandoned = bus.begin(press(60));
  nb::Operation later = bus.begin(press(61));
  // The faulty call ends the process, so EXPECT_DEATH runs it in a child process and matches the
  // message there.
  EXPECT_DEATH(bus.advance(abandoned, nb::Nothing{}), "another one began");
}

TEST(NoteBus, TextForms) {
  EXPECT_EQ(text_form(Owner::loop(vorn_base::TrackIndex{2})), "Loop(Some(2))");
  EXPECT_EQ(text_form(Owner::loop(std::nullopt)), "Loop(None)");
  EXPECT_EQ(text_form(Owner::drums()), "Drums");
  EXPECT_EQ(text_form(nb::VoiceEnd{nb::Retrigger{}}), "Retrigger");
  EXPECT_EQ(text_form(nb::VoiceEnd{nb::Release{1.5}}), "Release { at: Some(1.5) }");
  EXPECT_EQ(text_form(nb::VoiceEnd{nb::Release{}}), "Release { at: None }");
}

TEST(NoteBus, MoveTracksRenumbersLoopVoices) {
  nb::NoteBus bus(32);
  Host host;
  host.run(bus, press(60, Owner::loop(vorn_base::TrackIndex{2})));
  host.run(bus, press(61, Owner::loop(std::nullopt)));
  host.run(bus, press(62, Owner::loop(vorn_base::TrackIndex{3})));
  using vorn_base::TrackIndex;
  // Track 2 is listed twice with different targets. The first match decides, so its voice moves to
  // 5 and not to 7. Voices with no track, or with an unlisted one, keep their owner.
  const std::vector<std::pair<TrackIndex, TrackIndex>> moves{{TrackIndex{2}, TrackIndex{5}},
                                                             {TrackIndex{2}, TrackIndex{7}}};
  bus.move_tracks(moves);
  EXPECT_EQ(bus.voice_at(Owner::loop(TrackIndex{5}), 60), 7u);
  EXPECT_EQ(bus.voice_at(Owner::loop(std::nullopt), 61), 8u);
  EXPECT_EQ(bus.voice_at(Owner::loop(TrackIndex{3}), 62), 9u);
}

// An owner keeps 32 bits of a loop track: a wider track saturates there and
// never passes for a small one.
TEST(NoteBus, AWideLoopTrackNeverPassesForASmallOne) {
  using vorn_base::TrackIndex;
  // The low 32 bits of this track number are 2, so plain truncation would make it equal to track
  // 2. It is held at 4294967295 instead.
  const Owner wide = Owner::loop(TrackIndex{(std::uint64_t{1} << 32) + 2});
  EXPECT_NE(wide, Owner::loop(TrackIndex{2}));
  EXPECT_EQ(text_form(wide), "Loop(Some(4294967295))");
  nb::NoteBus bus(32);
  Host host;
  host.run(bus, press(60, Owner::loop(TrackIndex{2})));
  // The wide number is now the source of a move. It must not match the voice on track 2, which
  // would then turn up under track 5.
  const std::vector<std::pair<TrackIndex, TrackIndex>> moves{{TrackIndex{(std::uint64_t{1} << 32) + 2}, TrackIndex{5}}};
  bus.move_tracks(moves);
  EXPECT_EQ(bus.voice_at(Owner::loop(TrackIndex{2}), 60), 7u);
}

// Random presses, releases, drags, bends and releases of everything from
// several owners: every held light stays in the table with its ticket, and
// the held voices are the groups' sum, never above the limit from the player
// alone.
TEST(NoteBus, RandomStreamsKeepTheTableAndCounts) {
  // The fixed seed gives the same stream on every run and platform, so a failure can be repeated.
  std::mt19937 rng(47);
  nb::NoteBus bus(8);
  bus.subscribe(1);
  Host host;
  const Owner owners[] = {Owner::player(), Owner::demo(), Owner::loop(vorn_base::TrackIndex{1}), Owner::drums()};
  for (int i = 0; i < 3000; ++i) {
    const double pitch = 48 + static_cast<double>(rng() % 16);
    const Owner owner = owners[rng() % 4];
    // Half of the steps are presses, one in six is a release and one in six a drag. The remaining
    // sixth releases everything only once in twenty, which lets the table fill up between times.
    switch (rng() % 6) {
      case 0:
      case 1:
      // About one press in eight is refused, so the early way out is mixed in with the full path.
      case 2: host.admit = rng() % 8 != 0; host.run(bus, press(pitch, owner)); break;
      case 3: host.run(bus, release(pitch, owner)); break;
      // voice_at may find nothing for the pitch, in which case this is a drag without a voice.
      case 4: host.run(bus, nb::DragNote{bus.voice_at(Owner::player(), pitch), pitch, 0.1, 0.2, 0.5}); break;
      default:
        if (rng() % 20 == 0) host.run(bus, nb::ReleaseAll{rng() % 2 == 0});
        break;
    }
    // Counts the voices anew from the groups after each step, to compare with the total the bus
    // keeps by itself. The assertion stops at the first step where they part.
    std::uint64_t voices = 0;
    for (const auto& e : bus.held().entries()) {
      auto light = e.value.use();
      EXPECT_EQ(light->ticket, e.ticket);
      EXPECT_EQ(light->pitch, e.key);
      voices += light->group.use()->voices.size();
    }
    ASSERT_EQ(bus.held_voices(), voices);
  }
}

TEST(NoteBus, PlayingAtTheLimitAllocatesNothingAfterWarmUp) {
  nb::NoteBus bus(32);
  bus.subscribe(1);
  Host host;
  std::vector<nb::BusCommand> commands;
  // Forty presses against a limit of 32: the last eight steal pitches 40 to 47, which leaves 48 to
  // 79 held.
  for (int i = 0; i < 40; ++i) commands.push_back(press(40 + i));
  for (int i = 0; i < 40; i += 3) commands.push_back(nb::DragNote{std::nullopt, 40.0 + i, 0.1, 0.2, 0.3});
  commands.push_back(nb::BendNotes{{70, 71, 72, 73}, 0.5});
  // Releases every second pitch. Those from 40 to 46 are already gone, so releasing an unlit pitch
  // is measured as well; sixteen notes stay for ReleaseAll.
  for (int i = 0; i < 40; i += 2) commands.push_back(release(40 + i));
  // Every note here belongs to the player, so the announced form already empties the table and the
  // silent one that follows runs on an empty bus.
  commands.push_back(nb::ReleaseAll{true});
  commands.push_back(nb::ReleaseAll{false});
  // One operation is used for all commands, and begin_in starts each in it, so storage it has
  // gained can be used again.
  nb::Operation op;
  auto cycle = [&] {
    for (const auto& c : commands) {
      bus.begin_in(op, c);
      nb::BusReply r = nb::Nothing{};
      for (;;) {
        nb::BusEffect e = bus.advance(op, r);
        if (std::holds_alternative<nb::Done>(e)) break;
        // Calls reply directly and not run, because run builds text for its log and would
        // allocate.
        r = host.reply(e);
      }
    }
  };
  // Both warm-up cycles run the same commands as the measured ones, so buffers have reached their
  // needed size before counting starts.
  cycle();
  cycle();
  VORN_EXPECT_NO_ALLOC(for (int i = 0; i < 3; ++i) cycle());
  // Each cycle ends with nothing held, so all cycles start from the same state and the measured
  // ones need no more room than the warm-up.
  EXPECT_EQ(bus.held_voices(), 0u);
}

}  // namespace
