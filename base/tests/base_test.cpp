/*
 * Exercises small base helpers one test at a time: saturating casts, seed mixers, time to frame
 * conversion, number text, thread names, atomic file replacement and the real-time allocation
 * guard. The tests hand nothing to one another, but the guard's allocation count runs on for the
 * whole process, so its readings are compared as differences and never as absolute values. Code
 * that marks a thread as real-time does so inside a block or a worker, which keeps the assertions
 * themselves unmarked.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/frame_of.h"
#include "base/src/number_text.h"
#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "base/src/thread_name.h"
#include "test-support/src/alloc_guard.h"

namespace vb = vorn_base;

// Casts drop the fraction toward zero, clamp to the target's range and turn NaN into 0.
TEST(Saturate, EdgesAndTruncation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(vb::to_u32(nan), 0u);
  EXPECT_EQ(vb::to_u32(-1.5), 0u);
  EXPECT_EQ(vb::to_u32(-inf), 0u);
  EXPECT_EQ(vb::to_u32(inf), 4294967295u);
  // 4294967296.0 is 2^32, one past the maximum, and has to clamp; 4294967295.9 on the next line is
  // still in range once its fraction is dropped.
  EXPECT_EQ(vb::to_u32(4294967296.0), 4294967295u);
  EXPECT_EQ(vb::to_u32(4294967295.9), 4294967295u);
  EXPECT_EQ(vb::to_u32(7.99), 7u);
  // This double is exactly 2^64. The largest 64-bit integer has no double of its own and rounds up
  // to the same value, so a bound check has to treat equality as overflow.
  EXPECT_EQ(vb::to_u64(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
  // 2^53 + 1 has no double: the literal is already 2^53 when the call gets it, hence the even
  // result.
  EXPECT_EQ(vb::to_u64(9007199254740993.0), 9007199254740992ull);
  EXPECT_EQ(vb::to_i32(-3.7), -3);
  EXPECT_EQ(vb::to_i32(-1e10), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(vb::to_i32(1e10), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(vb::to_i32(nan), 0);
  EXPECT_EQ(vb::to_u8(255.5), 255);
  EXPECT_EQ(vb::to_u8(256.0), 255);
  EXPECT_EQ(vb::to_i64(-9.3e18), std::numeric_limits<std::int64_t>::min());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((vb::saturate_cast<std::uint16_t, float>(70000.0f)), 65535);
  // Plain unsigned addition would wrap here: (2^64 - 2) + 5 leaves 3.
  EXPECT_EQ(vb::sat_add(std::numeric_limits<std::uint64_t>::max() - 1, 5), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(vb::sat_sub(3, 5), 0u);
}

TEST(Seeds, KnownValues) {
  // SplitMix64 seeded with 0 yields 0xE220A8397B1DCDAF as its first output.
  EXPECT_EQ(vb::splitmix64(0), 0xE220A8397B1DCDAFull);
  // By hand with shifts 13, 17 and 5: 1 becomes 0x2001, the right shift adds nothing, and 0x2001 ^
  // 0x40020 is 0x42021, which is 270369.
  EXPECT_EQ(vb::xorshift32(1), 270369u);
  vb::XorShift32 rng{1};
  rng.next();
  // The generator's state is its last output, so the second draw equals the free function applied
  // to the first.
  EXPECT_EQ(rng.next(), vb::xorshift32(270369u));
}

// The position in frames is rounded to the nearest 1/1024 and then taken up to a whole frame, so
// tiny floating-point excess does not cost a frame. 1 + 1/4096 is 1024.25 steps, rounds to 1024
// and stays frame 1; 1 + 1/1024 is 1025 steps and goes up to frame 2. Negative and NaN times give
// 0, and huge ones saturate.
TEST(Frames, FrameOfRoundsThenCeils) {
  struct Case { double t, rate; std::uint64_t frame; };
  const Case cases[] = {
      {0.0, 48000, 0},
      {1.0, 48000, 48000},
      {1.0 / 48000.0, 48000, 1},
      {0.5 / 48000.0, 48000, 1},               // half a frame: ceiling
      {(1.0 + 1.0 / 4096.0) / 48000.0, 48000, 1},  // under half a 1/1024 step: rounds back
      {(1.0 + 1.0 / 1024.0) / 48000.0, 48000, 2},
      {-1.0, 48000, 0},
      {std::numeric_limits<double>::quiet_NaN(), 48000, 0},
      {1e300, 48000, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(vb::frame_of(c.t, c.rate), c.frame) << "t=" << c.t;
}

// Plain notation keeps at least one decimal and covers 0.00001 up to below 1e16; values outside
// that range use an exponent, as the neighbouring pairs 1e15 and 1e16, and 0.00001 and 0.000001,
// pin down.
TEST(NumberText, ShortestRoundTrip) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {1.0, "1.0"},         {0.0, "0.0"},         {-0.0, "-0.0"},
      {0.1, "0.1"},         {0.25, "0.25"},       {-2.5, "-2.5"},
      {100.0, "100.0"},     {1234.5678, "1234.5678"},
      {1e15, "1000000000000000.0"},   {1e16, "1e16"}, {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},    {1.5e-7, "1.5e-7"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vb::format_f64(c.v), c.text);
    // Reading the text back must give the same double. NaN stays out of the table because it never
    // compares equal to itself.
    EXPECT_EQ(std::strtod(vb::format_f64(c.v).c_str(), nullptr), c.v);
  }
  // Widened to double, 0.1f is 0.10000000149011612, so the digits have to be the shortest for a
  // float.
  EXPECT_EQ(vb::format_f32(0.1f), "0.1");
  EXPECT_EQ(vb::format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(vb::format_f64(-std::numeric_limits<double>::infinity()), "-inf");
}

// Linux keeps 15 bytes of a thread name and a terminator; "vorn-preference" is exactly 15. The
// name is set on a separate thread so that the test runner keeps its own.
TEST(ThreadName, TruncatesForTheOsAndKeepsTheFullName) {
  std::string os, full;
  std::thread t([&] {
    vb::set_current_thread_name("vorn-preference-files");
    os = vb::os_thread_name();
    full = vb::current_thread_name();
  });
  // The join also makes the worker's writes to both strings visible here.
  t.join();
  EXPECT_EQ(os, "vorn-preference");
  EXPECT_EQ(full, "vorn-preference-files");
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporary) {
  // The process id keeps runs of this binary at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-base-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "settings.json";
  ASSERT_TRUE(vb::write_atomically(target, "old").has_value());
  ASSERT_TRUE(vb::write_atomically(target, "new contents").has_value());
  std::ifstream in(target);
  // The parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new contents");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.partial"));
  auto failed = vb::write_atomically(dir / "no-such-dir" / "x.json", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("could not create"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(AllocGuard, CatchesAnAllocationOnAMarkedThread) {
  const std::size_t before = vorn_test::realtime_allocations();
  {
    vorn_base::realtime::Scope mark;
    // Called directly: a new-expression pair may be elided by the optimiser.
    void* p = ::operator new(16);
    ::operator delete(p);
  }
  // Two events: the allocation and the release each count.
  EXPECT_EQ(vorn_test::realtime_allocations() - before, 2u);

  // Unmarked threads allocate freely.
  const std::size_t mid = vorn_test::realtime_allocations();
  std::vector<int> v(100);
  EXPECT_EQ(vorn_test::realtime_allocations(), mid);

  // A worker thread that marks itself is caught too.
  std::thread worker([] {
    // The mark belongs to the thread that sets it. The vector is destroyed before the mark, so its
    // release counts as well, giving 2 again; what starting the thread allocates falls on the
    // unmarked caller.
    vorn_base::realtime::Scope mark;
    std::vector<int> w(10);
  });
  worker.join();
  EXPECT_EQ(vorn_test::realtime_allocations() - mid, 2u);
}

TEST(AllocGuard, ScopeReportsAFailure) {
  // The guard's own failure is expected here.
  testing::TestPartResultArray results;
  {
    // While this reporter lives, failures on this thread land in the array instead of failing the
    // test. Its block must close before the assertions below, or they would be captured too.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    VORN_EXPECT_NO_ALLOC({ std::vector<double> v(4); });
  }
  // One failure for the whole block, although the vector both allocates and frees.
  ASSERT_EQ(results.size(), 1);
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("heap allocation"), std::string::npos);
  // The passing case runs with the normal reporter back, so a false alarm here fails the test.
  VORN_EXPECT_NO_ALLOC({ volatile int x = 1; (void)x; });
}
