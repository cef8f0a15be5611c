// The tool server reads the status file the application writes, through the
// description both share.
#include <gtest/gtest.h>

#include <vector>

#include "base/src/atomic_write.h"
#include "instrument/src/library/status.h"
#include "mcp/src/library/status.h"
#include "test-support/src/temp_folder.h"

namespace vorn_mcp::library {
namespace {

namespace status_file = vorn_instrument::library::status;
namespace json = vorn_base::json;
using CheckIssue = vorn_instrument::library::check::Issue;

// Both sides take the layout from one description, so a change to how the file is written that the
// reader does not follow fails here.
TEST(SharedStatusFile, LiveStatusReadsWhatTheSharedWriterWrote) {
  vorn_test::TempFolder root;
  // One row is filled in and the other keeps its defaults apart from id and state, so reading must
  // not depend on a row having a name or errors.
  std::vector<status_file::Row> rows(2);
  rows[0].id = "harp";
  rows[0].name = "Harp";
  rows[0].origin = "recording";
  rows[0].state = status_file::word::last_good;
  rows[0].loaded = true;
  rows[0].generation = 4;
  const std::vector<CheckIssue> refused{CheckIssue::make("definition.json", std::nullopt, "the new version was refused: x")};
  rows[0].errors = refused;
  rows[1].id = "lute";
  rows[1].state = status_file::word::parked;
  const std::string text = json::dump_pretty(status_file::document(3, 1700, rows));
  ASSERT_TRUE(vorn_base::write_file_atomically(root / status_file::file_name, text));

  const json::Value harp = live_status(root.path, "harp");
  EXPECT_EQ(harp["known"], true);
  EXPECT_EQ(harp["state"], "last-good");
  EXPECT_EQ(harp["loaded"], true);
  // The row has no reason of its own: the sentence is the message of its one error.
  EXPECT_EQ(harp["reason"], "the new version was refused: x");
  EXPECT_EQ(harp["written"], 1700);
  EXPECT_EQ(harp["errors"].size(), 1u);
  EXPECT_EQ(live_status(root.path, "lute")["state"], "parked");
  // An id that has no row is answered with known false instead of an error.
  EXPECT_EQ(live_status(root.path, "oud")["known"], false);
}

}  // namespace
}  // namespace vorn_mcp::library
