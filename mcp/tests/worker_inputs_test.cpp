// Job inputs and the render's WAV. Over-long and over-large recordings are
// sparse files whose headers claim the length: only a check made before
// decoding gives the job's own messages for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/src/worker/worker.h"
#include "test-support/src/audio_file_bytes.h"

namespace vorn_mcp::worker {
namespace {

namespace fs = std::filesystem;

void put_be(std::string& out, std::uint64_t value, int bytes) {
  // Most significant byte first, as AIFF and FLAC store their numbers: 18 in 4 bytes becomes 00 00
  // 00 12. The shift binds tighter than the mask, so each step picks out one byte.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// A header followed by zeros up to `size` bytes, without writing them.
void sparse(const fs::path& file, const std::string& header, std::uint64_t size) {
  // The temporary stream closes at the end of this statement, so the header is on disk before
  // truncate extends the file.
  std::ofstream(file, std::ios::binary) << header;
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

constexpr std::uint32_t rate = 8000;

// 16-bit mono PCM at 8 kHz.
void wav(const fs::path& file, std::uint64_t frames) {
  const std::string h = vorn_test::wav_header(1, 1, rate, 16, frames);
  // Two bytes a frame: 5,603,200 frames claim 11,206,400 bytes of sound that read as zeros.
  sparse(file, h, h.size() + frames * 2);
}

void aiff(const fs::path& file, std::uint64_t frames) {
  std::string h = "FORM";
  // The FORM size covers what follows it: 4 bytes of "AIFF", 26 of the COMM chunk (8 of header, 18
  // of body), 16 of SSND header and offsets, then the samples.
  put_be(h, 4 + 26 + 16 + frames * 2, 4);
  h += "AIFFCOMM";
  put_be(h, 18, 4);
  put_be(h, 1, 2);
  put_be(h, frames, 4);
  put_be(h, 16, 2);
  // The rate is an 80-bit float: a 2-byte exponent biased by 16383, then a 64-bit mantissa whose
  // leading 1 is stored. 8000 has its top bit at position 12, so shifting by 51 brings it to bit
  // 63.
  put_be(h, 16383 + 12, 2);  // 8000 = 1.953125 x 2^12
  put_be(h, std::uint64_t{rate} << 51, 8);
  h += "SSND";
  // The SSND size includes the 8 bytes of offset and block size, written as zeros on the next
  // line.
  put_be(h, 8 + frames * 2, 4);
  put_be(h, 0, 8);
  sparse(file, h, h.size() + frames * 2);
}

// STREAMINFO only: no audio frames follow, so decoding it would fail.
void flac(const fs::path& file, std::uint64_t frames) {
  std::string h = "fLaC";
  // The top bit marks the last metadata block, type 0 is STREAMINFO, and 0x22 is its length of 34
  // bytes: 2 + 2 + 6 + 4 + 4 + 16 in the fields below.
  put_be(h, 0x80000022, 4);
  put_be(h, 4096, 2);
  put_be(h, 4096, 2);
  put_be(h, 0, 6);
  // Packs 20 bits of rate, 3 of channels less one (0 for mono), 5 of bits per sample less one (15
  // for 16), and the top 4 bits of the 36-bit frame count. The low 32 bits go in the next field.
  put_be(h, std::uint64_t{rate} << 12 | 15u << 4 | frames >> 32, 4);
  put_be(h, frames & 0xFFFFFFFF, 4);
  h += std::string(16, '\0');
  std::ofstream(file, std::ios::binary) << h;
}

class WorkerInputs : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder_); }

  // The default limits are 512 MiB and 600 s; passing null leaves the "limits" key out. The "temp"
  // folder is named but not created here.
  Value job(const fs::path& file, Value limits = Value::parse(R"({"input_bytes":536870912,"input_seconds":600})")) {
    Value j = {{"path", file.string()}, {"temp", (folder_ / "work").string()}};
    if (!limits.is_null()) j["limits"] = std::move(limits);
    return j;
  }

  // Returns the refusal's text, or records a failure and returns an empty string if the input was
  // accepted.
  std::string refusal(const Value& j) {
    auto audio = read_input(j, "path");
    EXPECT_FALSE(audio.has_value()) << j.dump();
    return audio ? "" : audio.error();
  }

  fs::path folder_ = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto f = fs::path(tmp ? tmp : "/tmp") / ("worker-inputs-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
};

TEST_F(WorkerInputs, KeysAndTheirMessages) {
  const Value j = Value::parse(R"({"wav":"/a/b.wav","name":"glass","temp":7})");
  EXPECT_EQ(path(j, "wav").value(), fs::path("/a/b.wav"));
  // A value of the wrong type gets the same message as an absent key.
  EXPECT_EQ(path(j, "temp").error(), "job: 'temp' missing");
  EXPECT_EQ(path(j, "samples").error(), "job: 'samples' missing");
  EXPECT_EQ(s(j).value(), "glass");
  EXPECT_EQ(s(Value::parse(R"({"name":1})")).error(), "job: 'name' missing");
}

TEST_F(WorkerInputs, RefusalsBeforeDecoding) {
  const fs::path big = folder_ / "big.wav";
  // 630,093,005 bytes are 600.9 MiB, and the message says 600: the figure is cut to whole MiB, not
  // rounded.
  sparse(big, "RIFF", 630'093'005);  // 600.9 MiB
  const fs::path long_wav = folder_ / "long.wav", long_aiff = folder_ / "long.aiff", long_flac = folder_ / "long.flac";
  wav(long_wav, 5'603'200);  // 700.4 s
  aiff(long_aiff, 5'603'200);
  flac(long_flac, 5'603'200);
  const fs::path missing = folder_ / "missing.wav";
  const auto too_long = [](const fs::path& f) {
    return f.string() + " is 700 s long; recordings are read up to 600 s (trim it first)";
  };

  // The two jobs without "temp" pin the order: the size is checked before the temporary folder is
  // asked for, and the length after it.
  Value no_temp = job(big);
  no_temp.erase("temp");
  Value small_no_temp = job(long_wav);
  small_no_temp.erase("temp");

  const std::pair<Value, std::string> cases[] = {
      {job(folder_), folder_.string() + " is not a file"},
      {job(missing), missing.string() + ": No such file or directory"},
      {job(big), big.string() + " is 600 MiB; recordings are read up to 512 MiB"},
      {no_temp, big.string() + " is 600 MiB; recordings are read up to 512 MiB"},
      {small_no_temp, "job: 'temp' missing"},
      {job(long_wav), too_long(long_wav)},
      {job(long_aiff), too_long(long_aiff)},
      {job(long_flac), too_long(long_flac)},
      {Value{{"temp", "/tmp"}}, "job: 'path' missing"},
  };
  for (const auto& [j, message] : cases) EXPECT_EQ(refusal(j), message) << j.dump();
  // The job's folder did not exist before, so reading an input creates it, even when the recording
  // is then refused.
  EXPECT_TRUE(fs::is_directory(folder_ / "work"));
}

TEST_F(WorkerInputs, OtherFormatsAreMeasuredByFfprobe) {
  // The header writers above do not cover this format, so the file is made with ffmpeg, which has
  // to be on the PATH.
  const fs::path au = folder_ / "long.au";
  const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i anullsrc=r=8000:cl=mono -t 700.4 "
                              "-c:a pcm_s16be -f au '" + au.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(refusal(job(au)), au.string() + " is 700 s long; recordings are read up to 600 s (trim it first)");

  // One within the limit is converted (through the job's folder) and read.
  const fs::path short_au = folder_ / "short.au";
  const std::string convert = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=8000 -t 1.5 "
                              "-c:a pcm_s16be -f au '" + short_au.string() + "'";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  auto audio = read_input(job(short_au), "path");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  // 1.5 s at 8000 Hz is 12000 samples: the conversion keeps the recording's own rate.
  EXPECT_EQ(audio->left.size(), 12000u);
}

TEST_F(WorkerInputs, LimitsAreInclusiveAndOptional) {
  const fs::path exact = folder_ / "exact.wav", empty = folder_ / "empty.wav";
  // 600 x 8000 = 4,800,000 frames last exactly 600 s, and a recording at the limit is still
  // accepted.
  wav(exact, 600 * rate);
  wav(empty, 0);
  auto audio = read_input(job(exact), "path");
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->left.size(), 600u * rate);
  EXPECT_EQ(audio->rate, rate);

  const fs::path longer = folder_ / "longer.wav";
  wav(longer, 700 * rate);
  EXPECT_TRUE(read_input(job(longer, nullptr), "path").has_value());
  // Seconds given as a string set no limit, so the 700 s recording is read as if the key were
  // absent.
  EXPECT_TRUE(read_input(job(longer, Value::parse(R"({"input_bytes":1.5e9,"input_seconds":"600"})")), "path"));
  EXPECT_EQ(refusal(job(empty)), empty.string() + " holds no audio");
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(WorkerInputs, WriteWavReplacesTheTargetInOneStep) {
  vorn_audio_assets::wav::Audio audio{{0.5f, -0.25f, 0.f}, {0.f, 1.f, -1.f}, 48000};
  const fs::path target = folder_ / "take.wav";
  std::ofstream(target) << "older render";
  auto written = write_wav(target, audio);
  ASSERT_TRUE(written.has_value()) << written.error();
  // Three stereo frames of 4-byte samples: 58 + 8 x 3 = 82 bytes, and the returned count must
  // match the file.
  EXPECT_EQ(*written, 58u + 8 * 3);
  EXPECT_EQ(fs::file_size(target), *written);
  EXPECT_EQ(contents(target).substr(0, 4), "RIFF");
  EXPECT_FALSE(fs::exists(folder_ / ("take." + std::to_string(::getpid()) + ".tmp")));

  const fs::path nowhere = folder_ / "gone" / "take.wav";
  EXPECT_EQ(write_wav(nowhere, audio).error(), nowhere.string() + ": No such file or directory");
  // A missing parent folder is an error; write_wav does not create it.
  EXPECT_FALSE(fs::exists(folder_ / "gone"));

  // A path without an extension gets the process id appended.
  const fs::path bare = folder_ / "bare";
  ASSERT_TRUE(write_wav(bare, audio).has_value());
  EXPECT_EQ(fs::file_size(bare), 82u);
}

TEST_F(WorkerInputs, APlantedLinkAtTheTemporaryNameIsLeftAlone) {
  const fs::path target = folder_ / "take.wav";
  const fs::path victim = folder_ / "victim.txt";
  // This has to match the name write_wav picks for itself, the target's stem with the process id
  // and ".tmp"; otherwise the link would never be met.
  const fs::path temporary = folder_ / ("take." + std::to_string(::getpid()) + ".tmp");
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, temporary);

  vorn_audio_assets::wav::Audio audio{{0.5f}, {0.5f}, 48000};
  // The temporary must be created exclusively: an existing name, even a link, fails with "File
  // exists". Opening through the link would have overwritten the victim.
  EXPECT_EQ(write_wav(target, audio).error(), target.string() + ": File exists");
  EXPECT_TRUE(fs::is_symlink(temporary));
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace vorn_mcp::worker
