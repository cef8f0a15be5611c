/*
 * Runs the scripted audio backend through real streams and compares what reaches its callbacks,
 * sinks and error reports with what the script asked for. The stream tests open one with
 * `open_recorded`, wait on the shared `Record` until enough callbacks have come, then look at what
 * was kept. Callbacks run beside the test's own thread, so shared results are read under a mutex
 * or after the stream has been destroyed. The last two tests open no stream: they check which
 * device identifiers parse and how the system's backend is chosen.
 */
#include "platform/src/audio/virtual_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/src/audio/system.h"
#include "platform/tests/audio/recording.h"

namespace {

using namespace vorn_platform::audio;
using namespace vorn_platform::audio::testing;
using namespace std::chrono_literals;

// The granting scheduling matters to tests that count errors: under the refusing one a stream adds
// a `RealtimeDenied` report of its own.
VirtualBackend scripted() { return VirtualBackend({}, granting_scheduling()); }

// Shared by the test and the sink through a `shared_ptr`, so the samples can still be read after
// the stream and its sink are gone.
struct Collected {
  std::mutex mutex;
  std::vector<float> samples;
  std::uint16_t channels = 0;
  // Set by the sink factory alone, since `write()` is told the channel count but not the rate.
  std::uint32_t rate = 0;
};

class CollectingSink final : public Sink {
 public:
  explicit CollectingSink(std::shared_ptr<Collected> into) : into_(std::move(into)) {}
  // Appends rather than replaces, so the position of a sample tells which callback it came from.
  // The lock is needed because the test reads the same vector from another thread.
  void write(std::span<const float> s, std::uint16_t channels) noexcept override {
    std::lock_guard lock(into_->mutex);
    into_->samples.insert(into_->samples.end(), s.begin(), s.end());
    into_->channels = channels;
  }

 private:
  std::shared_ptr<Collected> into_;
};

TEST(VirtualBackend, TheDefaultDeviceIsStereoF32At48kWithBuffersOf64To4096) {
  VirtualBackend backend = scripted();
  auto device = backend.default_output();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->id(), "virtual:default");
  EXPECT_EQ(device->name(), "Virtual output");
  auto config = device->default_output_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (DefaultConfig{2, 48'000, SampleFormat::F32, BufferRange{64, 4'096}}));
  auto listed = backend.devices();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->id(), "virtual:default");
}

TEST(VirtualBackend, CallbacksArePacedByTheClockAndNeverRunAhead) {
  VirtualBackend backend = scripted();
  auto record = std::make_shared<Record>();
  auto stream = open_recorded(*backend.default_output(), {2, 48'000, 256}, SampleFormat::F32, record);
  ASSERT_TRUE(stream) << stream.error();
  // Being `constexpr`, `n` can be read in the lambda below without a capture. The 24 buffers span
  // 23 periods, about 123 ms.
  constexpr std::size_t n = 24;
  ASSERT_TRUE(record->wait_for([](Record& r) { return r.timings.size() >= n; }));
  stream->reset();
  std::lock_guard lock(record->mutex);
  // Buffers are due on absolute deadlines from the first: however late a
  // callback runs, buffer k never starts before k periods have passed.
  const std::int64_t period = 256'000'000'000LL / 48'000;
  // A period is 256 frames at 48 kHz, 5,333,333 ns after the division rounds down, so buffer 3 may
  // not start sooner than 15,999,999 ns after buffer 0. There is no upper limit, so a slow machine
  // does not fail the test.
  for (std::size_t k = 1; k < n; ++k) {
    EXPECT_GE(record->timings[k].callback_ns - record->timings[0].callback_ns, static_cast<std::int64_t>(k) * period)
        << "buffer " << k << " ran ahead of the clock";
    // Samples are counted over all channels: 256 frames of 2 channels make 512.
    EXPECT_EQ(record->samples[k], 512u);
    EXPECT_EQ(record->channels[k], 2u);
  }
}

TEST(VirtualBackend, TheSinkGetsEveryBufferAsF32AfterTheCallbackInEachFormat) {
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
  };
  for (const Case c : {Case{SampleFormat::F32, 2}, Case{SampleFormat::I16, 2}, Case{SampleFormat::U16, 1}}) {
    SCOPED_TRACE(std::string(format_name(c.format)) + " x" + std::to_string(c.channels));
    auto collected = std::make_shared<Collected>();
    // The factory is told the stream's rate and channel count and hands over a new sink. It holds
    // its own reference to `collected`, which the test reads later.
    VirtualBackend backend(
        [collected](std::uint32_t rate, std::uint16_t channels) -> std::unique_ptr<Sink> {
          collected->rate = rate;
          collected->channels = channels;
          return std::make_unique<CollectingSink>(collected);
        },
        granting_scheduling());
    VirtualDevice device;
    // Both rates are 48,000, so this device offers one rate, and only the format and channel count
    // under test.
    device.configs.push_back({c.channels, 48'000, 48'000, c.format, BufferRange{64, 4'096}});
    backend.set_devices({device});
    auto record = std::make_shared<Record>();
    auto stream = open_recorded(*backend.default_output(), {c.channels, 48'000, 64}, c.format, record);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(record->wait_for([](Record& r) { return r.timings.size() >= 5; }));
    stream->reset();  // joins: every buffer called back has reached the sink
    // Counted only after the stream has ended; a count taken earlier could miss callbacks whose
    // buffers are already in the sink.
    const std::size_t calls = record->calls();
    std::lock_guard lock(collected->mutex);
    EXPECT_EQ(collected->rate, 48'000u);
    // No buffer may be lost or written twice: 5 stereo callbacks of 64 frames must leave exactly
    // 640 samples.
    ASSERT_EQ(collected->samples.size(), calls * 64 * c.channels);
    for (std::size_t i = 0; i < collected->samples.size(); ++i) {
      // Callback k fills its whole buffer with `value_of(k)`. In stereo a buffer is 128 samples,
      // so sample 128 is the first of callback 1; in mono that is sample 64. The comparison is
      // exact, so the values must come through the I16 and U16 conversions unchanged.
      ASSERT_EQ(collected->samples[i], value_of(i / (64 * c.channels))) << "sample " << i;
    }
  }
}

TEST(VirtualBackend, ScriptedErrorsReachTheErrorCallbackAndAnUnplugEndsTheCallbacks) {
  VirtualBackend backend = scripted();
  auto record = std::make_shared<Record>();
  auto stream = open_recorded(*backend.default_output(), {2, 48'000, 64}, SampleFormat::F32, record);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(record->wait_for([](Record& r) { return !r.timings.empty(); }));
  // Relies on the error kinds being numbered from 0 without gaps. The script names the device
  // without the `virtual:` prefix that `find()` takes.
  for (std::size_t k = 0; k < error_kinds; ++k) backend.inject("default", static_cast<ErrorKind>(k));
  backend.inject("elsewhere", ErrorKind::Xrun);
  {
    // Nothing waits here, so `inject()` must have called the error callback before it returned.
    // The block releases the mutex before `unplug()` adds another error to the record.
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->errors.size(), error_kinds) << "an error for another device reached this stream";
    for (std::size_t k = 0; k < error_kinds; ++k) EXPECT_EQ(record->errors[k].kind, static_cast<ErrorKind>(k));
  }
  backend.unplug("default");
  // One came from the loop of injected kinds, the other from the unplug itself.
  EXPECT_EQ(count_kind(*record, ErrorKind::DeviceNotAvailable), 2u);
  EXPECT_EQ(backend.default_output(), nullptr);
  EXPECT_EQ(backend.find("virtual:default"), nullptr);
  // At most the callback already running when the device went finishes.
  const std::size_t at_unplug = record->calls();
  // A 64-frame buffer lasts about 1.3 ms, so a stream still running would make some 22 more
  // callbacks in this time.
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(record->calls(), at_unplug + 1);
  // An unplugged stream still counts as live until its owner destroys it.
  EXPECT_EQ(backend.live_streams(), 1u);
  stream->reset();
  EXPECT_EQ(backend.live_streams(), 0u);
  backend.inject("default", ErrorKind::Other);  // nothing left to call
}

TEST(VirtualBackend, ARefusedRealtimeClassIsReportedOnce) {
  VirtualBackend backend({}, refusing_scheduling());
  auto record = std::make_shared<Record>();
  auto stream = open_recorded(*backend.default_output(), {2, 48'000, 64}, SampleFormat::F32, record);
  ASSERT_TRUE(stream);
  // Waiting for three callbacks would expose a report repeated with each buffer.
  ASSERT_TRUE(record->wait_for([](Record& r) { return r.timings.size() >= 3; }));
  EXPECT_EQ(count_kind(*record, ErrorKind::RealtimeDenied), 1u);
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->errors.size(), 1u);
}

TEST(VirtualBackend, BuildsAreRefusedStalledOrCheckedAgainstTheConfigurations) {
  VirtualBackend backend = scripted();
  auto device = backend.default_output();
  auto record = std::make_shared<Record>();
  // Each result is a temporary, so a stream that does open is destroyed again at the end of its
  // statement.
  auto build = [&](StreamConfig config, std::chrono::nanoseconds timeout = 5s) {
    return open_recorded(*device, config, SampleFormat::F32, record, timeout);
  };

  // The device has one configuration, F32 at 48 kHz with 64 to 4,096 frames. These three requests
  // miss it by rate, by buffer size and by format.
  EXPECT_EQ(build({2, 44'100, 256}).error(), config_not_supported);
  EXPECT_EQ(build({2, 48'000, 8'192}).error(), config_not_supported);
  EXPECT_EQ(open_recorded(*device, {2, 48'000, 256}, SampleFormat::I16, record).error(), config_not_supported);

  // With a size the refusal covers only requests for that size; without one, as further down, it
  // covers every size until `std::nullopt` lifts it.
  backend.refuse_builds("Device is busy.", 512);
  EXPECT_EQ(build({2, 48'000, 512}).error(), "Device is busy.");
  EXPECT_TRUE(build({2, 48'000, std::nullopt}));  // the default size is another request
  backend.refuse_builds("Device is busy.");
  EXPECT_EQ(build({2, 48'000, 256}).error(), "Device is busy.");
  backend.refuse_builds(std::nullopt);

  backend.stall_builds(true);
  EXPECT_EQ(build({2, 48'000, 256}, 20ms).error(), build_timed_out);
  // `std::launch::async` makes the build run on its own thread. A deferred one would start only in
  // `get()`, after the stall is over, and could never have waited.
  auto waiting = std::async(std::launch::async, [&] { return build({2, 48'000, 256}, 60s).has_value(); });
  backend.stall_builds(false);
  EXPECT_TRUE(waiting.get());

  backend.unplug("default");
  // `device` was obtained before the unplug: an old handle stays usable but answers with this
  // error.
  EXPECT_EQ(build({2, 48'000, 256}).error(), virtual_device_gone);
  EXPECT_EQ(device->default_output_config().error(), virtual_device_gone);
}

TEST(VirtualBackend, TheScriptMovesTheDefaultAndFailsTheList) {
  VirtualBackend backend = scripted();
  VirtualDevice usb;
  usb.name = "usb";
  usb.display_name = "USB speakers";
  backend.add_device(usb);
  backend.set_default("usb");
  EXPECT_EQ(backend.default_output()->id(), "virtual:usb");
  EXPECT_EQ(backend.find("virtual:usb")->name(), "USB speakers");
  EXPECT_EQ(backend.find("virtual:nothing"), nullptr);
  EXPECT_EQ(backend.find("alsa:default"), nullptr);
  // Having no default is separate from having no devices: both stay in the list, as the count of 2
  // at the end shows.
  backend.set_default(std::nullopt);
  EXPECT_EQ(backend.default_output(), nullptr);

  backend.fail_list("The device list is unreadable.");
  EXPECT_EQ(backend.devices().error(), "The device list is unreadable.");
  backend.fail_list(std::nullopt);
  EXPECT_EQ(backend.devices()->size(), 2u);
}

TEST(DeviceLayer, IdentifiersAreVirtualOrAlsaNamesOfAtMost1024Bytes) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The limit counts the prefix: `alsa:` is 5 bytes, so 1,019 more make 1,024 and parse, while
  // 1,020 make 1,025 and do not.
  const Case cases[] = {{"virtual:default", true},
                        {"alsa:null", true},
                        {"virtual:", false},
                        {"alsa:", false},
                        {"default", false},
                        {"", false},
                        {"pulse:x", false},
                        {"alsa:" + std::string(1'019, 'n'), true},
                        {"alsa:" + std::string(1'020, 'n'), false}};
  for (const auto& c : cases) EXPECT_EQ(parses_as_device_id(c.text), c.parses) << c.text.size() << " " << c.text.substr(0, 20);
}

// The second argument is the probe for ALSA's default. A usable variable wins whatever the probe
// says, which is why `alsa:null` is paired with `fails`. A bare `alsa:` or an unknown word counts
// as no choice and leaves the decision to the probe.
TEST(DeviceLayer, TheSystemChoiceFollowsTheVariableThenWhetherAlsasDefaultOpens) {
  using Kind = BackendChoice::Kind;
  auto opens = [] { return true; };
  auto fails = [] { return false; };
  EXPECT_EQ(choose_backend("virtual", opens), (BackendChoice{Kind::Virtual, ""}));
  EXPECT_EQ(choose_backend("alsa:null", fails), (BackendChoice{Kind::Alsa, "null"}));
  // Only the leading `alsa:` is cut off; later colons, commas and equals signs belong to the PCM
  // name.
  EXPECT_EQ(choose_backend("alsa:file:FILE=/t/o.raw,FORMAT=raw", fails),
            (BackendChoice{Kind::Alsa, "file:FILE=/t/o.raw,FORMAT=raw"}));
  EXPECT_EQ(choose_backend(std::nullopt, opens), (BackendChoice{Kind::Alsa, "default"}));
  EXPECT_EQ(choose_backend(std::nullopt, fails), (BackendChoice{Kind::Virtual, ""}));
  EXPECT_EQ(choose_backend("alsa:", fails), (BackendChoice{Kind::Virtual, ""}));
  EXPECT_EQ(choose_backend("speakers", opens), (BackendChoice{Kind::Alsa, "default"}));
}

}  // namespace
