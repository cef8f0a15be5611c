/*
 * Checks that a bounded read returns a whole regular file within its cap and otherwise fails with
 * a kind a caller can tell apart: too large, not a regular file, or a system error. Each test
 * builds its files in a fresh temporary folder, and the last one runs every hostile kind under
 * both link policies.
 */
#include "base/src/bounded_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test-support/src/hostile_files.h"
#include "test-support/src/temp_folder.h"

namespace fs = std::filesystem;
using vorn_base::Links;
using vorn_base::read_bounded;
using Kind = vorn_base::ReadFailure::Kind;

namespace {

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a test reads it.
void write(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TEST(BoundedRead, ReadsARegularFileUpToItsCap) {
  vorn_test::TempFolder dir;
  write(dir.path / "a.json", "{\"a\":1}");
  // The text is 7 bytes long and the cap is inclusive: 7 passes and 6, below, is refused. In the
  // same way a cap of 0 still admits an empty file.
  EXPECT_EQ(read_bounded(dir.path / "a.json", 7).value(), "{\"a\":1}");
  write(dir.path / "empty", "");
  EXPECT_EQ(read_bounded(dir.path / "empty", 0).value(), "");

  const auto over = read_bounded(dir.path / "a.json", 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::too_large);
  EXPECT_EQ(over.error().sentence(), (dir.path / "a.json").string() + " is larger than 6 bytes");

  const auto missing = read_bounded(dir.path / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(missing.error().sentence(), "could not read " + (dir.path / "none").string() + ": No such file or directory");
}

TEST(BoundedRead, LinksAreFollowedOnlyWhenAsked) {
  vorn_test::TempFolder dir;
  write(dir.path / "real", "x");
  ASSERT_EQ(::symlink((dir.path / "real").c_str(), (dir.path / "link").c_str()), 0);
  const auto refused = read_bounded(dir.path / "link", 10, Links::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::system);
  // ELOOP is what an open that refuses symbolic links reports for one, so it shows that the link
  // itself was turned down, not its target.
  EXPECT_EQ(refused.error().error, ELOOP);
  EXPECT_EQ(read_bounded(dir.path / "link", 10, Links::follow).value(), "x");
}

// Each answers at once, without reading more than the cap: a FIFO nobody
// writes would block an ordinary open, /dev/zero never ends.
TEST(BoundedRead, HostileFilesFailAtOnce) {
  vorn_test::TempFolder dir;
  for (const auto kind : vorn_test::hostile_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    // All kinds share one path, so each placement has to succeed where the previous kind stood.
    const fs::path file = dir.path / "slot";
    ASSERT_TRUE(vorn_test::place_hostile(file, kind));
    for (const Links links : {Links::refuse, Links::follow}) {
      const auto got = read_bounded(file, 1 << 20, links);
      ASSERT_FALSE(got);
      // The gigabyte file is regular and fails only on the 1 MiB cap. The link to the endless
      // device stops at the link when links are refused, but once followed it reaches a device and
      // counts as not regular, like the remaining kinds.
      const Kind expected = kind == vorn_test::Hostile::gigabyte ? Kind::too_large
                            : kind == vorn_test::Hostile::link_to_zero && links == Links::refuse
                                ? Kind::system
                                : Kind::not_regular;
      EXPECT_EQ(got.error().kind, expected);
    }
  }
}
