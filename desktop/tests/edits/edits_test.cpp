#include "desktop/src/edits/edits.h"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.h"
#include "native-window/src/view/answers.h"

namespace {

namespace protocol = vorn_desktop_protocol;
using vorn_native_window::session::NoteActionResult;

// The host's answer as the page receives it, through the session's view.
vorn_base::Result<protocol::EditReceipt> receipt(NoteActionResult answer) {
  return vorn_desktop::edits::receipt(vorn_native_window::view::note_action_answer(std::move(answer)));
}

std::string text(const protocol::EditReceipt& r) {
  std::string out;
  vorn_base::json::TextWriter w(out);
  protocol::put(w, r);
  return out;
}

TEST(EditReceipt, CopiesTheAnswerAndLeavesTheClipboardOutWithoutAClip) {
  for (const auto& [code, written] : {std::pair<std::uint8_t, std::string>{0, R"(,"refusal":"revision")"},
                                      {1, R"(,"refusal":"pass")"},
                                      {2, R"(,"refusal":"engine")"},
                                      {NoteActionResult::accepted_code, ""},
                                      {7, ""}}) {
    NoteActionResult refused;
    refused.revision = 9;
    refused.refusal = code;
    const auto r = receipt(refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), R"({"revision":9,"accepted":false)" + written + "}") << int(code);
  }

  NoteActionResult accepted;
  accepted.revision = 10;
  accepted.accepted = true;
  accepted.outcome.emplace();
  accepted.outcome->selection = std::vector<double>{4, 5};
  accepted.outcome->region = std::optional<std::uint64_t>{};
  auto r = receipt(accepted);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r), R"({"revision":10,"accepted":true,"selection":[4.0,5.0],"region":null})");
}

TEST(EditReceipt, AClipIsWrittenWithItsKind) {
  NoteActionResult copied;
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
