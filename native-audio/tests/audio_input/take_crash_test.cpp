/*
 * Kills real recording processes at spread-out points and checks that recovery brings back exactly
 * what was fed. The parent forks the children, watches each partial file grow, kills each child
 * once its file is large enough and reaps them all before touching a file. Child and parent share
 * one function that gives the sample for a frame number, so the parent can check every recovered
 * sample without keeping a copy.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/writer.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace capture = vorn_native_audio::audio_input::capture;
namespace writer = vorn_native_audio::audio_input::writer;
namespace wav = vorn_native_audio::audio_input::wav;
namespace fs = std::filesystem;

constexpr std::uint32_t rate = 48'000;
constexpr std::size_t buffer_frames = 480;

// The sample fed at input frame q, channel c: every value distinct enough to
// show a frame out of place.
float fed(std::uint64_t q, int c) {
  // Neighbouring frames differ by 0.0001 and the right channel is the left one negated. The
  // pattern repeats after 9,973 frames, no multiple of the 480-frame buffer, so a lost or doubled
  // buffer shows too.
  const float v = static_cast<float>(q % 9'973) * 1e-4f;
  return c == 0 ? v : -v;
}

// The child: records one take from a scripted input ten times faster than
// real time until it is killed.
[[noreturn]] void record_forever(const fs::path& folder) {
  capture::InputRings rings = capture::input_rings();
  rings.shared->sample_rate = rate;
  rings.processor.serve(rate, 0);
  auto recorder = writer::Recorder::spawn(std::move(rings.record), rings.shared);
  // _exit leaves the forked child at once, without running the exit handlers and buffer flushes it
  // inherited from the parent.
  if (!recorder) _exit(2);
  rings.shared->starts_requested.fetch_add(1);
  (void)recorder->send(writer::command::Start{{0, "take-1", folder / "take-1.wav", 0, 0, writer::Stereo{}}});
  while (rings.shared->starts_handled.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // The start has been handled by now, so input frame 0 falls into the take and frame q of the
  // file is input frame q, which the parent's comparison relies on.
  std::thread input([&] {
    std::vector<float> buf(2 * buffer_frames);
    for (std::uint64_t q = 0;; q += buffer_frames) {
      for (std::size_t i = 0; i < buffer_frames; ++i) {
        buf[2 * i] = fed(q + i, 0);
        buf[2 * i + 1] = fed(q + i, 1);
      }
      // Instants follow the frame count and not the real clock: each buffer moves 10 ms ahead
      // while the thread sleeps about 1 ms.
      rings.processor.process_at(std::span<const float>(buf), 2, q * 1'000'000'000ULL / rate, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  input.join();
  _exit(0);
}

TEST(TakeCrash, AKilledRecordingRecoversToItsLastPatchBitForBit) {
  constexpr int runs = 20;
  vorn_test::TempFolder dir;
  std::vector<pid_t> children;
  for (int k = 0; k < runs; ++k) {
    const fs::path folder = dir / ("run-" + std::to_string(k));
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The call never returns, so a child cannot go on through this loop and fork children of its
    // own.
    if (pid == 0) record_forever(folder);
    children.push_back(pid);
  }
  // Kills spread over about 2 to 12 seconds of recorded audio, each once its
  // take file holds that much: a loaded machine slows the children, never the
  // point at which they die.
  const auto bytes_due = [](int k) {
    // Run 0 is due at 96,000 frames, 2 seconds or 768,056 bytes; run 19 at 552,000 frames, 11.5
    // seconds.
    const std::uint64_t frames = 2 * rate + static_cast<std::uint64_t>(k) * rate / 2;
    return 56 + 8 * frames;
  };
  std::vector<bool> killed(runs, false);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (int left = runs; left > 0;) {
    if (std::chrono::steady_clock::now() > give_up) {
      // Children killed earlier have not been reaped yet, so their ids still belong to them and a
      // second kill does no harm.
      for (const pid_t pid : children) ::kill(pid, SIGKILL);
      for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
      FAIL() << left << " children never recorded enough";
    }
    for (int k = 0; k < runs; ++k) {
      if (killed[static_cast<std::size_t>(k)]) continue;
      std::error_code error;
      const auto size = fs::file_size(dir / ("run-" + std::to_string(k)) / "take-1.wav.partial", error);
      // An error here mostly means that the child has not created its file yet, so it is simply
      // looked at again in the next round.
      if (error || size < bytes_due(k)) continue;
      ::kill(children[static_cast<std::size_t>(k)], SIGKILL);
      killed[static_cast<std::size_t>(k)] = true;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended any other way, such as with status 2 when its recorder did not spawn,
    // would not test a crash.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child " << pid << " ended early";
  }

  for (int k = 0; k < runs; ++k) {
    const fs::path folder = dir / ("run-" + std::to_string(k));
    const fs::path partial = folder / "take-1.wav.partial";
    ASSERT_TRUE(fs::exists(partial)) << k;
    // Backdated far into the past, because recovery leaves leftovers only a few seconds old alone.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), old, 0), 0);
    const auto reports = writer::recover_partials(folder, {});
    ASSERT_EQ(reports.size(), 1U) << "run " << k;
    const auto back = wav::read_wav(folder / "take-1.wav");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->frames, reports[0].frames);
    // At least 2 seconds were in the file at the kill, but only frames up to the last header patch
    // come back, so one second is the least to ask for.
    EXPECT_GE(back->frames, rate) << "run " << k;
    std::size_t wrong = 0;
    for (std::uint64_t q = 0; q < back->frames; ++q) {
      if (back->samples[2 * q] != fed(q, 0) || back->samples[2 * q + 1] != fed(q, 1)) ++wrong;
    }
    EXPECT_EQ(wrong, 0U) << "run " << k;
    EXPECT_NE(vorn_test::read_file(folder / "take-1.json").find("\"recovered\": true"), std::string::npos);
    // Lets an independent reader confirm that the repaired header makes a valid file.
    EXPECT_TRUE(vorn_test::shell("ffprobe -v error " + vorn_test::quoted(folder / "take-1.wav")));
  }
}

}  // namespace
