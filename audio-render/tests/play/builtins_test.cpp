// The shipped instruments and the built-ins played on the engine.
#include "audio-render/src/play/play.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "audio-render/src/audition/note.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/tests/builtins/shipped_table.h"

namespace vorn_audio_render {
namespace {

using namespace vorn_instrument::test;
namespace builtins = vorn_instrument::builtins;
namespace compile = vorn_instrument::compile;
namespace suite = vorn_instrument::suite;
namespace test = vorn_instrument::test;

// One NaN or infinity in either channel fails the whole render. An empty render passes, so the
// tests pair this with a lower bound on peak.
bool finite(const std::vector<vorn_base::Frame>& frames) {
  for (const auto& f : frames) {
    if (!std::isfinite(f.left) || !std::isfinite(f.right)) return false;
  }
  return true;
}

// Takes the largest absolute sample of both channels, and 0 for an empty render. A NaN never
// raises the result, because p comes first in the list and comparisons with NaN are false, so
// finite has to be checked separately.
double peak(const std::vector<vorn_base::Frame>& frames) {
  double p = 0;
  for (const auto& f : frames) p = std::max({p, std::fabs(double(f.left)), std::fabs(double(f.right))});
  return p;
}

// Compares by value with no tolerance and reports only the first frame that differs. A length
// mismatch returns false without naming a frame, so a failure with no frame index means the sizes
// differ.
bool same(const std::vector<vorn_base::Frame>& a, const std::vector<vorn_base::Frame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].left != b[i].left || a[i].right != b[i].right) {
      ADD_FAILURE() << "first differing frame " << i;
      return false;
    }
  }
  return true;
}

// A quarter second of one note, through the engine and the bus chain.
TEST(ShippedInstruments, RenderANoteTwiceBitIdentically) {
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(std::string(s.id));
    const auto ci = compiled(s.id);
    const auto note = test::shipped_note(s.family == Kind::Percussion ? 38 : 60, 0.8);
    const auto first = audition::render(ci, ci.default_controls(), note, 12000);
    ASSERT_TRUE(first) << first.error();
    const auto second = audition::render(ci, ci.default_controls(), note, 12000);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(finite(*first));
    // The lower bound rejects a silent render. The upper one leaves room above 1.0, since the
    // output is not required to stay within full scale, but it catches a runaway level.
    EXPECT_GT(peak(*first), 1e-4);
    EXPECT_LT(peak(*first), 4.0);
    EXPECT_TRUE(same(*first, *second));
  }
}

TEST(ShippedInstruments, SuiteInstrumentsPlayEveryMigration) {
  for (const suite::Migration& m : suite::migrations()) {
    SCOPED_TRACE(std::string(m.old_id));
    ASSERT_TRUE(suite::suite(m.suite_id));
    const auto ci = compiled(m.suite_id);
    // Each migration starts from the defaults again and overrides only the macros it lists, so no
    // setting carries over from the one before.
    compile::ControlValues controls = ci.default_controls();
    for (const auto& [macro, value] : m.settings) {
      ASSERT_TRUE(ci.set_macro(controls, macro, value)) << macro;
      // Read back with exact equality: a value that set_macro clamped or rounded would fail here.
      EXPECT_EQ(ci.macro_value(controls, macro), value);
    }
    const auto frames = audition::render(ci, controls, test::shipped_note(60, 0.7), 4800);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_TRUE(finite(*frames));
    EXPECT_GT(peak(*frames), 1e-4);
  }
}

TEST(Builtins, PrepareWithExactNoiseAndStartEveryBuiltIn) {
  const auto b = builtins::Builtins::compile();
  ASSERT_TRUE(b) << b.error().text();

  // The required length depends on the sample rate, so it is asked for rather than written out.
  // The constant 0.5 is enough because this test renders nothing.
  const std::vector<double> noise(b->noise_frames(48000), 0.5);
  {
    auto engine = vorn_dsp::InstrumentEngine::boxed({48000});
    ASSERT_TRUE(engine);
    const auto short_one = play::prepare(**engine, *b, std::span(noise).first(noise.size() - 1));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), vorn_dsp::Error::InvalidParameter);
    EXPECT_EQ((*engine)->organ_bank(), nullptr);  // nothing was prepared
    EXPECT_EQ((*engine)->tine_bank(), nullptr);
  }
  auto engine = vorn_dsp::InstrumentEngine::boxed({48000});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(play::prepare(**engine, *b, noise));
  ASSERT_EQ((*engine)->prepare_routing(7), vorn_dsp::status_success);
  (*engine)->prepare_piano_samples();
  EXPECT_NE((*engine)->organ_bank(), nullptr);
  EXPECT_NE((*engine)->tine_bank(), nullptr);
  EXPECT_NE((*engine)->strings_bank(), nullptr);

  using vorn_base::TrackIndex;
  std::uint32_t id = 1;
  for (std::size_t i = 0; i < builtins::count; ++i) {
    // The organ is started through a registration in the loop below. Skipping it before id++
    // leaves no gap in the ids: the eight starts here take 1 to 8, and the four organ notes take 9
    // to 12.
    if (i == builtins::organ) continue;
    const builtins::StartPath path = b->instruments[i].family() == Kind::Piano
                                         ? builtins::StartPath{builtins::SampledPiano{}}
                                         : builtins::StartPath{builtins::Compiled{}};
    EXPECT_TRUE(play::start(**engine, *b, id++, i, test::shipped_note(60, 0.7), path, TrackIndex{0})) << i;
  }
  for (std::uint32_t r = 0; r < 4; ++r) {
    const auto started = play::start(**engine, *b, id++, builtins::organ, test::shipped_note(60 + r, 0.7),
                                     builtins::Organ{r, r == 0}, TrackIndex{1});
    EXPECT_TRUE(started) << r << (started ? "" : vorn_dsp::message(started.error()));
  }
  // A registration belongs to the organ alone, and only its four exist.
  const auto note = test::shipped_note(60, 0.7);
  EXPECT_FALSE(play::start(**engine, *b, id++, builtins::glass, note, builtins::Organ{0, true}, TrackIndex{0}));
  EXPECT_FALSE(play::start(**engine, *b, id++, builtins::organ, note, builtins::Organ{4, true}, TrackIndex{0}));
  // The nine built-ins have indices 0 to 8, so 9 is the first index that must be refused.
  EXPECT_FALSE(play::start(**engine, *b, id++, 9, note, builtins::Compiled{}, TrackIndex{0}));
}


}  // namespace
}  // namespace vorn_audio_render
