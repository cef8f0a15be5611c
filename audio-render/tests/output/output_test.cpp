/*
 * Drives the renderer's block cycle through output_inner and checks what reaches the device
 * buffer, the capture ring and the shared counters. A test prepares a renderer, pushes voice
 * commands or fills input buses, renders one or more buffers, then drains the ring for the main
 * mix. The port shares its state with the renderer, so position, callbacks, dropped frames and
 * faults are read there after the call. Faults are sticky, which is why tests of bad input take a
 * fresh renderer for each case. Several tests compare two renders sample by sample and therefore
 * rely on the renderer being repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <limits>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/output/convert.h"
#include "audio-render/src/output/mix_stage.h"
#include "audio-render/src/renderer/renderer.h"
#include "base/src/denormals.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"
#include "test-support/src/alloc_guard.h"

namespace ar = vorn_audio_render;
using ar::input::InputBuses;
using vorn_base::Frame;

namespace {

// Must convert to silence in the sample format table below.
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

// Both flags are on here and both off in offline(). The initial frame becomes the position the
// port reports before the first buffer.
ar::Prepared device(std::uint64_t initial_frame = 0) {
  auto p = ar::Renderer::prepare(48000, initial_frame, true, true, {}, ar::offline_noise);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return std::move(*p);
}

ar::Prepared offline() {
  auto p = ar::Renderer::prepare(48000, 0, false, false, {}, ar::offline_noise);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return std::move(*p);
}

// A sine of 0.05 radians a frame, about 382 Hz at 48 kHz. The right channel is inverted and half
// as loud, so swapped channels show, and a mono average is a quarter of the left rather than zero.
std::vector<Frame> tone(std::size_t frames, float level = 0.5f) {
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = level * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    out[i] = {x, -0.5f * x};
  }
  return out;
}

// What sox reads from a raw dump of 48 kHz stereo 16-bit samples.
struct SoxStat {
  double samples = 0.0;
  double maximum = 0.0;
  double minimum = 0.0;
};

// Sample must be a 16-bit type: the byte count is twice the sample count, and the command tells
// sox to read 16 bits.
template <class Sample>
SoxStat sox_stat(const std::vector<Sample>& samples, const char* encoding) {
  const std::string path = std::string(VORN_TEST_BINARY_DIR) + "/output_dump_" + encoding + ".raw";
  // The temporary stream is closed at the end of this statement, so the dump is complete on disk
  // before sox opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  // sox prints its statistics on the error stream, hence the redirection into the pipe. If sox
  // cannot run, no line matches, the fields stay 0 and the caller's sample count check fails.
  const std::string command =
      "sox -t raw -r 48000 -e " + std::string(encoding) + " -b 16 -c 2 -L " + path + " -n stat 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  SoxStat stat;
  char line[256];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    const auto value = [&] { return std::stod(text.substr(text.find(':') + 1)); };
    if (text.starts_with("Samples read:")) stat.samples = value();
    if (text.starts_with("Maximum amplitude:")) stat.maximum = value();
    if (text.starts_with("Minimum amplitude:")) stat.minimum = value();
  }
  // Waits for sox to finish before the dump is deleted.
  if (pipe) ::pclose(pipe);
  std::remove(path.c_str());
  return stat;
}

// Empties the ring, so a second call without a render in between returns nothing.
std::vector<ar::Pcm> captured(ar::Port& port) {
  std::vector<ar::Pcm> out;
  while (auto p = port.capture().pop()) out.push_back(*p);
  return out;
}


// The captured main mix of an offline render with aligned buses, built-in
// voices started at the given onsets (instrument, seconds).
std::vector<float> onset_mix(std::initializer_list<std::pair<std::size_t, double>> notes, std::size_t blocks) {
  auto prepared = ar::Renderer::prepare(48000, 0, true, false, {}, ar::offline_noise);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  ar::Prepared& p = *prepared;
  std::uint32_t slot = 0;
  for (const auto& [instrument, onset] : notes) {
    ar::voice::StartBuiltin start;
    // Every note gets a slot of its own, counted from 1. A note appended to the list leaves the
    // slots of the earlier ones unchanged, so renders with and without it can be compared.
    start.voice = {++slot, 1};
    start.instrument = static_cast<std::uint32_t>(instrument);
    start.note = vorn_dsp::VoiceParams::with(60.0, onset, 0.8);
    start.note.velocity = 0.8;
    // All starts are queued before the first block; the onset in the note, not the moment of the
    // push, places it in time.
    EXPECT_TRUE(p.port.commands().push(start).has_value());
  }
  std::vector<float> out;
  std::vector<float> buffer(2 * vorn_base::ProcessSpec::engine_block);
  for (std::size_t b = 0; b < blocks; ++b) {
    p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, false, true);
    // The samples lie channel after channel, so the first `frames` values are one channel of the
    // block, and that channel alone is collected.
    for (const ar::Pcm& pcm : captured(p.port)) out.insert(out.end(), pcm.samples.begin(), pcm.samples.begin() + pcm.frames);
  }
  EXPECT_EQ(p.port.shared()->fault(), 0u);
  return out;
}

// Returns the length of the shorter vector when no sample differs, so callers compare the result
// with the size. A NaN counts as a difference, since it never equals itself.
std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

}  // namespace

TEST(OutputSamples, ConvertToTheDeviceFormats) {
  using I = ar::output::Format<std::int16_t>;
  using U = ar::output::Format<std::uint16_t>;
  // The scale is 32768, clipped to the format's range and cut toward zero: -0.99999 becomes
  // -32767.67 and then -32767, and 1/65536 becomes 0.5 and then 0. The unsigned format adds
  // 0x8000, so 0.5 gives 16384 + 32768 = 0xC000. NaN reads as silence.
  const std::array<std::tuple<float, std::int16_t, std::uint16_t>, 8> cases{{
      {1.0f, 32767, 0xFFFF},
      {0.5f, 16384, 0xC000},
      {-1.0f, -32768, 0x0000},
      {0.0f, 0, 0x8000},
      {2.0f, 32767, 0xFFFF},
      {-0.99999f, -32767, 0x0001},
      {1.0f / 65536.0f, 0, 0x8000},
      {not_a_number, 0, 0x8000},
  }};
  for (const auto& [x, i16, u16] : cases) {
    EXPECT_EQ(I::write(x), i16) << x;
    EXPECT_EQ(U::write(x), u16) << x;
  }
  EXPECT_EQ(U::silence, 0x8000);
  // Whether a sample is nonzero is judged after conversion: this float is not 0, but the value
  // written is.
  EXPECT_FALSE(I::nonzero(1.0f / 65536.0f));
}

TEST(Output, ABufferIsCutIntoBlocksOf256) {
  auto p = device();
  // The fill of 7 exposes any sample left unwritten. 2000 stereo samples are 1000 frames, that is
  // three blocks of 256 and one of 232.
  std::vector<float> buffer(2000, 7.0f);
  VORN_EXPECT_NO_ALLOC(p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true));
  // A callback is one call, however many blocks it is cut into.
  EXPECT_EQ(p.port.shared()->callbacks.load(), 1u);
  EXPECT_EQ(p.port.shared()->position.load(), 1000u);
  EXPECT_EQ(p.port.shared()->fault(), 0u);
  const auto records = captured(p.port);
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t b = 0; b < 4; ++b) {
    EXPECT_EQ(records[b].start_frame, 256 * b);
    EXPECT_EQ(records[b].frames, b < 3 ? 256u : 232u);
  }
  EXPECT_TRUE(std::ranges::all_of(buffer, [](float x) { return x == 0.0f; }));

  // An empty buffer still counts as a callback, but the clock stays put and nothing is captured.
  std::vector<float> empty;
  p.renderer.output_inner(std::span(empty), 2, InputBuses{}, true, true, true);
  EXPECT_EQ(p.port.shared()->callbacks.load(), 2u);
  EXPECT_EQ(p.port.shared()->position.load(), 1000u);
  EXPECT_TRUE(captured(p.port).empty());
}

TEST(Output, BadShapesAreFaultsWithASilentBuffer) {
  {
    // Zero channels cannot be divided into frames. Silence in the unsigned format is 0x8000, so
    // clearing the buffer to 0 would be wrong.
    auto p = device();
    std::vector<std::uint16_t> buffer(8, 1);
    p.renderer.output_inner(std::span(buffer), 0, InputBuses{}, true, true, true);
    EXPECT_EQ(p.port.shared()->fault(), 5u);
    EXPECT_EQ(buffer, std::vector<std::uint16_t>(8, 0x8000));
  }
  {
    // Seven samples do not make whole stereo frames. The call is refused with the same fault but
    // still counted.
    auto p = device();
    std::vector<std::int16_t> buffer(7, 1);
    p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true);
    EXPECT_EQ(p.port.shared()->fault(), 5u);
    EXPECT_EQ(buffer, std::vector<std::int16_t>(7, 0));
    EXPECT_EQ(p.port.shared()->callbacks.load(), 1u);
  }
  {
    auto p = device();
    std::vector<float> buffer(512, 1.0f);
    // One frame short: 512 stereo samples ask for 256 frames, and this bus brings 255.
    const auto short_stream = tone(255);
    InputBuses in;
    in.buses[3] = short_stream;
    p.renderer.output_inner(std::span(buffer), 2, in, true, true, true);
    EXPECT_EQ(p.port.shared()->fault(), 8u);
    EXPECT_TRUE(std::ranges::all_of(buffer, [](float x) { return x == 0.0f; }));
    // Sticky: later buffers stay silent.
    p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true);
    // Neither the faulty call nor the well-formed one after it moved the clock.
    EXPECT_EQ(p.port.shared()->position.load(), 0u);
  }
}

// Each shape gets a new renderer, because the comparison needs them all to start at the same frame
// with the same mixer state.
TEST(Output, EveryFormatAndChannelCountWritesTheSameMonitorFrames) {
  constexpr std::size_t frames = 2048;
  const auto input = tone(frames);
  InputBuses in;
  in.mix_input = input;
  auto stereo = device();
  std::vector<float> two(2 * frames);
  stereo.renderer.output_inner(std::span(two), 2, in, true, true, true);
  // On a silent render the comparisons below would pass without proving anything.
  ASSERT_TRUE(std::ranges::any_of(two, [](float x) { return x != 0.0f; }));

  auto mono = device();
  std::vector<float> one(frames);
  mono.renderer.output_inner(std::span(one), 1, in, true, true, true);
  auto quad = device();
  // The fill of 3 shows whether channels beyond the first two are really set to 0.
  std::vector<float> four(4 * frames, 3.0f);
  quad.renderer.output_inner(std::span(four), 4, in, true, true, true);
  auto signed16 = device();
  std::vector<std::int16_t> i16(2 * frames);
  signed16.renderer.output_inner(std::span(i16), 2, in, true, true, true);
  auto unsigned16 = device();
  std::vector<std::uint16_t> u16(2 * frames);
  unsigned16.renderer.output_inner(std::span(u16), 2, in, true, true, true);

  for (std::size_t i = 0; i < frames; ++i) {
    const float l = two[2 * i];
    const float r = two[2 * i + 1];
    // Mono is the average of left and right, computed with the same float expression so that exact
    // equality can be asked for.
    ASSERT_EQ(one[i], (l + r) * 0.5f) << "frame " << i;
    ASSERT_EQ(four[4 * i], l) << "frame " << i;
    ASSERT_EQ(four[4 * i + 1], r) << "frame " << i;
    ASSERT_EQ(four[4 * i + 2], 0.0f) << "frame " << i;
    ASSERT_EQ(four[4 * i + 3], 0.0f) << "frame " << i;
    // The signed buffer is checked on the left and the unsigned one on the right; sox then looks
    // at both channels of each.
    ASSERT_EQ(i16[2 * i], ar::output::Format<std::int16_t>::write(l)) << "frame " << i;
    ASSERT_EQ(u16[2 * i + 1], ar::output::Format<std::uint16_t>::write(r)) << "frame " << i;
  }
  // sox reads both 16-bit dumps as the same signal.
  const auto [lo, hi] = std::ranges::minmax(i16);
  // sox reports amplitudes as a fraction of full scale, so the integer extremes are divided by
  // 32768. Its sample count covers both channels: 2 × 2048 = 4096.
  for (const SoxStat& stat : {sox_stat(i16, "signed-integer"), sox_stat(u16, "unsigned-integer")}) {
    EXPECT_EQ(stat.samples, 2.0 * frames);
    EXPECT_NEAR(stat.maximum, hi / 32768.0, 1e-5);
    EXPECT_NEAR(stat.minimum, lo / 32768.0, 1e-5);
  }
  // The counter goes by samples, not frames, and leaves out those that are exactly 0.
  const auto nonzero = std::ranges::count_if(two, [](float x) { return x != 0.0f; });
  EXPECT_EQ(stereo.port.shared()->audible_samples.load(), static_cast<std::uint64_t>(nonzero));
}

TEST(Output, WithoutWritingTheCaptureStillCarriesTheMainMix) {
  auto p = device();
  const auto input = tone(1024);
  InputBuses in;
  in.mix_input = input;
  std::vector<float> buffer(2048);
  // With writing off the blocks are still mixed: 1024 frames give four records, while the audible
  // count stays at 0.
  p.renderer.output_inner(std::span(buffer), 2, in, false, true, false);
  EXPECT_TRUE(std::ranges::all_of(buffer, [](float x) { return x == 0.0f; }));
  EXPECT_EQ(p.port.shared()->audible_samples.load(), 0u);
  const auto records = captured(p.port);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(std::ranges::any_of(records.back().samples, [](float x) { return x != 0.0f; }));
}

TEST(Output, MeterSnapshotsFallOnTheGrid) {
  auto p = device();
  p.port.shared()->metering.store(true);
  std::vector<float> buffer(512);
  std::vector<std::size_t> snapshots;
  for (std::size_t b = 0; b < 20; ++b) {
    p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true);
    const auto records = captured(p.port);
    ASSERT_EQ(records.size(), 1u);
    if (records[0].tag != ar::Pcm::no_meters) {
      snapshots.push_back(b);
      // A snapshot is stamped with the frame at the end of its block, so blocks 0, 9 and 18 carry
      // 256, 2560 and 4864.
      EXPECT_EQ(records[0].meters.frame, 256 * (b + 1));
      EXPECT_EQ(records[0].tag, ar::Pcm::meters_only);  // no spectrum requested
    }
  }
  EXPECT_EQ(snapshots, (std::vector<std::size_t>{0, 9, 18}));

  // Off and on again: the next snapshot is at once.
  p.port.shared()->metering.store(false);
  p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true);
  EXPECT_EQ(captured(p.port)[0].tag, ar::Pcm::no_meters);
  p.port.shared()->metering.store(true);
  // This is block 21. At the spacing seen above the next snapshot would have come at block 27, so
  // switching metering back on restarts the grid.
  p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, true, true);
  EXPECT_EQ(captured(p.port)[0].tag, ar::Pcm::meters_only);
}

// Whatever a buffer held, what the blocks do not write reads silence: an
// unwritten call's blocks, and every buffer after a fault.
TEST(Output, UnwrittenSamplesReadSilenceWhateverTheBufferHeld) {
  {
    auto p = device();
    const auto input = tone(1024);
    InputBuses in;
    in.mix_input = input;
    // Filled with 0.5 because a buffer that began at zero could not show whether the call clears
    // it.
    std::vector<float> buffer(2048, 0.5f);
    p.renderer.output_inner(std::span(buffer), 2, in, false, true, false);
    EXPECT_TRUE(std::ranges::all_of(buffer, [](float x) { return x == 0.0f; }));
    // The clock runs on although nothing was written.
    EXPECT_EQ(p.port.shared()->position.load(), 1024u);
  }
  {
    auto p = device();
    // A bad shape raises the fault first. The two buffers after it are well formed, so their
    // silence comes from the fault alone, and each must use the silent value of its own format.
    std::vector<float> bad(7, 1.0f);
    p.renderer.output_inner(std::span(bad), 2, InputBuses{}, true, true, true);
    ASSERT_EQ(p.port.shared()->fault(), 5u);
    std::vector<std::int16_t> i16(600, 3);
    p.renderer.output_inner(std::span(i16), 2, InputBuses{}, true, true, true);
    EXPECT_EQ(i16, std::vector<std::int16_t>(600, 0));
    std::vector<std::uint16_t> u16(600, 3);
    p.renderer.output_inner(std::span(u16), 1, InputBuses{}, true, true, true);
    EXPECT_EQ(u16, std::vector<std::uint16_t>(600, 0x8000));
  }
}

TEST(Output, AnUnreadCaptureRingCountsDroppedFrames) {
  auto p = offline();
  std::array<float, ar::offline_samples> buffer{};
  // The ring is deliberately not drained. It takes 1024 one-block records; the three calls after
  // that find it full and lose 256 frames each, which is counted but is not a fault.
  for (int b = 0; b < 1024; ++b) p.renderer.output_inner(buffer, 2, InputBuses{}, false, true, false);
  EXPECT_EQ(p.port.shared()->capture_dropped.load(), 0u);
  for (int b = 0; b < 3; ++b) p.renderer.output_inner(buffer, 2, InputBuses{}, false, true, false);
  EXPECT_EQ(p.port.shared()->capture_dropped.load(), 3u * 256u);
  EXPECT_EQ(p.port.shared()->fault(), 0u);
}

// The caller's flush bits, whichever way they were set, must be back after the call, because the
// thread goes on to run code outside the renderer.
TEST(Output, TheFlushGuardEndsWithTheCall) {
  const std::uint32_t flush = vorn_base::denormals::flush_bits;
  const std::uint32_t before = vorn_base::denormals::control_word();
  auto p = offline();
  std::array<float, ar::offline_samples> buffer{};
  p.renderer.output_inner(buffer, 2, InputBuses{}, true, false, true);
  EXPECT_EQ(vorn_base::denormals::control_word() & flush, before & flush);
}

TEST(OutputPrepare, TheInitialFrameMustBeExact) {
  // From 2^53 on, a double can no longer tell every whole frame from the next: 2^53 + 1 rounds to
  // 2^53. The limit itself is refused and one below it is accepted.
  const auto refused = ar::Renderer::prepare(48000, std::uint64_t{1} << 53, true, true, {}, ar::offline_noise);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Initial frame exceeds the exact host clock");
  auto p = device((std::uint64_t{1} << 53) - 1);
  EXPECT_EQ(p.port.shared()->position.load(), (std::uint64_t{1} << 53) - 1);
  EXPECT_TRUE(p.port.shared()->alive.load());
  EXPECT_EQ(p.port.shared()->monitor_latency.load(), p.renderer.mixer().monitor_latency());

  // A rate of 0 is refused as well, with the message of the click route.
  const auto rate = ar::Renderer::prepare(0, 0, true, true, {}, ar::offline_noise);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), "Click route: Configuration");
}

TEST(OutputPrepare, OfflineNoiseIsTheFixedXorshift) {
  // The values are compared exactly: tests that render twice and compare need the same noise in
  // every run.
  const auto values = ar::offline_noise(3).value();
  EXPECT_EQ(values[0], 0.8597941207808165);
  EXPECT_EQ(values[1], 0.39430133835633674);
  EXPECT_EQ(values[2], 0.48058787404949177);
}

namespace {

// The built-ins that play without recorded samples, each started through the
// command ring on a renderer of its own and heard through the block cycle.
// The organ, whose voice low-pass needs a brightness value, has a test of its
// own, and the sampled pianos sound in the lab's tests from published keys.
TEST(Output, TheCompiledBuiltInsSound) {
  namespace b = vorn_instrument::builtins;
  for (const std::size_t instrument : {b::glass, b::wurlitzer, b::vibraphone, b::waves, b::ice, b::rhodes}) {
    ar::Prepared p = offline();
    ar::voice::StartBuiltin start;
    start.voice = {1, 1};
    start.instrument = static_cast<std::uint32_t>(instrument);
    start.note = vorn_dsp::VoiceParams::with(60.0, 0.0, 0.8);
    start.note.velocity = 0.8;
    ASSERT_TRUE(p.port.commands().push(start).has_value()) << instrument;
    std::vector<float> buffer(512);
    float peak = 0.0f;
    // Tracked apart from the peak, because std::max keeps its first argument when the second is
    // NaN, so the peak alone would hide one.
    bool finite = true;
    // 60 blocks of 256 frames are 0.32 s at 48 kHz.
    for (int block = 0; block < 60; ++block) {
      p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, false, true);
      for (const float x : buffer) {
        finite = finite && std::isfinite(x);
        peak = std::max(peak, std::fabs(x));
      }
    }
    EXPECT_EQ(p.port.shared()->fault(), 0u) << instrument;
    EXPECT_TRUE(finite) << instrument;
    EXPECT_GT(peak, 1e-3f) << instrument;
  }
}

TEST(Output, ANoteSoundsAtItsFrameWhereverItFallsInABlock) {
  // With other voices already sounding on two buses, a note's own frames
  // reach the mix as many frames after its onset whether the onset opens a
  // block or falls late in one: nothing of it may arrive at the block's start.
  namespace b = vorn_instrument::builtins;
  constexpr std::size_t blocks = 30;
  // The reference render. The later ones repeat these two voices and add a third, so the first
  // differing sample is where the added note enters the mix.
  const std::vector<float> bed = onset_mix({{b::glass, 0.01}, {b::rhodes, 0.01}}, blocks);
  std::vector<std::size_t> delays;
  // The onsets are frame 4864, which opens block 19, and frame 5064, 200 frames into the same
  // block.
  for (const std::size_t onset : {19 * vorn_base::ProcessSpec::engine_block, 19 * vorn_base::ProcessSpec::engine_block + 200}) {
    const double t = static_cast<double>(onset) / 48000.0;
    const std::vector<float> with = onset_mix({{b::glass, 0.01}, {b::rhodes, 0.01}, {b::glass, t}}, blocks);
    const std::size_t first = first_difference(with, bed);
    // An index equal to the size would mean the note was never heard.
    ASSERT_LT(first, with.size()) << onset;
    // Fails if the note arrives early, and keeps the unsigned subtraction below from wrapping.
    ASSERT_GE(first, onset);
    delays.push_back(first - onset);
  }
  // The start's phase, and how soon the note rises above the bed's rounding.
  EXPECT_NEAR(static_cast<double>(delays[1]), static_cast<double>(delays[0]), 32.0);
}

}  // namespace

namespace {

// The main mix of one built-in note (the organ's through its own command) on
// an offline renderer readied for every family or, with `only`, for that
// instrument's family alone.
std::vector<float> one_note_mix(std::size_t instrument, const vorn_instrument::compile::CompiledInstrument* only) {
  namespace b = vorn_instrument::builtins;
  auto prepared = ar::Renderer::prepare(48000, 0, true, false, {}, ar::offline_noise, only);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  if (!prepared) return {};
  ar::Prepared& p = *prepared;
  // The organ has its own start command. The third value of its note is the onset, 0.01 s as in
  // the other branch, and the fifth is the brightness its low-pass depends on.
  if (instrument == b::organ) {
    ar::voice::StartOrgan start;
    start.voice = {1, 1};
    start.first_key = true;
    start.note = {60.0, 0.8, 0.01, 0.3, 1.0, 0.8, 0.01};
    EXPECT_TRUE(p.port.commands().push(start).has_value());
  } else {
    ar::voice::StartBuiltin start;
    start.voice = {1, 1};
    start.instrument = static_cast<std::uint32_t>(instrument);
    start.note = vorn_dsp::VoiceParams::with(60.0, 0.01, 0.8);
    start.note.velocity = 0.8;
    EXPECT_TRUE(p.port.commands().push(start).has_value());
  }
  std::vector<float> out;
  std::vector<float> buffer(2 * vorn_base::ProcessSpec::engine_block);
  // 120 blocks are 0.64 s at 48 kHz, so the comparison reaches well past the onset at frame 480.
  for (std::size_t block = 0; block < 120; ++block) {
    p.renderer.output_inner(std::span(buffer), 2, InputBuses{}, true, false, true);
    for (const ar::Pcm& pcm : captured(p.port)) out.insert(out.end(), pcm.samples.begin(), pcm.samples.begin() + pcm.frames);
  }
  EXPECT_EQ(p.port.shared()->fault(), 0u) << instrument;
  return out;
}

}  // namespace

// An offline render readies the engine for its instrument's family alone; the
// built-ins then sound bit for bit as on a renderer readied for every family.
TEST(OutputPrepare, OneFamilyRendersAsEveryFamily) {
  namespace b = vorn_instrument::builtins;
  const auto builtins = ar::instruments();
  ASSERT_TRUE(builtins) << builtins.error();
  for (const std::size_t instrument : {b::glass, b::wurlitzer, b::vibraphone, b::waves, b::ice, b::rhodes, b::organ}) {
    const std::vector<float> every = one_note_mix(instrument, nullptr);
    // The same constant picks the voice to start and the entry in the table of compiled
    // instruments, so the family readied is the one that plays.
    const std::vector<float> alone = one_note_mix(instrument, &builtins->get().instruments[instrument]);
    // Lengths are settled first, since first_difference stops at the end of the shorter render.
    ASSERT_EQ(every.size(), alone.size()) << instrument;
    // Two silent renders would also match, so the note has to be heard.
    EXPECT_TRUE(std::ranges::any_of(every, [](float x) { return std::fabs(x) > 1e-4f; })) << instrument << " sounds";
    EXPECT_EQ(first_difference(every, alone), every.size()) << "built-in " << instrument << ", first differing sample";
  }
}

namespace {

// The pace a block, in nanoseconds: the mix, the guard, the caller's
// interval between blocks; where the guard runs now and where it goes.
struct PaceCase {
  const char* name;
  // True when the guard already runs on the mix thread; `next` is the placement expected after the
  // decision.
  bool now;
  ar::output::StagePace pace;
  bool next;
};

// Two thresholds keep the guard from hopping between threads. It joins when mix plus guard is
// below 0.85 of the interval and leaves when the sum is above 0.95; in between, say 54'000 of
// 60'000, it stays where it is.
TEST(MixStageGuardPlacement, TheGuardJoinsTheMixOnlyWellInsideTheCallersPaceAndLeavesNearIt) {
  // The sums behind the edge cases: 50'000 of 59'000 is 0.847 and joins, while 51'000 of 60'000 is
  // exactly 0.85 and does not. 57'000 of 60'000 is exactly 0.95 and stays, 58'000 leaves. A guard
  // time or interval of 0 counts as not measured and changes nothing.
  const PaceCase cases[] = {
      // Voices the slowest stage by far: the guard's thread would mostly sleep.
      {"a light mix and guard", false, {30'000, 10'000, 60'000}, true},
      {"just inside 0.85 of the pace", false, {40'000, 10'000, 59'000}, true},
      {"at 0.85 of the pace", false, {41'000, 10'000, 60'000}, false},
      // The guard as slow as the voices: three threads keep the pace.
      {"a guard as dear as the voices", false, {28'000, 31'000, 33'000}, false},
      {"here, still inside 0.95", true, {45'000, 11'000, 59'000}, true},
      {"here, at 0.95", true, {46'000, 11'000, 60'000}, true},
      {"here, past 0.95", true, {47'000, 11'000, 60'000}, false},
      // Nothing measured yet: it stays where it is.
      {"no guard time yet", false, {30'000, 0, 60'000}, false},
      {"no guard time yet, here", true, {30'000, 0, 60'000}, true},
      {"no interval yet", true, {30'000, 10'000, 0}, true},
  };
  for (const PaceCase& c : cases) EXPECT_EQ(ar::output::guard_on_mix_thread(c.now, c.pace), c.next) << c.name;
}

}  // namespace
