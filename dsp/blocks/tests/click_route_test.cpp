/*
 * Drives a click route from outside: commands go in through `submit`, sound comes out of
 * `process`, and what became of a command is read back from the report ring. The helpers build
 * commands, render runs of blocks and empty the ring, so a typical test submits, renders and
 * drains. Order matters throughout: sequences must rise, an id needs a larger token before it can
 * start again, and block frames must follow the route's clock unless a move was armed. One test
 * drives the click engine directly, without a route.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/blocks/src/click_route.h"
#include "test-support/src/alloc_guard.h"

using namespace vorn_dsp::click_route;
namespace click = vorn_dsp::click;

namespace {

constexpr double rate = 48000.0;

// `time` is in seconds, so tests write frame / rate to aim at a frame. `call` is a frame, and
// matters where a start arrives late.
Command start(std::uint64_t seq, std::uint32_t id, std::uint32_t token, double time, std::uint64_t call = 0,
              CommandKind kind = CommandKind::StartPrepared, bool accent = false) {
  Command c;
  c.kind = static_cast<std::uint64_t>(kind);
  c.time = time;
  c.accent = accent ? 1 : 0;
  // Distinct bytes, so that a report handing them back shows both their values and their order
  // intact.
  c.carried = {1, 2, 3, 4, 5, 6, 7};
  c.sequence = seq;
  c.id = id;
  c.token = token;
  c.call_frame = call;
  return c;
}

// A cancel is matched by id and token. The time of 0.0 only fills the field.
Command cancel(std::uint64_t seq, std::uint32_t id, std::uint32_t token) {
  Command c = start(seq, id, token, 0.0);
  c.kind = static_cast<std::uint64_t>(CommandKind::Cancel);
  return c;
}

// `frame` is the clock the route starts from; the first block is checked against it.
Route make(std::uint64_t frame = 0) {
  auto r = Route::create(vorn_base::ProcessSpec{rate}, frame);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Empties the ring, so a second call on the same route returns only what was reported since the
// first.
std::vector<Report> drain(Route& r) {
  std::vector<Report> out;
  while (auto x = r.take_report()) out.push_back(*x);
  return out;
}

// Renders `frames` frames from `frame` in blocks; returns the left channel and
// checks that the right matches it.
std::vector<float> render(Route& r, std::uint64_t frame, std::size_t frames, std::size_t block = 128) {
  // Allocated ahead of the guarded section, which must see no allocation from `process`.
  std::vector<float> l(frames), rr(frames);
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t at = 0; at < frames; at += block) {
      // `frames` has to be a multiple of `block`: the last subspan would otherwise reach past the
      // end of the vectors.
      auto ok = r.process(frame + at, std::span(l).subspan(at, block), std::span(rr).subspan(at, block));
      EXPECT_TRUE(ok.has_value()) << "block at " << frame + at;
    }
  });
  EXPECT_EQ(l, rr);
  return l;
}

// Correlates with a cosine and a sine and adds the squares, so the tone's phase does not matter.
// The result is not divided by `n`; compare only values taken over the same length.
double tone_energy(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += static_cast<double>(x[from + i]) * std::cos(w);
    im += static_cast<double>(x[from + i]) * std::sin(w);
  }
  return re * re + im * im;
}

}  // namespace

TEST(ClickRoute, Configuration) {
  // Zero, negative, NaN and infinite rates are refused when the route is created, before there is
  // a route to run.
  for (double bad : {0.0, -48000.0, std::nan(""), static_cast<double>(INFINITY)}) {
    auto r = Route::create(vorn_base::ProcessSpec{bad}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), IngressError::Configuration);
  }
  EXPECT_EQ(message(IngressError::Configuration), "Click route: Configuration");
  EXPECT_EQ(message(IngressError::StaleOrOccupied), "Click route: StaleOrOccupied");
  EXPECT_EQ(message(IngressError::ReportCapacity), "Click route: ReportCapacity");
}

TEST(ClickRoute, SubmitRefusals) {
  Route r = make();
  // Sequence 5, id 1 and token 10 are what the refusals below run into: 5 and 4 are not above the
  // last sequence, id 1 is busy, and token 9 is not the one it holds.
  ASSERT_TRUE(r.submit(start(5, 1, 10, 0.1)).has_value());
  const struct {
    Command c;
    IngressError e;
  } cases[] = {
      {start(5, 2, 1, 0.1), IngressError::Sequence},
      {start(4, 2, 1, 0.1), IngressError::Sequence},
      {start(0, 2, 1, 0.1), IngressError::Sequence},
      {start(6, 0, 1, 0.1), IngressError::Token},
      {start(7, 65, 1, 0.1), IngressError::Token},
      {start(8, 2, 0, 0.1), IngressError::Token},
      {start(9, 2, 1, -0.01), IngressError::Parameters},
      {start(10, 2, 1, std::nan("")), IngressError::Parameters},
      {start(11, 2, 1, static_cast<double>(INFINITY)), IngressError::Parameters},
      {start(12, 1, 11, 0.1), IngressError::StaleOrOccupied},  // busy
      {cancel(13, 1, 9), IngressError::StaleToken},
      {cancel(14, 3, 1), IngressError::StaleToken},
  };
  // From the fourth case on the sequence rises each time, so the error seen comes from the field
  // under test and not from the order. Ids 0 and 65 lie just outside 1 to 64.
  for (const auto& c : cases) {
    auto got = r.submit(c.c);
    ASSERT_FALSE(got.has_value()) << "sequence " << c.c.sequence;
    EXPECT_EQ(got.error(), c.e) << "sequence " << c.c.sequence;
  }
  EXPECT_EQ(r.pending(), 1u);
  // The counts fit one report for the route's first block, two for a start (taken and ended) and
  // one for a cancel: 1 + 2 = 3 here, and 3 + 2 + 1 = 6 at the end of the test.
  EXPECT_EQ(r.reserved(), 3u);
  // A refused command still advances the sequence.
  EXPECT_EQ(r.submit(start(14, 2, 1, 0.1)).error(), IngressError::Sequence);
  // Negative zero is not below zero, so it passes where -0.01 was refused.
  EXPECT_TRUE(r.submit(start(15, 2, 1, -0.0)).has_value());
  EXPECT_TRUE(r.submit(cancel(16, 1, 10)).has_value());
  EXPECT_EQ(r.reserved(), 6u);
}

TEST(ClickRoute, PendingCapacity) {
  Route r = make();
  std::uint64_t seq = 1;
  // Starts need distinct idle ids, so fill with starts then cancels.
  for (std::uint32_t id = 1; id <= 64; ++id) ASSERT_TRUE(r.submit(start(seq++, id, 1, 1.0)).has_value());
  // No block is processed, so nothing leaves the queue: 64 starts and 192 cancels make 256. Each
  // id is cancelled three times, which shows that a repeated cancel is accepted while the first is
  // still pending.
  for (int i = 0; i < 192; ++i) {
    ASSERT_TRUE(r.submit(cancel(seq++, static_cast<std::uint32_t>(i % 64) + 1, 1)).has_value()) << i;
  }
  EXPECT_EQ(r.pending(), 256u);
  EXPECT_EQ(r.submit(cancel(seq++, 1, 1)).error(), IngressError::CommandCapacity);
}

TEST(ClickRoute, ReservationsKeepReportsWithinTheRing) {
  // Submit without ever reading reports: the route refuses with
  // ReportCapacity before any accepted command could lose its reports.
  Route r = make();
  std::uint64_t seq = 1, frame = 0;
  std::uint32_t token = 1;
  std::vector<float> l(128), rr(128);
  bool refused = false;
  // Holds to the end of the test, so submitting is covered as well as processing. The buffers are
  // therefore made before it.
  vorn_test::NoAllocScope guard;
  // The limit of 60 seconds of frames ends the loop if no refusal comes; the check on `refused`
  // then fails instead of the test hanging.
  while (!refused && frame < 48000 * 60) {
    for (std::uint32_t id = 1; id <= 64 && !refused; ++id) {
      auto got = r.submit(start(seq++, id, token, static_cast<double>(frame) / rate, frame,
                                CommandKind::StartOriginalCall));
      if (!got && got.error() == IngressError::ReportCapacity) refused = true;
    }
    // The 24 blocks that follow are 3072 frames, longer than a click's 2880, so the ids are idle
    // again by the next round. They still need a larger token to be started.
    ++token;
    for (int b = 0; b < 24; ++b, frame += 128) ASSERT_TRUE(r.process(frame, l, rr).has_value());
  }
  EXPECT_TRUE(refused);
  // 48 blocks are 6144 frames, enough for the accepted clicks to end and turn their reservations
  // into reports before these are counted.
  for (int b = 0; b < 48; ++b, frame += 128) ASSERT_TRUE(r.process(frame, l, rr).has_value());
  EXPECT_FALSE(r.fault().has_value());
  EXPECT_LE(r.report_count(), report_capacity);
  // A start needs room for two reports, so it may be refused with one place left. Hence the sum
  // may stop one short of the capacity.
  EXPECT_GE(r.report_count() + r.reserved(), report_capacity - 1);
}

TEST(ClickRoute, ClickTimingAndReports) {
  // One start falls on a frame and one just after it. A fraction rounds up, so 1000.0002 first
  // sounds at 1001 and never ahead of its time.
  for (double at : {1000.0, 1000.0002}) {
    Route r = make();
    ASSERT_TRUE(r.submit(start(1, 7, 3, at / rate)).has_value());
    const auto out = render(r, 0, 128 * 40);
    const std::uint64_t first = at == 1000.0 ? 1000 : 1001;
    for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    EXPECT_NE(out[first], 0.0f);
    // Silent from 2880 frames after its start.
    for (std::size_t i = 3880; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    const auto reports = drain(r);
    ASSERT_EQ(reports.size(), 3u);
    // Kind 4 comes with the first block, whether or not a command was sent; kind 5 says the start
    // was taken, and kind 7 that the click ended.
    EXPECT_EQ(reports[0].kind, 4u);
    EXPECT_EQ(reports[0].frame, 0u);
    EXPECT_EQ(reports[1].kind, 5u);
    EXPECT_EQ(reports[1].command.carried, (std::array<std::uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reports[2].kind, 7u);
    EXPECT_EQ(reports[2].id, 7u);
    EXPECT_EQ(reports[2].token, 3u);
    EXPECT_EQ(reports[2].how, EndHow::PlayedOut);
    // Both starts report frame 3880, which is 1000 + 2880, although the second one first sounds a
    // frame later.
    EXPECT_EQ(reports[2].frame, 3880u);
    EXPECT_EQ(r.reserved(), 0u);
    EXPECT_EQ(r.blocks(), 40u);
  }
}

TEST(ClickRoute, MissedDeadlineAndOriginalCall) {
  Route r = make();
  // Moves the clock to 1024 and leaves the first block's report in the ring, which is why the
  // rejection is found at index 1.
  render(r, 0, 1024);
  // Start at frame 600, long rendered.
  ASSERT_TRUE(r.submit(start(1, 1, 1, 600.0 / rate, 500)).has_value());
  auto out = render(r, 1024, 256);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  auto reports = drain(r);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].kind, 0u);
  EXPECT_EQ(reports[1].rejection.kind, Rejection::Kind::Dsp);
  EXPECT_EQ(reports[1].rejection.error, click::Error::MissedRenderDeadline);
  EXPECT_EQ(reports[2].kind, 7u);
  EXPECT_EQ(reports[2].how, EndHow::StartRejected);
  EXPECT_EQ(r.missed_deadlines(), 1u);

  // The same click on its original call sounds from the current block, on
  // the schedule of its start frame.
  ASSERT_TRUE(r.submit(start(2, 1, 2, 600.0 / rate, 500, CommandKind::StartOriginalCall)).has_value());
  // Frame 1280 is 680 frames into a click that began at 600. It would end at 3480, after this
  // render stops at 1536, so the only new report is the one for the start.
  out = render(r, 1280, 256);
  EXPECT_NE(out[0], 0.0f);
  reports = drain(r);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, 5u);
}

TEST(ClickRoute, CancelEndsTheVoiceAtTheClock) {
  Route r = make();
  ASSERT_TRUE(r.submit(start(1, 4, 1, 0.0)).has_value());
  render(r, 0, 256);
  ASSERT_TRUE(r.submit(cancel(2, 4, 1)).has_value());
  const auto out = render(r, 256, 256);
  // The cancel takes effect on the first frame of the next block, with no fade after it.
  for (float x : out) EXPECT_EQ(x, 0.0f);
  const auto reports = drain(r);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].kind, 5u);
  // Tells the cancel's report from the start's, which has the same report kind and sits one place
  // earlier.
  EXPECT_EQ(reports[2].command.kind, 2u);
  EXPECT_EQ(reports[3].kind, 7u);
  EXPECT_EQ(reports[3].how, EndHow::Cancelled);
  EXPECT_EQ(reports[3].frame, 256u);
  // The id is free again, and only a larger token may start it.
  EXPECT_EQ(r.submit(start(3, 4, 1, 1.0)).error(), IngressError::StaleOrOccupied);
  EXPECT_TRUE(r.submit(start(4, 4, 2, 1.0)).has_value());
}

TEST(ClickRoute, AccentIsLouderAndHigher) {
  std::vector<float> plain, accent;
  for (bool a : {false, true}) {
    Route r = make();
    ASSERT_TRUE(r.submit(start(1, 1, 1, 0.0, 0, CommandKind::StartPrepared, a)).has_value());
    (a ? accent : plain) = render(r, 0, 3072);
  }
  auto peak = [](const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
  };
  EXPECT_GT(peak(accent), 1.2f * peak(plain)) << peak(accent) << " vs " << peak(plain);
  // The first 960 frames are 20 ms. The accent must win at 2350 Hz and lose at 1760 Hz; being
  // louder alone could not pass both checks. Four times the energy is twice the amplitude.
  EXPECT_GT(tone_energy(accent, 0, 960, 2350.0), 4.0 * tone_energy(plain, 0, 960, 2350.0));
  EXPECT_GT(tone_energy(plain, 0, 960, 1760.0), 4.0 * tone_energy(accent, 0, 960, 1760.0));
}

TEST(ClickRoute, ClockRules) {
  // Filled with ones, so a silent result shows that the route wrote the zeros.
  std::vector<float> l(128, 1.0f), rr(128, 1.0f);
  {
    // A repeated frame faults for good.
    Route r = make();
    ASSERT_TRUE(r.process(0, l, rr).has_value());
    auto again = r.process(0, l, rr);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().fault.kind, FaultKind::ClockJump);
    EXPECT_EQ(r.submit(start(1, 1, 1, 0.0)).error(), IngressError::Faulted);
    l.assign(128, 1.0f);
    // Frame 128 is where the clock stood after the good block, yet it is refused too: a fault is
    // not cleared by a correct frame, and the output is still silenced.
    auto still = r.process(128, l, rr);
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(still.error().fault.kind, FaultKind::ClockJump);
    EXPECT_EQ(l, std::vector<float>(128, 0.0f));
  }
  {
    // An armed, aligned forward jump is reported; an unarmed one faults.
    Route r = make();
    ASSERT_TRUE(r.process(0, l, rr).has_value());
    r.arm_clock_move({99, 1024, 4096});
    ASSERT_TRUE(r.process(1024, l, rr).has_value());
    auto reports = drain(r);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].kind, 3u);
    EXPECT_EQ(reports[1].echo, 99u);
    // The old clock is the frame the next block would have had without the move, 0 + 128.
    EXPECT_EQ(reports[1].old_clock, 128u);
    EXPECT_EQ(reports[1].frame, 1024u);
    // Arming covers a single move. After the block at 1024 the next frame is 1152, so 2048 is a
    // second jump, and nobody armed it.
    EXPECT_EQ(r.process(2048, l, rr).error().fault.kind, FaultKind::ClockJump);
  }
  {
    // Misaligned, too far, or not the expected frame.
    const struct {
      ClockMove move;
      std::uint64_t to;
    } bad[] = {{{1, 1000, 4096}, 1000}, {{1, 4352, 4096}, 4352}, {{1, 1024, 4096}, 1152}};
    // 1000 is not a multiple of 128. 4352 is, but lies beyond the 4096 armed with it. 1152 is
    // aligned and near, but 1024 was announced. A new route is needed per case because a fault
    // lasts.
    for (const auto& b : bad) {
      Route r = make();
      ASSERT_TRUE(r.process(0, l, rr).has_value());
      r.arm_clock_move(b.move);
      EXPECT_FALSE(r.process(b.to, l, rr).has_value()) << b.to;
    }
  }
  {
    // The first block may not move the clock backwards.
    Route r = make(500);
    auto got = r.process(400, l, rr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fault.kind, FaultKind::Dsp);
    // This refusal comes as a `Dsp` fault with the click error in `detail`, unlike the `ClockJump`
    // given once blocks have run.
    EXPECT_EQ(got.error().fault.detail, static_cast<std::uint8_t>(click::Error::OwnedClockChange));
  }
  {
    Route r = make();
    std::vector<float> short_r(64);
    EXPECT_EQ(r.process(0, l, short_r).error().fault.kind, FaultKind::UnequalBuffers);
  }
}

TEST(ClickRoute, DisposeSilencesAndRefuses) {
  Route r = make();
  ASSERT_TRUE(r.submit(start(1, 1, 1, 0.0)).has_value());
  render(r, 0, 256);
  r.dispose_control();
  // Reports of the first block and of the start were waiting unread; disposing drops them.
  EXPECT_EQ(r.report_count(), 0u);
  EXPECT_EQ(r.submit(start(2, 2, 1, 1.0)).error(), IngressError::Disposed);
  std::vector<float> l(128, 1.0f), rr(128, 1.0f);
  auto got = r.process(256, l, rr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().disposed);
  EXPECT_EQ(l, std::vector<float>(128, 0.0f));
}

// With no slot in use the engine writes silence over whatever the buffers
// held and moves its clock by the block, saturating as frame by frame; a
// click started after sounds at its own frame.
TEST(ClickEngine, AnIdleEngineSilencesTheBlockAndMovesItsClock) {
  auto idle = click::ClickEngine::create(vorn_base::ProcessSpec{rate}, 0);
  ASSERT_TRUE(idle);
  std::vector<float> l(128, 0.5f), r(128, -0.25f);
  ASSERT_TRUE(idle->process(l, r));
  // Compares bits because -0.0 would pass as equal to 0.0.
  EXPECT_TRUE(std::ranges::all_of(l, [](float x) { return std::bit_cast<std::uint32_t>(x) == 0; }));
  EXPECT_TRUE(std::ranges::all_of(r, [](float x) { return std::bit_cast<std::uint32_t>(x) == 0; }));
  EXPECT_EQ(idle->clock(), 128u);

  // Ten frames below the top, a block of 128 would wrap to a small number if the clock did not
  // saturate.
  idle->set_clock(UINT64_MAX - 10);
  ASSERT_TRUE(idle->process(l, r));
  EXPECT_EQ(idle->clock(), UINT64_MAX);

  // Idle blocks, then a click, against the same click started at once.
  auto late = click::ClickEngine::create(vorn_base::ProcessSpec{rate}, 0);
  auto early = click::ClickEngine::create(vorn_base::ProcessSpec{rate}, 0);
  ASSERT_TRUE(late && early);
  ASSERT_TRUE(early->start_prepared(1, false, 0, 300.0 / rate));
  std::vector<float> a(512), b(512), scratch(512);
  ASSERT_TRUE(late->process(std::span(a).first(256), std::span(scratch).first(256)));
  // The third argument follows the engine's clock, 0 for `early` and 256 here. Frame 300 is then
  // 44 frames into the second half.
  ASSERT_TRUE(late->start_prepared(1, false, 256, 300.0 / rate));
  ASSERT_TRUE(late->process(std::span(a).subspan(256), std::span(scratch).subspan(256)));
  ASSERT_TRUE(early->process(b, scratch));
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "frame " << i;
  // Without this, two silent outputs would pass the comparison.
  EXPECT_NE(a[310], 0.0f);
}

// The route writes whole buffers whatever they held: blocks before, during
// and after a click read as those rendered into zeroed buffers, and a halted
// block is silence.
TEST(ClickRoute, EveryBlockWritesItsWholeBuffers) {
  // Two routes given the same command: `a` renders into zeroed buffers and sets the expected
  // samples, `b` gets buffers full of other values.
  Route a = make(), b = make();
  ASSERT_TRUE(a.submit(start(1, 1, 1, 0.01)).has_value());
  ASSERT_TRUE(b.submit(start(1, 1, 1, 0.01)).has_value());
  const std::size_t block = 128, frames = 40 * block;
  const std::vector<float> want = render(a, 0, frames, block);
  // The click starts at frame 480 and is over by 3360 of 5120, so the run holds blocks before,
  // during and after it. These two checks keep it that way.
  ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](float v) { return v != 0.0f; }));
  ASSERT_EQ(want.back(), 0.0f);
  std::vector<float> l(block), rr(block);
  for (std::size_t at = 0; at < frames; at += block) {
    // Refilled for every block and with a different value per channel, so a frame left unwritten
    // or only added to would show.
    std::fill(l.begin(), l.end(), 7.0f);
    std::fill(rr.begin(), rr.end(), -3.0f);
    ASSERT_TRUE(b.process(at, l, rr).has_value());
    for (std::size_t i = 0; i < block; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(want[at + i])) << "frame " << at + i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(rr[i]), std::bit_cast<std::uint32_t>(want[at + i])) << "frame " << at + i;
    }
  }
  b.dispose_control();
  std::fill(l.begin(), l.end(), 7.0f);
  std::fill(rr.begin(), rr.end(), -3.0f);
  EXPECT_FALSE(b.process(frames, l, rr).has_value());
  EXPECT_EQ(l, std::vector<float>(block, 0.0f));
  EXPECT_EQ(rr, std::vector<float>(block, 0.0f));
}
