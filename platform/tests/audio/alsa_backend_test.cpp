// ALSA through its `null` and `file` PCMs, which need no sound card: where
// alsa-lib's configuration does not define them, the tests say so and skip.
#include "platform/src/audio/alsa_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/tests/audio/recording.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace vorn_platform::audio;
using namespace vorn_platform::audio::testing;

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself.
#define SKIP_WITHOUT_NULL_PCM() \
  if (!AlsaBackend::opens("null")) GTEST_SKIP() << "alsa-lib cannot open its \"null\" PCM here"

std::vector<char> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PCM names `aplay -L` prints (its lines that do not start with a space).
std::optional<std::vector<std::string>> aplay_names() {
  // `popen` starts a shell, so it succeeds even without aplay; the shell's exit status, read by
  // `pclose` below, tells that case apart.
  FILE* pipe = ::popen("aplay -L 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::string> names;
  char line[4'096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Indented lines are descriptions that belong to the name above them.
    if (!text.empty() && text[0] != ' ') names.push_back(text);
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  return names;
}

TEST(AlsaBackend, TheDevicesAreTheOutputPcmsAplayLists) {
  SKIP_WITHOUT_NULL_PCM();
  auto expected = aplay_names();
  if (!expected) GTEST_SKIP() << "aplay is not installed";
  AlsaBackend backend("null", granting_scheduling());
  auto devices = backend.devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> ids;
  for (const auto& d : *devices) ids.push_back(d->id());
  std::vector<std::string> want;
  for (const auto& n : *expected) want.push_back("alsa:" + n);
  // Compares the order as well as the names.
  EXPECT_EQ(ids, want);
  for (const auto& d : *devices) {
    EXPECT_FALSE(d->name().empty());
    EXPECT_EQ(d->name().find('\n'), std::string::npos) << "a description's later lines reached the name";
  }
}

TEST(AlsaBackend, OnlyListedPcmsAndTheDefaultAreFound) {
  SKIP_WITHOUT_NULL_PCM();
  vorn_test::TempFolder folder;
  AlsaBackend backend("null", granting_scheduling());
  ASSERT_NE(backend.default_output(), nullptr);
  EXPECT_EQ(backend.default_output()->id(), "alsa:null");
  EXPECT_NE(backend.find("alsa:null"), nullptr);
  const std::string file_pcm = "alsa:file:FILE=" + (folder / "x.raw").string() + ",FORMAT=raw";
  // The string names a PCM type with its arguments, which alsa-lib could open although no list
  // holds it; `find` must give null for it.
  EXPECT_EQ(backend.find(file_pcm), nullptr) << "an identifier from outside defined a PCM of its own";
  EXPECT_EQ(backend.find("virtual:default"), nullptr);
  // A default that alsa-lib does not know gives null rather than a device.
  EXPECT_EQ(AlsaBackend("no-such-pcm").default_output(), nullptr);
}

TEST(AlsaBackend, TheNullPcmOffersTheThreeFormatsAndPlaysPacedByTheClock) {
  SKIP_WITHOUT_NULL_PCM();
  AlsaBackend backend("null", granting_scheduling());
  auto device = backend.default_output();
  auto config = device->default_output_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->format, SampleFormat::F32);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->rate, 48'000u);
  ASSERT_TRUE(config->buffer.has_value());
  auto configs = device->output_configs();
  ASSERT_TRUE(configs) << configs.error();
  ASSERT_FALSE(configs->empty());
  // At most one entry for each pair of the three formats and 32 channel counts.
  EXPECT_LE(configs->size(), 3u * 32u);
  bool seen[3] = {};
  for (const auto& c : *configs) {
    EXPECT_GE(c.channels, 1u);
    EXPECT_LE(c.channels, 32u);
    EXPECT_LE(c.min_rate, 48'000u);
    EXPECT_GE(c.max_rate, 48'000u);
    // Slot 0 is F32, 1 is I16 and 2 is any other format, so all three set means each kind was
    // offered.
    seen[c.format == SampleFormat::F32 ? 0 : c.format == SampleFormat::I16 ? 1 : 2] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);

  auto record = std::make_shared<Record>();
  auto stream = open_recorded(*device, {2, 48'000, 256}, SampleFormat::F32, record);
  ASSERT_TRUE(stream) << stream.error();
  constexpr std::size_t n = 12;
  // Once this holds, indices 0 to 11 exist in every list, since a callback adds to all of them
  // under one lock.
  ASSERT_TRUE(record->wait_for([](Record& r) { return r.timings.size() >= n; }));
  stream->reset();
  std::lock_guard lock(record->mutex);
  // 256 frames at 48,000 a second last 5,333,333 ns; the division rounds down, so the bound is
  // never stricter than the real period.
  const std::int64_t period = 256'000'000'000LL / 48'000;
  for (std::size_t k = 1; k < n; ++k) {
    // 256 frames of two channels.
    EXPECT_EQ(record->samples[k], 512u);
    // Measured from the first callback, not the previous one, so a late callback followed by a
    // quick one still passes. Callback 3 may come no earlier than 15,999,999 ns after callback 0.
    EXPECT_GE(record->timings[k].callback_ns - record->timings[0].callback_ns, static_cast<std::int64_t>(k) * period)
        << "the null PCM took buffer " << k << " ahead of the clock";
    EXPECT_GE(record->timings[k].playback_ns, record->timings[k].callback_ns);
  }
  EXPECT_TRUE(record->errors.empty()) << error_kind_name(record->errors.front().kind);
}

TEST(AlsaBackend, TheFilePcmReceivesTheCallbacksSamplesInEachFormat) {
  SKIP_WITHOUT_NULL_PCM();
  struct Case {
    SampleFormat format;
    std::size_t bytes;
  };
  // The byte counts are the sample sizes in the raw file, which has no header.
  for (const Case c : {Case{SampleFormat::F32, 4}, Case{SampleFormat::I16, 2}, Case{SampleFormat::U16, 2}}) {
    SCOPED_TRACE(format_name(c.format));
    vorn_test::TempFolder folder;
    const auto raw = folder / "o.raw";
    AlsaBackend backend("file:FILE=" + raw.string() + ",FORMAT=raw", granting_scheduling());
    auto device = backend.default_output();
    ASSERT_NE(device, nullptr);
    auto record = std::make_shared<Record>();
    auto stream = open_recorded(*device, {2, 48'000, 128}, c.format, record);
    ASSERT_TRUE(stream) << stream.error();
    // Six callbacks, less the two periods that stopping may drop, leave at least four in the file,
    // so the sample loop below cannot pass by checking nothing.
    ASSERT_TRUE(record->wait_for([](Record& r) { return r.timings.size() >= 6; }));
    stream->reset();
    // Read after the reset, so that the count covers callbacks that ran between the wait and the
    // stop. `calls` takes the record's lock itself and must not be called with it held.
    const std::size_t calls = record->calls();
    const std::vector<char> bytes = read_bytes(raw);
    // Stopping drops what is still buffered (two periods at most), as on a
    // sound card; what reached the file is every callback's, in order.
    const std::size_t period_bytes = 256 * c.bytes;
    // A period is 128 frames of two channels, 256 samples: 1,024 bytes in F32 and 512 in the
    // 16-bit formats. The file must hold whole periods.
    ASSERT_EQ(bytes.size() % period_bytes, 0u);
    const std::size_t periods = bytes.size() / period_bytes;
    ASSERT_LE(periods, calls);
    ASSERT_GE(periods + 2, calls);
    for (std::size_t i = 0; i < periods * 256; ++i) {
      // Every sample of a period carries its callback's value: sample 300 lies in callback 1,
      // which wrote 2/128, or 0.015625.
      const float want = value_of(i / 256);
      float got = 0;
      if (c.format == SampleFormat::F32) {
        // `memcpy` reads the value out of the char buffer without aliasing or alignment trouble.
        std::memcpy(&got, &bytes[i * 4], 4);
      } else if (c.format == SampleFormat::I16) {
        std::int16_t s = 0;
        std::memcpy(&s, &bytes[i * 2], 2);
        // Undoes the recorder's scaling: callback 1 stored 512, and 512 / 32,768 is 0.015625
        // again.
        got = static_cast<float>(s) / 32'768.0f;
      } else {
        std::uint16_t s = 0;
        std::memcpy(&s, &bytes[i * 2], 2);
        // Unsigned samples have their silence at 32,768: callback 1 stored 33,280, which comes
        // back as 0.015625.
        got = (static_cast<float>(s) - 32'768.0f) / 32'768.0f;
      }
      // Exact comparison holds because each value is a multiple of 1/128, which scales to a whole
      // number in the 16-bit formats and back without rounding.
      ASSERT_EQ(got, want) << "sample " << i;
    }
  }
}

TEST(AlsaBackend, AnUnsupportedRequestIsRefusedWithTheLayersText) {
  SKIP_WITHOUT_NULL_PCM();
  AlsaBackend backend("null", granting_scheduling());
  auto device = backend.default_output();
  auto record = std::make_shared<Record>();
  // Zero channels is the unsupported part; the same rate, buffer size and format open with two
  // channels in an earlier test.
  EXPECT_EQ(open_recorded(*device, {0, 48'000, 256}, SampleFormat::F32, record).error(), config_not_supported);
  // The refusal must come before any callback has run.
  EXPECT_EQ(record->calls(), 0u);
}

}  // namespace
