/*
 * Tests how a track's macro values are offered, moved and read back, what sound a new track starts
 * with, and how chain controls follow macro changes. Most cases compile a small sine instrument
 * from JSON whose macros and control defaults the test supplies. The chain test uses a shipped
 * instrument instead, because the sine has no chain of its own to sync.
 */
#include "sound-core/src/controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "instrument/src/builtins/embedded.h"
#include "instrument/src/compile/document.h"
#include "sound-core/src/plan_chain.h"
#include "sound-core/src/sound.h"

namespace ctl = vorn_sound_core::controls;
namespace compile = vorn_instrument::compile;
using vorn_core::loop_format::TrackControls;
using vorn_core::music_settings::Sound;

namespace {

// A one-mode sine with the given macros and controls members.
compile::CompiledInstrument sine(const std::string& macros, const std::string& controls = "") {
  // `controls` is pasted in after the "release" member, so text passed there must begin with a
  // comma; when empty, only attack and release remain.
  const std::string text = R"({"format": "vorn.instrument/1", "id": "test-sine", "name": "Test sine", "gm_program": 4,
    "license": "CC0-1.0",
    "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
              "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"})" +
                           controls + R"(}, "macros": )" + macros + "}";
  auto compiled = compile::compile(text);
  if (!compiled) {
    // The ASSERT macros cannot be used in a function that returns a value, so a failed compile is
    // recorded here and an empty instrument goes back to the test.
    ADD_FAILURE() << compiled.error().text();
    return {};
  }
  return *std::move(compiled);
}

compile::CompiledInstrument shipped(std::string_view id) {
  for (const auto& e : vorn_instrument::shipped::data::instruments())
    if (e.id == id) return compile::compile(e.text).value();
  ADD_FAILURE() << "no shipped instrument " << id;
  return {};
}

TEST(PlayerControls, OnlyThePadAndKnobMacrosAreOffered) {
  const auto one = sine(R"([{"name": "k1", "label": "Drive", "default": 0.25, "poles": ["soft", "hard"]},
                           {"name": "tone", "label": "Tone"}])");
  // The instrument has two macros, but `tone` is neither a pad axis nor a knob, so one entry is
  // expected.
  const auto offered = ctl::player_controls(one);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "k1");
  EXPECT_EQ(offered[0].label, "Drive");
  EXPECT_EQ(offered[0].value, 0.25);
  EXPECT_EQ(offered[0].default_value, 0.25);
  EXPECT_EQ(offered[0].poles, (std::pair<std::string, std::string>{"soft", "hard"}));
  EXPECT_EQ(offered, ctl::player_controls(one));

  const auto none = sine("[]");
  EXPECT_TRUE(ctl::player_controls(none).empty());
  // The message carries the instrument's name, "Test sine", not the id passed in.
  EXPECT_EQ(ctl::moved_controls("test-sine", none, std::nullopt, {{"k1", 0.5}}).error(),
            "Test sine has no pad or knobs.");
}

TEST(PlayerControls, MovesAreCheckedClampedAndKeptPerInstrument) {
  const auto k1 = sine(R"([{"name": "k1"}])");
  const TrackControls saved{"test-sine", {{"k1", 0.4}}};
  EXPECT_EQ(ctl::moved_controls("test-sine", k1, saved, {{"k2", 0.5}}).error(),
            "Test sine has no control called k2.");
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity is refused with an error, not clamped like the finite values below, where 1.7 becomes
  // 1 and -0.2 becomes 0.
  EXPECT_EQ(ctl::moved_controls("test-sine", k1, saved, {{"k1", inf}}).error(), "k1 is not a number.");
  EXPECT_EQ(ctl::moved_controls("test-sine", k1, saved, {{"k1", 1.7}}).value().values.at("k1"), 1);
  EXPECT_EQ(ctl::moved_controls("test-sine", k1, saved, {{"k1", -0.2}}).value().values.at("k1"), 0);
  // Values saved for another instrument are dropped.
  const TrackControls other{"a", {{"k1", 0.9}}};
  // The id argument decides whether saved values apply, not the id inside the compiled instrument:
  // `k1` is compiled as "test-sine" but is asked for as "b", and the values saved for "a" must not
  // carry over.
  const auto moved = ctl::moved_controls("b", k1, other, {}).value();
  EXPECT_EQ(moved, (TrackControls{"b", {}}));
  const auto defaults = k1.default_controls();
  EXPECT_EQ(ctl::controls_on_track("b", k1, other), defaults);
  const auto on_track = ctl::controls_on_track("test-sine", k1, saved);
  EXPECT_EQ(k1.macro_value(on_track, "k1"), 0.4);
  // Unknown names are skipped silently.
  EXPECT_EQ(ctl::controls_on_track("test-sine", k1, TrackControls{"test-sine", {{"zz", 1}}}), defaults);
}

TEST(PlayerControls, StartingSound) {
  const Sound base{5, 0.01, 0.2, 0.6, -1};
  const Sound plain = vorn_sound_core::sound::starting_sound(base, nullptr);
  // Without an instrument, brightness 0.2 is replaced by 1.0, and admission pulls the rest into
  // range: attack 5 becomes 2, release 0.01 becomes 0.05 and reverb -1 becomes 0.
  EXPECT_EQ(plain, (Sound{2, 0.05, 1.0, 0.6, 0}));
  const auto with = sine("[]", R"(, "defaults": {"attack_ms": 4, "release_ms": 450, "brightness": 6200, "reverb": 0.35})");
  const Sound started = vorn_sound_core::sound::starting_sound(base, &with);
  EXPECT_EQ(started.attack, 0.004);
  EXPECT_EQ(started.release, 0.45);
  EXPECT_EQ(started.brightness, 6200.0 / 8500.0);
  EXPECT_EQ(started.reverb, 0.35);
  // The instrument's defaults have no say in the volume, so it comes from `base`.
  EXPECT_EQ(started.volume, 0.6);
}

TEST(PlanChain, SyncsOnlyWhatChanged) {
  const auto clav = shipped("vorn-clav");
  ASSERT_TRUE(clav.chain);
  vorn_sound_core::plan_chain::PlanChain pc;
  std::vector<vorn_sound_core::plan_chain::Batch> batches;
  auto wanted = clav.default_controls();
  const vorn_base::ProcessSpec process{48000};
  // Wanted values equal to the defaults produce no update.
  EXPECT_EQ(pc.sync(clav, 1, wanted, batches, process), 0u);
  // The first sync builds the controls even though it sends nothing.
  EXPECT_TRUE(pc.controls);
  ASSERT_TRUE(clav.set_macro(wanted, "pad_x", 0.05));
  ASSERT_TRUE(clav.set_macro(wanted, "k1", 0.95));
  const std::size_t sent = pc.sync(clav, 1, wanted, batches, process);
  // How many batches two macro moves need depends on the chain parameters they drive, so only a
  // lower bound is checked.
  EXPECT_GE(sent, 1u);
  EXPECT_EQ(batches.size(), sent);
  for (const auto& b : batches) EXPECT_LE(b.count, 12u);
  EXPECT_EQ(pc.sync(clav, 1, wanted, batches, process), 0u);  // the second sync sends nothing
  // A new plan rebuilds the controls; its defaults send nothing.
  EXPECT_EQ(pc.sync(clav, 2, clav.default_controls(), batches, process), 0u);
  EXPECT_EQ(pc.generation, 2u);
  // An instrument without a chain of its own has nothing to sync.
  EXPECT_EQ(vorn_sound_core::plan_chain::PlanChain{}.sync(sine("[]"), 1, wanted, batches, process), 0u);
}

}  // namespace
