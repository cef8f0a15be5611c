/*
 * Feeds audio_file::decode with bytes and audio_file::read with paths, then checks samples, rates
 * and error texts. Most inputs are made on the spot by sox and ffmpeg, so those commands and
 * ffprobe must be on the PATH. sox_f32 gives the reference samples, and message_of turns a result
 * into text that can be compared. Tests that write files do so in a TempDir, and changes to the
 * environment last as long as an EnvOverride object.
 */
#include "instrument-lab/src/audio_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "instrument-lab/tests/tools.h"

namespace audio_file = vorn_instrument_lab::audio_file;
namespace wav = vorn_audio_assets::wav;

namespace {

std::string message_of(const wav::Result<wav::Audio>& r) { return r ? "decoded" : r.error().message; }

// Interleaved floats as sox reads a file.
std::vector<float> sox_f32(const std::filesystem::path& file) {
  const auto out = lab_test::run("sox '" + file.string() + "' -t f32 -");
  if (!out) return {};
  std::vector<float> v(out->size() / 4);
  std::memcpy(v.data(), out->data(), v.size() * 4);
  return v;
}

// Sets a variable for this process and the commands it starts. The name is kept as a bare pointer,
// so it must outlive the object; the callers here pass string literals.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    // An empty old_ means the variable was not set at all, which is not the same as set to
    // nothing, so it is removed again.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(LabAudioFile, MagicBytesChooseTheDecoder) {
  // Four bytes are enough to choose FLAC, whose own error then shows that it ran. tiny is shorter
  // than any four-byte mark.
  const std::vector<std::uint8_t> flac4{'f', 'L', 'a', 'C'}, ogg{'O', 'g', 'g', 'S', 0, 0}, tiny{'R', 'I'};
  EXPECT_EQ(message_of(audio_file::decode(flac4)), "not a FLAC file");
  EXPECT_EQ(message_of(audio_file::decode(ogg)), "not a WAV, AIFF or FLAC file (other formats need converting first)");
  EXPECT_EQ(message_of(audio_file::decode(tiny)), "not a WAV, AIFF or FLAC file (other formats need converting first)");
  const std::vector<std::uint8_t> form{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(message_of(audio_file::decode(form)), "FORM file is neither AIFF nor AIFF-C");
  EXPECT_EQ(message_of(audio_file::read("/nonexistent/take.wav")),
            "cannot read /nonexistent/take.wav: No such file or directory");
}

TEST(LabAudioFile, WavAiffAndFlacMatchSoxSampleForSample) {
  lab_test::TempDir dir;
  const auto source = dir / "source.wav";
  ASSERT_TRUE(lab_test::run("sox -n -r 44100 -c 2 -b 24 '" + source.string() +
                            "' synth 0.5 sine 440 sine 660 vol 0.7 2>&1"));
  struct Case {
    const char* name;
    const char* options;
    int channels;
  };
  for (const Case& c : {Case{"pcm16.wav", "-b 16", 2}, Case{"pcm24.wav", "-b 24", 2}, Case{"pcm8.wav", "-b 8 -c 1", 1},
                        Case{"pcm32.wav", "-b 32", 2}, Case{"float.wav", "-e float -b 32", 2},
                        Case{"double.wav", "-e float -b 64 -c 1", 1}, Case{"take.aiff", "-b 16", 2},
                        Case{"take.aifc", "-e float -b 32", 2}, Case{"take.flac", "-b 16", 2},
                        Case{"mono.flac", "-b 24 -c 1", 1}}) {
    const auto file = dir / c.name;
    ASSERT_TRUE(lab_test::run("sox '" + source.string() + "' " + c.options + " '" + file.string() + "' 2>&1"))
        << c.name;
    const auto decoded = audio_file::read(file);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    // sox's own float reading of the file is the reference.
    const auto ref = sox_f32(file);
    // Checked before the loop so that the index into ref stays in range: half a second of stereo
    // is 22050 frames and 44100 floats.
    ASSERT_EQ(decoded->left.size() * static_cast<std::size_t>(c.channels), ref.size()) << c.name;
    EXPECT_EQ(decoded->rate, 44100u);
    for (std::size_t i = 0; i < decoded->left.size(); ++i) {
      const float l = ref[i * static_cast<std::size_t>(c.channels)];
      const float r = c.channels == 2 ? ref[i * 2 + 1] : l;
      // The FLAC decoder scales integers by 2^(bits-1) - 1, a few parts in 10^5 from sox.
      const bool flac = std::string(c.name).ends_with(".flac");
      // At 16 bits the two FLAC scales differ by about one part in 32768, or 3e-5 at full scale,
      // so 1e-4 leaves room. The other formats must match exactly.
      const bool same = flac ? std::abs(decoded->left[i] - l) <= 1e-4f && std::abs(decoded->right[i] - r) <= 1e-4f
                             : decoded->left[i] == l && decoded->right[i] == r;
      if (!same) {
        ADD_FAILURE() << c.name << " differs at frame " << i << ": " << decoded->left[i] << " vs " << l;
        break;
      }
    }
  }
}

TEST(LabAudioFile, BudgetRefusesLongFilesOfEveryKind) {
  lab_test::TempDir dir;
  for (const char* name : {"long.wav", "long.aiff", "long.flac", "long.mp3"}) {
    const auto file = dir / name;
    ASSERT_TRUE(lab_test::run("sox -n -r 8000 -c 1 -b 16 '" + file.string() + "' synth 3 sine 300 2>&1")) << name;
    // Three seconds break a budget of one. The same file passes with ten below, so its length
    // caused the refusal and not its format.
    const auto r = audio_file::read(file, 1.0);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().too_long) << name << ": " << r.error().message;
    EXPECT_TRUE(audio_file::read(file, 10.0)) << name;
  }
}

TEST(LabAudioFile, OtherFormatsGoThroughFfmpegAndLeaveNoTempFile) {
  lab_test::TempDir dir, temp;
  // temp holds nothing of the test's own, so an entry found there later was left behind by read.
  EnvOverride tmpdir("TMPDIR", temp.path().string());
  const auto source = dir / "source.wav";
  ASSERT_TRUE(lab_test::run("sox -n -r 48000 -c 2 -b 16 '" + source.string() + "' synth 1 sine 440 2>&1"));
  for (const char* name : {"take.mp3", "take.m4a"}) {
    const auto file = dir / name;
    ASSERT_TRUE(lab_test::run("ffmpeg -hide_banner -loglevel error -i '" + source.string() + "' '" +
                              file.string() + "'")) << name;
    // A relative path reaches ffmpeg as an absolute file: URL.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto decoded = audio_file::read(name);
    // The working directory belongs to the whole process, so it goes back before the assertion,
    // which leaves the function when it fails.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->rate, 48000u);
    // Lossy encoders pad the take, so its length may be off by 3000 frames, which is 62.5 ms at
    // 48000 Hz.
    EXPECT_NEAR(static_cast<double>(decoded->left.size()), 48000.0, 3000.0) << name;
    EXPECT_EQ(entries(temp.path()), 0u) << name;
  }
  // A file ffmpeg cannot read either.
  const auto junk = dir / "junk.bin";
  lab_test::write_bytes(junk, std::vector<std::uint8_t>(64, 0x5A));
  EXPECT_FALSE(audio_file::read(junk));
  EXPECT_EQ(entries(temp.path()), 0u);
  {
    // PATH now names an empty directory, so ffmpeg can't be found even though the mp3 is good.
    EnvOverride path("PATH", temp.path().string());
    EXPECT_EQ(message_of(audio_file::read(dir / "take.mp3")),
              "not a WAV, AIFF or FLAC file (other formats need converting first); install ffmpeg to read other "
              "formats");
  }
}

TEST(LabAudioFile, DamagedWavsAreRefusedOrReadWithoutACrash) {
  lab_test::TempDir dir;
  const auto file = dir / "take.wav";
  ASSERT_TRUE(lab_test::run("sox -n -r 48000 -c 2 -b 16 '" + file.string() + "' synth 0.05 sine 440 2>&1"));
  const auto good = lab_test::read_bytes(file);
  for (std::size_t cut = 0; cut < 64; ++cut) {
    const std::span<const std::uint8_t> head(good.data(), cut);
    (void)audio_file::decode(head);
  }
  std::uint32_t seed = 1;
  for (int round = 0; round < 2000; ++round) {
    auto bytes = good;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1664525u + 1013904223u;
      // Offsets run from 12 to 59, past the RIFF and WAVE marks, so the bytes still count as a WAV
      // file. The first draw makes seed 1015568748: its low byte, 108, goes to offset 12 + 3967065
      // % 48 = 21.
      bytes[12 + (seed >> 8) % 48] = static_cast<std::uint8_t>(seed);
    }
    const auto r = audio_file::decode(bytes);
    if (r) {
      EXPECT_EQ(r->left.size(), r->right.size());
    }
  }
}

TEST(LabAudioFile, FfprobeReadsTheFloatImage) {
  lab_test::TempDir dir;
  const auto file = dir / "three.wav";
  const wav::Audio audio{{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}, 48000};
  const auto image = wav::encode_f32(48000, audio);
  ASSERT_EQ(image.size(), 82u);
  lab_test::write_bytes(file, image);
  const auto out = lab_test::run("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,duration_ts "
                                 "-of default=noprint_wrappers=1 '" + file.string() + "'");
  ASSERT_TRUE(out);
  // ffprobe prints the fields in its own order, not in the order of the request above.
  EXPECT_EQ(*out, "codec_name=pcm_f32le\nsample_rate=48000\nchannels=2\nduration_ts=3\n");
  // Stream copy passes the stored samples on without conversion, so the floats below can be
  // compared exactly.
  const auto raw = lab_test::run("ffmpeg -v error -i '" + file.string() + "' -c:a copy -f f32le -");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 24u);
  std::vector<float> back(6);
  std::memcpy(back.data(), raw->data(), 24);
  EXPECT_EQ(back, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
}

// An AIFF whose COMM claims more frames than the budget is refused by its
// header, with the budget at the file's own rate, before any sample is read.
TEST(LabAudioFile, AiffBudgetComesFromItsOwnRate) {
  // Appends the low n bytes of v, highest first: be(b, 18, 4) adds 0, 0, 0, 18. n may be at most
  // 4, since a shift by 32 is undefined.
  auto be = [](std::vector<std::uint8_t>& b, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> comm_and_data;
  const char* comm = "COMM";
  comm_and_data.insert(comm_and_data.end(), comm, comm + 4);
  be(comm_and_data, 18, 4);
  be(comm_and_data, 1, 2);            // channels
  be(comm_and_data, 0xFFFFFFFF, 4);   // frames
  be(comm_and_data, 16, 2);           // bits
  // 48000 Hz as an 80-bit extended float: exponent 16383 + 15, mantissa 0xBB80 << 48.
  be(comm_and_data, 0x400E, 2);
  be(comm_and_data, 0xBB800000, 4);
  be(comm_and_data, 0, 4);
  const char* ssnd = "SSND";
  comm_and_data.insert(comm_and_data.end(), ssnd, ssnd + 4);
  // The 12 bytes are a 4-byte offset, a 4-byte block size and 4 bytes of sound: two 16-bit frames
  // against the 4294967295 claimed.
  be(comm_and_data, 12, 4);
  be(comm_and_data, 0, 4);
  be(comm_and_data, 0, 4);
  be(comm_and_data, 0, 4);
  std::vector<std::uint8_t> file = {'F', 'O', 'R', 'M'};
  // The size covers the type mark and both chunks but not its own 8-byte header: 4 + 26 + 20 = 50.
  be(file, static_cast<std::uint32_t>(4 + comm_and_data.size()), 4);
  file.insert(file.end(), {'A', 'I', 'F', 'F'});
  file.insert(file.end(), comm_and_data.begin(), comm_and_data.end());

  // Ten seconds at the file's 48000 Hz make the limit of 480000 frames in the message.
  const auto refused = audio_file::decode(file, 10.0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().too_long);
  EXPECT_EQ(refused.error().message, "audio file holds 4294967295 frames; at most 480000 are read");
}
