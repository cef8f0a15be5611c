/*
 * Checks where the output chooser may open and what its trace file holds. The anchor function
 * takes a point followed by the window's width and height; it pulls a point beyond the window back
 * to the edge and refuses values it can't use. The trace function appends one JSON line per stage,
 * but only once the desktop has a qa_dir.
 */
#include "desktop/src/outputs/anchor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "desktop/tests/support/session.h"

namespace {

using vorn_desktop::outputs::anchor;

TEST(OutputAnchor, KeepsThePointInsideTheWindow) {
  const auto inside = anchor(900, 700, 800, 600);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->x, 800);
  EXPECT_EQ(inside->y, 600);
  // The point sits exactly on the largest accepted coordinate, 32768, and the window is taller
  // than that, so y comes back unclamped.
  const auto corner = anchor(0, 32768, 800, 40000);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->y, 32768);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row breaks one rule: x beyond the bound, no width, a negative x, an x that is not a
  // number, and a height of negative zero, which compares equal to zero.
  for (const auto& [x, y, w, h] : {std::tuple{40000.0, 10.0, 800.0, 600.0}, std::tuple{10.0, 10.0, 0.0, 600.0},
                                   std::tuple{-1.0, 10.0, 800.0, 600.0}, std::tuple{nan, 10.0, 800.0, 600.0},
                                   std::tuple{10.0, 10.0, 800.0, -0.0}}) {
    const auto refused = anchor(x, y, w, h);
    ASSERT_FALSE(refused) << x << " " << y << " " << w << " " << h;
    EXPECT_EQ(refused.error(), "Invalid output chooser position.");
  }
}

TEST(OutputTrace, WritesLinesOnlyInTheAutomationMode) {
  vorn_desktop_test::Session s(false);
  vorn_desktop::outputs::trace(*s.desktop, "show", 1);
  EXPECT_FALSE(std::filesystem::exists(s.data / "output-menu-events.jsonl"));
  vorn_test::TempFolder qa;
  // Setting the folder is what turns tracing on; the call above, made without it, left no file in
  // the data folder.
  s.desktop->qa_dir = qa.path;
  vorn_desktop::outputs::trace(*s.desktop, "prepared", {{"devices", 2}});
  vorn_desktop::outputs::trace(*s.desktop, "dismissed", nullptr);
  std::ifstream in(qa / "output-menu-events.jsonl");
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, R"({"stage":"prepared","value":{"devices":2}})");
  EXPECT_EQ(second, R"({"stage":"dismissed","value":null})");
  // A third read has to fail, which proves that the two calls wrote two lines and that the earlier
  // "show" was not kept for later.
  EXPECT_FALSE(std::getline(in, rest));
}

}  // namespace
