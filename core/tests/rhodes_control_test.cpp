/*
 * Drives the control as a plain state machine: a test feeds one input per call to advance and
 * checks the returned output, the state and the shared mode. Tables of scripts cover the ordinary
 * paths, refusals, interrupts and wrong inputs, and a single parameterised test replays them.
 * Separate tests cover what a table row cannot show, such as the input being rewritten, another
 * control moving the mode, and NaN or signed zero. Inputs answer the question asked by the
 * previous output, so their order matters throughout.
 */
#include "core/src/rhodes_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rc = vorn_core::rhodes_control;
using rc::ControlInput;
using rc::ControlOutput;
using rc::OutputKind;

namespace {

struct Step {
  ControlInput in;
  ControlOutput out;
  // Read after advance returns. A refused request finishes while still in 0, whereas runs that
  // complete or abort end in 27.
  int state;
  int mode;  // the shared mode after the step
};

struct Script {
  std::string name;
  int request;
  // Starting values in the order clock, mode, latch. The clock bounds how early a note can start,
  // while the mode and latch decide whether the request is refused.
  rc::TineShared shared;
  std::vector<Step> steps;
};

// The second argument is the slot or count, not a time. Passing 10 here for CompareTime would set
// n to 10 and leave x0 at 0, which is why purely numeric outputs go through ox.
ControlOutput o(OutputKind k, std::uint32_t n = 0, double x0 = 0, double x1 = 0, double x2 = 0) {
  return {k, n, x0, x1, x2};
}
ControlOutput ox(OutputKind k, double x0, double x1 = 0, double x2 = 0) { return {k, 0, x0, x1, x2}; }

const auto P = ControlInput::proceed();
const auto I = ControlInput::interrupt();
ControlInput N(double v) { return ControlInput::of_number(v); }
// Not interchangeable with N: as a duration, G(2) gives a fade of exactly 2 seconds, while N(2)
// gives 0.55 * 1.2 + 0.06 = 0.72 seconds.
ControlInput G(double v) { return ControlInput::given(v); }
ControlInput A(bool a) { return ControlInput::of_answer(a); }
ControlInput C(std::uint32_t n) { return ControlInput::count(n); }
ControlInput S(std::uint32_t n) { return ControlInput::slot(n); }

using K = OutputKind;

// Every state's transitions, walked by the voices that pass through them.
const std::vector<Script>& scripts() {
  // The first script traces the timing sums. With the clock at 20.0 and 10 asked for, the onset is
  // 20.003; a length of 2 ends the fade at 22.003, the slot is released 0.1 later at 22.103, and
  // the timer is (20.003 - 10 + 2 + 0.25) * 1000 = 12253. An interrupt has two outcomes: a timed
  // note that is scheduled or holding aborts and restores the old mode, while a fixed note that is
  // already scheduled goes on to sweep the slots in mode 4.
  static const std::vector<Script> all = {
      {"timed note that starts late and fades in",
       0,
       {20.0, 0, false},
       {{P, o(K::Yield), 1, 1},
        {N(10), ox(K::CompareTime, 10), 3, 1},
        {A(false), o(K::AskDuration), 5, 1},
        {G(2), ox(K::Scheduled, 20.003), 6, 1},
        {P, o(K::Sounding), 7, 1},
        {P, ox(K::GainFrom, 1.0, 20.003), 9, 1},
        {P, ox(K::GainTo, 0.0001, 20.003 + 2.0), 10, 1},
        {P, o(K::AskSlotCount), 11, 2},
        {C(2), o(K::AskSlot, 0), 13, 2},
        {S(0), o(K::AskSlot, 1), 13, 2},
        {S(3), o(K::SlotRelease, 3, 20.003 + 2.0 + 0.1), 22, 2},
        {P, ox(K::Timer, (20.003 - 10.0 + 2.0 + 0.25) * 1000.0), 26, 2},
        {P, o(K::Finished), 27, 2},
        {N(1), o(K::Finished), 27, 2}}},
      {"timed note at its stored time, held",
       0,
       {0.0, 0, false},
       {{N(99), o(K::Yield), 1, 1},
        {N(1), ox(K::CompareTime, 1), 3, 1},
        {A(true), o(K::StoredTime), 4, 1},
        {N(0.5), o(K::AskDuration), 5, 1},
        {N(2), ox(K::Scheduled, 0.5), 6, 1},
        {P, o(K::Sounding), 7, 1},
        {P, o(K::Holding), 8, 1},
        {N(0.00001), ox(K::GainFrom, 0.0001, 0.5), 9, 1},
        {P, ox(K::GainTo, 0.0001, 0.5 + (0.55 * 1.2 + 0.06)), 10, 1},
        {P, o(K::AskSlotCount), 11, 2},
        {C(0), ox(K::Timer, (0.5 - 1.0 + 0.72 + 0.25) * 1000.0), 26, 2}}},
      {"fixed note interrupted while scheduled",
       1,
       {0.0, 0, false},
       {{P, o(K::Yield), 2, 3},
        {N(5), ox(K::Scheduled, 5), 6, 3},
        {I, o(K::AskSlotCount), 11, 4},
        {C(1), o(K::AskSlot, 0), 13, 4},
        {S(2), o(K::SlotRelease, 2, 5.008), 22, 4},
        {I, ox(K::Timer, 40), 26, 4},
        {P, o(K::Finished), 27, 4}}},
      {"fixed note holds at its level, then fades",
       1,
       {0.0, 2, false},
       {{P, o(K::Yield), 2, 3},
        {N(1), ox(K::Scheduled, 1), 6, 3},
        {P, o(K::Sounding), 7, 3},
        {P, o(K::Holding), 8, 3},
        {N(0.5), ox(K::GainFrom, 0.5, 1), 9, 3},
        {P, ox(K::GainTo, 0.0001, 1.006), 10, 3},
        {P, o(K::AskSlotCount), 11, 4}}},
      {"bend sweep offers, takes and bends slots",
       2,
       {0.0, 2, false},
       {{P, o(K::AskSlotCount), 11, 2},
        {C(3), o(K::AskSlot, 0), 13, 2},
        {S(1), o(K::OfferSlot, 1), 14, 2},
        {A(false), o(K::AskSlot, 1), 13, 2},
        {S(2), o(K::OfferSlot, 2), 14, 2},
        {A(true), o(K::TakeSlot, 2), 15, 2},
        {P, o(K::StoredTimeAgain), 16, 2},
        {N(3), o(K::Yield), 17, 2},
        {N(7), ox(K::SlotBend, 200, 7, 0.025), 18, 2},
        {P, o(K::AskSlot, 2), 13, 2},
        {S(4), o(K::OfferSlot, 4), 14, 2},
        {A(true), o(K::TakeSlot, 4), 15, 2},
        {P, o(K::StoredTimeAgain), 16, 2},
        {N(-5), o(K::Yield), 17, 2},
        {N(0), ox(K::SlotBend, -200, 0, 0.025), 18, 2},
        {P, o(K::Finished), 27, 2}}},
      {"level change",
       3,
       {0.0, 3, true},
       {{G(1), o(K::Prepare), 19, 3}, {P, o(K::Yield), 20, 3}, {N(0.7), ox(K::Level, 0.7, 0.03), 21, 3}, {P, o(K::Finished), 27, 3}}},
      {"silence everything under the latch",
       4,
       {0.0, 3, false},
       {{P, o(K::AskSlotCount), 11, 3},
        {C(2), o(K::AskSlot, 0), 13, 3},
        {S(4), o(K::SlotSilence, 4), 23, 3},
        {I, o(K::AskSlot, 1), 13, 3},
        {S(5), o(K::SlotSilence, 5), 23, 3},
        {P, o(K::SilenceAll), 24, 3},
        {I, o(K::Rest), 25, 3},
        {P, o(K::Finished), 27, 3}}},
      {"refused while another note holds the mode", 0, {0.0, 1, false}, {{P, o(K::Finished), 0, 1}}},
      {"refused under the latch", 0, {0.0, 0, true}, {{P, o(K::Finished), 0, 0}}},
      {"request 1 refused by mode 3", 1, {0.0, 3, false}, {{P, o(K::Finished), 0, 3}}},
      {"request 1 refused by the latch", 1, {0.0, 2, true}, {{P, o(K::Finished), 0, 2}}},
      {"request 2 refused by mode 3", 2, {0.0, 3, false}, {{P, o(K::Finished), 0, 3}}},
      {"request 4 refused by the latch", 4, {0.0, 0, true}, {{P, o(K::Finished), 0, 0}}},
      {"timed note interrupted while scheduled gives the mode back",
       0,
       {0.0, 0, false},
       {{P, o(K::Yield), 1, 1}, {N(1), ox(K::CompareTime, 1), 3, 1}, {A(true), o(K::StoredTime), 4, 1},
        {N(1), o(K::AskDuration), 5, 1}, {G(1), ox(K::Scheduled, 1), 6, 1}, {I, o(K::Aborted), 27, 0},
        {P, o(K::Finished), 27, 0}}},
      {"interrupt before any output", 2, {0.0, 0, false}, {{I, o(K::Aborted), 27, 0}}},
      {"interrupt after a question gives the claim back",
       1,
       {0.0, 2, false},
       {{P, o(K::Yield), 2, 3}, {I, o(K::Aborted), 27, 2}}},
      {"timed interrupt while holding aborts",
       0,
       {0.0, 0, false},
       {{P, o(K::Yield), 1, 1}, {N(1), ox(K::CompareTime, 1), 3, 1}, {A(false), o(K::AskDuration), 5, 1},
        {G(1), ox(K::Scheduled, 1), 6, 1}, {P, o(K::Sounding), 7, 1}, {P, o(K::Holding), 8, 1},
        {I, o(K::Aborted), 27, 0}}},
      {"fixed interrupt after the fade starts sweeps",
       1,
       {0.0, 0, false},
       {{P, o(K::Yield), 2, 3}, {N(2), ox(K::Scheduled, 2), 6, 3}, {P, o(K::Sounding), 7, 3},
        {P, o(K::Holding), 8, 3}, {N(1), ox(K::GainFrom, 1, 2), 9, 3}, {P, ox(K::GainTo, 0.0001, 2.006), 10, 3},
        {I, o(K::AskSlotCount), 11, 4}, {C(0), ox(K::Timer, 40), 26, 4}}},
      {"a wrong input waits and gives the claim back",
       0,
       {0.0, 0, false},
       {{P, o(K::Yield), 1, 1}, {P, o(K::Unexpected), 1, 0}, {N(4), ox(K::CompareTime, 4), 3, 0},
        {N(4), o(K::Unexpected), 3, 0}, {I, o(K::Aborted), 27, 0}}},
  };
  // Limits show up as inputs that differ from their outputs: a level of 0.00001 fades from 0.0001,
  // and bends of 3 and -5 come out as 200 and -200.
  return all;
}

// The parameter is an index into the script table, so the test's own name carries a number and not
// the script's name.
class Transitions : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Transitions, FollowTheTable) {
  const Script& script = scripts()[GetParam()];
  rc::Control control(static_cast<std::uint8_t>(script.request));
  // The mode and latch change as the control runs, so each script works on its own copy of the
  // starting values.
  rc::TineShared shared = script.shared;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    // advance takes its input by reference and may rewrite it, so it gets a copy and the table
    // stays constant.
    ControlInput input = step.in;
    const ControlOutput got = control.advance(shared, input);
    // Expectations do not stop the loop, so this trace tells which step first went wrong; later
    // failures may only follow from it.
    SCOPED_TRACE(script.name + ", step " + std::to_string(i));
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(step.out.kind));
    EXPECT_EQ(got.n, step.out.n);
    EXPECT_DOUBLE_EQ(got.x0, step.out.x0);
    EXPECT_DOUBLE_EQ(got.x1, step.out.x1);
    EXPECT_DOUBLE_EQ(got.x2, step.out.x2);
    EXPECT_EQ(control.state(), step.state);
    EXPECT_EQ(shared.mode, step.mode);
  }
}

// The range excludes its end, and its size comes from the table, so a script added there runs
// without a change here.
INSTANTIATE_TEST_SUITE_P(Scripts, Transitions, ::testing::Range<std::size_t>(0, scripts().size()));

TEST(TineControl, InterruptTakenAsProceedIsRewritten) {
  rc::Control control(4);
  rc::TineShared shared;
  ControlInput input = P;
  control.advance(shared, input);
  input = C(1);
  control.advance(shared, input);
  input = S(2);
  EXPECT_EQ(control.advance(shared, input).kind, K::SlotSilence);
  input = I;
  // An interrupt during the silencing sweep does not stop it. The control moves on as if told to
  // proceed and tells the caller so by overwriting the input.
  EXPECT_EQ(control.advance(shared, input).kind, K::SilenceAll);
  EXPECT_EQ(input, P);
  EXPECT_TRUE(shared.latch);
}

TEST(TineControl, ClaimLeftAloneWhenSomeoneElseMovedTheMode) {
  rc::TineShared shared;
  rc::Control first(0);
  ControlInput input = P;
  first.advance(shared, input);
  ASSERT_EQ(shared.mode, 1);
  // The control claimed mode 1 over 0. An abort may put 0 back only while the mode is still 1;
  // otherwise it would wipe out the newer owner's 3.
  shared.mode = 3;  // another control took over meanwhile
  input = I;
  EXPECT_EQ(first.advance(shared, input).kind, K::Aborted);
  EXPECT_EQ(shared.mode, 3);
  // The claim is dropped even though nothing was restored, so it cannot be given back later.
  EXPECT_FALSE(first.claim().has_value());
}

TEST(TineControl, OnsetMaximumKeepsNanAndZeroSigns) {
  struct Case {
    double now, asked;
    double onset;
    bool negative_zero;
  };
  // The onset is the later of now + 0.003 and the asked time, with NaN winning from either side.
  // For example, now = 5 and asked = 1 give 5.003.
  const Case cases[] = {
      {-0.003, -0.0, 0.0, false},  // +0 beats -0
      {NAN, 1.0, NAN, false},
      {0.0, NAN, NAN, false},
      {5.0, 1.0, 5.003, false},
  };
  for (const Case& c : cases) {
    rc::TineShared shared{c.now, 0, false};
    rc::Control control(0);
    ControlInput input = P;
    control.advance(shared, input);
    input = N(c.asked);
    control.advance(shared, input);
    // Answering false skips the stored time, so the onset comes from the maximum under test.
    input = A(false);
    control.advance(shared, input);
    input = G(1);
    const ControlOutput scheduled = control.advance(shared, input);
    ASSERT_EQ(scheduled.kind, K::Scheduled);
    // NaN compares unequal to itself, so it needs its own branch; negative_zero is not read for
    // those cases.
    if (std::isnan(c.onset)) {
      EXPECT_TRUE(std::isnan(scheduled.x0));
    } else {
      EXPECT_DOUBLE_EQ(scheduled.x0, c.onset);
      // The two zeros compare equal, so only the sign bit can tell them apart.
      EXPECT_EQ(std::signbit(scheduled.x0), c.negative_zero);
    }
  }
}

TEST(TineControl, NanBendAndDurationStayNan) {
  rc::TineShared shared;
  rc::Control bend(2);
  // Walks one slot up to the point where the bend has been supplied; the next number completes
  // SlotBend. A NaN must survive the limiting to 200 either way.
  for (ControlInput in : {P, C(1), S(1), A(true), P, N(NAN)}) bend.advance(shared, in);
  ControlInput in = N(1);
  EXPECT_TRUE(std::isnan(bend.advance(shared, in).x0));

  rc::Control timed(0);
  rc::TineShared fresh;
  // These four inputs bring the timed note to AskDuration, so the NaN that follows is taken as its
  // length.
  for (ControlInput i : {P, N(1), A(true), N(1)}) timed.advance(fresh, i);
  in = N(NAN);
  timed.advance(fresh, in);
  EXPECT_TRUE(std::isnan(timed.plan_length()));
}

}  // namespace
