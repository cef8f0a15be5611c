// A sampled instrument sounds from recordings that went the whole way a
// library piano key goes: FLAC files (made here with the `flac` tool),
// decoded and resampled by audio-assets, installed in the engine's piano bank
// and attached to the voice the compiled instrument started.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/src/pitch.h"
#include "audio-assets/src/flac.h"
#include "audio-render/src/play/play.h"
#include "dsp/engine/src/engine.h"
#include "instrument-lab/tests/tools.h"
#include "instrument/src/compile/document.h"

namespace {

namespace fs = std::filesystem;
namespace resources = vorn_dsp::piano::resources;

// Middle C is itself one of the roots (21 + 13 * 3 = 60), so the test needs keys of a single root
// only. Velocity 0.5 of 16 is 8, which falls between layers 7 and 11.
constexpr std::string_view grand = R"({"format": "vorn.instrument/1", "id": "lab-grand", "name": "Lab grand",
  "gm_program": 0, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "samples", "set": "salamander-grand",
                         "roots": {"lowest": 21, "highest": 108, "step": 3},
                         "layers": {"velocities": [3, 7, 11, 15], "out_of": 16}}],
            "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";

// One piano key's recording: a decaying tone at the key's pitch as 16-bit
// stereo FLAC at 44.1 kHz, decoded at the engine's rate.
vorn_dsp::sample::Pcm flac_key(const lab_test::TempDir& dir, int root, int layer, double engine_rate) {
  const std::string stem = (dir / ("key-" + std::to_string(root) + "-" + std::to_string(layer))).string();
  const double hz = vorn_base::hz_of_note(root);
  // The layer sets the level: layer 7 is made at volume 0.175 and layer 11 at 0.275, so even their
  // plain sum stays well under the peak limit of 1 that the test checks. -D turns off dither,
  // which keeps repeated runs identical.
  const std::string make = "sox -D -n -r 44100 -c 2 -b 16 '" + stem + ".wav' synth 1 sine " + std::to_string(hz) +
                           " fade 0 1 0.9 vol " + std::to_string(0.1 * layer / 4.0) + " && flac -s -f -o '" + stem +
                           ".flac' '" + stem + ".wav'";
  EXPECT_TRUE(lab_test::run(make)) << make;
  std::ifstream in(stem + ".flac", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto pcm = vorn_audio_assets::decode_flac(bytes, engine_rate);
  EXPECT_TRUE(pcm);
  // A failed decode has already been recorded as a test failure. One silent sample is returned so
  // that the function still has a valid value to give back.
  if (!pcm) return std::move(*vorn_dsp::sample::Pcm::create(engine_rate, std::vector<float>(1, 0.0f)));
  return std::move(*pcm);
}

// Collects the frames of all sources in one list, ignoring which source or voice they came from.
// The caller must reserve first: frames beyond the capacity are dropped, so push_back never
// reallocates and cannot throw out of the noexcept callback.
class Sink final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    if (frames.size() < frames.capacity()) frames.push_back({f.left, f.right});
  }
  std::vector<std::array<float, 2>> frames;
};

// Middle C at velocity 0.5 blends layers 7 and 11 of root 60.
std::vector<std::array<float, 2>> play_middle_c(const vorn_instrument::compile::CompiledInstrument& ci,
                                                const lab_test::TempDir& dir, std::size_t count) {
  constexpr double rate = 48000;
  auto engine = vorn_dsp::InstrumentEngine::boxed({rate});
  EXPECT_TRUE(engine);
  if (!engine) return {};
  vorn_dsp::InstrumentEngine& e = **engine;
  EXPECT_TRUE(vorn_audio_render::play::prepare(e, ci, {}));
  e.prepare_piano_samples();
  // Index 0 holds the softer layer 7 and index 1 the louder layer 11.
  std::array<std::optional<resources::SampleToken>, 2> sources;
  std::uint16_t slot = 1;
  for (const std::uint8_t layer : {std::uint8_t{7}, std::uint8_t{11}}) {
    // slot++ gives layer 7 the token {1, 1} and layer 11 the token {1, 2}, so the two keys never
    // share a slot.
    const resources::SampleToken token{1, slot++};
    const auto installed = e.piano_bank()->install(
        resources::PreparedSample{flac_key(dir, 60, layer, rate), token, vorn_dsp::piano::Key{60, layer}});
    EXPECT_TRUE(installed);
    sources[layer == 7 ? 0 : 1] = token;
  }
  vorn_dsp::VoiceParams note;
  note = {60, 0.5, 0.0, 0.5, 1.0, 1.0, 0.01};
  const auto started =
      vorn_audio_render::play::start(e, ci, 1, note, ci.default_controls(), vorn_base::TrackIndex{}, 0);
  EXPECT_TRUE(started) << (started ? "" : vorn_dsp::message(started.error()));
  // The 1 is the voice number given to start above, so the voice must exist before its sources are
  // attached. Both the call itself and the flag it returns have to be true.
  const auto attached = e.attach_piano_sources(1, sources);
  EXPECT_TRUE(attached && *attached);
  Sink sink;
  // Room for four frames per render call; a call that delivers more would lose the excess in the
  // sink.
  sink.frames.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    // Stopping early leaves fewer frames, which the caller notices through its check on the size.
    if (!e.render_routed_voices(sink)) break;
  }
  return sink.frames;
}

TEST(PianoNote, SoundsFromFlacKeysInThePianoBank) {
  const auto ci = vorn_instrument::compile::compile(grand);
  ASSERT_TRUE(ci) << ci.error();
  const lab_test::TempDir dir;
  const auto first = play_middle_c(*ci, dir, 9600);
  // 9600 frames are 0.2 s at 48 kHz. It is a lower bound because a render call may hand the sink
  // more than one frame.
  ASSERT_GE(first.size(), 9600u);
  double energy = 0;
  float peak = 0;
  for (const auto& [l, r] : first) {
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
    energy += double{l} * l + double{r} * r;
    peak = std::max({peak, std::abs(l), std::abs(r)});
  }
  // Energy was summed over left and right, hence twice the frame count in the divisor.
  const double rms = std::sqrt(energy / (2.0 * static_cast<double>(first.size())));
  EXPECT_GT(rms, 1e-3) << "peak " << peak;
  EXPECT_LT(peak, 1.0f);
  // The second run makes the files again and uses a new engine, so equality shows that nothing
  // carries over between runs.
  EXPECT_EQ(first, play_middle_c(*ci, dir, 9600));
}

}  // namespace
