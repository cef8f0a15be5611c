/*
 * Feeds synthetic PCM blocks to the capture buffer and checks what it keeps, refuses and reports.
 * The buffer has two modes: a window that holds the latest 2048 frames and skips over gaps, and a
 * full recording that refuses gaps and stops at its frame limit. Blocks go in through `push`,
 * which checks them before anything is kept; `stats` describes the result and `take_frames`
 * empties the buffer. The last tests carry the frames on into the float WAV writer and the FNV-1a
 * hash and have outside tools confirm the figures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native-audio/src/capture/capture_buffer.h"
#include "native-audio/src/device/wav.h"
#include "test-support/src/temp_folder.h"

namespace {

using vorn_native_audio::capture::CaptureBuffer;
namespace capture = vorn_native_audio::capture;

// Samples are planar: 256 slots for the left channel, then 256 for the right. The slots are filled
// whatever `frames` says, so a bad length such as 257 can be claimed without writing past the
// array.
vorn_audio_render::Pcm block(std::uint64_t start, std::uint64_t frames, float left = 0.5f, float right = 0.5f) {
  vorn_audio_render::Pcm p;
  p.start_frame = start;
  p.frames = frames;
  for (std::size_t i = 0; i < 256; ++i) {
    p.samples[i] = left;
    p.samples[256 + i] = right;
  }
  return p;
}

CaptureBuffer make(bool full, std::uint64_t max_frames = 0) {
  auto b = CaptureBuffer::create(full, max_frames);
  // EXPECT and not ASSERT, because a failed ASSERT returns without a value and so works in void
  // functions only.
  EXPECT_TRUE(b);
  return std::move(*b);
}

TEST(CaptureBuffer, TheWindowSkipsGapsWhileAFullRecordingRefusesThem) {
  CaptureBuffer window = make(false);
  ASSERT_TRUE(window.push(block(0, 256)));
  ASSERT_TRUE(window.push(block(1000, 256)));
  // The first block ends at 256 and the next starts at 1000, so 1000 - 256 = 744 frames were
  // missed.
  EXPECT_EQ(window.stats()["skippedFrames"], 744u);
  EXPECT_EQ(window.push(block(1000, 10)).error(), "PCM capture has a gap or overlap.");  // an overlap

  CaptureBuffer full = make(true, 10'000);
  ASSERT_TRUE(full.push(block(0, 256)));
  EXPECT_EQ(full.push(block(1000, 256)).error(), "PCM capture has a gap or overlap.");
  // The refused block moved nothing; frame 256 is still the one expected.
  EXPECT_EQ(full.next_frame(), 256u);
}

TEST(CaptureBuffer, RefusesBlocksItCannotKeep) {
  CaptureBuffer b = make(true, 1000);
  EXPECT_EQ(b.push(block(0, 0)).error(), "Invalid PCM block length.");
  EXPECT_EQ(b.push(block(0, 257)).error(), "Invalid PCM block length.");
  auto nan = block(0, 10);
  // The right channel of the last counted frame, so a check of the left alone or one frame short
  // would miss it.
  nan.samples[256 + 9] = std::nanf("");
  EXPECT_EQ(b.push(nan).error(), "PCM capture contains nonfinite samples.");
  // Four blocks of 250 fill the limit of 1000 exactly. That frame 0 is still accepted shows that
  // the refused blocks left no trace.
  for (std::uint64_t s = 0; s < 1000; s += 250) ASSERT_TRUE(b.push(block(s, 250)));
  EXPECT_EQ(b.push(block(1000, 1)).error(), "PCM capture reached --max-seconds.");
  EXPECT_EQ(b.held(), 1000u);
  EXPECT_EQ(b.next_frame(), 1000u);
  // A window, since it may start far from frame 0. The second block follows on without a gap, but
  // its end would wrap past 2^64 to 49.
  CaptureBuffer end = make(false);
  ASSERT_TRUE(end.push(block(~std::uint64_t{0} - 100, 50)));
  EXPECT_EQ(end.push(block(~std::uint64_t{0} - 50, 100)).error(), "PCM frame counter exhausted.");
}

TEST(CaptureBuffer, TheWindowKeepsTheLast2048Frames) {
  CaptureBuffer b = make(false);
  for (std::uint64_t s = 0; s < 3000; s += 200) {
    auto p = block(s, 200);
    // Stores the frame number itself. Dividing by a power of two is exact in a float here, so the
    // checks below can use equality.
    for (std::size_t i = 0; i < 200; ++i) p.samples[i] = static_cast<float>(s + i) / 4096.0f;
    ASSERT_TRUE(b.push(p));
  }
  const auto stats = b.stats();
  EXPECT_EQ(stats["retainedFrames"], 2048u);
  // 3000 - 2048 = 952, which lies inside the block from 800 to 999, so the window cuts through
  // blocks.
  EXPECT_EQ(stats["retainedStartFrame"], 952u);
  EXPECT_EQ(stats["observedFrames"], 3000u);
  const auto frames = b.take_frames();
  ASSERT_EQ(frames.size(), 2048u);
  EXPECT_EQ(frames.front().left, 952.0f / 4096.0f);
  EXPECT_EQ(frames.back().left, 2999.0f / 4096.0f);
  EXPECT_EQ(b.held(), 0u);
  // Taking the frames empties the buffer but does not reset the count of what was observed.
  EXPECT_EQ(b.stats()["observedFrames"], 3000u);
}

TEST(CaptureBuffer, RecentMonoRmsDividesBy512Frames) {
  CaptureBuffer b = make(false);
  ASSERT_TRUE(b.push(block(0, 256, 0.5f, 0.5f)));
  // Just 256 frames are held, yet the sum is divided by 512, so the missing half counts as
  // silence: the root of 0.125 is 0.3536.
  EXPECT_NEAR(b.recent_mono_rms(), std::sqrt(256 * 0.25 / 512), 1e-6);
  EXPECT_NEAR(b.recent_mono_rms(), 0.3536, 1e-4);
  CaptureBuffer cancel = make(true, 1000);
  ASSERT_TRUE(cancel.push(block(0, 256, 0.5f, -0.5f)));
  // The channels are mixed before squaring, so opposite signs cancel to nothing.
  EXPECT_EQ(cancel.recent_mono_rms(), 0.0f);
}

TEST(CaptureBuffer, StatisticsKeepTheirKeysInOrder) {
  CaptureBuffer b = make(true, 100);
  // With no data the hash is still the FNV-1a offset basis.
  EXPECT_EQ(b.stats()["fnv1a64"], "cbf29ce484222325");
  ASSERT_TRUE(b.push(block(0, 4, 0.5f, -0.25f)));
  std::vector<std::string> keys;
  // Held in a variable because `items()` refers to the object it is called on.
  const auto stats = b.stats();
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"retention", "observedFrames", "skippedFrames", "retainedFrames",
                                            "retainedStartFrame", "peak", "rms", "fnv1a64"}));
  // As an outside reader of the report sees them.
  vorn_test::TempFolder folder;
  vorn_test::write_file(folder / "stats.json", stats.dump());
  // `keys_unsorted` gives the order in the file; plain `keys` would sort and hide a change.
  ASSERT_TRUE(vorn_test::shell("(jq -c keys_unsorted " + vorn_test::quoted(folder / "stats.json") + " > " +
                               vorn_test::quoted(folder / "keys.txt") + ")"));
  EXPECT_EQ(vorn_test::read_file(folder / "keys.txt"),
            "[\"retention\",\"observedFrames\",\"skippedFrames\",\"retainedFrames\",\"retainedStartFrame\","
            "\"peak\",\"rms\",\"fnv1a64\"]\n");
  EXPECT_EQ(b.stats()["retention"], "full");
  EXPECT_EQ(make(false).stats()["retention"], "recent-window");
  EXPECT_DOUBLE_EQ(b.stats()["peak"].get<double>(), 0.5);
  // Both channels count: (4 × 0.25 + 4 × 0.0625) / 8 = 0.15625.
  EXPECT_DOUBLE_EQ(b.stats()["rms"].get<double>(), std::sqrt((4 * 0.25 + 4 * 0.0625) / 8));
}

TEST(CaptureBuffer, ANoFrameWavIsTheBareHeader) {
  std::ostringstream out;
  ASSERT_TRUE(vorn_native_audio::device::wav(out, {}, 44'100));
  const std::string bytes = out.str();
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size without its first eight bytes, 56 - 8.
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 48);
  EXPECT_EQ(bytes.substr(36, 4), "fact");
  EXPECT_EQ(bytes.substr(48, 4), "data");
  EXPECT_EQ(capture::hash_text(capture::fnv1a64_frames({})), "cbf29ce484222325");
}

// Outside tools read the capture as the statistics describe it.
TEST(CaptureBuffer, OutsideToolsAgreeWithTheStatistics) {
  CaptureBuffer b = make(true, 48'000);
  for (std::uint64_t s = 0; s < 4800; s += 240) {
    auto p = block(s, 240);
    for (std::size_t i = 0; i < 240; ++i) {
      const double t = static_cast<double>(s + i) / 48'000.0;
      p.samples[i] = static_cast<float>(0.6 * std::sin(2 * 3.141592653589793 * 220 * t));
      p.samples[256 + i] = static_cast<float>(0.3 * std::cos(2 * 3.141592653589793 * 330 * t));
    }
    ASSERT_TRUE(b.push(p));
  }
  // Read before `take_frames`, which leaves the buffer empty.
  const auto stats = b.stats();
  const auto frames = b.take_frames();
  EXPECT_EQ(capture::hash_text(capture::fnv1a64_frames(frames)), stats["fnv1a64"].get<std::string>());
  vorn_test::TempFolder folder;
  const auto path = folder / "capture.wav";
  {
    // The inner scope closes the stream, so the file is complete before the tools open it.
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(vorn_native_audio::device::wav(out, frames, 48'000));
  }
  const auto report = folder / "report.txt";
  const auto q = vorn_test::quoted;
  ASSERT_TRUE(vorn_test::shell("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 " +
                               q(path) + " > " + q(report)));
  // ffprobe prints the fields in its own order, with the rate before the channels, whatever order
  // was asked for.
  EXPECT_EQ(vorn_test::read_file(report), "pcm_f32le,48000,2\n");
  ASSERT_TRUE(vorn_test::shell("(sox " + q(path) + " -n stat 2> " + q(report) + ")"));
  const std::string sox = vorn_test::read_file(report);
  // Finds the label, then parses the number after the next colon; `stod` skips the blanks between.
  const auto figure = [&](const std::string& name) {
    const auto at = sox.find(name);
    EXPECT_NE(at, std::string::npos) << sox;
    return std::stod(sox.substr(sox.find(':', at) + 1));
  };
  // sox reports signed extremes, so the peak is the larger of the maximum and the negated minimum.
  EXPECT_NEAR(std::max(figure("Maximum amplitude"), -figure("Minimum amplitude")), stats["peak"].get<double>(), 1e-5);
  EXPECT_NEAR(figure("RMS     amplitude"), stats["rms"].get<double>(), 1e-5);
  // FNV-1a of the data chunk, by a Python oracle.
  ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 -c \"d=open('" + path.string() +
                               "','rb').read()[56:]\nh=0xcbf29ce484222325\nfor c in d: h=((h^c)*0x100000001b3)&"
                               "0xffffffffffffffff\nprint('%016x'%h)\" > " + q(report)));
  // The script skips the 56 header bytes and masks to 64 bits, as unsigned overflow does in C++.
  EXPECT_EQ(vorn_test::read_file(report), stats["fnv1a64"].get<std::string>() + "\n");
}

}  // namespace
