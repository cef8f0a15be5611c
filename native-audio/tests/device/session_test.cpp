// The output device session on the scripted virtual device: a played note
// reaches the device and the report, the opening bounds, the monitor rules,
// the window-close fade, losing the output, a renderer fault, the report's
// refusals.
#include "native-audio/src/device/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/device_host.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/device/native.h"
#include "platform/src/audio/alsa_backend.h"
#include "platform/src/audio/virtual_backend.h"
#include "test-support/src/audio_input/fake_input_host.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace vorn_native_audio::device;
using namespace std::chrono_literals;
using vorn_native_audio::lifecycle::Lifecycle;
using vorn_platform::audio::ErrorKind;
using vorn_platform::audio::VirtualBackend;
using vorn_platform::audio::VirtualDevice;
namespace json = vorn_base::json;

// A host over a new instrument set, as the desktop's session makes one.
MakeHost shared_host() { return vorn_native_audio::control::device_host(vorn_native_audio::control::custom_host::Instruments::create()); }
// Reaches the concrete host behind the session's general interface, so tests can play notes and
// read its clock.
vorn_native_audio::control::Host& hosted(DeviceSession& s) { return vorn_native_audio::control::host_of(s.host()); }

// Each scheduling call answers 0, so results do not depend on the real-time rights of the machine
// running the tests.
const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// Removes what an earlier run left behind, so an old sink or capture file cannot pass for the one
// this run should write.
std::filesystem::path fresh_folder(const std::string& name) {
  const auto folder = std::filesystem::path(VORN_TEST_BINARY_DIR) / "session_test" / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Ticks until `ready` holds, as the controller would every few milliseconds;
// a final tick error ends the wait.
template <class F>
std::expected<void, TickError> tick_until(DeviceSession& s, F ready, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    auto ticked = s.pump();
    // Only a final error ends the loop; any other failed tick is ignored and tried again 2 ms
    // later. `ready` is tested before the first tick, so a condition that already holds moves
    // nothing on.
    if (!ticked && ticked.error().severity == TickError::Severity::Final) return ticked;
    if (std::chrono::steady_clock::now() > until) return std::unexpected(TickError{TickError::Severity::Final, "timed out"});
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

// `session` comes after `layer` and is therefore destroyed first. `lifecycle` is the one given to
// the session, so a test can read or set the output fault the session acts on.
struct Opened {
  std::shared_ptr<VirtualBackend> layer;
  std::unique_ptr<DeviceSession> session;
  Lifecycle lifecycle = Lifecycle::make();
};

// On a failed opening the failure is recorded and `session` stays null, so callers check it before
// use. Without `capture` the session is opened with no capture value.
Opened open_on(std::shared_ptr<VirtualBackend> layer, bool audible = true, bool hard_mute = false,
               std::optional<double> capture = std::nullopt) {
  Opened o{std::move(layer), nullptr};
  auto opened = DeviceSession::open_interactive(
      audible, hard_mute, capture, o.lifecycle, shared_host(),
      OpenOptions{o.layer, nullptr});
  EXPECT_TRUE(opened) << opened.error();
  if (opened) o.session = std::move(*opened);
  return o;
}

// An empty sink opener leaves the device without a file to write to.
std::shared_ptr<VirtualBackend> virtual_layer(vorn_platform::audio::SinkOpener sink = {}) {
  return std::make_shared<VirtualBackend>(std::move(sink), granting());
}

// A device whose streams start but never call back.
class MuteLayer final : public vorn_platform::audio::Backend {
 public:
  class MuteStream final : public vorn_platform::audio::Stream {
   public:
    MuteStream(std::unique_ptr<vorn_platform::audio::DataCallback> d, std::unique_ptr<vorn_platform::audio::ErrorCallback> e)
        : data_(std::move(d)), errors_(std::move(e)) {}
    // Reports success without starting anything, so the session opens normally and only the
    // missing callbacks give the device away.
    vorn_base::Result<void> play() override { return {}; }

   private:
    // The stream owns both callbacks, so whatever they carry stays alive until the stream is
    // destroyed, although neither is ever called.
    std::unique_ptr<vorn_platform::audio::DataCallback> data_;
    std::unique_ptr<vorn_platform::audio::ErrorCallback> errors_;
  };
  class MuteDevice final : public vorn_platform::audio::Device {
   public:
    const std::string& id() const noexcept override { return id_; }
    const std::string& name() const noexcept override { return name_; }
    bool supports_output() const noexcept override { return true; }
    vorn_base::Result<vorn_platform::audio::DefaultConfig> default_output_config() const override {
      return vorn_platform::audio::DefaultConfig{};
    }
    vorn_base::Result<std::vector<vorn_platform::audio::OutputConfig>> output_configs() const override {
      // An empty list leaves the default configuration as the only one on offer.
      return std::vector<vorn_platform::audio::OutputConfig>{};
    }
    vorn_base::Result<std::unique_ptr<vorn_platform::audio::Stream>> build_output_stream(
        const vorn_platform::audio::StreamConfig&, vorn_platform::audio::SampleFormat,
        std::unique_ptr<vorn_platform::audio::DataCallback> data, std::unique_ptr<vorn_platform::audio::ErrorCallback> errors,
        std::chrono::nanoseconds) override {
      return std::make_unique<MuteStream>(std::move(data), std::move(errors));
    }

   private:
    std::string id_ = "virtual:mute";
    std::string name_ = "Mute output";
  };
  vorn_base::Result<std::vector<std::shared_ptr<vorn_platform::audio::Device>>> devices() override {
    return std::vector<std::shared_ptr<vorn_platform::audio::Device>>{device_};
  }
  std::shared_ptr<vorn_platform::audio::Device> default_output() override { return device_; }
  std::shared_ptr<vorn_platform::audio::Device> find(std::string_view id) override {
    return id == device_->id() ? device_ : nullptr;
  }

 private:
  // One device serves the list, the default and the lookup, so all three lead to the same
  // identifier.
  std::shared_ptr<vorn_platform::audio::Device> device_ = std::make_shared<MuteDevice>();
};

// More than four callbacks mean the stream is really running, not merely opened.
bool has_rendered(DeviceSession& s) { return s.shared()->callbacks.load() > 4; }

// The milestone: glass 69 at 0.72 for a second, off, a user stop, ticks
// until drained, the report; then the sink holds 440 Hz, the capture's
// bytes hash as the report says.
void play_a_note(std::shared_ptr<vorn_platform::audio::Backend> layer, const std::filesystem::path& sink,
                 const std::filesystem::path& folder) {
  Lifecycle lifecycle = Lifecycle::make();
  auto opened = DeviceSession::open_interactive(
      true, false, 20.0, lifecycle, shared_host(),
      OpenOptions{layer, nullptr});
  ASSERT_TRUE(opened) << opened.error();
  DeviceSession& s = **opened;
  EXPECT_EQ(s.sample_format_text(), "F32");
  EXPECT_EQ(s.sample_rate(), 48'000u);
  // A sanitizer build on a loaded machine can hold a callback past two
  // buffers, which the guard answers by muting: sound goes on again, as the
  // user would turn it on, so that only a trip of another kind remains.
  std::uint64_t late_trips = 0;
  const auto keep_sound_on = [&] {
    // Turning the monitor on clears the latched fault, so each trip is counted once. Other faults
    // are left latched and still fail the test through the report.
    if (lifecycle.output_fault().load() == vorn_native_audio::device::output_guard::late_fault) {
      ++late_trips;
      EXPECT_TRUE(s.set_monitor(true));
    }
  };
  ASSERT_TRUE(tick_until(s, [&] { return has_rendered(s); }));

  ASSERT_TRUE(hosted(s).player_on(69, 0.72));
  // The second is measured on the host's clock, so the note has its full length in the music even
  // when the machine runs slowly.
  const double off_at = hosted(s).now() + 1.0;
  ASSERT_TRUE(tick_until(s, [&] {
    keep_sound_on();
    return hosted(s).now() >= off_at;
  }));
  ASSERT_TRUE(hosted(s).player_off(69));
  ASSERT_TRUE(hosted(s).stop("user-stop"));
  ASSERT_TRUE(tick_until(s, [&] {
    keep_sound_on();
    return hosted(s).drained();
  }));
  // One more look, for a trip between the last check and the end of the drain.
  keep_sound_on();
  if (late_trips > 0) std::printf("the guard muted %llu late buffers\n", static_cast<unsigned long long>(late_trips));

  // `finish` uses the session up; from here on only `done` is read.
  Finished done = std::move(s).finish(std::nullopt);
  // The session shares ownership of the layer, so it has to go before the reset below can release
  // the device.
  opened->reset();
  layer.reset();  // a sink's file is complete once its device is gone
  const json::Value& r = done.report;
  EXPECT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["kind"], "vorn-native-interactive-device");
  EXPECT_GT(r["device"]["callbacks"].get<std::uint64_t>(), 0u);
  EXPECT_GT(r["device"]["nonzeroOutputSamples"].get<std::uint64_t>(), 0u);
  // A late trip can also come after the last look above, while the stream
  // still runs up to `finish`: the state then names it, and only it is let be.
  const json::Value& state_error = r["device"]["outputState"]["error"];
  EXPECT_TRUE(state_error.is_null() ||
              state_error == *output_worker::fault_text(vorn_native_audio::device::output_guard::late_fault))
      << state_error << " (" << r["device"]["errorKind"] << ")";
  EXPECT_EQ(r["capture"]["nonfinite"], 0);
  EXPECT_EQ(r["completion"]["reason"], "user-stop");
  EXPECT_EQ(r["completion"]["tailsDrainedBeforeDeviceDrop"], true);
  EXPECT_EQ(done.sample_rate, 48'000u);
  // The capture must hold something, or the pitch and hash checks below would have no music to
  // work on.
  ASSERT_FALSE(done.frames.empty());

  const auto capture = folder / "capture.wav";
  {
    auto writer = vorn_native_audio::audio_input::wav::WavWriter::create(capture, done.sample_rate, 2);
    ASSERT_TRUE(writer) << writer.error();
    std::vector<float> interleaved;
    // The writer was created for two channels, so each frame goes in as left, then right.
    for (const auto& f : done.frames) {
      interleaved.push_back(f.left);
      interleaved.push_back(f.right);
    }
    ASSERT_TRUE(writer->write_frames(interleaved));
    ASSERT_TRUE(writer->finish());
  }
  const std::string data = VORN_TEST_DATA_DIR;
  // The helper gets the sink, the capture, the rate and the path of the pitch script. It prints
  // five fields on one line, read below in the same order.
  const std::string command = "/usr/bin/python3 " + data + "/session_sink.py '" + sink.string() + "' '" +
                              capture.string() + "' 48000 " + data + "/fundamental.py";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // The pipe is closed before the line is judged, so the helper is waited for in any case and a
  // non-zero exit status fails the test first.
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_TRUE(read);
  std::istringstream fields(line);
  double hz = 0.0;
  double peak = 0.0;
  // Starts at -1 so that a line that cannot be parsed does not look like a clean count of 0.
  int nonfinite = -1;
  std::string fnv;
  double captured_hz = 0.0;
  fields >> hz >> peak >> nonfinite >> fnv >> captured_hz;
  // Muted stretches leave gaps in what the device played; the capture,
  // taken before the guard, is the same music whole.
  if (late_trips == 0) {
    EXPECT_NEAR(1200.0 * std::log2(hz / 440.0), 0.0, 3.0) << hz << " Hz";
  }
  // The difference is in cents, 1,200 to the octave. Three cents around 440 Hz allow about 439.24
  // to 440.76 Hz.
  EXPECT_NEAR(1200.0 * std::log2(captured_hz / 440.0), 0.0, 3.0) << captured_hz << " Hz captured";
  EXPECT_GT(peak, 0.0);
  // Below the sample value of 0.99995 that trips the guard in its own test, so the music itself
  // came nowhere near a mute.
  EXPECT_LT(peak, 0.9999);
  EXPECT_EQ(nonfinite, 0);
  // The helper's hash is compared with the session's, so the written file must hold the same
  // captured samples the report describes.
  EXPECT_EQ(fnv, r["capture"]["fnv1a64"].get<std::string>());
}

TEST(DeviceSession, ANoteThroughTheVirtualDeviceReachesTheSinkAtItsPitchAndTheReportProvesIt) {
  const auto folder = fresh_folder("virtual-note");
  const auto sink = folder / "sink.wav";
  play_a_note(virtual_layer(wav_sink(sink)), sink, folder);
}

TEST(DeviceSession, ANoteThroughAlsasFilePcmReachesItsFileAtItsPitch) {
  // The null PCM serves as a probe: where alsa-lib cannot open even that, the file PCM is not
  // tried and the test is skipped.
  if (!vorn_platform::audio::AlsaBackend::opens("null")) GTEST_SKIP() << "alsa-lib has no null PCM here";
  const auto folder = fresh_folder("alsa-note");
  const auto sink = folder / "o.raw";
  // ALSA's file plugin writes bare samples here, without a WAV header, so the helper has to cope
  // with both kinds of sink.
  play_a_note(std::make_shared<vorn_platform::audio::AlsaBackend>("file:FILE=" + sink.string() + ",FORMAT=raw",
                                                                  granting()),
              sink, folder);
}

TEST(DeviceSession, AFiniteAuditionPlaysItsScoreStopsAsFinishedAndReportsAsAnAudition) {
  auto score = std::make_shared<vorn_core::demo::Score>();
  // At 600 beats a minute a beat lasts only 0.1 s, which keeps the audition short.
  score->tempo = 600;
  // One note on and the matching note off; the velocity of 0.0 goes with the off event.
  score->events = {{0.0, 69, 0.8, true}, {1.0, 69, 0.0, false}};
  auto opened = DeviceSession::open(true, score, 5.0, shared_host(), OpenOptions{virtual_layer(), nullptr});
  ASSERT_TRUE(opened) << opened.error();
  DeviceSession& s = **opened;
  EXPECT_FALSE(hosted(s).interactive());
  // Nothing here calls `stop`: the host stops by itself at the end of the score, which is why the
  // reason is "finished" and not "user-stop".
  ASSERT_TRUE(tick_until(s, [&] { return hosted(s).stopped() && hosted(s).drained(); }));
  EXPECT_EQ(hosted(s).stop_reason(), "finished");
  Finished done = std::move(s).finish(std::nullopt);
  const json::Value& r = done.report;
  EXPECT_EQ(r["kind"], "vorn-native-device-audition");
  EXPECT_EQ(r["completion"]["reason"], "finished");
  // An interactive session's report does have this key, as the test of the key order shows, so its
  // absence marks the audition's shorter form.
  EXPECT_FALSE(r.contains("traceRetention"));
  EXPECT_FALSE(r["capture"].contains("stream"));
  EXPECT_GT(r["capture"]["peak"].get<double>(), 0.0);
  EXPECT_EQ(r["success"], true) << r["error"];
}

TEST(DeviceSession, OpensOnlyInsideTheChannelAndRateBounds) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    bool opens;
  };
  // The cases sit on both sides of the limits: 32 channels open and 33 do not, 8,000 Hz opens and
  // 7,999 does not. At the top, 200,000 Hz is too fast.
  for (const Case c : {Case{33, 48'000, false}, Case{0, 48'000, false}, Case{2, 200'000, false},
                       Case{2, 7'999, false}, Case{32, 48'000, true}, Case{1, 8'000, true}}) {
    auto layer = virtual_layer();
    VirtualDevice d;
    d.default_config = {c.channels, c.rate, vorn_platform::audio::SampleFormat::F32,
                        vorn_platform::audio::BufferRange{64, 4'096}};
    // The list offers exactly the default's channels and rate and nothing else, so the session
    // cannot fall back on a configuration within the bounds.
    d.configs = {{c.channels, c.rate, c.rate, vorn_platform::audio::SampleFormat::F32,
                  vorn_platform::audio::BufferRange{64, 4'096}}};
    layer->set_devices({d});
    auto opened = DeviceSession::open_interactive(
        true, false, std::nullopt, Lifecycle::make(), shared_host(),
        OpenOptions{layer, nullptr});
    EXPECT_EQ(opened.has_value(), c.opens) << c.channels << " channels at " << c.rate;
    // `!opened` is tested too because `error()` may only be read when there is no value; a case
    // that wrongly opened has already failed above.
    if (!c.opens && !opened) {
      EXPECT_EQ(opened.error(), outside_bounds);
    }
  }
  auto none = virtual_layer();
  // No device at all gives its own message, different from the one for a device outside the
  // bounds.
  none->set_default(std::nullopt);
  auto refused = DeviceSession::open(true, nullptr, 1.0, shared_host(), OpenOptions{none, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), no_default_output);
}

TEST(DeviceSession, AHardMutedSessionNeverTurnsItsMonitorOnAndStaysSilent) {
  // Sound is asked for and hard-muted at once, and the mute wins.
  Opened o = open_on(virtual_layer(), true, true);
  ASSERT_NE(o.session, nullptr);
  DeviceSession& s = *o.session;
  EXPECT_FALSE(s.monitor_enabled());
  // `set_monitor` returns the monitor's resulting state, not whether the call worked, so false
  // here means it stayed off.
  EXPECT_FALSE(s.set_monitor(true));
  EXPECT_FALSE(s.monitor_enabled());
  EXPECT_FALSE(s.audible_opt_in());
  ASSERT_TRUE(tick_until(s, [&] { return has_rendered(s); }));
  (void)hosted(s).stop("user-stop");
  ASSERT_TRUE(tick_until(s, [&] { return hosted(s).drained(); }));
  Finished done = std::move(s).finish(std::nullopt);
  EXPECT_EQ(done.report["success"], true) << done.report["error"];
  // A gain of exactly 0 and no non-zero sample: the silence is complete, not just very quiet,
  // although the engine ran and drained as usual.
  EXPECT_EQ(done.report["device"]["gain"], 0.0);
  EXPECT_EQ(done.report["device"]["nonzeroOutputSamples"], 0);
  // The mute acts at the device only; the volume in the sound settings keeps its default.
  EXPECT_EQ(done.report["graph"]["volume"], vorn_native_audio::control::default_sound.volume);
}

TEST(DeviceSession, TurningTheMonitorOnClearsAGuardFaultAndEndsAPendingBeep) {
  Opened o = open_on(virtual_layer(), false, false);
  ASSERT_NE(o.session, nullptr);
  DeviceSession& s = *o.session;
  EXPECT_FALSE(s.monitor_enabled());
  // Stored directly, as if the guard had tripped on clipped output, so no bad audio has to be
  // produced.
  o.lifecycle.output_fault().store(2);
  EXPECT_TRUE(s.set_monitor(true));
  EXPECT_TRUE(s.monitor_enabled());
  EXPECT_TRUE(s.audible_opt_in());
  // The fault must be cleared along with switching on, or the guard would go on silencing buffers
  // while the monitor claims to be on.
  EXPECT_EQ(o.lifecycle.output_fault().load(), 0u);
  EXPECT_FALSE(s.set_monitor(false));
  EXPECT_TRUE(s.audible_opt_in()) << "once allowed, the session stays allowed";
}

// One late buffer mutes for good; what the player reads must say so: the
// output state's text, the count and time of the mute, the late callbacks.
TEST(DeviceSession, ALateCallbackMutesAndTheStateTheMutesAndTheReportTellIt) {
  static vorn_platform::LaggingClock clock;  // read by the stream thread until the session is gone
  auto layer = virtual_layer();
  Lifecycle lifecycle = Lifecycle::make();
  auto opened = DeviceSession::open_interactive(
      true, false, std::nullopt, lifecycle, shared_host(),
      OpenOptions{layer, nullptr, &clock});
  ASSERT_TRUE(opened) << opened.error();
  DeviceSession& s = **opened;
  ASSERT_TRUE(tick_until(s, [&] { return has_rendered(s); }));
  // A loaded machine may already have run a callback past its period, and
  // even two periods late, which mutes as the lag below would: then that
  // mute, at any time since the start, is the one the rest must tell, and
  // the lag is not needed.
  const std::uint64_t late_before = s.audio_pressure().late_callbacks;
  // Read before the mutes: a mute missing from the snapshot can then only be later than `now`,
  // which keeps `armed_at` a true lower bound.
  const double now = s.elapsed();
  const OutputMutes before = s.output_mutes();
  const bool quiet = before.count == 0 && lifecycle.output_fault().load() == 0;
  // If a mute came before the test was ready, it may lie anywhere since the start, so the lower
  // bound drops to 0.
  const double armed_at = quiet ? now : 0.0;
  if (quiet) {
    EXPECT_EQ(before, OutputMutes{});
    // Each reading of the callback's clock 30 ms after the one before: more
    // than two buffers of 256 or 512 frames between its start and its guard.
    clock.set_lag(30'000'000);
    // Two buffers of 512 frames last 21.3 ms at 48 kHz, so a step of 30 ms is too long for either
    // size.
    ASSERT_TRUE(tick_until(s, [&] { return lifecycle.output_fault().load() != 0; }));
    clock.set_lag(0);
  }
  // Read after the fault was seen, so it is the upper bound for the time of the mute.
  const double seen_at = s.elapsed();
  // Buffers go on while the latch holds: no second mute, no sound.
  const std::uint64_t callbacks = s.shared()->callbacks.load();
  // More than eight further buffers give a wrongly repeated mute time to show up in the count
  // checked below.
  ASSERT_TRUE(tick_until(s, [&] { return s.shared()->callbacks.load() > callbacks + 8; }));

  const std::string muted = "Sound muted after a long audio delay";
  EXPECT_EQ(lifecycle.output_fault().load(), output_guard::late_fault);
  EXPECT_FALSE(s.monitor_enabled());
  EXPECT_EQ(s.output_status().error, muted);
  const OutputMutes mutes = s.output_mutes();
  EXPECT_EQ(mutes.count, 1u);
  EXPECT_EQ(mutes.latched, muted);
  // Both values are optional and are dereferenced below, so the test has to stop here if either is
  // missing.
  ASSERT_TRUE(mutes.last_at_seconds && mutes.last_at_frame);
  EXPECT_GE(*mutes.last_at_seconds, armed_at);
  EXPECT_LE(*mutes.last_at_seconds, seen_at);
  EXPECT_GT(*mutes.last_at_frame, 0u);
  const std::uint64_t late = s.audio_pressure().late_callbacks;
  if (quiet) {
    EXPECT_GT(late, late_before);
  } else {
    // The late callback may already be part of `late_before`, so no further increase can be
    // demanded, only that there was one.
    EXPECT_GT(late, 0u);
  }

  (void)hosted(s).stop("user-stop");
  ASSERT_TRUE(tick_until(s, [&] { return hosted(s).drained(); }));
  Finished done = std::move(s).finish(std::nullopt);
  // Destroying the session ends the stream that reads the static clock; the finished report stands
  // on its own and is still readable.
  opened->reset();
  const json::Value& device = done.report["device"];
  EXPECT_EQ(device["outputState"]["error"], muted);
  EXPECT_EQ(device["monitorEnabled"], false);
  EXPECT_EQ(device["outputMutes"]["count"], 1);
  EXPECT_EQ(device["outputMutes"]["latched"], muted);
  // Exact equality holds because the latch allows no second mute, so neither the time nor the
  // frame can have moved since they were read.
  EXPECT_EQ(device["outputMutes"]["lastAtSeconds"], *mutes.last_at_seconds);
  EXPECT_EQ(device["outputMutes"]["lastAtFrame"], *mutes.last_at_frame);
  // Callbacks went on until `finish`, and any of them may have been late as well, so this count
  // can only be the same or higher.
  EXPECT_GE(done.report["audioPressure"]["lateCallbacks"].get<std::uint64_t>(), late);
}

TEST(DeviceSession, TheWindowCloseFadeIsDrainedOnlyOnceTheCallbackMarksItSilent) {
  Opened o = open_on(virtual_layer());
  ASSERT_NE(o.session, nullptr);
  DeviceSession& s = *o.session;
  // The host is stopped first because the close counts as drained only when the host has drained
  // and the callback has marked the fade silent.
  ASSERT_TRUE(hosted(s).stop("window-close"));
  s.fade_for_window_close();
  // The monitor reads as off at once, although the callback may still be fading the sound out.
  EXPECT_FALSE(s.monitor_enabled());
  // The mark and the host's drain both come; the first may not yet have.
  EXPECT_TRUE(tick_until(s, [&] { return s.window_close_drained(); }));
  // The mark must be the callback's own; a drained host alone would not prove that the device has
  // gone silent.
  EXPECT_EQ(s.window_close_fade()->state.load(), vorn_native_audio::render::WindowCloseFade::silent);
  Finished done = std::move(s).finish(std::nullopt);
  EXPECT_EQ(done.report["completion"]["windowCloseMonitorSilent"], true);
}

TEST(DeviceSession, LosingTheOutputStopsTheMusicOnceTickingGoesOnAndARequestReopens) {
  auto layer = virtual_layer();
  VirtualDevice usb;
  usb.name = "usb";
  usb.display_name = "USB speakers";
  layer->add_device(usb);
  Opened o = open_on(layer);
  ASSERT_NE(o.session, nullptr);
  DeviceSession& s = *o.session;
  ASSERT_TRUE(tick_until(s, [&] { return has_rendered(s); }));
  // The note is still held when the device goes, so the empty bus below shows that the loss
  // released it.
  ASSERT_TRUE(hosted(s).player_on(60, 0.8));
  ASSERT_TRUE(s.pump());
  o.layer->unplug("default");
  // The loop has to tick through the loss without a final error: a missing device is a state the
  // session lives with, not the end of it.
  ASSERT_TRUE(tick_until(s, [&] { return !s.available(); }));
  EXPECT_EQ(hosted(s).note_bus().held_voices(), 0u) << "the player's notes were released";
  const auto state = s.output_status();
  EXPECT_EQ(state.error_kind, "DeviceNotAvailable");
  EXPECT_EQ(state.error, std::string(output_worker::disconnected_text));
  EXPECT_FALSE(s.set_monitor(true)) << "no sound without an output";
  // The engine keeps running without a device.
  const std::uint64_t position = s.shared()->position.load();
  // The position can only rise if blocks are still being rendered, so the clock the music runs on
  // has not stopped with the device.
  ASSERT_TRUE(tick_until(s, [&] { return s.shared()->position.load() > position + 2'048; }));
  EXPECT_TRUE(s.pump());

  auto reply = std::make_shared<vorn_platform::Channel<output_worker::Answer>>();
  ASSERT_TRUE(s.select_output(std::string("virtual:usb"), reply));
  auto answer = reply->receive_for(30s);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_EQ((*answer)->output.name, "USB speakers");
  // The answer comes from the worker, while the session is asked for its own view, so the test
  // ticks until the two agree.
  ASSERT_TRUE(tick_until(s, [&] { return s.available(); }));
  EXPECT_EQ(s.device_name(), "USB speakers");
  // The same call that was turned down without an output now succeeds; sound comes back by
  // request.
  EXPECT_TRUE(s.set_monitor(true));
  ASSERT_TRUE(hosted(s).player_on(64, 0.8));
  ASSERT_TRUE(tick_until(s, [&] {
    // A late buffer on a loaded machine mutes; the user would turn sound on again.
    if (o.lifecycle.output_fault().load() == vorn_native_audio::device::output_guard::late_fault) {
      EXPECT_TRUE(s.set_monitor(true));
    }
    return s.shared()->audible_samples.load() > 0;
  }));
  ASSERT_TRUE(hosted(s).stop("user-stop"));
  ASSERT_TRUE(tick_until(s, [&] { return hosted(s).drained(); }));
  Finished done = std::move(s).finish(std::nullopt);
  // Losing and replacing the output midway does not count as a failure of the session.
  EXPECT_EQ(done.report["success"], true) << done.report["error"];
  EXPECT_EQ(done.report["device"]["outputState"]["available"], true);
}

TEST(DeviceSession, TheBufferReachesTheAudioInputATakeInProgressRefusesItAndInputOverrunsAreCounted) {
  auto inputs = std::make_shared<vorn_test::FakeInputHost>();
  vorn_test::FakeInputSpec mic;
  // A mono microphone at 48 kHz whose range of 64 to 4,096 frames includes the sizes asked for
  // below, so a refusal cannot come from the device.
  mic.config = vorn_platform::audio_input::DefaultConfig{1, 48'000, vorn_platform::audio_input::SampleFormat::F32,
                                                         vorn_platform::audio::BufferRange{64, 4'096}};
  inputs->add(mic);
  Lifecycle lifecycle = Lifecycle::make();
  auto opened = DeviceSession::open_interactive(
      true, false, std::nullopt, lifecycle, shared_host(),
      OpenOptions{virtual_layer(), inputs});
  ASSERT_TRUE(opened) << opened.error();
  DeviceSession& s = **opened;
  ASSERT_TRUE(tick_until(s, [&] { return has_rendered(s); }));
  auto& host = hosted(s);
  // The track has to be an audio track before arming, which then opens the input within the call,
  // as the check below relies on.
  ASSERT_TRUE(host.set_track_kind(vorn_base::TrackIndex{0}, vorn_core::loop_format::TrackKind::Audio));
  ASSERT_TRUE(host.arm_audio(true));
  auto& tracks = **host.audio_tracks();
  ASSERT_TRUE(tracks.input_open()) << tracks.input_error().value_or("");

  const auto ask = [&](std::uint32_t frames) {
    // The reply channel is dropped because these checks look at the state, not at the worker's
    // answer.
    return s.set_buffer(frames, std::make_shared<vorn_platform::Channel<output_worker::Answer>>());
  };
  EXPECT_EQ(ask(300).error(), output_worker::buffer_text);
  // Counted after the refused size, so the one extra build below belongs to the accepted change.
  const std::size_t builds = inputs->builds().size();
  ASSERT_TRUE(ask(512));
  // The input side has changed by the time the call returns, without a tick in between.
  EXPECT_EQ(tracks.buffer(), 512u);
  ASSERT_EQ(inputs->builds().size(), builds + 1) << "the input did not reopen at the new size";
  EXPECT_EQ(inputs->builds().back().config.buffer_frames, 512u);
  // The output's side takes the new size on its worker, a moment later.
  ASSERT_TRUE(tick_until(s, [&] { return s.output_status().buffer_requested == 512u; }));

  // The stream's overruns are the pressure's input overruns, here and in the report.
  EXPECT_EQ(s.audio_pressure().input_overruns, 0u);
  inputs->inject(vorn_platform::audio_input::ErrorKind::Xrun);
  inputs->inject(vorn_platform::audio_input::ErrorKind::Xrun);
  // Two injected overruns show up without a tick: the figure is read from the input when asked
  // for.
  EXPECT_EQ(s.audio_pressure().input_overruns, 2u);

  // While a take records, neither side changes its buffer.
  vorn_test::TempFolder takes;
  // The folder comes first: the track is not waited on until there is a place for the take to go.
  ASSERT_TRUE(host.set_audio_directory(takes.path));
  ASSERT_TRUE(tick_until(s, [&] { return tracks.ready_for(0).ready; }));
  // The take is set 0.2 s ahead on the host's clock, so the refusal below also covers one that is
  // accepted but may not have begun.
  ASSERT_GT(tracks.record(0, host.now() + 0.2), 0.0) << tracks.notice().text;
  const std::uint32_t output_buffer = s.output_status().buffer_requested;
  // The worker's own test accepts 1,024, so it is the take that causes this refusal, not the size.
  EXPECT_EQ(ask(1'024).error(), "Finish recording before changing the buffer.");
  EXPECT_EQ(tracks.buffer(), 512u);
  // The output is checked as well as the input: a refusal that reached only one side would leave
  // the two at different sizes.
  EXPECT_EQ(s.output_status().buffer_requested, output_buffer);

  ASSERT_TRUE(host.stop("user-stop"));
  Finished done = std::move(s).finish(std::nullopt);
  EXPECT_EQ(done.report["audioPressure"]["inputOverruns"], 2);
}

TEST(DeviceSession, ARendererFaultEndsEveryLaterTickWithOneText) {
  Opened o = open_on(virtual_layer());
  ASSERT_NE(o.session, nullptr);
  DeviceSession& s = *o.session;
  // Set straight in the shared state, where a fault found during rendering would appear, so no bad
  // command is needed.
  s.shared()->fail(vorn_audio_render::fault::rejected);
  // Several ticks, because the first one must not use the fault up: each later tick has to fail
  // with the same severity and text.
  for (int i = 0; i < 3; ++i) {
    auto ticked = s.pump();
    ASSERT_FALSE(ticked);
    EXPECT_EQ(ticked.error().severity, TickError::Severity::Final);
    EXPECT_EQ(ticked.error().message, "The renderer rejected a command or sample block.");
  }
  // The caller passes on the error that ended its ticking, and the report takes it over unchanged.
  Finished done = std::move(s).finish(std::string("The renderer rejected a command or sample block."));
  EXPECT_EQ(done.report["success"], false);
  EXPECT_EQ(done.report["error"], "The renderer rejected a command or sample block.");
}

TEST(DeviceSession, TheReportNamesTheFirstProblemAndKeepsAnEarlierError) {
  // A session that never stopped did not drain.
  {
    // No `stop` is sent, so the reason stays "running" and the missing drain is the first problem
    // found.
    Opened o = open_on(virtual_layer());
    ASSERT_NE(o.session, nullptr);
    Finished done = std::move(*o.session).finish(std::nullopt);
    EXPECT_EQ(done.report["success"], false);
    EXPECT_EQ(done.report["error"], std::string(undrained));
    EXPECT_EQ(done.report["completion"]["reason"], "running");
    EXPECT_EQ(done.report["capture"]["frames"], done.frames.size());
  }
  // A device that never called back.
  {
    auto opened = DeviceSession::open_interactive(
        true, false, std::nullopt, Lifecycle::make(), shared_host(),
        OpenOptions{std::make_shared<MuteLayer>(), nullptr});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(hosted(**opened).stop("user-stop"));
    // No note was played, so the host is drained at once even without callbacks. That rules out
    // the undrained error and leaves the silent device as the first problem.
    ASSERT_TRUE(hosted(**opened).drained());
    Finished done = std::move(**opened).finish(std::nullopt);
    EXPECT_EQ(done.report["error"], std::string(never_called));
    EXPECT_EQ(done.report["capture"]["frames"], 0);
    // With nothing captured the hash stays at the starting value of 64-bit FNV-1a, which is the
    // hash of no bytes.
    EXPECT_EQ(done.report["capture"]["fnv1a64"], "cbf29ce484222325");
    EXPECT_EQ(done.report["capture"]["peak"], 0.0);
    // Zero frames must give a plain 0.0; dividing by the frame count would produce NaN.
    EXPECT_EQ(done.report["capture"]["rms"], 0.0);
  }
  // An earlier error stays.
  {
    Opened o = open_on(virtual_layer());
    ASSERT_NE(o.session, nullptr);
    // This session is just as undrained as the first one, yet the error passed in wins over the
    // one `finish` would find.
    Finished done = std::move(*o.session).finish(std::string("earlier"));
    EXPECT_EQ(done.report["error"], "earlier");
    EXPECT_EQ(done.report["success"], false);
  }
}

TEST(DeviceSession, TheReportKeepsItsKeysInOrder) {
  Opened o = open_on(virtual_layer());
  ASSERT_NE(o.session, nullptr);
  Finished done = std::move(*o.session).finish(std::nullopt);
  std::vector<std::string> keys;
  // `items()` walks the keys in stored order, so this holds only with a JSON type that keeps
  // insertion order; a sorted one would start with "audioPressure". A key added to the report must
  // be added below at the same place.
  for (const auto& [k, v] : done.report.items()) keys.push_back(k);
  const std::vector<std::string> expected{"version", "kind",     "success",    "error",         "scope",
                                          "device",  "graph",    "capture",    "clock",         "completion",
                                          "cleanup", "events",   "commands",   "audioPressure", "traceRetention",
                                          "looper",  "instruments"};
  EXPECT_EQ(keys, expected);
}

}  // namespace
