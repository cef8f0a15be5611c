// The two sampled built-ins played the way the host plays them: FLAC keys
// made here with sox and `flac`, decoded by audio-assets, published through
// the port's piano sample slots into a prepared renderer, then a note started
// through the command ring and heard through the block cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/src/pitch.h"
#include "audio-assets/src/flac.h"
#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument-lab/tests/tools.h"
#include "instrument/src/builtins/builtins.h"

namespace {

namespace ar = vorn_audio_render;
namespace builtins = vorn_instrument::builtins;
using vorn_dsp::piano::Key;

// Decoder, sample plan and renderer share this one rate, so the 44.1 kHz files are resampled once,
// on decode.
constexpr double rate = 48000.0;

// A decaying tone at the key's pitch, 16-bit stereo FLAC at 44.1 kHz, decoded
// at the renderer's rate.
std::optional<vorn_dsp::sample::Pcm> flac_key(const lab_test::TempDir& dir, Key key) {
  // Root and layer name the file, so the keys of one note never overwrite each other within the
  // directory.
  const std::string stem = (dir / ("key-" + std::to_string(key.root) + "-" + std::to_string(key.layer))).string();
  const double hz = vorn_base::hz_of_note(key.root);
  // Loudness follows the layer: layer 4 is made at volume 0.1, layer 8 at 0.2. -D turns off sox's
  // dither, so a key made twice has the same samples, which the exact comparison in the test
  // needs. flac's -f lets the second play overwrite the files of the first.
  const std::string make = "sox -D -n -r 44100 -c 2 -b 16 '" + stem + ".wav' synth 1.5 sine " +
                           std::to_string(hz) + " fade 0 1.5 1.2 vol " + std::to_string(0.1 * key.layer / 4.0) +
                           " && flac -s -f -o '" + stem + ".flac' '" + stem + ".wav'";
  // ASSERT_* can only be used in functions returning void, so failures here are recorded with
  // ADD_FAILURE and passed up as an empty optional.
  if (!lab_test::run(make)) {
    ADD_FAILURE() << make;
    return std::nullopt;
  }
  const auto bytes = lab_test::read_bytes(stem + ".flac");
  auto pcm = vorn_audio_assets::decode_flac(bytes, rate);
  if (!pcm) {
    ADD_FAILURE() << "decode " << stem;
    return std::nullopt;
  }
  return std::move(*pcm);
}

// What one play produced: the blocks in order, end to end, and the port's fault value read after
// the last one. An early return leaves samples empty.
struct Heard {
  std::vector<float> samples;
  std::uint32_t fault = 0;
};

// Publishes the keys the note needs, then plays it for `blocks` offline blocks.
Heard play(std::size_t instrument, const lab_test::TempDir& dir, int blocks) {
  auto prepared = ar::Renderer::prepare(static_cast<std::uint32_t>(rate), 0, false, false, {}, ar::offline_noise);
  if (!prepared) {
    ADD_FAILURE() << prepared.error();
    return {};
  }
  ar::Renderer& renderer = prepared->renderer;
  ar::Port& port = prepared->port;
  const builtins::Builtins& set = ar::instruments()->get();

  ar::voice::StartBuiltin start;
  start.voice = {1, 1};
  start.path = ar::voice::StartBuiltin::Path::Sampled;
  start.instrument = static_cast<std::uint32_t>(instrument);
  start.note = vorn_dsp::VoiceParams::with(60.0, 0.0, 0.8);
  start.note.velocity = 0.8;

  // The plan comes from the same note and rate as the start command, so the keys made below are
  // the ones that note asks for.
  const auto plan = set.sample_plan(instrument, start.note, rate);
  if (!plan) {
    ADD_FAILURE() << vorn_dsp::message(plan.error());
    return {};
  }
  // The attach must name the same voice as the start, and sources[i] must hold the token of plan
  // layer i.
  ar::voice::Bend attach;
  attach.voice = {1, 1};
  for (std::size_t i = 0; i < plan->layer_count; ++i) {
    const Key key{plan->root, plan->layers[i].layer};
    auto pcm = flac_key(dir, key);
    if (!pcm) return {};
    // The token is reserved before publishing because it is used twice: it goes out with the
    // samples, and the attach then uses it to point the voice at them.
    const auto token = port.commands().reserve_piano_sample();
    EXPECT_TRUE(token.has_value());
    if (!token) return {};
    EXPECT_TRUE(port.commands().publish_piano_sample({std::move(*pcm), *token, key}).has_value());
    attach.sources[i] = *token;
  }

  Heard heard;
  std::array<float, ar::offline_samples> buffer{};
  // One block runs between publishing and the start command. Its output is overwritten by the next
  // block and never recorded.
  renderer.output_inner(buffer, 2, ar::input::InputBuses{}, true, false, true);
  EXPECT_TRUE(port.commands().push(start).has_value());
  // Pushed after the start, since it refers to the voice that the start creates.
  EXPECT_TRUE(port.commands().push(attach).has_value());
  for (int b = 0; b < blocks; ++b) {
    renderer.output_inner(buffer, 2, ar::input::InputBuses{}, true, false, true);
    heard.samples.insert(heard.samples.end(), buffer.begin(), buffer.end());
  }
  // Acks are drained only after the last block. Each layer must have been acknowledged as applied,
  // so a key that was published but not installed shows up as a count below layer_count. Acks of
  // other kinds are popped and ignored.
  std::size_t installed = 0;
  while (auto a = port.acks().pop()) {
    if (const auto* s = std::get_if<ar::ack::Sample>(&*a)) {
      EXPECT_EQ(s->applied, ar::Applied::Ok);
      installed += s->applied == ar::Applied::Ok ? 1 : 0;
    }
    if (const auto* v = std::get_if<ar::ack::Voice>(&*a)) {
      EXPECT_EQ(v->applied, ar::Applied::Ok) << "voice kind " << static_cast<int>(v->kind);
    }
  }
  EXPECT_EQ(installed, plan->layer_count);
  heard.fault = port.shared()->fault();
  return heard;
}

TEST(PianoBuiltIns, SoundFromFlacKeysPublishedThroughTheSlots) {
  const lab_test::TempDir dir;
  for (const std::size_t instrument : {builtins::piano, builtins::lofi}) {
    const Heard first = play(instrument, dir, 40);
    // This also catches an early return from play, and so keeps the division by the sample count
    // below from seeing zero.
    ASSERT_EQ(first.samples.size(), 40u * ar::offline_samples) << instrument;
    EXPECT_EQ(first.fault, 0u) << instrument;
    double energy = 0.0;
    bool finite = true;
    for (const float x : first.samples) {
      finite = finite && std::isfinite(x);
      energy += double{x} * x;
    }
    const double rms = std::sqrt(energy / static_cast<double>(first.samples.size()));
    EXPECT_TRUE(finite) << instrument;
    EXPECT_GT(rms, 1e-3) << instrument;
    // The second play builds a new renderer and makes the keys again, and the floats must match
    // exactly, with no tolerance.
    EXPECT_EQ(first.samples, play(instrument, dir, 40).samples) << instrument << " renders the same twice";
  }
}

}  // namespace
