/*
 * Drives the offline render host one block at a time and checks what it gathers: the channels and
 * clock, a capture whose early frames were skipped, the state of an awaited plan, and the errors
 * of a full queue and a faulted renderer. Each test takes a fresh host from host(), so no state
 * passes between tests. Work is queued through commands() or send(), and the renderer takes it up
 * when block() runs, so the order of those calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument-lab/src/render/files.h"
#include "instrument-lab/src/render/impulse_folder.h"
#include "instrument-lab/src/render/host.h"
#include "instrument-lab/src/render/song.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/live/plan.h"

namespace ar = vorn_audio_render;
namespace render = vorn_instrument_lab::render;

namespace {

// The renderer and the host are each told the rate, and sine_plan() compiles for the same 48000. A
// change of rate has to reach all of them and the clock test's divisor.
std::unique_ptr<render::Host> host() {
  auto prepared = ar::Renderer::prepare(48000, 0, true, false, {}, ar::offline_noise);
  EXPECT_TRUE(prepared);
  auto session = render::Session::create();
  EXPECT_TRUE(session);
  return std::make_unique<render::Host>(std::move(*prepared), std::move(*session), 48000, "", std::nullopt);
}

// The id given here is the one watch_plan() is matched against. The noise can only be made after
// the compile, since the compiled instrument says how many frames of it are needed at 48000 Hz.
ar::PlanBox sine_plan(std::uint64_t id) {
  auto compiled = vorn_instrument::compile::compile(lab_test::sine);
  EXPECT_TRUE(compiled);
  const auto noise = render::uniforms(static_cast<std::size_t>(compiled->noise_frames(48000)));
  render::ImpulseFolder none(std::nullopt);
  auto plan = vorn_instrument::live::Plan::with_chain(0, id, *compiled, noise, vorn_base::ProcessSpec{48000.0}, std::nullopt, none);
  EXPECT_TRUE(plan);
  return std::make_unique<vorn_instrument::live::Plan>(std::move(*plan));
}

}  // namespace

TEST(RenderHost, BlocksGrowTheChannelsAndTheClock) {
  auto h = host();
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(h->block());
  // Three blocks of 256 frames make 768, or 0.016 s on the clock.
  EXPECT_EQ(h->left().size(), 768u);
  EXPECT_EQ(h->right().size(), 768u);
  EXPECT_DOUBLE_EQ(h->now(), 768.0 / 48000.0);
}

// A host that skips the first frames, holding some of them back, cuts the
// same frames as one that keeps them all, wherever the cut starts.
TEST(RenderHost, ASkippedCaptureCutsTheFramesOfAWholeOne) {
  // Gives back a host that has run eight blocks over the same take. Only the skip differs between
  // calls, so a cut that differs can only come from it.
  const auto rendered = [](std::optional<std::pair<std::size_t, std::size_t>> skip) {
    auto h = host();
    const ar::mixing::ActivateTrack activate{vorn_base::TrackIndex{0}};
    EXPECT_TRUE(h->commands().mixer(activate));
    render::TakeInput take;
    for (std::size_t n = 0; n < 2000; ++n) {
      // The first values are -0.5 and 37/101 - 0.5, about -0.134. As 37 and 101 share no factor,
      // the pattern repeats only every 101 frames, so a cut off by a few frames does not match.
      // The right channel is inverted and halved, which shows up swapped channels.
      const float x = static_cast<float>((n * 37) % 101) / 101.0f - 0.5f;
      take.frames.push_back({x, -0.5f * x});
    }
    take.start = 100;
    h->add_take(std::move(take));
    h->reserve_capture(8 * 256);
    // Skipped after a block, as a render that binds its plan first does.
    EXPECT_TRUE(h->block());
    if (skip) h->skip_capture(skip->first, skip->second);
    for (int b = 1; b < 8; ++b) EXPECT_TRUE(h->block());
    // Skipped frames still count as captured: 2048 with or without a skip, so cuts are addressed
    // by the same frame numbers in both.
    EXPECT_EQ(h->captured(), 8u * 256u);
    return h;
  };
  const auto whole = rendered(std::nullopt)->take_capture(0, 8 * 256);
  // Two silent captures would agree on every cut, so the whole one has to hold some sound first.
  ASSERT_TRUE(std::ranges::any_of(whole.first, [](float v) { return v != 0.0f; }));
  // (skipped, held, from, to)
  const std::array<std::array<std::size_t, 4>, 8> cases{{
      {700, 300, 700, 1800},   // the cut starts where the skip ends
      {700, 300, 900, 1800},   // after it
      {700, 300, 450, 1800},   // within the held frames
      {700, 300, 400, 650},    // within them, and ends there
      {700, 300, 400, 5000},   // past the capture's end
      {700, 300, 1900, 1900},  // nothing
      {300, 500, 0, 1000},     // holding more than is skipped
      {200, 100, 150, 1000},   // skipping less than the first block
  }};
  // Skipping 700 and holding 300 keeps frames 400 to 699, which makes 400 the earliest start those
  // cases may use. Holding 500 of 300 keeps everything from frame 0.
  for (const auto& [skipped, held, from, to] : cases) {
    const auto cut = rendered(std::pair{skipped, held})->take_capture(from, to);
    // A cut past the end is shortened, not refused: from 400 to 5000 gives frames 400 to 2047,
    // 1648 of them.
    const std::size_t end = std::min<std::size_t>(to, whole.first.size());
    const std::vector<float> left(whole.first.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                                  whole.first.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<float> right(whole.second.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                                   whole.second.begin() + static_cast<std::ptrdiff_t>(end));
    EXPECT_EQ(cut.first, left) << skipped << " " << held << " " << from << " " << to;
    EXPECT_EQ(cut.second, right) << skipped << " " << held << " " << from << " " << to;
  }
}

// Skipping 600 and holding 100 leaves frame 500 as the earliest one kept. The four blocks reach
// frame 1024, past the cut's end at 900, so its start at 400 is the only thing that can stop it.
TEST(RenderHostDeath, ACutBeforeTheHeldFramesStops) {
  auto h = host();
  h->skip_capture(600, 100);
  for (int b = 0; b < 4; ++b) ASSERT_TRUE(h->block());
  EXPECT_DEATH((void)h->take_capture(400, 900), "a cut starts within the held frames");
}

TEST(RenderHost, ThePlanWatch) {
  using render::debug_text;
  using render::PlanWatch;
  namespace c = ar::custom;
  EXPECT_EQ(debug_text(PlanWatch{render::plan_watch::NoPlan{}}), "None");
  EXPECT_EQ(debug_text(PlanWatch{render::plan_watch::Awaiting{}}), "None");
  EXPECT_EQ(debug_text(PlanWatch{c::PlanStatus{c::Pending{}}}), "Some(Pending)");
  EXPECT_EQ(debug_text(PlanWatch{c::PlanStatus{c::Bound{9}}}), "Some(Bound(9))");
  EXPECT_EQ(debug_text(PlanWatch{c::PlanStatus{c::Refused{vorn_dsp::Error::NotPrepared}}}),
            "Some(Refused(" + std::string(vorn_dsp::debug_name(vorn_dsp::Error::NotPrepared)) + "))");

  // A report before any plan is awaited, or of another plan id, changes nothing.
  auto h = host();
  ASSERT_TRUE(h->commands().install_plan(sine_plan(2)));
  ASSERT_TRUE(h->block());
  // The variant itself is checked here, because NoPlan and Awaiting both print as "None".
  EXPECT_TRUE(std::holds_alternative<render::plan_watch::NoPlan>(h->plan_status()));
  h->watch_plan(1);
  ASSERT_TRUE(h->block());
  EXPECT_EQ(debug_text(h->plan_status()), "None");
  ASSERT_TRUE(h->commands().install_plan(sine_plan(1)));
  ASSERT_TRUE(h->block());
  // The get_if comes first so that std::get is not reached, and cannot throw, when no status has
  // arrived.
  EXPECT_TRUE(std::get_if<c::PlanStatus>(&h->plan_status()) &&
              std::holds_alternative<c::Bound>(std::get<c::PlanStatus>(h->plan_status())))
      << debug_text(h->plan_status());
}

TEST(RenderHost, QueueAndFaultErrors) {
  auto h = host();
  ar::voice::Release stray;  // a release on slot 0 is refused, which faults the renderer
  stray.voice.slot = 0;
  std::expected<void, std::string> sent;
  // No block runs while the loop sends, so nothing drains the queue. The refused send is not
  // counted, which makes the count exactly the capacity.
  std::size_t queued = 0;
  while ((sent = h->send(stray))) ++queued;
  EXPECT_EQ(sent.error(), "render queue full");
  EXPECT_EQ(queued, ar::command_capacity);
  const auto b = h->block();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "the renderer faulted (code 2)");
}

TEST(RenderHost, UnknownVoicesAreIgnored) {
  auto h = host();
  // No voice was started on this host, so 7 names none, and the request still has to come back as
  // a success.
  EXPECT_TRUE(h->command(7, render::VoiceRequest::timer_due()));
}
