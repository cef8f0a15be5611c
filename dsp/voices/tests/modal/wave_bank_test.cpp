/*
 * Checks when WaveBanks share tables, mostly by comparing the address of the sine table's first
 * sample: equal addresses mean one table. The cases are banks made at once, refused rates and more
 * rates than are kept.
 */
#include "dsp/voices/src/modal/wave_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

namespace vorn_dsp {
namespace {

using waveform::Waveform;

const float* sine_of(const WaveBank& bank) { return bank.table(Waveform::Sine).samples().data(); }

TEST(WaveBank, BanksAtOneRateShareTheirTablesEvenWhenMadeAtOnce) {
  // Each thread writes only its own slot, so no lock is needed. A failed creation leaves its slot
  // null, which the checks after the joins catch.
  std::array<const float*, 6> seen{};
  std::array<std::thread, 6> threads;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i] = std::thread([&seen, i] {
      auto bank = WaveBank::create(vorn_base::ProcessSpec{47000.0});
      if (bank) seen[i] = sine_of(*bank);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const float* s : seen) EXPECT_EQ(s, seen[0]);

  // The threads' banks are gone by now, so `seen[0]` may be compared but not read through.
  auto again = WaveBank::create(vorn_base::ProcessSpec{47000.0});
  ASSERT_TRUE(again);
  EXPECT_EQ(sine_of(*again), seen[0]);
  // `again` is still alive and holds its tables, so the new ones cannot land at the same address
  // by chance.
  auto other = WaveBank::create(vorn_base::ProcessSpec{47001.0});
  ASSERT_TRUE(other);
  EXPECT_NE(sine_of(*other), seen[0]);
}

TEST(WaveBank, ABadRateFailsEveryTimeAndLeavesTheKeptTables) {
  auto good = WaveBank::create(vorn_base::ProcessSpec{46000.0});
  ASSERT_TRUE(good);
  // The second round shows that a failure is not kept and later handed out as a result.
  for (int i = 0; i < 2; ++i) {
    const auto bad = WaveBank::create(vorn_base::ProcessSpec{std::numeric_limits<double>::quiet_NaN()});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::InvalidSampleRate);
    EXPECT_FALSE(WaveBank::create(vorn_base::ProcessSpec{-48000.0}));
  }
  auto again = WaveBank::create(vorn_base::ProcessSpec{46000.0});
  ASSERT_TRUE(again);
  EXPECT_EQ(sine_of(*again), sine_of(*good));
}

// More rates than are kept: a bank keeps its own tables alive, and each
// rate's tables stay those of its rate.
TEST(WaveBank, TablesOutliveTheirPlaceAmongTheKeptRates) {
  auto first = WaveBank::create(vorn_base::ProcessSpec{22050.0});
  ASSERT_TRUE(first);
  const std::size_t size = first->table(Waveform::Saw).size();
  for (double rate : {11025.0, 16000.0, 32000.0, 88200.0, 96000.0, 192000.0}) ASSERT_TRUE(WaveBank::create(vorn_base::ProcessSpec{rate}));
  EXPECT_EQ(first->table(Waveform::Saw).size(), size);
  auto again = WaveBank::create(vorn_base::ProcessSpec{22050.0});
  ASSERT_TRUE(again);
  // Compares contents, not addresses, as the tables for this rate may have been built anew.
  const auto a = first->table(Waveform::Saw).samples();
  const auto b = again->table(Waveform::Saw).samples();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

}  // namespace
}  // namespace vorn_dsp
