// ALSA capture through alsa-lib's `null` PCM and a `file` PCM reading a raw
// file, defined in a temporary ~/.asoundrc: no sound card needed. Where
// alsa-lib cannot open `null` here, the tests say so and skip.
#include "platform/src/audio_input/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace {

using namespace vorn_platform::audio_input;

// Filled by `Collect` and `Errors` on the stream's side and read by the test. All three hold it
// through a `shared_ptr`, so it outlives the stream that owns the callbacks.
struct Captured {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  std::vector<Timing> timings;
  std::vector<StreamError> errors;

  // `ready` runs with the mutex held and must not lock it again. The result is false if the
  // condition still fails after 20 seconds. The mutex is free again on return, so more buffers may
  // arrive before the caller locks it.
  template <class F>
  bool wait_for(F ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready(*this); });
  }
};

// Has one overload for each sample format and turns them all into floats with full scale at 1, so
// the tests compare values without regard to the stream's format.
class Collect final : public DataCallback {
 public:
  explicit Collect(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void input(std::span<const float> s, std::uint16_t, const Timing& t) noexcept override { keep(s, t, 1.0f); }
  void input(std::span<const std::int32_t> s, std::uint16_t, const Timing& t) noexcept override {
    keep(s, t, 2'147'483'648.0f);
  }
  void input(std::span<const std::int16_t> s, std::uint16_t, const Timing& t) noexcept override {
    keep(s, t, 32'768.0f);
  }
  void input(std::span<const std::uint16_t> s, std::uint16_t, const Timing& t) noexcept override {
    std::lock_guard lock(c_->mutex);
    // Unsigned samples have their zero in the middle: 0 becomes -1, 32,768 becomes 0 and 65,535
    // just under 1. They need the shift as well as the scale, so `keep()` does not serve them.
    for (auto x : s) c_->samples.push_back((static_cast<float>(x) - 32'768.0f) / 32'768.0f);
    c_->timings.push_back(t);
    c_->changed.notify_all();
  }

 private:
  // Stores the samples and their timing under one lock, so a waiting test never sees a buffer
  // without its time.
  template <class S>
  void keep(std::span<const S> s, const Timing& t, float scale) {
    std::lock_guard lock(c_->mutex);
    for (auto x : s) c_->samples.push_back(static_cast<float>(x) / scale);
    c_->timings.push_back(t);
    c_->changed.notify_all();
  }
  std::shared_ptr<Captured> c_;
};

class Errors final : public ErrorCallback {
 public:
  explicit Errors(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void error(const StreamError& e) noexcept override {
    std::lock_guard lock(c_->mutex);
    c_->errors.push_back(e);
    c_->changed.notify_all();
  }

 private:
  std::shared_ptr<Captured> c_;
};

// A home folder whose .asoundrc defines the test PCM `vorntest`: a `file`
// PCM over `null` that captures the raw 16-bit mono `in.raw`.
class AlsaInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    infile_ = home_ / "in.raw";
    std::string raw;
    for (int i = 0; i < 3'000; ++i) {
      // A ramp in steps of 37 that wraps: sample 0 is -10,000, sample 540 is 9,980 and sample 541
      // is -9,983. Neighbours differ, so a lost or repeated sample shows, and the range fits 16
      // bits.
      const auto v = static_cast<std::int16_t>((i * 37) % 20'000 - 10'000);
      // Low byte first: -10,000 is 0xD8F0 and is written as F0, D8.
      raw.push_back(static_cast<char>(v & 0xFF));
      raw.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    // Both files must exist before the configuration is dropped below, because the next ALSA call
    // loads it anew from the new HOME.
    vorn_test::write_file(infile_, raw);
    vorn_test::write_file(home_ / ".asoundrc",
                          "pcm.vorntest {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                              infile_.string() +
                              "\"\n  format \"raw\"\n  hint { show on description \"VORN test input\" }\n}\n");
    ::setenv("HOME", home_.path.c_str(), 1);
    // alsa-lib reads ~/.asoundrc once per configuration load.
    snd_config_update_free_global();
  }
  void TearDown() override {
    // A HOME that was unset or empty before the test ends up unset.
    if (old_home_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_home_.c_str(), 1);
    }
    // Without this, later tests in the process would still see `vorntest` from the cached
    // configuration, though its folder is gone.
    snd_config_update_free_global();
  }

  // Destroyed with the fixture, after `TearDown()` has pointed HOME away from it.
  vorn_test::TempFolder home_;
  std::filesystem::path infile_;
  std::string old_home_;
};

// A macro because `GTEST_SKIP()` returns from the function it stands in; inside a helper it would
// end only the helper and the test would go on.
#define SKIP_WITHOUT_NULL_PCM() \
  if (!AlsaBackend::opens("null")) GTEST_SKIP() << "alsa-lib cannot open its \"null\" PCM for capture here"

TEST_F(AlsaInput, TheHintedFilePcmIsListedWithItsDescriptionAndDeliversItsFileInOrder) {
  SKIP_WITHOUT_NULL_PCM();
  AlsaBackend backend("null");
  auto devices = backend.devices();
  ASSERT_TRUE(devices) << devices.error();
  std::shared_ptr<Device> test;
  for (const auto& d : *devices) {
    if (d->id() == "alsa:vorntest") test = d;
  }
  ASSERT_NE(test, nullptr) << "the hinted PCM is not listed";
  EXPECT_EQ(test->name(), "VORN test input");
  ASSERT_NE(backend.find("alsa:vorntest"), nullptr);

  auto c = std::make_shared<Captured>();
  // Asks for the raw file's own layout, 16-bit mono, so the samples can be compared one to one
  // with the ramp.
  auto stream = test->build_input_stream({1, 48'000, 256}, SampleFormat::I16, std::make_unique<Collect>(c),
                                         std::make_unique<Errors>(c));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // At 256 frames a buffer, 3,000 samples are reached in the twelfth, which brings the total to
  // 3,072. Only the first 3,000 are compared.
  ASSERT_TRUE(c->wait_for([](Captured& k) { return k.samples.size() >= 3'000; }));
  // The stream goes before the lock is taken, since a callback still running needs that mutex to
  // finish.
  stream->reset();
  std::lock_guard lock(c->mutex);
  for (int i = 0; i < 3'000; ++i) {
    const float want = static_cast<float>((i * 37) % 20'000 - 10'000) / 32'768.0f;
    // Allows a difference of one 16-bit step.
    ASSERT_NEAR(c->samples[i], want, 1.0f / 32'768.0f) << "sample " << i;
  }
  for (std::size_t k = 1; k < c->timings.size(); ++k) {
    // Capture times must strictly rise, and no buffer may claim to be captured after its callback
    // began.
    ASSERT_GT(c->timings[k].capture_ns, c->timings[k - 1].capture_ns) << "buffer " << k;
    ASSERT_LE(c->timings[k].capture_ns, c->timings[k].callback_ns) << "buffer " << k;
  }
  EXPECT_TRUE(c->errors.empty());
}

TEST_F(AlsaInput, TheNullPcmOpensAsTheDefaultAndCapturesSilencePacedByTheClock) {
  SKIP_WITHOUT_NULL_PCM();
  AlsaBackend backend("null");
  auto device = backend.default_input();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->id(), "alsa:null");
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->format, SampleFormat::F32);
  EXPECT_EQ(config->rate, 48'000u);
  EXPECT_GE(config->channels, 1u);
  auto c = std::make_shared<Captured>();
  // The channel count is taken from the device's own default, as the test fixes only the rate and
  // the format.
  auto stream = device->build_input_stream({config->channels, config->rate, 256}, config->format,
                                           std::make_unique<Collect>(c), std::make_unique<Errors>(c));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(c->wait_for([](Captured& k) { return k.timings.size() >= 8; }));
  stream->reset();
  std::lock_guard lock(c->mutex);
  const std::int64_t period = 256'000'000'000LL / 48'000;
  for (std::size_t k = 1; k < 8; ++k) {
    // One period of slack is allowed: buffer 7 must come at least 6 periods, 31,999,998 ns, after
    // buffer 0.
    EXPECT_GE(c->timings[k].callback_ns - c->timings[0].callback_ns, static_cast<std::int64_t>(k - 1) * period)
        << "the null PCM was read ahead of the clock at buffer " << k;
  }
  for (float s : c->samples) ASSERT_EQ(s, 0.0f);
}

TEST_F(AlsaInput, AnUnlistedIdentifierIsNoDeviceAndOpensNothing) {
  SKIP_WITHOUT_NULL_PCM();
  AlsaBackend backend("null");
  const auto written = home_ / "x.raw";
  // alsa-lib would accept the first two as PCM names with arguments and open a `file` PCM that
  // writes to `written`. `find()` must therefore match against the list and not try the name out.
  for (const std::string& id : {"alsa:file:'" + written.string() + "'",
                               "alsa:file:FILE=" + written.string() + ",FORMAT=raw", std::string("alsa:hw:99,0"),
                               std::string("virtual:default"), std::string("alsa:") + std::string(1'020, 'n')}) {
    SCOPED_TRACE(id.substr(0, 80));
    EXPECT_EQ(backend.find(id), nullptr);
  }
  // A null result alone would not show that nothing was opened on the way; the absent file does.
  EXPECT_FALSE(std::filesystem::exists(written)) << "an identifier from outside opened a PCM of its own";
  EXPECT_EQ(AlsaBackend("no-such-pcm").default_input(), nullptr);
}

TEST(AlsaInputFaults, ReadErrorsMapToTheirKinds) {
  struct Case {
    int code;
    ReadFault want;
  };
  // The flag is true only for the two codes reported as `Xrun`: -EPIPE, an overrun, and -ESTRPIPE,
  // a suspended stream. A device that is gone, a refused permission and an invalid argument all
  // carry false.
  for (const Case c : {Case{-EPIPE, {ErrorKind::Xrun, true}}, Case{-ESTRPIPE, {ErrorKind::Xrun, true}},
                       Case{-ENODEV, {ErrorKind::DeviceNotAvailable, false}},
                       Case{-EBADFD, {ErrorKind::DeviceNotAvailable, false}},
                       Case{-EIO, {ErrorKind::DeviceNotAvailable, false}},
                       Case{-EACCES, {ErrorKind::PermissionDenied, false}},
                       Case{-EINVAL, {ErrorKind::BackendError, false}}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(read_fault(c.code), c.want);
  }
  EXPECT_EQ(std::string(snd_strerror(-EACCES)), "Permission denied");
}

}  // namespace
