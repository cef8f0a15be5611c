// The master's pieces on audio small enough to reason about: the fades, and
// the true peak measured in windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/analysis.h"
#include "mcp/src/tools/mastering/mastering.h"

namespace master_pieces_test {

namespace mastering = vorn_mcp::tools::mastering;
using vorn_base::json::Value;

mastering::Audio ramp(std::size_t frames) {
  mastering::Audio audio;
  audio.rate = 48000;
  audio.left.assign(frames, 1.0f);
  audio.right.assign(frames, -0.5f);
  return audio;
}

Value fades(Value in, Value out) {
  Value j = Value::object();
  j["fade_in_seconds"] = std::move(in);
  j["fade_out_seconds"] = std::move(out);
  return j;
}

TEST(MasterFades, FitEndsAndCurve) {
  // 48 frames is a millisecond: fades of whole frames.
  {
    mastering::Audio audio = ramp(96);
    ASSERT_TRUE(mastering::apply_fades(audio, fades(0.001, 0.001)));
    EXPECT_EQ(audio.left[0], 0.0f);
    EXPECT_EQ(audio.left[47], 1.0f);
    EXPECT_EQ(audio.left[48], 1.0f);
    EXPECT_EQ(audio.left[95], 0.0f);
    EXPECT_EQ(audio.right[95], -0.0f);
    EXPECT_EQ(audio.left[10], static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * 10.0 / 47.0)));
  }
  {
    mastering::Audio audio = ramp(95);
    EXPECT_EQ(mastering::apply_fades(audio, fades(0.001, 0.001)).error(),
              "The two fades must fit inside the bounce without overlapping.");
    EXPECT_EQ(audio.left, std::vector<float>(95, 1.0f));
  }
  {
    // One frame (1/48000 s): that frame alone is silenced.
    mastering::Audio audio = ramp(4);
    auto used = mastering::apply_fades(audio, fades(1.0 / 48000.0, nullptr));
    ASSERT_TRUE(used);
    EXPECT_EQ(audio.left, (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(used->second, 0.0);
  }
  {
    mastering::Audio audio = ramp(4);
    EXPECT_EQ(mastering::apply_fades(audio, fades(-0.5, nullptr)).error(),
              "fade_in_seconds must be between 0 and 600 seconds.");
    EXPECT_TRUE(mastering::apply_fades(audio, fades(0, 0)));
  }
}

TEST(MasterTruePeak, WindowsMeasureAsTheWhole) {
  EXPECT_EQ(mastering::true_peak(mastering::Audio{{}, {}, 48000}), -200.0);
  EXPECT_EQ(mastering::true_peak(ramp(0)), -200.0);
  mastering::Audio silent = ramp(1000);
  std::fill(silent.left.begin(), silent.left.end(), 0.0f);
  std::fill(silent.right.begin(), silent.right.end(), 0.0f);
  EXPECT_EQ(mastering::true_peak(silent), -200.0);
  // An inter-sample peak straddling the first window's edge: the context
  // on each side lets the window see it as the whole-audio measure does.
  mastering::Audio audio = ramp(400000);
  std::fill(audio.left.begin(), audio.left.end(), 0.0f);
  std::fill(audio.right.begin(), audio.right.end(), 0.0f);
  for (std::size_t i = 191990; i < 192010; ++i) audio.left[i] = (i % 2 == 0 ? 0.9f : -0.9f) * (i % 4 < 2 ? 1 : -1);
  EXPECT_NEAR(mastering::true_peak(audio), vorn_instrument_lab::analysis::true_peak_db(audio.left, audio.right),
              1e-9);
}

}  // namespace master_pieces_test
