/*
 * Fetches exported functions from the running program by name and checks the numbers they return,
 * including for NaN and out-of-range input. The tests get their pointers through one template over
 * dlsym, stop early if a pointer is null, and then call through it. The last test reads the
 * executable's dynamic symbol table with nm, so adding or removing a "vorn_" export must be
 * matched there.
 */
#include "core/src/exported/helpers.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "core/src/transport/clamp.h"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each helper as the exported symbol, the way code in another language finds it.
template <class F>
F* exported(const char* name) {
  // RTLD_DEFAULT searches the global scope, so a function that is linked in but absent from the
  // dynamic symbol table comes back null. The cast below is unchecked: F must match the real
  // signature exactly.
  void* p = ::dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F*>(p);
}

TEST(ExportedHelpers, Velocity) {
  auto* velocity = exported<double(std::uint32_t, double)>("vorn_velocity");
  ASSERT_TRUE(velocity);
  struct Case {
    std::uint32_t curve;
    double x, want;
  };
  // Curve 2 maps 127 to 1.0 and 254 to 2.0, so it scales without a cap, while curves 6 and 9 hand
  // x back unchanged.
  for (const Case c : {Case{0, 1.0, 1.0}, Case{0, 0.0, 0.35}, Case{0, -1.0, 0.2}, Case{1, 0.1, 0.7},
                       Case{2, 127, 1.0}, Case{2, 254, 2.0}, Case{3, 1.0, 0.95}, Case{4, 5, 0.7}, Case{9, 0.42, 0.42},
                       Case{6, 3.5, 3.5}})
    EXPECT_DOUBLE_EQ(velocity(c.curve, c.x), c.want) << c.curve << " " << c.x;
  EXPECT_TRUE(std::isnan(velocity(0, nan)));
  EXPECT_TRUE(std::isnan(velocity(3, nan)));
}

TEST(ExportedHelpers, QuantizeAndScales) {
  auto* quantize = exported<double(std::uint32_t, std::int32_t, double, double)>("vorn_quantize");
  auto* scale_len = exported<std::uint32_t(std::uint32_t)>("vorn_scale_len");
  auto* scale_pc = exported<double(std::uint32_t, std::uint32_t, double)>("vorn_scale_pc");
  ASSERT_TRUE(quantize && scale_len && scale_pc);
  std::uint32_t c_major = 0;
  // Sets one bit per pitch class. Scale 3 yields 0, 2, 4, 5, 7, 9 and 11, which are the bits set
  // in the mask below.
  for (std::uint32_t i = 0; i < scale_len(3); ++i) c_major |= 1U << static_cast<unsigned>(scale_pc(3, i, 0));
  EXPECT_EQ(c_major, 0b101010110101U);
  EXPECT_EQ(quantize(c_major, 1, 61, 0), 62);  // up wins over 60
  EXPECT_EQ(quantize(c_major, 1, 60, 1), 62);
  EXPECT_EQ(quantize(c_major, 1, 200, 0), 127);
  EXPECT_TRUE(std::isnan(quantize(c_major, 1, nan, 0)));
  EXPECT_EQ(quantize(0, 1, 61, 0), 61);
  EXPECT_EQ(quantize(c_major, 0, 61, 0), 61);
  EXPECT_EQ(quantize(c_major, 1, 61.5, 0), 61.5);  // a fraction never matches
  // Pitch class 11 would also fit -1, one step down, but that lies under the range, and 11 itself
  // is too far. The next line shows that a distance of exactly 6 still counts.
  EXPECT_EQ(quantize(1U << 11, 1, -5, 0), 0);      // nothing within 6 of the clamped 0
  EXPECT_EQ(quantize(1U << 6, 1, 0, 0), 6);

  const std::pair<std::uint32_t, std::uint32_t> lengths[] = {{0, 5}, {1, 5}, {2, 7}, {3, 7}, {4, 12}, {5, 5}, {99, 5}};
  for (auto [s, n] : lengths) EXPECT_EQ(scale_len(s), n) << s;
  EXPECT_TRUE(std::isnan(scale_pc(3, 7, 0)));
  EXPECT_TRUE(std::isnan(scale_pc(0, 5, 0)));
  // Step 6 of scale 3 is 11, and 11 + 2 = 13 leaves 1 after division by 12.
  EXPECT_EQ(scale_pc(3, 6, 2), 1);
  EXPECT_EQ(scale_pc(0, 1, -5), -2);  // the remainder keeps the sign
}

TEST(ExportedHelpers, PositionAndTempo) {
  auto* position_y = exported<double(double)>("vorn_position_y");
  auto* clamp = exported<double(double)>("vorn_transport_clamp_tempo");
  ASSERT_TRUE(position_y && clamp);
  for (double x : {0.0, 1.0, 60.0, 127.0, -3.5, 1e6}) {
    const double y = position_y(x);
    EXPECT_GE(y, 0.34);
    EXPECT_LE(y, 0.64);
    EXPECT_EQ(y, position_y(x));
  }
  // Repeats the arithmetic in the same order because the comparison below is exact. The fraction
  // lies in 0 to 1, which gives the 0.34 to 0.64 band checked above.
  const double v = std::sin(60 * 12.9898 + 78.233) * 43758.5453;
  EXPECT_EQ(position_y(60), (v - std::floor(v)) * 0.3 + 0.34);
  for (auto [t, want] : {std::pair{10.0, 40.0}, {300.0, 220.0}, {120.0, 120.0}}) {
    EXPECT_EQ(clamp(t), want);
    EXPECT_EQ(vorn_core::transport::clamp_tempo(t), want);
  }
  EXPECT_TRUE(std::isnan(clamp(nan)));
}

// The test program exports exactly the six, as vorn-desktop will.
TEST(ExportedHelpers, TheProgramExportsExactlyTheSix) {
  // The pid is written out because /proc/self would name the nm process instead of this one.
  const std::string command = "nm -D --defined-only /proc/" + std::to_string(::getpid()) + "/exe";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    const auto space = s.rfind(' ');
    // The name follows the last space. With no space, rfind gives npos, and npos + 1 wraps to 0,
    // which keeps the whole line.
    std::string name = s.substr(space + 1);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind("vorn_", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"vorn_position_y", "vorn_quantize", "vorn_scale_len", "vorn_scale_pc",
                                          "vorn_transport_clamp_tempo", "vorn_velocity"}));
}

}  // namespace
