// The same notes, sound and mix through the live host on the virtual device
// and through the phrase render the tool server runs. With the offline
// render's master stage they give the same samples after the live path's
// latency (rhodes and organ: the same level); the device's own mix ends in
// +1 dB of drive into the master limiter where the offline one ends in the
// output guard, and that is all it changes at these levels. They agree
// however far the live path falls behind the control clock (a loaded
// machine, ThreadSanitizer): the voices' end timers wait for their audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsp/mixer/src/mixer.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render/song.h"
#include "instrument-lab/src/render_phrase.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/device/device_glue.h"
#include "native-audio/src/device/output_worker.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/src/render/renderer.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/clock.h"

namespace {

using namespace std::chrono_literals;
namespace device = vorn_native_audio::device;
namespace control = vorn_native_audio::control;
namespace render = vorn_native_audio::render;
namespace lab = vorn_instrument_lab;
using vorn_dsp::instrument::Instrument;

constexpr std::uint32_t rate = 48'000;
// The live session's reverb; the offline render takes the phrase's.
constexpr double reverb = 0.35;

const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// The callback's clock for the output guard: standing still, no buffer is
// ever late, so a sanitizer build or a loaded machine does not mute what is
// compared (the guard's lateness is the device session's tests' matter).
struct StillClock final : vorn_platform::Clock {
  std::uint64_t now_ns() const noexcept override { return 0; }
};

// Twelve notes within a second, every one still ringing when the last
// starts, so that each path gives its voices the slots in the same order.
lab::phrase::Phrase phrase() {
  lab::phrase::Phrase p;
  const double keys[] = {60, 64, 67, 72, 55, 62, 69, 74, 48, 65, 71, 76};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const double start = 0.0625 * static_cast<double>(i + (i >= 8 ? 4 : 0));
    p.notes.push_back(lab::phrase::Note{keys[i], 0.35 + 0.05 * static_cast<double>(i % 6), start,
                                        0.25 + 0.0625 * static_cast<double>(i % 4)});
  }
  p.tail = 1.5;
  p.rate = rate;
  return p;
}

struct Stereo {
  std::vector<float> left, right;
};

// The phrase as the tool server's render job plays it.
Stereo offline(Instrument instrument, const lab::phrase::Phrase& p, const control::SoundSettings& sound) {
  lab::phrase::Phrase with = p;
  with.controls.attack = sound.attack;
  with.controls.release = sound.release;
  with.controls.brightness = sound.brightness;
  with.controls.reverb = sound.reverb;
  lab::Options options;
  options.helpers = true;
  auto rendered = lab::render_phrase(lab::render::Definition{instrument}, with, options);
  EXPECT_TRUE(rendered) << rendered.error();
  if (!rendered) return {};
  return {std::move(rendered->audio.left), std::move(rendered->audio.right)};
}

struct Live {
  Stereo audio;                  // the host's capture: what the renderer gave the device callback
  std::uint64_t latency = 0;     // the live mix's, in frames
  control::SoundSettings sound;  // what the player's notes were given
};

// Builds every note's voice (from `origin` on the audio clock) as the note
// bus builds a voice, each released at its end, before the device starts: the
// renderer's first block has them all, so that whatever the thread timing
// every voice starts and ends at its own frame.
bool strike(control::Host& host, const lab::phrase::Phrase& p, double origin) {
  for (const lab::phrase::Note& n : p.notes) {
    auto voice = host.build_voice_with(host.instruments().player, vorn_core::note_bus::Owner::demo(), n.key,
                                       n.velocity, origin + n.start, 1.0);
    EXPECT_TRUE(voice) << voice.error();
    if (!voice) return false;
    auto released =
        host.voice_command(*voice, vorn_audio_control::session::VoiceRequest::release(origin + n.start + n.duration));
    EXPECT_TRUE(released) << released.error();
    if (!released) return false;
  }
  return true;
}

// The phrase through the live path as the device session builds it (device
// renderer with its track helpers, interactive host, output worker on the
// virtual device), with the mix `mix`: the session's own, `Mix{}`, has the
// master limiter, which the offline render has not. The notes sound at the
// offline render's own onset times (its pre-roll on), so that both paths
// start each voice at the same frame.
std::optional<Live> live(Instrument instrument, const lab::phrase::Phrase& p, const render::Mix& mix) {
  auto layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting());
  vorn_native_audio::lifecycle::Lifecycle lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();
  std::unique_ptr<render::Renderer> renderer;
  {
    // The renderer's noise changes none of these built-ins (another seed gives
    // the same samples); the seed keeps the system's entropy out all the same.
    const render::SeedScope seeded(11);
    auto made = render::Renderer::with_mix(rate, mix);
    EXPECT_TRUE(made) << made.error();
    if (!made) return std::nullopt;
    renderer = std::make_unique<render::Renderer>(std::move(*made));
  }
  renderer->engine().enable_track_workers();
  auto port = renderer->take_port();
  auto click = renderer->take_click();
  const auto shared = port->shared();
  shared->audible.store(true, std::memory_order_release);
  auto made = control::Host::with_mode(std::move(*port), std::move(*click), rate, true, 30.0, true,
                                       control::custom_host::Instruments::create());
  EXPECT_TRUE(made) << made.error();
  if (!made) return std::nullopt;
  std::unique_ptr<control::Host> host = std::move(*made);
  Live out;
  // Volume 1: the offline render has no volume of its own.
  EXPECT_TRUE(host->select_instrument(instrument));
  control::SoundSettings sound = host->sound_for_choice(host->instruments().player);
  sound.volume = 1.0;
  sound.reverb = reverb;
  EXPECT_TRUE(host->set_sound(sound));
  out.sound = host->sound_for_choice(host->instruments().player);
  const double origin = lab::render::pre_roll;
  if (!strike(*host, p, origin)) return std::nullopt;

  const auto context = device::DeviceGlue::context(shared, rate, false, lifecycle);
  static const StillClock still;
  auto worker = device::DeviceWorker::open(layer, std::move(renderer), rate, context,
                                           device::output_worker::RenderMode{true, true}, &still);
  EXPECT_TRUE(worker) << worker.error();
  if (!worker) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  bool ok = true;
  const auto until = started + 60s;
  while (host->now() < origin + p.last_release() + p.tail + 0.1) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (auto ticked = host->pump(elapsed); !ticked) {
      ADD_FAILURE() << ticked.error();
      ok = false;
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "timed out";
      ok = false;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  out.latency = shared->monitor_latency.load();
  EXPECT_TRUE((*worker)->close());
  (void)host->collect();
  for (const vorn_base::Frame& f : host->capture().take_frames()) {
    out.audio.left.push_back(f.left);
    out.audio.right.push_back(f.right);
  }
  (void)host->after_device_drop();
  if (!ok) return std::nullopt;
  return out;
}


double rms_db(double sum_squares, std::size_t n) {
  return 10.0 * std::log10(std::max(sum_squares / static_cast<double>(std::max<std::size_t>(n, 1)), 1e-30));
}

struct Comparison {
  std::size_t frames = 0;     // compared
  std::size_t differing = 0;  // samples whose bits differ
  double level_db = 0.0;      // live over offline
  double residual_db = 0.0;   // live over `drive` less offline, against offline
};

// Offline frame 0 is the live frame of the pre-roll's end and the live
// mix's latency, which the offline render cuts from its own.
Comparison compare(const Live& live, const Stereo& offline, double drive = 1.0) {
  Comparison c;
  const std::size_t offset =
      static_cast<std::size_t>(std::llround(lab::render::pre_roll * rate)) + static_cast<std::size_t>(live.latency);
  const Stereo& l = live.audio;
  c.frames = offset < l.left.size() ? std::min(l.left.size() - offset, offline.left.size()) : 0;
  double live_sq = 0.0, offline_sq = 0.0, residual_sq = 0.0;
  for (std::size_t i = 0; i < c.frames; ++i) {
    const float a[2] = {l.left[offset + i], l.right[offset + i]};
    const float b[2] = {offline.left[i], offline.right[i]};
    for (int ch = 0; ch < 2; ++ch) {
      if (std::bit_cast<std::uint32_t>(a[ch]) != std::bit_cast<std::uint32_t>(b[ch])) ++c.differing;
      live_sq += static_cast<double>(a[ch]) * a[ch];
      offline_sq += static_cast<double>(b[ch]) * b[ch];
      const double e = static_cast<double>(a[ch]) / drive - static_cast<double>(b[ch]);
      residual_sq += e * e;
    }
  }
  c.level_db = rms_db(live_sq, c.frames) - rms_db(offline_sq, c.frames);
  c.residual_db = rms_db(residual_sq, c.frames) - rms_db(offline_sq, c.frames);
  return c;
}

struct Played {
  Live live;
  Stereo offline;
  Comparison c;
};

std::optional<Played> play(Instrument instrument, const render::Mix& mix, double drive = 1.0) {
  const lab::phrase::Phrase p = phrase();
  auto l = live(instrument, p, mix);
  if (!l) return std::nullopt;
  Stereo off = offline(instrument, p, l->sound);
  Played out{std::move(*l), std::move(off), {}};
  out.c = compare(out.live, out.offline, drive);
  std::printf("%s: %zu of %zu samples differ after %llu frames of latency; live %+.3f dB, residual %.1f dB\n",
              std::string(vorn_dsp::instrument::id(instrument)).c_str(), out.c.differing, 2 * out.c.frames,
              static_cast<unsigned long long>(out.live.latency), out.c.level_db, out.c.residual_db);
  // The whole phrase and its tail, at least: nothing was cut short.
  EXPECT_GE(out.c.frames, static_cast<std::size_t>(std::llround((p.last_release() + p.tail) * rate)));
  return out;
}

// The offline render's master stage: no limiter, the output guard.
constexpr render::Mix offline_master{{}, true, false};

TEST(LiveAgainstOffline, WithTheOfflineMasterStageTheSameNotesGiveTheSameSamples) {
  for (const Instrument instrument : {Instrument::Glass, Instrument::Wurlitzer, Instrument::Vibraphone,
                                      Instrument::Waves, Instrument::Ice}) {
    SCOPED_TRACE(std::string(vorn_dsp::instrument::id(instrument)));
    const auto played = play(instrument, offline_master);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->c.differing, 0u);
    EXPECT_GT(played->c.level_db, -200.0);
  }
}

TEST(LiveAgainstOffline, TheDevicesLimiterAddsItsDriveAndNoMore) {
  const auto played = play(Instrument::Glass, render::Mix{}, vorn_dsp::mixer::drive_gain);
  ASSERT_TRUE(played);
  EXPECT_NEAR(played->c.level_db, 20.0 * std::log10(vorn_dsp::mixer::drive_gain), 0.1);
  EXPECT_LT(played->c.residual_db, -100.0);
}

// The rhodes and organ voices hang a little on when the host handles them:
// the organ's key bank hears of a key when its voice is built, and the tine's
// release takes the host's clock and the voice's gain when it is asked for,
// here all before the first block where the offline render asks shortly
// before each onset and end. Their level holds.
TEST(LiveAgainstOffline, RhodesAndOrganKeepTheirLevelWithinATenthOfADecibel) {
  for (const Instrument instrument : {Instrument::Rhodes, Instrument::Organ}) {
    SCOPED_TRACE(std::string(vorn_dsp::instrument::id(instrument)));
    const auto played = play(instrument, offline_master);
    ASSERT_TRUE(played);
    EXPECT_NEAR(played->c.level_db, 0.0, 0.1);
  }
}

}  // namespace
