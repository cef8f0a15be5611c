// The output backend over the scripted virtual device (and ALSA's null PCM
// where alsa-lib defines it): choosing a device and configuration, opening
// streams, and handing the renderer to a stream's callback and back.
#include "native-audio/src/device/native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "platform/src/audio/alsa_backend.h"
#include "platform/src/audio/virtual_backend.h"
#include "test-support/src/host/fake_glue.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace vorn_native_audio::device;
using namespace std::chrono_literals;
using vorn_platform::audio::BufferRange;
using vorn_platform::audio::DefaultConfig;
using vorn_platform::audio::ErrorKind;
using vorn_platform::audio::OutputConfig;
using vorn_platform::audio::SampleFormat;
using vorn_platform::audio::VirtualBackend;
using vorn_platform::audio::VirtualDevice;
using vorn_test::host::FakeGlue;
using vorn_test::host::FakeRenderer;
using vorn_test::host::GlueCounters;

// Scheduling calls that report success and change nothing, so streams start without needing
// real-time rights. The table is static because the function hands out a reference to it.
const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// The layer and the counters are declared before the output because members are built in that
// order and the output is made from both. The counters are shared with the glue, so a test can
// watch what the stream's callback does from its own thread.
struct Rig {
  std::shared_ptr<VirtualBackend> layer = std::make_shared<VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting());
  std::shared_ptr<GlueCounters> counters = std::make_shared<GlueCounters>();
  Native<FakeGlue> native{layer, counters, output_worker::RenderMode{}};

  // Waits (generously) for `ready`.
  template <class F>
  static bool eventually(F ready) {
    // The condition is polled about once a millisecond, so a passing test waits hardly longer than
    // it must; the 20 s are spent only on a failure. The steady clock keeps changes of the system
    // time out of it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Fills in the names and leaves the rest at the defaults. The output side knows the device as
// "virtual:" followed by `name`.
VirtualDevice device_named(std::string name, std::string display) {
  VirtualDevice d;
  d.name = std::move(name);
  d.display_name = std::move(display);
  return d;
}

TEST(Native, TheDefaultConfigurationWinsAtTheSessionRateElseTheFirstListedThatCoversIt) {
  Rig rig;
  VirtualDevice d = device_named("dac", "DAC");
  d.configs = {{4, 8'000, 192'000, SampleFormat::I16, BufferRange{32, 8'192}},
               {2, 44'100, 96'000, SampleFormat::F32, BufferRange{64, 4'096}}};
  d.default_config = {2, 48'000, SampleFormat::F32, BufferRange{64, 4'096}};
  rig.layer->set_devices({d});
  // Looked up once and used throughout: the handle reflects each later set_devices, so the same
  // device can be given new properties.
  auto device = rig.layer->find("virtual:dac");

  // The first listed configuration also covers 48 kHz, but the default has that very rate and goes
  // first.
  auto at48 = choose_config(*device, 48'000);
  ASSERT_TRUE(at48);
  EXPECT_EQ(*at48, (ChosenConfig{2, SampleFormat::F32, BufferRange{64, 4'096}}));
  // The default is at 48 kHz and drops out. Both listed ranges reach 96 kHz, so the order of the
  // list decides, not the channel count or the format.
  auto at96 = choose_config(*device, 96'000);
  ASSERT_TRUE(at96);
  EXPECT_EQ(*at96, (ChosenConfig{4, SampleFormat::I16, BufferRange{32, 8'192}})) << "the first listed that covers 96 kHz";
  EXPECT_EQ(choose_config(*device, 200'000).error(), no_session_rate);

  // The first entry covers the rate but is passed over for its 33 channels. Asking for 44.1 kHz
  // keeps the 48 kHz default out of the choice.
  d.configs = {{33, 8'000, 192'000, SampleFormat::F32, std::nullopt}, {2, 8'000, 192'000, SampleFormat::U16, std::nullopt}};
  rig.layer->set_devices({d});
  EXPECT_EQ(choose_config(*device, 44'100)->format, SampleFormat::U16) << "33 channels were taken";
  // The default matches the rate and is refused for having no channels; the search does not go on
  // to the listed U16 configuration, though that one covers 48 kHz.
  d.default_config.channels = 0;
  rig.layer->set_devices({d});
  EXPECT_EQ(choose_config(*device, 48'000).error(), unsupported_channels);
  // The zero channels are still set from the step before: failing to read the default is reported
  // ahead of what it contains.
  d.default_config_error = "Device is gone.";
  rig.layer->set_devices({d});
  EXPECT_EQ(choose_config(*device, 48'000).error(), "Output configuration: Device is gone.");
  // The default must be readable again, or its error would hide the one from the list. 44.1 kHz
  // then forces the list to be read.
  d.default_config_error.reset();
  d.configs_error = "No list.";
  rig.layer->set_devices({d});
  EXPECT_EQ(choose_config(*device, 44'100).error(), "Output configurations: No list.");
}

TEST(Native, TheBufferSizeFollowsTheRequestScaledToTheRate) {
  struct Case {
    std::optional<BufferRange> range;
    std::uint32_t requested, rate;
    InputBuffer want;
  };
  const BufferRange wide{64, 4'096};
  // The request scales with rate / 48000: 256 at 44.1 kHz is 235.2 and gives 256, and 1024 at 384
  // kHz would be 8192 but stops at 4096. A request of 100, which is not an accepted size, gives
  // 256. Where the range is missing or leaves the size out, the frames are still worked out and
  // just the flag is false.
  const Case cases[] = {{wide, 256, 48'000, {true, 256}},    {wide, 256, 44'100, {true, 256}},
                        {wide, 256, 96'000, {true, 512}},    {wide, 100, 48'000, {true, 256}},
                        {wide, 128, 8'000, {true, 64}},      {wide, 1'024, 192'000, {true, 4'096}},
                        {wide, 1'024, 384'000, {true, 4'096}}, {std::nullopt, 256, 48'000, {false, 256}},
                        {BufferRange{512, 512}, 256, 48'000, {false, 256}}, {wide, 256, 0, {true, 64}}};
  for (const Case& c : cases) {
    EXPECT_EQ(buffer_size_for(c.range, c.requested, c.rate), c.want) << c.requested << " at " << c.rate;
  }
}

TEST(Native, PrepareOpensTheDefaultAtTheSessionRateAndDescribesIt) {
  Rig rig;
  VirtualDevice d = device_named("default", "Virtual output");
  // Adds a 96 kHz configuration so that the session rate can be met from the list.
  d.configs.push_back({2, 96'000, 96'000, SampleFormat::F32, BufferRange{64, 4'096}});
  rig.layer->set_devices({d});
  EXPECT_EQ(rig.native.default_name(), "Virtual output");
  auto prepared = rig.native.prepare(std::nullopt, 96'000, 256);
  ASSERT_TRUE(prepared) << prepared.error();
  // 256 requested frames become 512 at 96 kHz, which keeps the buffer's duration.
  EXPECT_EQ((*prepared)->info(), (OutputInfo{"Virtual output", "F32", 512, 512, 96'000, 2}));
  // The count comes from the running stream on another thread, hence the wait. It shows the size
  // in real use, not just the size asked for.
  ASSERT_TRUE(Rig::eventually([&] { return (*prepared)->notices()->frames.load() == 512; }));
}

TEST(Native, ADeviceThatCannotTellItsBufferSizesOpensWithItsOwn) {
  Rig rig;
  VirtualDevice d = device_named("default", "Virtual output");
  // Neither the default nor the listed configuration gives a range, so no fixed size can be known
  // to fit and the device keeps its own.
  d.default_config.buffer.reset();
  d.configs = {{2, 48'000, 48'000, SampleFormat::F32, std::nullopt}};
  d.default_buffer = 480;
  rig.layer->set_devices({d});
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared) << prepared.error();
  // The description leaves the size empty instead of repeating the 256 that was requested; the
  // real 480 is learned from the stream.
  EXPECT_EQ((*prepared)->info().buffer, std::nullopt);
  EXPECT_EQ((*prepared)->info().buffer_frames, std::nullopt);
  ASSERT_TRUE(Rig::eventually([&] { return (*prepared)->notices()->frames.load() == 480; }));
}

TEST(Native, ARefusedFixedSizeIsAskedOnceMoreAsTheDevicesOwnThenTheSecondTextIsTheAnswer) {
  Rig rig;
  // The refusal is tied to 256 frames, so the second attempt, which names no size, goes through.
  rig.layer->refuse_builds("The device refused 256 frames.", 256);
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)->info().buffer, std::nullopt);
  // 512 is the virtual device's own size here, which proves that the second request was the one
  // that opened.
  ASSERT_TRUE(Rig::eventually([&] { return (*prepared)->notices()->frames.load() == 512; }));
  // Closes the first stream, so that the count of live streams at the end speaks for the failed
  // attempt alone.
  prepared->reset();

  // Without a size the refusal covers both attempts.
  rig.layer->refuse_builds("The device is busy.");
  EXPECT_EQ(rig.native.prepare(std::nullopt, 48'000, 256).error(), "Open output: The device is busy.");
  EXPECT_EQ(rig.layer->live_streams(), 0u);
}

TEST(Native, AStalledBuildIsAwaitedAndOneThatNeverComesTimesOut) {
  Rig rig;
  rig.layer->stall_builds(true);
  // prepare() blocks while the build is stalled, so it runs on another thread and this one lifts
  // the stall.
  auto pending = std::async(std::launch::async, [&] { return rig.native.prepare(std::nullopt, 48'000, 256).has_value(); });
  std::this_thread::sleep_for(100ms);
  rig.layer->stall_builds(false);
  EXPECT_TRUE(pending.get()) << "a build that took 100 ms was given up";

  rig.layer->stall_builds(true);
  // The plan is made by hand to bring its own 20 ms limit; through prepare() the test would have
  // to sit out the normal one, which is longer than the 100 ms tried above.
  output_worker::StreamPlan<FakeGlue> plan{rig.layer->default_output(), 2, 48'000, SampleFormat::F32, rig.counters,
                                           {}, nullptr, 20ms};
  EXPECT_EQ(output_worker::build_stream(plan, 256).error(), "Open output: The output stream was not ready in time.");
}

TEST(Native, OnlyListedIdentifiersAndTheDefaultReachTheDeviceLayer) {
  Rig rig;
  rig.layer->add_device(device_named("usb", "USB speakers"));
  struct Case {
    std::optional<std::string> id;
    std::string_view error;
  };
  // Two kinds of refusal: an identifier with a bad form, an empty remainder or too great a length
  // is invalid, while a well-formed one has to be in the device list. The ALSA entry has a valid
  // form, but ALSA names can carry parameters such as a file to write, so being listed is what
  // counts.
  const Case cases[] = {{"rm -rf /", invalid_identity},
                        {"", invalid_identity},
                        {"alsa:", invalid_identity},
                        {"alsa:file:FILE=/home/user/notes.txt,FORMAT=raw", no_longer_connected},
                        {"virtual:gone", no_longer_connected},
                        {"virtual:" + std::string(1'100, 'x'), invalid_identity}};
  for (const Case& c : cases) EXPECT_EQ(rig.native.prepare(c.id, 48'000, 256).error(), c.error) << c.id->substr(0, 30);
  // None of the refusals got as far as building a stream.
  EXPECT_EQ(rig.layer->builds(), 0u);
  auto usb = rig.native.prepare("virtual:usb", 48'000, 256);
  ASSERT_TRUE(usb) << usb.error();
  EXPECT_EQ((*usb)->info().name, "USB speakers");
  // The USB device is still listed, but without a default no other device is chosen in its place.
  rig.layer->set_default(std::nullopt);
  EXPECT_EQ(rig.native.prepare(std::nullopt, 48'000, 256).error(), no_system_output);
  EXPECT_EQ(rig.native.default_name(), std::nullopt);
}

TEST(Native, ConnectedLooksUpTheIdentifierOrTheDefaultsNameAndTrustsAnUnreadableList) {
  Rig rig;
  rig.layer->add_device(device_named("usb", "USB speakers"));
  // With an identifier the name is ignored, in both directions: a wrong name does no harm here,
  // and a right name does not help the missing identifier below.
  EXPECT_TRUE(rig.native.connected("virtual:usb", "anything"));
  EXPECT_FALSE(rig.native.connected("virtual:gone", "USB speakers"));
  EXPECT_FALSE(rig.native.connected("nonsense", "USB speakers"));
  EXPECT_TRUE(rig.native.connected(std::nullopt, "USB speakers"));
  // Names are compared exactly, so one trailing space makes a different device.
  EXPECT_FALSE(rig.native.connected(std::nullopt, "USB speakers "));
  rig.layer->fail_list("Unreadable.");
  // A list that cannot be read says nothing about the device, so the answer stays "connected" and
  // a listing error is not taken for an unplugged output.
  EXPECT_TRUE(rig.native.connected(std::nullopt, "Anything at all"));
}

TEST(Native, TheRendererGoesToTheCallbackAndComesBackByDetachAndClose) {
  Rig rig;
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared);
  Prepared<FakeGlue>& stream = **prepared;

  // The answer has two layers: the outer one tells whether the detach worked, the inner one
  // whether there was a renderer to give back.
  auto none = stream.detach();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a stream that never got the renderer answered one";

  // attach() answers with the renderer when it could not hand it over, so an empty answer means
  // that it was accepted.
  EXPECT_FALSE(stream.attach(FakeRenderer{7}).has_value());
  EXPECT_TRUE(stream.notices()->attached.load());
  // Three renders show that the callback has taken the renderer out of the slot.
  ASSERT_TRUE(Rig::eventually([&] { return rig.counters->renders.load() >= 3; }));
  auto back = stream.detach();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->id, 7);
  EXPECT_FALSE(stream.notices()->attached.load());
  const std::uint64_t renders = rig.counters->renders.load();
  const std::uint64_t guards = rig.counters->guards.load();
  // Guards are still counted by callbacks that hold no renderer. Three more of them prove that the
  // stream is running, and without that an unchanged render count would mean nothing.
  ASSERT_TRUE(Rig::eventually([&] { return rig.counters->guards.load() >= guards + 3; })) << "the stream stopped";
  EXPECT_LE(rig.counters->renders.load(), renders) << "a detached stream kept rendering";

  // The same renderer goes back to the same stream: a detach that was answered leaves the stream
  // open for another attach.
  EXPECT_FALSE(stream.attach(std::move(**back)).has_value());
  ASSERT_TRUE(Rig::eventually([&] { return rig.counters->renders.load() > renders; }));
  auto closed = stream.close();
  ASSERT_TRUE(closed && closed->has_value());
  EXPECT_EQ((*closed)->id, 7);
  EXPECT_EQ(rig.layer->live_streams(), 0u);
  // Closing twice is allowed; the second time there is nothing left to return.
  auto again = stream.close();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(Native, AFullLeaseSlotHandsTheRendererBackAndCloseStillReturnsTheWaitingOne) {
  Rig rig;
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared);
  Prepared<FakeGlue>& stream = **prepared;
  // A stream that calls back no more never takes the lease out of its slot.
  rig.layer->unplug("default");
  // This lease stays in the slot, which has room for one, so the next attach fails.
  EXPECT_FALSE(stream.attach(FakeRenderer{1}).has_value());
  // The renderer is moved into the call, so it has to come back in the answer or the caller would
  // lose it.
  auto refused = stream.attach(FakeRenderer{2});
  ASSERT_TRUE(refused.has_value()) << "the renderer was lost in a full slot";
  EXPECT_EQ(refused->id, 2);
  EXPECT_EQ(stream.notices()->error.load(), 2u);
  // close() finds the first lease still waiting in the slot and returns its renderer, although no
  // callback ever held it.
  auto closed = stream.close();
  ASSERT_TRUE(closed && closed->has_value());
  EXPECT_EQ((*closed)->id, 1);
}

TEST(Native, ADetachThatGetsNothingBackFallsBackToClose) {
  Rig rig;
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared);
  Prepared<FakeGlue>& stream = **prepared;
  rig.layer->delay_callbacks(0);
  rig.layer->unplug("default");  // the lease stays in the slot: nothing answers the detach
  EXPECT_FALSE(stream.attach(FakeRenderer{3}).has_value());
  auto back = stream.detach();  // 500 ms, then close: the slot's lease comes back with the stream
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->id, 3);
  // After this fallback the stream is gone, unlike after an answered detach, so the renderer needs
  // a new stream to play on.
  EXPECT_EQ(rig.layer->live_streams(), 0u);
}

TEST(Native, StreamErrorsReachTheNoticesThroughTheLayer) {
  Rig rig;
  auto prepared = rig.native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE((*prepared)->attach(FakeRenderer{1}).has_value());
  // An xrun and a device change have counters of their own, while a lost device or an invalidated
  // stream ends up in the error notice.
  rig.layer->inject("default", ErrorKind::Xrun);
  rig.layer->inject("default", ErrorKind::DeviceChanged);
  rig.layer->inject("default", ErrorKind::DeviceNotAvailable);
  rig.layer->inject("default", ErrorKind::StreamInvalidated);
  const auto& notices = *(*prepared)->notices();
  // These are read without waiting: the notices are in place when inject() returns.
  EXPECT_EQ(notices.xruns.load(), 1u);
  EXPECT_EQ(notices.device_changes.load(), 1u);
  EXPECT_EQ(notices.error.load(), 2u);
  // Four errors but three ends of the beep, so not every kind of error ends it.
  EXPECT_EQ(rig.counters->beep_ends.load(), 3u);
  // This one is raised later by the running stream, so it has to be waited for.
  ASSERT_TRUE(Rig::eventually([&] { return rig.counters->gate_failed.load() > 0; }));
  // A stream that has failed still gives its renderer back.
  auto back = (*prepared)->close();
  ASSERT_TRUE(back && back->has_value());
}

TEST(OutputDevices, TheFirst128OutputsWithTheDefaultMarked) {
  Rig rig;
  std::vector<VirtualDevice> devices;
  VirtualDevice input = device_named("mic", "Microphone");
  // The input stands first in the list, so it would show up at the front or use up one of the 128
  // places if inputs were counted.
  input.output = false;
  devices.push_back(input);
  // 130 outputs, two more than are listed: d128 and d129 fall off the end.
  for (int i = 0; i < 130; ++i) devices.push_back(device_named("d" + std::to_string(i), "Device " + std::to_string(i)));
  rig.layer->set_devices(devices);
  // With the input left out, d5 stands at index 5, and the loop below checks that no other entry
  // is marked.
  rig.layer->set_default("d5");
  auto listed = output_devices(*rig.layer);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 128u);
  EXPECT_EQ(listed->front(), (OutputDevice{"virtual:d0", "Device 0", false}));
  EXPECT_EQ(listed->back().id, "virtual:d127");
  EXPECT_TRUE((*listed)[5].is_default);
  for (std::size_t i = 0; i < listed->size(); ++i) EXPECT_EQ((*listed)[i].is_default, i == 5) << i;
  rig.layer->fail_list("The list is unreadable.");
  EXPECT_EQ(output_devices(*rig.layer).error(), "List audio outputs: The list is unreadable.");
}

TEST(Native, AlsasNullPcmPlaysTheLentRenderer) {
  // Whether this PCM exists depends on the machine's alsa-lib configuration, so the test is
  // skipped where it cannot be opened.
  if (!vorn_platform::audio::AlsaBackend::opens("null")) GTEST_SKIP() << "alsa-lib cannot open its \"null\" PCM here";
  auto counters = std::make_shared<GlueCounters>();
  Native<FakeGlue> native(std::make_shared<vorn_platform::audio::AlsaBackend>("null", granting()), counters, {});
  auto prepared = native.prepare(std::nullopt, 48'000, 256);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)->info().sample_format, "F32");
  EXPECT_EQ((*prepared)->info().buffer, 256u);
  EXPECT_FALSE((*prepared)->attach(FakeRenderer{4}).has_value());
  ASSERT_TRUE(Rig::eventually([&] { return counters->renders.load() >= 4; }));
  // The size seen by the callback is compared as well, because the description above could merely
  // repeat the request.
  EXPECT_EQ(counters->callback_frames.load(), 256u);
  auto back = (*prepared)->close();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->id, 4);
}

TEST(SystemLayer, TheVirtualDevicesSinkIsAFloatWavOfWhatPlayedOverAnEarlierRunsFile) {
  // The choice is read once per process: this is the only test that asks for it.
  vorn_test::TempFolder folder;
  const auto wav = folder / "out.wav";
  // An earlier run's file, longer than this one's header: written over whole.
  vorn_test::write_file(wav, std::string(100'000, 'x'));
  ::setenv("VORN_AUDIO_OUTPUT", "virtual", 1);
  ::setenv("VORN_VIRTUAL_OUTPUT_WAV", wav.c_str(), 1);
  auto counters = std::make_shared<GlueCounters>();
  {
    // Both environment variables must be set before this call, since it is what reads them.
    Native<FakeGlue> native(system_layer(), counters, {});
    auto prepared = native.prepare(std::nullopt, 48'000, 256);
    ASSERT_TRUE(prepared) << prepared.error();
    // The renderer's level of 0.25 has an exact float value, so the samples in the file can be
    // compared without a tolerance.
    EXPECT_FALSE((*prepared)->attach(FakeRenderer{1, 0.25f}).has_value());
    ASSERT_TRUE(Rig::eventually([&] { return counters->renders.load() >= 4; }));
    auto back = (*prepared)->close();
    ASSERT_TRUE(back && back->has_value());
  }  // the last owner of the device finishes the file
  const std::vector<char> bytes = [&] {
    std::ifstream in(wav, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // The samples start at byte 56. The check also keeps the unsigned subtraction below from
  // wrapping around on a short file.
  ASSERT_GT(bytes.size(), 56u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Copied byte by byte because the offset need not be aligned for a 32-bit read.
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  // The RIFF size counts the bytes after the first eight. Anything left of the 100,000 bytes
  // written earlier would make the file longer than its header says.
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(std::string(&bytes[8], 4), "WAVE");
  // Byte 24 of a WAV header is where the sample rate stands.
  EXPECT_EQ(u32(24), 48'000u);
  const std::size_t samples = (bytes.size() - 56) / 4;
  // 256 frames of two channels are 512 samples.
  EXPECT_EQ(samples % 512, 0u) << "the file holds whole 256-frame buffers";
  std::size_t rendered = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    float s = 0;
    std::memcpy(&s, &bytes[56 + 4 * i], 4);
    // Zeros are expected too: the stream also runs while it holds no renderer. Any other value
    // would mean a sample damaged on its way to the file.
    ASSERT_TRUE(s == 0.0f || s == 0.25f) << "sample " << i << " is " << s;
    rendered += s == 0.25f ? 1 : 0;
  }
  // At least four renders were waited for, each filling 512 samples.
  EXPECT_GE(rendered, 4u * 512u) << "every rendered buffer reached the sink";
}

// Where the sink cannot be written the stream is refused with a sentence
// naming the file, never opened without it.
TEST(SystemLayer, AWavSinkThatCannotBeWrittenRefusesTheStreamNamingItsFile) {
  vorn_test::TempFolder folder;
  const auto fifo = folder / "pipe.wav";
  // Opening a pipe for writing normally waits for a reader, and there is none here, so the sink
  // has to refuse it rather than hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder / "dir.wav");
  // Three different obstacles: a parent folder that does not exist, a pipe and a directory.
  for (const auto& path : {folder / "missing" / "out.wav", fifo, folder / "dir.wav"}) {
    SCOPED_TRACE(path.string());
    // The sink is passed in directly because the system layer reads its choice once per process
    // and could not take three paths.
    auto layer = std::make_shared<VirtualBackend>(wav_sink(path), granting());
    auto counters = std::make_shared<GlueCounters>();
    Native<FakeGlue> native(layer, counters, {});
    auto prepared = native.prepare(std::nullopt, 48'000, 256);
    // Building the layer raises no error; the refusal comes when a stream is opened.
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find("The virtual output cannot write its WAV file"), std::string::npos)
        << prepared.error();
    EXPECT_NE(prepared.error().find(path.string()), std::string::npos) << prepared.error();
  }
}

}  // namespace
