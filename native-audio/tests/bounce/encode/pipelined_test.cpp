/*
 * Checks that a writer run behind Pipelined behaves like the same writer called directly. The
 * first test encodes the same music both ways and compares the files byte for byte. The others put
 * a Recorder behind the pipeline, which copies frames into a vector the test owns, so order, the
 * first error and an early drop show from outside. That vector is read only after finish or
 * destruction, when the pipeline is done with it.
 */
#include "native-audio/src/bounce/encode/pipelined.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/mp3.h"
#include "native-audio/tests/bounce/writers.h"
#include "test-support/src/temp_folder.h"

namespace {

using vorn_base::Frame;
using vorn_native_audio::bounce::File;
using vorn_native_audio::bounce::encode::FlacFile;
using vorn_native_audio::bounce::encode::Pipelined;
using vorn_test::read_file;
using vorn_test::TempFolder;
namespace writers = vorn_test::writers;

// Keeps what it is given and fails its `fail_at`th call (from 1) with a
// disk's sentence.
struct Recorder {
  // Points to the test's vector because the Recorder itself is moved into the pipeline and cannot
  // be looked at afterwards.
  std::vector<Frame>* seen;
  int fail_at = 0;
  int calls = 0;
  vorn_base::Result<void> write(vorn_base::ConstFrames frames) {
    // `calls` is raised before the comparison, so 0 never matches and means no failure. The
    // failing call stores nothing, and a later call would store again, so a pipeline that kept
    // going after the error would show up in the size of `seen`.
    if (++calls == fail_at) return std::unexpected(std::string("The disk is full."));
    seen->insert(seen->end(), frames.begin(), frames.end());
    return {};
  }
  vorn_base::Result<File> finish() && { return File(-1); }
};

// Slice lengths the bounce uses and ones that straddle the slots.
const std::vector<std::size_t> slices = {256, 512, Pipelined<Recorder>::slot_frames + 3, 1, 40000};

// `create` for the same writer run on its own thread.
template <typename Create>
auto piped(Create create) {
  // The return type is spelled out because the two returns differ in type. The call inside
  // decltype is never run; it only names the writer that `create` gives.
  return [create](File file) -> vorn_base::Result<Pipelined<typename decltype(create(File(-1)))::value_type>> {
    auto writer = create(std::move(file));
    if (!writer) return std::unexpected(std::move(writer).error());
    return Pipelined(std::move(*writer));
  };
}

TEST(Pipelined, TheFilesBytesAreThoseOfTheWriterCalledDirectly) {
  const TempFolder folder;
  const std::vector<Frame> frames = writers::music(200000, 48000);
  const auto flac = [](File file) { return FlacFile::create(std::move(file), 48000); };
  ASSERT_TRUE(writers::write_with(folder / "plain.flac", frames, slices, flac));
  ASSERT_TRUE(writers::write_with(folder / "piped.flac", frames, slices, piped(flac)));
  EXPECT_EQ(read_file(folder / "plain.flac"), read_file(folder / "piped.flac"));
#ifdef VORN_MP3_LIBRARY
  namespace mp3 = vorn_native_audio::bounce::mp3;
  auto addon = mp3::Mp3Addon::load(VORN_MP3_LIBRARY);
  ASSERT_TRUE(addon) << addon.error();
  // Holds `addon` by reference, also in the copy `piped` makes, so the addon has to outlive both
  // writes.
  const auto encoder = [&](File file) { return mp3::Mp3File::create(*addon, std::move(file), 48000); };
  ASSERT_TRUE(writers::write_with(folder / "plain.mp3", frames, slices, encoder));
  ASSERT_TRUE(writers::write_with(folder / "piped.mp3", frames, slices, piped(encoder)));
  EXPECT_EQ(read_file(folder / "plain.mp3"), read_file(folder / "piped.mp3"));
#endif
}

TEST(Pipelined, EveryFrameArrivesInOrderAndTheFirstFailureStopsTheRender) {
  const std::vector<Frame> frames = writers::music(100000, 44100);
  for (const int fail_at : {0, 1, 2, 5}) {
    SCOPED_TRACE(fail_at);
    std::vector<Frame> seen;
    Pipelined piped(Recorder{&seen, fail_at});
    std::size_t at = 0;
    vorn_base::Result<void> written;
    // Stops at the first failed write, so `written` keeps the error the render would see.
    for (std::size_t k = 0; at < frames.size() && written; ++k) {
      const std::size_t n = std::min(slices[k % slices.size()], frames.size() - at);
      written = piped.write(vorn_base::ConstFrames(frames.data() + at, n));
      at += n;
    }
    auto finished = std::move(piped).finish();
    const std::size_t slot = Pipelined<Recorder>::slot_frames;
    if (fail_at == 0) {
      EXPECT_TRUE(written);
      ASSERT_TRUE(finished);
      EXPECT_EQ(seen, frames);
    } else {
      // The failure is the writer's own sentence, seen by the render within
      // the slots still queued behind it, and again by the finish.
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(), "The disk is full.");
      // With 5, all frames may already be handed over when the failure comes, so only the finish
      // is sure to report it.
      if (fail_at < 5) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "The disk is full.");
      }
      // Each call before the failing one took a full slot: failing at 2 keeps one slot, at 5 four.
      const std::size_t kept = slot * static_cast<std::size_t>(fail_at - 1);
      ASSERT_EQ(seen.size(), std::min(kept, frames.size()));
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(), frames.begin()));
    }
  }
}

TEST(Pipelined, AnExportDroppedWithoutFinishingEndsItsThread) {
  std::vector<Frame> seen;
  const std::vector<Frame> frames = writers::music(5 * Pipelined<Recorder>::slot_frames, 48000);
  {
    // Declared after `seen`, and in a scope of its own, so the pipeline is destroyed while the
    // vector its Recorder writes to still exists.
    Pipelined piped(Recorder{&seen});
    ASSERT_TRUE(piped.write(frames));
  }
  // Whatever was encoded before the drop came in order; nothing waits on.
  EXPECT_LE(seen.size(), frames.size());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), frames.begin()));
}

}  // namespace
