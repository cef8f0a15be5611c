/*
 * Checks how the answer to a note edit becomes the receipt sent on as JSON. receipt converts a
 * NoteActionAnswer, and the tests read the result either as written text, where key order and
 * left-out keys count, or through the clipboard value itself.
 */
#include "desktop/src/edits/edits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json_writer.h"
#include "native-window/src/view/note_action.h"

namespace {

namespace protocol = vorn_desktop_protocol;
namespace view = vorn_native_window::view;
using vorn_desktop::edits::receipt;

std::string text(const protocol::EditReceipt& r) {
  std::string out;
  vorn_base::json::TextWriter w(out);
  protocol::put(w, r);
  return out;
}

TEST(EditReceipt, CopiesTheAnswerAndLeavesTheClipboardOutWithoutAClip) {
  // Each pair holds a refusal and the JSON expected right after accepted. Without a reason no
  // refusal key is written, so accepted false alone marks the failure.
  for (const auto& [refusal, written] :
       {std::pair<std::optional<view::NoteRefusal>, std::string>{view::NoteRefusal::Revision, R"(,"refusal":"revision")"},
        {view::NoteRefusal::Pass, R"(,"refusal":"pass")"},
        {view::NoteRefusal::Engine, R"(,"refusal":"engine")"},
        {std::nullopt, ""}}) {
    view::NoteActionAnswer refused;
    refused.revision = 9;
    refused.refusal = refusal;
    const auto r = receipt(refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), R"({"revision":9,"accepted":false)" + written + "}") << written;
  }

  view::NoteActionAnswer accepted;
  accepted.revision = 10;
  accepted.accepted = true;
  accepted.selection = std::vector<double>{4, 5};
  // An empty inner optional is written as region null; a region never set, as in the refusals
  // above, leaves the key out.
  accepted.region = std::optional<std::uint64_t>{};
  auto r = receipt(accepted);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r), R"({"revision":10,"accepted":true,"selection":[4.0,5.0],"region":null})");
}

TEST(EditReceipt, AClipIsWrittenWithItsKind) {
  view::NoteActionAnswer copied;
  copied.accepted = true;
  copied.clip = vorn_core::looper::RegionClip{.kind = "vorn-regions", .version = 2, .regions = {}};
  const auto r = receipt(copied);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->clipboard);
  EXPECT_EQ((*r->clipboard)["kind"], "vorn-regions");
  EXPECT_EQ((*r->clipboard)["version"], 2);
  EXPECT_TRUE((*r->clipboard)["regions"].is_array());
}

}  // namespace
