/*
 * Checks which output buffer sizes are accepted, how a matching input size is worked out from the
 * rate and the device's range, and how opening a stream falls back from a refused fixed size to
 * the device's own. The opening helper takes the opener as a callable, so the tests script the
 * refusals and record the requests. The thread class test replaces the system call in the same
 * way, with functions that note the class asked for in a shared variable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-audio/src/device/buffers.h"
#include "native-audio/src/thread_class/thread_class.h"

namespace {

using namespace vorn_native_audio::device;

TEST(Buffers, OnlyFourOutputSizesAreValid) {
  for (const std::uint32_t ok : {128u, 256u, 512u, 1024u}) EXPECT_TRUE(valid_buffer(ok)) << ok;
  for (const std::uint32_t no : {0u, 64u, 192u, 2048u}) EXPECT_FALSE(valid_buffer(no)) << no;
}

TEST(Buffers, TheInputBufferLastsAsLongAsTheOutputBuffer) {
  // The size scales with rate / 48000: 256 at 96 kHz gives 512 and 1024 at 192 kHz gives 4096. 128
  // at 8 kHz would be about 21 frames and comes out as 64, although this range goes down to 32. A
  // rate of zero gives 64 as well.
  const BufferRange wide{32, 8192};
  const struct {
    std::uint32_t output;
    std::uint32_t rate;
    std::uint32_t expected;
  } cases[] = {{256, 48'000, 256}, {300, 44'100, 256}, {128, 8'000, 64}, {1024, 192'000, 4096}, {256, 0, 64},
               {256, 96'000, 512}};
  for (const auto& c : cases) {
    const InputBuffer b = buffer_size_for(wide, c.output, c.rate);
    EXPECT_EQ(b.frames, c.expected) << c.output << " @ " << c.rate;
    EXPECT_TRUE(b.fits);
  }
  // An unknown range and one that leaves the size out both answer "does not fit". The ends of the
  // range count as inside, as the single-size range shows.
  EXPECT_FALSE(buffer_size_for(std::nullopt, 256, 48'000).fits);
  EXPECT_FALSE(buffer_size_for(BufferRange{512, 1024}, 256, 48'000).fits);
  EXPECT_TRUE(buffer_size_for(BufferRange{256, 256}, 256, 48'000).fits);
}

TEST(Buffers, ARefusedFixedSizeIsRetriedOnceWithTheDeviceDefault) {
  std::vector<BufferRequest> asked;
  // Refuses any fixed size and accepts the device's own, noting the order of the requests.
  auto refuse_fixed = [&](BufferRequest r) -> vorn_base::Result<int> {
    asked.push_back(r);
    if (r.fixed) return std::unexpected(std::string("fixed refused"));
    return 7;
  };
  auto opened = open_with_buffer(BufferRequest{256}, refuse_fixed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->stream, 7);
  EXPECT_TRUE(opened->default_used);
  EXPECT_EQ(opened->used, BufferRequest{});
  EXPECT_EQ(asked, (std::vector<BufferRequest>{{256}, {}}));

  // Numbers its refusals to show which one is passed on: the caller gets the text of the second.
  auto both = [n = 0](BufferRequest) mutable -> vorn_base::Result<int> {
    return std::unexpected(std::string(++n == 1 ? "first" : "second"));
  };
  auto failed = open_with_buffer(BufferRequest{512}, both);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "second");

  // The list is shared with the first case, so it is emptied before requests are counted again.
  asked.clear();
  auto fine = open_with_buffer(BufferRequest{128}, [&](BufferRequest r) -> vorn_base::Result<int> {
    asked.push_back(r);
    return 1;
  });
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->default_used);
  EXPECT_EQ(fine->used, BufferRequest{128});
  EXPECT_EQ(asked.size(), 1u);

  // A refused default is not tried again.
  int calls = 0;
  auto plain = open_with_buffer(BufferRequest{}, [&](BufferRequest) -> vorn_base::Result<int> {
    ++calls;
    return std::unexpected(std::string("no"));
  });
  EXPECT_FALSE(plain);
  EXPECT_EQ(calls, 1);
}

namespace tc = vorn_native_audio::thread_class;
using vorn_platform::thread_class::ThreadClass;

// Written by the two functions below, which are passed as plain function pointers and so cannot
// capture a local variable.
ThreadClass last_asked = ThreadClass::background;
bool refuse(ThreadClass c) noexcept {
  last_asked = c;
  return false;
}
bool accept(ThreadClass c) noexcept {
  last_asked = c;
  return true;
}

TEST(ThreadClass, EntersTheClassTheSystemAcceptsAndAnswersFalseWhenRefused) {
  // Class numbers are mapped before the system is asked: 0 becomes user_interactive and 2 becomes
  // utility. The system's answer is passed back as it is.
  const tc::ThreadClassCalls refusing{&refuse};
  const tc::ThreadClassCalls accepting{&accept};
  EXPECT_FALSE(tc::enter(0, refusing));
  EXPECT_EQ(last_asked, ThreadClass::user_interactive);
  EXPECT_TRUE(tc::enter(2, accepting));
  EXPECT_EQ(last_asked, ThreadClass::utility);
  // Set to a value that the earlier calls did not leave, so that a call made for number 4 would
  // show.
  last_asked = ThreadClass::user_initiated;
  EXPECT_FALSE(tc::enter(4, accepting));  // no such class: the system is not asked
  EXPECT_EQ(last_asked, ThreadClass::user_initiated);
  EXPECT_EQ(vorn_platform::thread_class::nice_of(ThreadClass::background), 10);
}

}  // namespace
