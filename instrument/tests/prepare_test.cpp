// Preparing an engine for a compiled instrument: table voices bring the
// engine's wave bank with them.
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/engine/src/engine.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/modal_fixture.h"

namespace {

using namespace vorn_instrument;

// Keeps the largest absolute left sample of every frame it is handed. It starts at 0 and never
// falls, so a silent render leaves it at 0.
class Peak : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    peak = std::fmax(peak, std::fabs(f.left));
  }
  float peak = 0.0f;
};

TEST(Prepare, TableVoicesMakeTheWaveBank) {
  const auto table = test::modal_instrument(R"({"sources": [{"type": "modal", "waveform": "sawtooth", "modes": [{"ratio": 1, "level": 0.5}]}],
      "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})");
  ASSERT_TRUE(table.has_value()) << table.error().debug();
  ASSERT_TRUE(table->needs_waveforms());

  auto engine = vorn_dsp::InstrumentEngine::boxed(48000).value();
  // A new engine has no bank, so the pointer found after prepare is prepare's own work.
  ASSERT_EQ(engine->waves(), nullptr);
  ASSERT_TRUE(table->prepare(*engine, {}).has_value());
  const vorn_dsp::WaveBank* bank = engine->waves();
  ASSERT_NE(bank, nullptr);
  ASSERT_TRUE(table->prepare(*engine, {}).has_value());
  EXPECT_EQ(engine->waves(), bank);  // kept, not rebuilt
  ASSERT_TRUE(table->start(*engine, 1, test::note(60), {}, 0, 0).has_value());
  Peak sink;
  // The peak is taken over 2048 render calls, so the check does not hang on the level of one early
  // frame.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(engine->render_routed_voices(sink).has_value());
  EXPECT_GT(sink.peak, 0.01f);

  // An engine that has rendered without one refuses to make it.
  auto late = vorn_dsp::InstrumentEngine::boxed(48000).value();
  Peak idle;
  // One render call is enough to move the clock off 0, and from then on prepare refuses to add a
  // bank.
  ASSERT_TRUE(late->render_routed_voices(idle).has_value());
  ASSERT_NE(late->clock(), 0u);
  EXPECT_EQ(table->prepare(*late, {}).error(), vorn_dsp::Error::PreparationAfterStart);
  // The refused prepare left no bank behind, so starting a table voice is an error rather than a
  // silent note.
  EXPECT_EQ(table->start(*late, 1, test::note(60), {}, 0, 0).error(), vorn_dsp::Error::NotPrepared);
}

}  // namespace
