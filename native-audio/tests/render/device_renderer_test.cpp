/*
 * Renders buffers through a Rig, with the test thread in the place of the device callback, and
 * checks the samples, counters and published state that result. Some tests call the renderer
 * alone, while those about faults and allocation use the rig's whole callback, which adds beep,
 * guard and gate. The TrackRender tests go one level deeper and call prepare() directly to follow
 * the gain ramps and the input routing. Voices have to be started and the sound switched on before
 * a buffer can carry music.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio-render/src/output/convert.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/tests/render/device_rig.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_native_audio;
using device_test::Rig;

TEST(DeviceRenderer, SplitsLongBuffersIntoEngineCallsOfAtMost4096Frames) {
  Rig rig;
  ASSERT_TRUE(rig);
  std::vector<float> buffer(2 * 6000);
  const std::uint64_t calls = rig.shared().callbacks.load();
  const std::uint64_t position = rig.shared().position.load();
  // 6000 frames are split into 4096 and 1904, hence two engine callbacks, while the position still
  // advances by the full 6000.
  rig.renderer->output_to_device_at(std::span(buffer), 2, std::nullopt);
  EXPECT_EQ(rig.shared().callbacks.load(), calls + 2);
  EXPECT_EQ(rig.shared().position.load(), position + 6000);
  // Without track workers there is nothing to bind.
  EXPECT_EQ(rig.renderer->set_track_workgroup(nullptr), 0u);
}

TEST(DeviceRenderer, AnInvalidInterleavedBufferRaisesTheEngineFaultAndTheGuardSilencesIt) {
  Rig rig;
  ASSERT_TRUE(rig);
  rig.sound_on();
  // Seven samples can't form whole stereo frames. The 0.25 fill makes sure that the zeros found
  // afterwards were written and not just left there.
  std::vector<float> buffer(7, 0.25f);
  EXPECT_EQ(rig.callback(std::span(buffer), 2), 0u);
  EXPECT_EQ(rig.shared().fault(), 5u);
  for (const float s : buffer) EXPECT_EQ(s, 0.0f);
}

// The same music rendered into every format and channel count as into f32
// stereo: two renderers prepared alike, playing the same voices.
template <class Sample>
void expect_converted(Rig& reference, Rig& other, std::size_t channels, std::size_t& sounding) {
  using F = vorn_audio_render::output::Format<Sample>;
  constexpr std::size_t frames = 256;
  std::vector<float> stereo(2 * frames);
  // Prefilled with 1 so that a sample the renderer skips shows up as a mismatch. Both rigs render
  // the same number of frames per call; if one ran ahead, the later comparisons would set
  // different music side by side.
  std::vector<Sample> device(channels * frames, Sample{1});
  reference.renderer->output_to_device_at(std::span(stereo), 2, std::nullopt);
  other.renderer->output_to_device_at(std::span(device), channels, std::nullopt);
  for (std::size_t i = 0; i < frames; ++i) {
    // The engine's mix may exceed full scale, so the expected value is clamped before the mono
    // average is taken: 1.5 and 0.5 give (1.0 + 0.5) * 0.5 = 0.75.
    const float l = std::clamp(stereo[2 * i], -1.0f, 1.0f);
    const float r = std::clamp(stereo[2 * i + 1], -1.0f, 1.0f);
    sounding += l != 0.0f;
    const Sample* frame = device.data() + i * channels;
    if (channels == 1) {
      ASSERT_EQ(frame[0], F::write((l + r) * 0.5f)) << "frame " << i;
      continue;
    }
    ASSERT_EQ(frame[0], F::write(l)) << "frame " << i;
    ASSERT_EQ(frame[1], F::write(r)) << "frame " << i;
    for (std::size_t c = 2; c < channels; ++c) ASSERT_EQ(frame[c], F::silence) << "frame " << i << " channel " << c;
  }
}

TEST(DeviceRenderer, WritesEveryFormatAndChannelCountByTheDeviceRules) {
  Rig reference;
  Rig other;
  ASSERT_TRUE(reference && other);
  for (Rig* rig : {&reference, &other}) {
    rig->sound_on();
    // Both rigs start the same voices in the same order, two on each of the six tracks; with the
    // fixed seed this makes their output comparable sample by sample.
    for (std::size_t i = 0; i < 12; ++i) ASSERT_TRUE(rig->start(i));
  }
  std::size_t sounding = 0;
  for (int pass = 0; pass < 4; ++pass) {
    for (const std::size_t channels : {1u, 2u, 4u}) {
      expect_converted<float>(reference, other, channels, sounding);
      expect_converted<std::int16_t>(reference, other, channels, sounding);
      expect_converted<std::uint16_t>(reference, other, channels, sounding);
      reference.drain();
      other.drain();
    }
  }
  // Two silent renderers would also agree, so this count of non-zero left samples, out of 36
  // buffers of 256 frames, shows that music was compared.
  EXPECT_GT(sounding, 1000u) << "the voices should sound";
  // The fixed points of the two integer formats.
  using I = vorn_audio_render::output::Format<std::int16_t>;
  using U = vorn_audio_render::output::Format<std::uint16_t>;
  EXPECT_EQ(I::write(1.0f), 32767);
  EXPECT_EQ(I::write(-1.0f), -32768);
  // The input lies just under one integer step below zero; rounding down would give -1.
  EXPECT_EQ(I::write(0.99999f * -1.0f / 32768.0f), 0);  // truncated toward zero
  EXPECT_EQ(U::write(0.0f), 0x8000);
  EXPECT_EQ(U::write(-1.0f), 0x0000);
  EXPECT_EQ(U::write(1.0f), 0xFFFF);
}

TEST(DeviceRenderer, PublishesTheOutputClockAnchorAtEachBuffer) {
  Rig rig;
  ASSERT_TRUE(rig);
  std::vector<std::int16_t> buffer(2 * 256);
  const std::uint64_t before = audio_input::clock::mono_ns();
  rig.renderer->output_to_device_at(std::span(buffer), 2, std::nullopt);
  auto a = rig.tracks->anchor->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->frame, 0u);
  EXPECT_EQ(a->sample_rate, device_test::rate);
  EXPECT_GE(a->mono_ns, before);
  // Without the device's timing both instants are the anchor's own.
  EXPECT_EQ(a->playback_ns, a->mono_ns);
  EXPECT_EQ(a->callback_ns, a->mono_ns);
  rig.renderer->output_to_device_at(std::span(buffer), 2, render::Timing{5'000, 4'000});
  a = rig.tracks->anchor->read();
  ASSERT_TRUE(a);
  // The anchor holds the frame at which its buffer starts: 0 for the first buffer and 256 for the
  // second.
  EXPECT_EQ(a->frame, 256u);
  EXPECT_EQ(a->playback_ns, 5'000u);
  EXPECT_EQ(a->callback_ns, 4'000u);
}

TEST(DeviceRenderer, AnchorReadersSeeOnlyWholeRecordsWhileCallbacksRun) {
  Rig rig;
  ASSERT_TRUE(rig);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (const auto a = rig.tracks->anchor->read()) {
        seen.fetch_add(1);
        if (a->playback_ns != a->frame * 10 + 1 || a->callback_ns != a->frame * 10 + 2) torn.fetch_add(1);
      }
    }
  });
  std::vector<float> buffer(2 * 128);
  for (int i = 0; i < 400; ++i) {
    // Read before rendering, because the anchor records the buffer's first frame. Both instants
    // are derived from it, so a record mixed from two writes betrays itself: frame 128 must come
    // with 1281 and 1282.
    const std::uint64_t frame = rig.shared().position.load();
    rig.renderer->output_to_device_at(std::span(buffer), 2, render::Timing{frame * 10 + 1, frame * 10 + 2});
  }
  // The last record stays readable after the callbacks stop.
  while (seen.load() == 0) std::this_thread::yield();
  // Stopping only after the reader has seen a record keeps the torn count from being zero merely
  // because nothing was read.
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
}

TEST(DeviceRenderer, TheWindowReadsSilentOnlyAfterAWholeBufferAtZeroGain) {
  Rig rig;
  ASSERT_TRUE(rig);
  rig.sound_on();
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(rig.start(i));
  std::vector<float> buffer(2 * 256);
  for (int i = 0; i < 20; ++i) rig.renderer->output_to_device_at(std::span(buffer), 2, std::nullopt);
  auto& fade = rig.renderer->window_close_fade()->state;
  EXPECT_EQ(fade.load(), render::WindowCloseFade::none);
  fade.store(render::WindowCloseFade::requested);
  rig.shared().audible.store(false);
  auto& mixer = rig.renderer->engine().mixer();
  bool silent = false;
  for (int i = 0; i < 4000 && !silent; ++i) {
    // The gain is sampled on both sides of the render. A buffer in which the ramp reaches zero
    // ends silent but began audible, so the state may turn silent only with the next one.
    const bool began_silent = mixer.muted() && mixer.gain_ramp().value == 0.0f;
    rig.renderer->output_to_device_at(std::span(buffer), 2, std::nullopt);
    const bool ended_silent = mixer.muted() && mixer.gain_ramp().value == 0.0f;
    silent = fade.load() == render::WindowCloseFade::silent;
    // The first buffer that both begins and ends at zero gain is the one.
    EXPECT_EQ(silent, began_silent && ended_silent) << "buffer " << i;
    rig.drain();
  }
  EXPECT_TRUE(silent);
}

TEST(TrackRender, AMonitorGainChangeGlidesOver20MillisecondsAndLandsExactly) {
  Rig rig;
  ASSERT_TRUE(rig);
  auto& input = *rig.tracks->input;
  auto& tracks = rig.renderer->track_render();
  input.monitoring.store(true);
  (*rig.tracks->routes)[2].store(3);
  input.gains[2].store(1.0f);
  (void)tracks.prepare(1);
  EXPECT_EQ(tracks.ramp(2).current, 1.0f);
  input.gains[2].store(0.0f);
  // 20 ms at 48 kHz are 960 frames, so 959 leave the ramp one frame short of its target. The track
  // must stay active although its target gain is already 0, or the tail of the glide would be cut
  // off.
  const auto active = tracks.prepare(959);
  EXPECT_TRUE(active[2]);
  EXPECT_FALSE(active[0]);
  EXPECT_GT(tracks.ramp(2).current, 0.0f);
  EXPECT_EQ(tracks.ramp(2).remaining, 1u);
  (void)tracks.prepare(1);
  EXPECT_EQ(tracks.ramp(2).current, 0.0f);
  EXPECT_EQ(tracks.ramp(2).remaining, 0u);
  // Unrouted, a ramp snaps to its gain at once.
  input.gains[4].store(0.25f);
  (void)tracks.prepare(0);
  EXPECT_EQ(tracks.ramp(4).current, 0.25f);
  EXPECT_EQ(tracks.ramp(4).remaining, 0u);
}

TEST(TrackRender, EachRouteTakesItsInputChannels) {
  Rig rig;
  ASSERT_TRUE(rig);
  auto& input = *rig.tracks->input;
  auto& tracks = rig.renderer->track_render();
  input.monitoring.store(true);
  // Route 1 sends the left input to both sides, 2 the right input to both, and 3 keeps the pair as
  // it is. Bus 3 gets no route and has to stay silent.
  for (std::size_t i = 0; i < 3; ++i) (*rig.tracks->routes)[i].store(static_cast<std::uint8_t>(i + 1));
  std::vector<float> live(2 * 256);
  for (std::size_t i = 0; i < 256; ++i) {
    live[2 * i] = 0.5f;
    live[2 * i + 1] = -0.25f;
  }
  // The monitor resampler waits for its queue, then plays the steady input.
  bool steady = false;
  // Each round feeds and takes 256 frames, so the queue can settle; the limit of 200 rounds turns
  // an input that never arrives into a failure instead of an endless loop.
  for (int k = 0; k < 200 && !steady; ++k) {
    const std::uint64_t now = audio_input::clock::mono_ns();
    rig.tracks->processor.process_at(std::span<const float>(live), 2, now, now);
    (void)tracks.prepare(256);
    steady = tracks.bus(2, 256)[255].left == 0.5f;
  }
  ASSERT_TRUE(steady);
  const struct {
    std::size_t bus;
    vorn_base::Frame expected;
  } cases[] = {{0, {0.5f, 0.5f}}, {1, {-0.25f, -0.25f}}, {2, {0.5f, -0.25f}}};
  for (const auto& c : cases) {
    const vorn_base::Frame got = tracks.bus(c.bus, 256)[255];
    EXPECT_FLOAT_EQ(got.left, c.expected.left) << "bus " << c.bus;
    EXPECT_FLOAT_EQ(got.right, c.expected.right) << "bus " << c.bus;
  }
  EXPECT_EQ(tracks.bus(3, 256)[255].left, 0.0f);
}

// The stream callback's whole path, glue, beep, guard and gate, in each
// format with 96 voices sounding.
TEST(DeviceRenderer, TheCallbackPathNeverAllocates) {
  Rig rig;
  ASSERT_TRUE(rig);
  rig.sound_on();
  rig.attach_tap();
  ASSERT_TRUE(rig.signal->request(rig.shared(), rig.lifecycle));
  for (std::size_t i = 0; i < 96; ++i) ASSERT_TRUE(rig.start(i));
  std::vector<float> f(2 * 256);
  std::vector<std::int16_t> i16(2 * 256);
  std::vector<std::uint16_t> u16(2 * 256);
  // The buffers are created before this loop and the rings are drained outside the checked
  // expression, so only the three callbacks of a pass count. The requested test sound and the
  // attached tap bring the beep and the gate into the measured path.
  for (int pass = 0; pass < 8; ++pass) {
    VORN_EXPECT_NO_ALLOC(rig.callback(std::span(f), 2); rig.callback(std::span(i16), 2);
                         rig.callback(std::span(u16), 2));
    rig.drain();
  }
  EXPECT_EQ(rig.shared().fault(), 0u);
  EXPECT_EQ(rig.lifecycle.output_fault().load(), 0u);
  EXPECT_TRUE(rig.renderer->track_render().gate->is_open());
  EXPECT_GT(rig.shared().audible_samples.load(), 0u);
}

}  // namespace
