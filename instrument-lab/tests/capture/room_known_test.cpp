// The room analysis end to end, on rooms of known truth made by numpy: notes
// played in a stereo noise room of known band decay times, predelay,
// direct-to-reverberant ratio and tail correlation (room_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/room/room.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace room = vorn_instrument_lab::capture::room;
using namespace capture_test;

namespace {

constexpr std::array<double, 7> truth_rt60{1.6, 1.4, 1.2, 1.0, 0.8, 0.6, 0.4};

std::string room_oracle() {
  return "/usr/bin/python3 " +
         (std::filesystem::path(VORN_TEST_DATA_DIR).parent_path() / "capture" / "room_oracle.py").string();
}

wav::Audio stereo_of(const std::vector<double>& data, std::size_t at) {
  const std::size_t n = static_cast<std::size_t>(data[at]);
  std::vector<double> l(data.begin() + static_cast<std::ptrdiff_t>(at + 1), data.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
  std::vector<double> r(data.begin() + static_cast<std::ptrdiff_t>(at + 1 + n), data.begin() + static_cast<std::ptrdiff_t>(at + 1 + 2 * n));
  return audio(l, r);
}

room::Room measure(const wav::Audio& a) {
  const auto signal = capture::Signal::create(a);
  const auto floor = capture::noise::measure(signal);
  const auto found =
      capture::onsets::detect(signal, floor.measured ? floor.level_dbfs : -std::numeric_limits<double>::infinity());
  return room::analyze(signal, found.events, floor.quiet_spans);
}

}  // namespace

TEST(RoomKnown, StoppedNotesInANoiseRoom) {
  const lab_test::TempDir dir;
  ASSERT_TRUE(lab_test::run(room_oracle() + " room " + (dir / "room.raw").string()));
  const auto data = read_raw(dir / "room.raw");
  const double ir_correlation = data[0];
  const auto r = measure(stereo_of(data, 1));
  std::size_t releases = 0;
  for (std::size_t b = 0; b < 7; ++b) {
    if (r.bands[b].kind != "release") continue;
    ++releases;
    ASSERT_TRUE(r.bands[b].rt60);
    EXPECT_NEAR(*r.bands[b].rt60, truth_rt60[b], 0.12 * truth_rt60[b]) << r.bands[b].hz << " Hz";
  }
  EXPECT_GE(releases, 6u);
  EXPECT_FALSE(r.upper_bound);
  ASSERT_TRUE(r.predelay);
  EXPECT_NEAR(*r.predelay, 0.015, 0.005);
  ASSERT_TRUE(r.drr_db);
  EXPECT_NEAR(*r.drr_db, 2.0, 2.0);
  ASSERT_EQ(r.stops.size(), 8u);
  // The search for the steepest fall walks on while the fall grows; the
  // tail's ripple ends the walk some 20 ms before the damper falls.
  for (std::size_t i = 0; i < 8; ++i) {
    const double stop = 0.5 + 3.0 * static_cast<double>(i) + 0.6;
    EXPECT_LE(r.stops[i], stop + 0.015) << i;
    EXPECT_GE(r.stops[i], stop - 0.025) << i;
  }
  ASSERT_TRUE(r.tail_correlation);
  EXPECT_NEAR(*r.tail_correlation, ir_correlation, 0.06);
}

TEST(RoomKnown, PianoNotesReleasedInTheRoom) {
  std::vector<FluidNote> notes;
  for (int i = 0; i < 8; ++i) notes.push_back({48 + 3 * i, 100, 0.5 + 3.0 * i, 0.6});
  const auto piano = fluid(0, notes, 24.5);
  ASSERT_TRUE(piano);
  const lab_test::TempDir dir;
  std::vector<double> data{static_cast<double>(piano->left.size())};
  data.insert(data.end(), piano->left.begin(), piano->left.end());
  data.insert(data.end(), piano->right.begin(), piano->right.end());
  write_raw(dir / "dry.raw", data);
  ASSERT_TRUE(lab_test::run(room_oracle() + " convolve " + (dir / "dry.raw").string() + " " + (dir / "wet.raw").string()));
  const auto r = measure(stereo_of(read_raw(dir / "wet.raw"), 0));
  // The font's piano fades out over a good part of a second after its key is
  // let go, so no stop counts as sharp: the room is the bound its fastest
  // decays set.
  ASSERT_TRUE(r.rt60);
  EXPECT_TRUE(r.upper_bound);
  EXPECT_NEAR(*r.rt60, 1.1, 0.15 * 1.1);
}
