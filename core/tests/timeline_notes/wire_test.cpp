// Timeline actions: the strict reader and the checks of `note_action`.
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "core/src/timeline_notes/wire.h"

namespace {

namespace json = vorn_base::json;
namespace tn = vorn_core::timeline_notes;
using tn::wire::TimelineAction;
using N = tn::commands::NoteAction;

// Goes only as far as the strict reader, which judges shape and types; number ranges are not
// checked here.
vorn_base::Result<TimelineAction> decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return TimelineAction::read(*v);
}

// Runs both steps, the reader and then note_action, which takes the decoded value over. A refusal
// by the reader fails the test at once, so texts given to this helper must decode, and an error
// seen through it comes from the checks. The streamed message is built only on failure, so error()
// is not read from a success.
vorn_base::Result<N> action(std::string_view text) {
  auto a = decode(text);
  EXPECT_TRUE(a) << text << ": " << a.error();
  if (!a) return std::unexpected(a.error());
  return tn::wire::note_action(std::move(*a));
}

// Gives a marker text for an accepted action, so a document that passes by mistake shows up as a
// plain mismatch with the expected sentence.
std::string refusal(std::string_view text) {
  auto a = action(text);
  return a ? std::string("<accepted>") : a.error();
}

TEST(TimelineWire, DecodingErrorsUseTheReadersSentences) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Whole sentences are compared, so the order of the listed names counts as well. The 18 kinds
  // have the indexes 0 to 17, which makes 18 the first number refused. With one possible field the
  // sentence says "expected", with several "expected one of".
  const Case cases[] = {
      {R"("locate")", "invalid type: string \"locate\", expected internally tagged enum TimelineAction"},
      {R"({"at":1})", "missing field `kind`"},
      {R"({"kind":"jump","at":1})",
       "unknown variant `jump`, expected one of `edit`, `delete`, `place`, `cycle`, `length`, `locate`, `chooseTake`, "
       "`deleteTake`, `regionMove`, `regionLoop`, `regionCopy`, `regionDuplicate`, `regionDuplicateAt`, "
       "`regionDelete`, `regionSplit`, `regionPaste`, `clearTrack`, `regionTrim`"},
      {R"({"kind":18})", "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {R"({"kind":"locate","at":1,"beat":2})", "unknown field `beat`, expected `at`"},
      {R"({"kind":"locate"})", "missing field `at`"},
      {R"({"kind":"regionCopy","layer":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"kind":"regionCopy","layer":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"kind":"edit","edits":[{"id":1,"pitch":3}]})",
       "unknown field `pitch`, expected one of `id`, `beat`, `midi`, `duration`, `velocity`"},
      {R"({"kind":"locate","at":"1"})", "invalid type: string \"1\", expected f64"},
  };
  for (const Case& c : cases) {
    const auto r = decode(c.text);
    // Has to end the test here, because a successful result holds no error to compare.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(TimelineWire, KindsByNameNumberOrArray) {
  // Name or number, object or array: the four spellings must give the same locate action.
  for (const std::string_view text : {R"({"kind":"locate","at":4096})", R"({"kind":5,"at":4096})", R"(["locate",4096])", R"([5,4096])"}) {
    const auto a = action(text);
    ASSERT_TRUE(a) << text;
    ASSERT_TRUE(std::holds_alternative<N::Locate>(a->kind)) << text;
    EXPECT_EQ(std::get<N::Locate>(a->kind).at, 4096);
  }
  // The array form of locate needs exactly one value after the tag, so both none and two are
  // refused.
  EXPECT_FALSE(decode(R"(["locate"])"));
  EXPECT_FALSE(decode(R"(["locate",1,2])"));
  const auto moved = action(R"({"kind":"regionMove","layer":1,"delta":-2,"track":null})");
  ASSERT_TRUE(moved);
  // A null track reads like one left out and gives an empty optional.
  EXPECT_FALSE(std::get<N::RegionMove>(moved->kind).track);
}

TEST(TimelineWire, ChecksRefuseOutOfRangeNumbers) {
  const std::string invalid(tn::wire::invalid_values);
  // These texts all decode and are refused by note_action with one shared sentence. Several sit
  // just past an accepted value: 257 loop times against 256 below, layer 65537 against 65536, and
  // track 6 against the 5 used in the placement test. A trim from 4 to 4 is refused as well, so
  // its end must lie after its start.
  for (const std::string_view text : {
           R"({"kind":"locate","at":4096.5})",
           R"({"kind":"locate","at":-1})",
           R"({"kind":"edit","edits":[{"id":3.5}]})",
           R"({"kind":"edit","edits":[{"id":3,"midi":128}]})",
           R"({"kind":"edit","edits":[{"id":3,"duration":0}]})",
           R"({"kind":"place","track":6,"at":0,"notes":[]})",
           R"({"kind":"place","track":0,"at":0,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1.5}]})",
           R"({"kind":"regionTrim","layer":0,"start":4,"end":4})",
           R"({"kind":"regionLoop","layer":0,"times":257})",
           R"({"kind":"regionMove","layer":65537,"delta":0})",
           R"({"kind":"cycle","start":4,"end":2})",
           R"({"kind":"chooseTake","group":1,"take":0.5})",
       })
    EXPECT_EQ(refusal(text), invalid) << text;
  // The accepted side of the limits. A pitch may be fractional, as 60.5 shows, and an edit's beat
  // may be negative although a locate to -1 is refused.
  for (const std::string_view text : {
           R"({"kind":"regionLoop","layer":0,"times":256})",
           R"({"kind":"regionMove","layer":65536,"delta":-4096})",
           R"({"kind":"edit","edits":[{"id":3,"midi":60.5,"beat":-4096}]})",
           R"({"kind":"length","length":0})",
       })
    EXPECT_TRUE(action(text)) << text;
}

// The null beat counts as not given, so the change equals a default one. The edit itself stays in
// the list with its id.
TEST(TimelineWire, AnEditNoteWithOnlyAnIdChangesNothing) {
  const auto a = action(R"({"kind":"edit","edits":[{"id":3,"beat":null}]})");
  ASSERT_TRUE(a);
  const auto& edits = std::get<N::Edit>(a->kind).edits;
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].id, 3);
  EXPECT_EQ(edits[0].change, vorn_core::looper::NoteChange{});
}

TEST(TimelineWire, ListsAreBounded) {
  std::string ids = R"({"kind":"delete","ids":[)";
  // Writes 65537 ids, with no comma before the first. The text is valid JSON and decodes, so it is
  // the check that refuses it.
  for (int i = 0; i < 65537; ++i) ids += i ? ",1" : "1";
  ids += "]}";
  EXPECT_EQ(refusal(ids), tn::wire::invalid_values);
  // An empty list is accepted and gives a delete with no ids.
  const auto none = action(R"({"kind":"delete","ids":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<N::Delete>(none->kind).ids.empty());
}

TEST(TimelineWire, PlacementsAddAtTheirBeatAndIgnoreUnknownNoteKeys) {
  const auto a = action(
      R"({"kind":"place","track":5,"at":2,"notes":[{"beat":1,"duration":0.5,"midi":64,"velocity":0.25,"tag":"x"},[3,1,60,1]]})");
  ASSERT_TRUE(a);
  const auto added = a->additions();
  ASSERT_EQ(added.size(), 2u);
  // A note's beat counts from the placement's "at": 2 + 1 = 3 here and 2 + 3 = 5 for the second
  // note. The field order differs too: the array form is beat, duration, midi, velocity, while
  // AddedNote puts midi before duration.
  EXPECT_EQ(added[0], (vorn_core::looper::AddedNote{3, 64, 0.5, 0.25}));
  EXPECT_EQ(added[1].beat, 5);
}

TEST(TimelineWire, APasteChecksItsRangesBeforeItsClip) {
  const std::string clip =
      R"({"kind":"vorn-regions","version":2,"regions":[{"track":0,"start":0,"end":1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5}]}]})";
  // Track and clip are both wrong here, and the range error wins. With good ranges the same clip
  // gives the clip error in the next line.
  EXPECT_EQ(refusal(R"({"kind":"regionPaste","track":9,"at":0,"clip":7})"), tn::wire::invalid_values);
  EXPECT_EQ(refusal(R"({"kind":"regionPaste","track":0,"at":0,"clip":7})"), tn::wire::invalid_clip);
  EXPECT_EQ(refusal(R"({"kind":"regionPaste","track":0,"at":0,"clip":{"regions":[]}})"), tn::wire::invalid_clip);
  const auto a = action(R"({"kind":"regionPaste","track":1,"at":4,"clip":)" + clip + "}");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<N::RegionPaste>(a->kind).clip.regions.size(), 1u);
}

}  // namespace
