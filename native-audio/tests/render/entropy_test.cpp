/*
 * Checks host_entropy() in both of its modes: with a seed it must continue one reproducible
 * SplitMix64 stream from call to call, and without one it must serve requests larger than the
 * system grants at once.
 */
#include "native-audio/src/render/entropy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_native_audio::render {
namespace {

// The reference SplitMix64 values, written independently.
std::vector<double> python_splitmix(std::uint64_t seed, int count) {
  // Python integers don't overflow, so the mask M does the 64-bit wrapping. repr() prints enough
  // digits for std::stod to restore the exact double, which allows comparison by equality.
  const std::string script =
      "s=" + std::to_string(seed) +
      "\nM=(1<<64)-1\n"
      "for _ in range(" + std::to_string(count) + "):\n"
      " s=(s+0x9E3779B97F4A7C15)&M\n"
      " z=s\n"
      " z=((z^(z>>30))*0xBF58476D1CE4E5B9)&M\n"
      " z=((z^(z>>27))*0x94D049BB133111EB)&M\n"
      " z=z^(z>>31)\n"
      " print(repr((z>>11)*2.0**-53))\n";
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<double> values;
  // An empty result can't equal the four expected values, so a missing interpreter fails the test.
  if (!pipe) return values;
  std::array<char, 64> line{};
  while (fgets(line.data(), line.size(), pipe.get()) != nullptr) values.push_back(std::stod(line.data()));
  return values;
}

TEST(HostEntropy, ASeedGivesOneSplitMix64StreamAcrossCalls) {
  const SeedScope seeded(0x1234'5678'9ABC'DEF0ull);
  const auto first = host_entropy(2);
  const auto second = host_entropy(2);
  ASSERT_TRUE(first && second);
  // Setting the seed again restarts the stream, so one call for four values can be compared with
  // two calls for two.
  SEEDED = 0x1234'5678'9ABC'DEF0ull;
  const auto whole = host_entropy(4);
  ASSERT_TRUE(whole.has_value());
  const std::vector<double> joined{(*first)[0], (*first)[1], (*second)[0], (*second)[1]};
  EXPECT_EQ(joined, *whole);
  EXPECT_EQ(*whole, python_splitmix(0x1234'5678'9ABC'DEF0ull, 4));
  EXPECT_TRUE(host_entropy(0)->empty());
}

TEST(HostEntropy, UnseededValuesComeInChunksTheSystemAccepts) {
  ASSERT_FALSE(SEEDED.has_value());
  std::array<unsigned char, 257> bytes{};
  EXPECT_NE(getentropy(bytes.data(), bytes.size()), 0) << "only requests of at most 256 bytes are served";
  // Even at one byte per value, 4096 values would need sixteen requests of 256 bytes.
  const auto values = host_entropy(4096);
  ASSERT_TRUE(values.has_value()) << values.error();
  ASSERT_EQ(values->size(), 4096u);
  for (const double v : *values) ASSERT_TRUE(v >= 0.0 && v < 1.0) << v;
  EXPECT_NE(*host_entropy(2), *host_entropy(2));
}

}  // namespace
}  // namespace vorn_native_audio::render
