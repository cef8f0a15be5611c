/*
 * Sends commands to a MidiInput through a host that logs its effects, then compares the log and
 * the input's state with the expected ones. mi::run carries a command out as a series of policy
 * calls and note effects, and the order of the lines matters as much as their content. Held keys,
 * pedalled notes, the pedal, the wheel and the release count live in the input, so within a test a
 * command depends on those before it. The last tests step an operation by hand, push the release
 * count to its limit and use the ordered table directly.
 */
#include "core/src/midi_input/input.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/tests/midi_input/policy_host.h"

namespace mi = vorn_core::midi_input;
using vorn_core::take::FieldValue;
using vorn_core_test::PolicyHost;
using Lines = std::vector<std::string>;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The default statuses are 144 for note on, 128 for note off and 176 for a controller, all on the
// first channel; a higher status in the same group of 16 picks another channel. The values are
// doubles, so tests can also pass NaN or -0.0.
mi::Command note_on(double key, double velocity, double status = 144) { return mi::Handle{status, key, velocity}; }
mi::Command note_off(double key) { return mi::Handle{128, key, 0}; }
mi::Command cc(double number, double value, double status = 176) { return mi::Handle{status, number, value}; }

// Runs the command and gives the lines it logged.
Lines run(const mi::MidiInput& input, mi::Command c, PolicyHost& host, mi::Done* result = nullptr) {
  // Clearing here keeps a comparison to one command. The host's other records, such as released,
  // are left alone and grow over the whole test.
  host.log.clear();
  mi::Done r = mi::run(input, std::move(c), host);
  if (result) *result = r;
  // Passing result means that a failure is expected and left to the caller to check; without it, a
  // failed command fails the test and prints its error.
  EXPECT_TRUE(result || r) << mi::text_form(r.error());
  return host.log;
}

TEST(MidiInput, NoteOnCallsThePolicyInOrder) {
  mi::MidiInput input;
  PolicyHost host;
  // These ten lines are one full key press, and later tests count on their positions. The velocity
  // reaches the policy as 100 / 127, unrounded.
  EXPECT_EQ(run(input, note_on(60, 100), host),
            (Lines{
                "Policy ensure",
                "Invoke ensure []",
                "Policy normalize",
                "Invoke normalize [{source: midi, note: 60.0, velocity: 100.0}]",
                "Get midi",
                "KeyPressed 60.0 60.0",
                "Get midi",
                "NoteUnpedalled 60.0",
                "Policy on",
                "Invoke on [{midi: 60.0, velocity: 0.7874015748031497}]",
            }));
  ASSERT_EQ(input.held().size(), 1u);
  EXPECT_EQ(input.held()[0].first, FieldValue(60.0));
  // In C major 61 sounds as 62, at velocity 1.
  run(input, note_on(61, 127), host);
  EXPECT_EQ(host.played.back(), (std::pair{62.0, 1.0}));
  // held pairs the key with the note it sounds. The two differ when the scale moves a key, and
  // lifting 61 has to release 62.
  EXPECT_EQ(input.held()[1].second, FieldValue(62.0));
}

TEST(MidiInput, KeyUpReleasesTheSoundingNoteWithRisingNumbers) {
  mi::MidiInput input;
  PolicyHost host;
  run(input, note_on(61, 90), host);
  run(input, note_on(64, 90), host);
  // A note-on with velocity 0 counts as a key up.
  EXPECT_EQ(run(input, note_on(61, 0), host), (Lines{"KeyLifted 61.0", "NoteRelease 62.0 #1"}));
  EXPECT_EQ(run(input, note_off(64), host), (Lines{"KeyLifted 64.0", "NoteRelease 64.0 #2"}));
  // The second lift of 64 finds nothing held: it is reported, but it releases nothing and uses up
  // no number, so the next release is #3.
  EXPECT_EQ(run(input, note_off(64), host), (Lines{"KeyLifted 64.0"}));
  run(input, note_on(65, 90), host);
  // -0.0 compares equal to 0, so it lifts the key as well.
  EXPECT_EQ(run(input, note_on(65, -0.0), host).back(), "NoteRelease 65.0 #3");
}

TEST(MidiInput, SustainPedalKeepsAndReleasesNotes) {
  mi::MidiInput input;
  PolicyHost host;
  EXPECT_EQ(run(input, cc(64, 127), host), (Lines{"Policy pedal", "Invoke pedal [{source: midi, value: 127.0}]"}));
  EXPECT_TRUE(input.sustain());
  run(input, note_on(60, 90), host);
  // With the pedal down, the note moves from held to pedalled and goes on sounding; the release
  // waits for the pedal.
  EXPECT_EQ(run(input, note_off(60), host),
            (Lines{"KeyLifted 60.0", "NotePedalled 60.0", "Policy keyUp", "Invoke keyUp [{source: midi, midi: 60.0}]"}));
  EXPECT_EQ(input.pedalled(), (std::vector<FieldValue>{FieldValue(60.0)}));
  EXPECT_EQ(run(input, cc(64, 0), host), (Lines{"Policy pedal", "Invoke pedal [{source: midi, value: 0.0}]",
                                               "NoteRelease 60.0 #1", "TableCleared true"}));
  // Pressed again under the pedal: unpedalled, so the pedal up releases nothing.
  run(input, cc(64, 64), host);
  run(input, note_on(60, 90), host);
  run(input, note_off(60), host);
  const Lines again = run(input, note_on(60, 90), host);
  EXPECT_EQ(again[7], "NoteUnpedalled 60.0");
  EXPECT_TRUE(input.pedalled().empty());
  EXPECT_EQ(run(input, cc(64, 63), host).back(), "TableCleared true");
  EXPECT_FALSE(input.sustain());
  // One release in the whole test, from the first pedal up. Had 64 not counted as down, the key up
  // after it would have added a second 60.
  EXPECT_EQ(host.released, (std::vector<double>{60}));
}

TEST(MidiInput, PedalUpSkipsNotesStillHeldByAnotherKey) {
  mi::MidiInput input;
  PolicyHost host;
  run(input, cc(64, 100), host);
  run(input, note_on(61, 90), host);  // sounds 62
  run(input, note_on(62, 90), host);  // sounds 62 too
  run(input, note_off(61), host);     // 62 pedalled while key 62 still sounds it
  run(input, note_on(63, 90), host);  // sounds 64
  run(input, note_off(63), host);
  // Releasing 62 here would silence a note whose key is still down; 64 has no key left holding it.
  EXPECT_EQ(run(input, cc(64, 0), host), (Lines{"Policy pedal", "Invoke pedal [{source: midi, value: 0.0}]",
                                               "NoteRelease 64.0 #1", "TableCleared true"}));
}

TEST(MidiInput, WheelBendsEverySoundingNote) {
  mi::MidiInput input;
  PolicyHost host;
  run(input, note_on(60, 90), host);
  // The data bytes join as 127 * 128 + 127 = 16383. Less the centre 8192 and divided by 8191 that
  // is 1, and times 2 it is the full bend of 2.0.
  EXPECT_EQ(run(input, mi::Handle{224, 127, 127}, host),
            (Lines{"Policy bend", "WheelBend [60.0] bend 2.0 moved"}));
  EXPECT_EQ(input.wheel(), 2.0);
  // A new note joins the current bend.
  EXPECT_EQ(run(input, note_on(64, 90), host).back(), "WheelBend [64.0] bend 2.0 joined");
  // Reset controllers: the wheel back to 0; the pedal is up, so nothing else.
  EXPECT_EQ(run(input, cc(121, 0), host), (Lines{"Policy bend", "WheelBend [60.0, 64.0] bend 0.0 moved"}));
  // With the wheel at 0 and the pedal up, a second reset has nothing to do. A real wheel message
  // to the centre (0, 64) is still passed on, although the bend stays 0.
  EXPECT_EQ(run(input, cc(121, 0), host), Lines{});
  EXPECT_EQ(run(input, mi::Handle{224, 0, 64}, host).back(), "WheelBend [60.0, 64.0] bend 0.0 moved");
}

TEST(MidiInput, ResetControllersLiftsThePedal) {
  mi::MidiInput input;
  PolicyHost host;
  run(input, cc(64, 127), host);
  run(input, note_on(60, 90), host);
  run(input, note_off(60), host);
  // The reset lifts the pedal by the same steps as a pedal value of 0, so the waiting note is
  // released and not left sounding.
  EXPECT_EQ(run(input, cc(121, 0), host), (Lines{"Policy pedal", "Invoke pedal [{source: midi, value: 0.0}]",
                                                "NoteRelease 60.0 #1", "TableCleared true"}));
  EXPECT_FALSE(input.sustain());
}

TEST(MidiInput, AllNotesOffReleasesHeldThenPedalled) {
  for (double controller : {120.0, 123.0}) {
    mi::MidiInput input;
    PolicyHost host;
    run(input, cc(64, 127), host);
    run(input, note_on(64, 90), host);
    run(input, note_off(64), host);
    run(input, note_on(62, 90), host);
    run(input, note_on(60, 90), host);
    // Held notes go in the order they were pressed, 62 before 60, and not by pitch; the pedalled
    // 64 follows. The pedal also ends up, but without a pedal call to the policy.
    EXPECT_EQ(run(input, cc(controller, 0), host), (Lines{"NoteRelease 62.0 #1", "NoteRelease 60.0 #2",
                                                         "NoteRelease 64.0 #3", "TableCleared false",
                                                         "TableCleared true"}));
    EXPECT_FALSE(input.sustain());
    EXPECT_TRUE(input.held().empty());
  }
}

TEST(MidiInput, ControlsProgramsAndIgnoredMessages) {
  mi::MidiInput input;
  PolicyHost host;
  // 178 is 176 + 2, so the policy sees channel 2.0, counted from 0.
  EXPECT_EQ(run(input, cc(7, 100, 178), host),
            (Lines{"Policy control", "Invoke control [{source: midi, type: cc, number: 7.0, value: 100.0, channel: 2.0}]"}));
  EXPECT_EQ(run(input, mi::Handle{192, 5, 0}, host).back(),
            "Invoke control [{source: midi, type: program, number: 5.0, value: 0.0, channel: 0.0}]");
  // Pressure messages (208 and 160), status 240, a status below 128, a negative velocity and NaN
  // all leave the log empty. NaN needs its own cases because both velocity > 0 and velocity <= 0
  // are false for it.
  for (const mi::Command c : {mi::Command{mi::Handle{208, 40, 0}}, mi::Command{mi::Handle{160, 60, 10}},
                              note_on(60, -1), note_on(60, nan), mi::Command{mi::Handle{nan, 60, 1}},
                              mi::Command{mi::Handle{100, 60, 1}}, mi::Command{mi::Handle{240, 1, 2}}})
    EXPECT_EQ(run(input, c, host), Lines{});
  EXPECT_TRUE(input.held().empty());
}

TEST(MidiInput, ObserveAndClear) {
  mi::MidiInput input;
  PolicyHost host;
  // Observe brings the pedal and wheel state up to date without any effect; the same message as a
  // Handle would call the policy.
  EXPECT_EQ(run(input, mi::Observe{176, 64, 100}, host), Lines{});
  EXPECT_TRUE(input.sustain());
  run(input, mi::Observe{224, 0, 96}, host);
  // 96 * 128 = 12288, which is 4096 above the centre of 8192.
  EXPECT_DOUBLE_EQ(input.wheel(), 4096.0 / 8191 * 2);
  run(input, mi::Observe{176, 121, 0}, host);
  EXPECT_FALSE(input.sustain());
  EXPECT_EQ(input.wheel(), 0.0);
  run(input, note_on(60, 90), host);
  // Clear forgets the held 60 without a NoteRelease, unlike controllers 120 and 123.
  EXPECT_EQ(run(input, mi::Clear{}, host), (Lines{"TableCleared false", "TableCleared true"}));
  EXPECT_TRUE(input.held().empty());
}

TEST(MidiInput, FailuresStopTheCommand) {
  mi::MidiInput input;
  mi::Done r;
  {
    PolicyHost host;
    // The very first effect fails, before the key has been entered in held.
    host.throw_at = 1;
    run(input, note_on(60, 90), host, &r);
    EXPECT_EQ(mi::text_form(r.error()), "Host(Text([114, 101, 102, 117, 115, 101, 100]))");
    EXPECT_TRUE(input.held().empty());
  }
  {
    // "on" fails after the key is held: a later key up still releases it.
    PolicyHost host;
    // The tenth effect is "Invoke on", the last line of a full press.
    host.throw_at = 10;
    run(input, note_on(60, 90), host, &r);
    EXPECT_EQ(r.error().kind, mi::Failure::Kind::Host);
    EXPECT_EQ(input.held().size(), 1u);
    host.throw_at.reset();
    EXPECT_EQ(run(input, note_off(60), host).back(), "NoteRelease 60.0 #1");
  }
  struct WrongKinds {
    // Answers Get with no value and everything else with a text. A note-on and a Clear both meet a
    // reply of the wrong kind and must report it instead of using it.
    mi::Answer effect(mi::Effect e) {
      if (std::holds_alternative<mi::Get>(e)) return mi::Unit{};
      return mi::Value{FieldValue::text("x")};
    }
  };
  WrongKinds wrong;
  EXPECT_EQ(mi::run(input, note_on(60, 90), wrong).error().kind, mi::Failure::Kind::InvalidReply);
  EXPECT_EQ(mi::run(input, mi::Clear{}, wrong).error().kind, mi::Failure::Kind::InvalidReply);
}

TEST(MidiInput, OperationsAdvanceOnlyWithAnswers) {
  mi::MidiInput input;
  mi::Operation op = input.start(mi::Clear{});
  mi::Step s = op.advance(std::nullopt);
  ASSERT_EQ(s.kind, mi::Step::Kind::Effect);
  // Advancing without the awaited answer leaves the operation where it was, so the Unit on the
  // next line still answers the first effect.
  EXPECT_EQ(op.advance(std::nullopt).kind, mi::Step::Kind::Idle);  // no answer given
  EXPECT_EQ(op.advance(mi::Unit{}).kind, mi::Step::Kind::Effect);
  // Clear has two effects, one for each table, so the second answer finishes it; after that,
  // further answers change nothing.
  EXPECT_EQ(op.advance(mi::Unit{}).kind, mi::Step::Kind::Finished);
  EXPECT_EQ(op.advance(mi::Unit{}).kind, mi::Step::Kind::Idle);
}

TEST(MidiInput, ReleaseCountAtItsTopIsExhausted) {
  mi::MidiInput input;
  PolicyHost host;
  run(input, note_on(60, 90), host);
  // One more release would wrap the number to 0 and break the rising order, so the key up ends in
  // Exhausted with no NoteRelease sent.
  input.state().use()->releases = std::numeric_limits<std::uint64_t>::max();
  mi::Done r;
  EXPECT_EQ(run(input, note_off(60), host, &r), (Lines{"KeyLifted 60.0"}));
  EXPECT_EQ(r.error().kind, mi::Failure::Kind::Exhausted);
}

TEST(MidiInput, OrderedWalksInPressOrder) {
  mi::Table t;
  ASSERT_TRUE(mi::Ordered::insert(t, FieldValue(60.0), FieldValue(1.0)));
  ASSERT_TRUE(mi::Ordered::insert(t, FieldValue(62.0), FieldValue(2.0)));
  ASSERT_TRUE(mi::Ordered::insert(t, FieldValue(60.0), FieldValue(3.0)));  // keeps its place
  // Starting from 0 gives the first entry. Its value of 3.0 shows that inserting 60 again replaced
  // the value but left it ahead of 62.
  auto first = mi::Ordered::after(t, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, FieldValue(3.0));
  // Nothing comes after the newest ticket, which is how a walk ends.
  EXPECT_EQ(mi::Ordered::after(t, t.entries().back().ticket), std::nullopt);
  // Removing hands back the stored value, and nothing once the key is gone.
  EXPECT_EQ(mi::Ordered::remove(t, FieldValue(62.0)), FieldValue(2.0));
  EXPECT_EQ(mi::Ordered::remove(t, FieldValue(62.0)), std::nullopt);
}

}  // namespace
