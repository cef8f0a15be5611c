// Compiled instruments on the engine: preparing it (table voices bring the
// engine's wave bank with them) and starting notes that repeat bit for bit.
#include "audio-render/src/play/play.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/modal_fixture.h"

namespace vorn_audio_render {
namespace {

using namespace vorn_instrument;

// Keeps the largest absolute left sample over all the frames it receives. fmax ignores a NaN
// operand, so this measures level and does not tell whether the output is finite.
class Peak : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    peak = std::fmax(peak, std::fabs(f.left));
  }
  float peak = 0.0f;
};

TEST(Prepare, TableVoicesMakeTheWaveBank) {
  // The waveform field makes this a table voice, so needs_waveforms is true and prepare has to
  // give the engine a bank.
  const auto table = test::modal_instrument(R"({"sources": [{"type": "modal", "waveform": "sawtooth", "modes": [{"ratio": 1, "level": 0.5}]}],
      "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})");
  ASSERT_TRUE(table.has_value()) << table.error().debug();
  ASSERT_TRUE(table->needs_waveforms());

  auto engine = vorn_dsp::InstrumentEngine::boxed({48000}).value();
  ASSERT_EQ(engine->waves(), nullptr);
  ASSERT_TRUE(play::prepare(*engine, *table, {}).has_value());
  const vorn_dsp::WaveBank* bank = engine->waves();
  ASSERT_NE(bank, nullptr);
  ASSERT_TRUE(play::prepare(*engine, *table, {}).has_value());
  EXPECT_EQ(engine->waves(), bank);  // kept, not rebuilt
  ASSERT_TRUE(play::start(*engine, *table, 1, test::note(60), {}, vorn_base::TrackIndex{}, 0).has_value());
  Peak sink;
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(engine->render_routed_voices(sink).has_value());
  EXPECT_GT(sink.peak, 0.01f);

  // An engine that has rendered without one refuses to make it.
  auto late = vorn_dsp::InstrumentEngine::boxed({48000}).value();
  Peak idle;
  // A render with no voices still advances the clock, and a clock past 0 is what turns the same
  // prepare call into an error.
  ASSERT_TRUE(late->render_routed_voices(idle).has_value());
  ASSERT_NE(late->clock(), 0u);
  EXPECT_EQ(play::prepare(*late, *table, {}).error(), vorn_dsp::Error::PreparationAfterStart);
  // The start fails for its own reason: the bank is still missing, so the answer is NotPrepared
  // and not PreparationAfterStart.
  EXPECT_EQ(play::start(*late, *table, 1, test::note(60), {}, vorn_base::TrackIndex{}, 0).error(),
            vorn_dsp::Error::NotPrepared);
}

class Frames : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum[0] += f.left;
    sum[1] += f.right;
  }
  std::array<float, 2> sum{};
};

// Plays one note on a new engine and returns 2048 frames interleaved as left, right, so 4096
// values. The voice id and the default controls are the same on each call, and nothing is left
// over from an earlier render.
std::vector<float> render(const compile::CompiledInstrument& ci, double key) {
  auto engine = vorn_dsp::InstrumentEngine::boxed({48000}).value();
  EXPECT_TRUE(play::prepare(*engine, ci, {}).has_value());
  const auto started = play::start(*engine, ci, 7, test::note(key), ci.default_controls(), vorn_base::TrackIndex{}, 0);
  EXPECT_TRUE(started.has_value()) << static_cast<int>(started.error());
  std::vector<float> out;
  for (int i = 0; i < 2048; ++i) {
    Frames sink;
    EXPECT_TRUE(engine->render_routed_voices(sink).has_value());
    out.push_back(sink.sum[0]);
    out.push_back(sink.sum[1]);
  }
  return out;
}

TEST(Play, StartsOnTheEngineAndRepeats) {
  // The pan position uses rand, so the test also requires that value to come out the same for both
  // renders. Recording both channels lets a changed position show up.
  const auto ci = test::modal_instrument(R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5, "decay": 2},
                                                                    {"ratio": 3, "level": 0.2, "decay": 1}]}],
      "chain": [{"type": "lowpass", "cutoff": 6000}, {"type": "tremolo", "rate": 5, "base": 1, "depth": 0.2},
                {"type": "pan", "position": "rand - 0.5"}],
      "envelope": {"level": 0.5}})")
                      .value();
  const auto first = render(ci, 60);
  const auto second = render(ci, 60);
  ASSERT_EQ(first.size(), second.size());
  float peak = 0.0f;
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Values are interleaved, so i / 2 is the frame: index 5 is the right sample of frame 2.
    // Comparing bit patterns also tells 0.0 from -0.0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(first[i]), std::bit_cast<std::uint32_t>(second[i])) << "frame " << i / 2;
    peak = std::max(peak, std::fabs(first[i]));
  }
  // Two silent renders would also match, so the repeat means something only with an audible peak.
  EXPECT_GT(peak, 0.01f);
  auto engine = vorn_dsp::InstrumentEngine::boxed({48000}).value();
  // This engine was never prepared, yet the NaN key is what gets reported.
  EXPECT_EQ(play::start(*engine, ci, 1, test::note(std::nan("")), {}, vorn_base::TrackIndex{}, 0).error(),
            vorn_dsp::Error::InvalidParameter);
}

}  // namespace
}  // namespace vorn_audio_render
