/*
 * Checks which displays are offered for video output and how they are named, how physical frames
 * become logical ones, and how titles are cleaned. The cases call the functions directly with
 * made-up displays and need no window or shell.
 */
#include "desktop/src/video_out/displays.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/src/titles.h"

namespace {

using vorn_platform::shell::Display;
namespace video_out = vorn_desktop::video_out;

Display display(std::optional<std::string> name, int x, int y, unsigned w, unsigned h, double scale) {
  return Display{.name = std::move(name), .position = {x, y}, .size = {w, h}, .scale = scale};
}

TEST(DisplayList, LeavesOutTheMainWindowsDisplay) {
  const Display first = display("Built-in", 0, 0, 3024, 1964, 2);
  const Display second = display("Studio", 3024, 0, 2560, 1440, 1);
  const Display third = display(std::nullopt, -3840, 0, 3840, 2160, 2);
  EXPECT_TRUE(video_out::choices({first}, first).empty());
  const auto two = video_out::choices({first, second}, first);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].first, "Studio-(3024, 0, 2560, 1440)");
  const auto three = video_out::choices({first, second, third}, first);
  ASSERT_EQ(three.size(), 2u);
  // The id holds the logical frame: at scale 2, x = -3840 becomes -1920 and 3840 by 2160 becomes
  // 1920 by 1080.
  EXPECT_EQ(three[1].first, "Display-(-1920, 0, 1920, 1080)");
  EXPECT_EQ(three[1].second, "Display 2 \u00B7 1920 \u00D7 1080");
  EXPECT_TRUE(video_out::choices({first, second}, std::nullopt).empty());
}

TEST(DisplayList, LogicalFramesRoundHalfAwayFromZero) {
  // Halves move away from zero on both sides: -1.5 gives -2, 1.5 gives 2, 2.5 gives 3 and 3.5
  // gives 4.
  const auto f = video_out::logical(display(std::nullopt, -3, 3, 5, 7, 2));
  EXPECT_EQ(f, (video_out::Frame{-2, 2, 3, 4}));
}

TEST(Titles, DropControlsCountCharactersAndNeverEndEmpty) {
  using vorn_desktop::titles::clean;
  using vorn_desktop::titles::title;
  EXPECT_EQ(clean("a\x07" "b\tc", 48), "abc");
  EXPECT_EQ(clean(std::string(60, 'x'), 48), std::string(48, 'x'));
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "\u00E9";
  EXPECT_EQ(clean(wide, 48), wide);
  // The limit counts characters: 48 of these take 96 bytes and all stay.
  EXPECT_EQ(clean(wide + "\u00E9", 48), wide);
  EXPECT_EQ(clean("a\xC2\x85" "b", 48), "ab");  // U+0085, a C1 control
  EXPECT_EQ(title("  \x01\n "), "VORN");
  EXPECT_EQ(title("  Mixer \n"), "Mixer");
}

}  // namespace
