/*
 * Exercises the log that numbers state changes and tells each page what changed after the revision
 * it holds. record takes a batch, raises the revision by one if anything in it differs, and
 * returns whether it did; reply then builds a delta that is either full, with the newest record of
 * every recorded kind, or partial. The log keeps nothing about its pages, so a page's own revision
 * alone decides its answer. Kinds are listed by name, not in the order they were recorded.
 */
#include "desktop-protocol/src/state/state_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json_writer.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;

// The value must be valid JSON, since the parse result is read at once. A bare number such as "5"
// is a whole document.
StateChange change(StateKind kind, std::string_view value) { return {kind, *json::parse(value)}; }

std::string text(const StateDelta& d) {
  std::string s;
  json::write_text_with(s, d, [](auto& w, const StateDelta& x) { put(w, x); });
  return s;
}

// Repeats are kept, so a kind listed twice in a delta would show up in the comparison.
std::vector<std::string> kinds(const StateDelta& d) {
  std::vector<std::string> out;
  for (const StateChange& c : d.changes) out.emplace_back(name(c.kind));
  return out;
}

// A log at revision `r`, each revision changing "music" and, at revision 5,
// "click" too.
StateLog log_at(std::uint64_t r) {
  StateLog log;
  // Counting from 1 makes the value of "music" equal to its revision. Each value differs from the
  // one before, which is why every record call must return true.
  for (std::uint64_t i = 1; i <= r; ++i) {
    std::vector<StateChange> c{change(StateKind::Music, std::to_string(i))};
    // Both kinds go into one batch, so revision 5 stays a single revision.
    if (i == 5) c.push_back(change(StateKind::Click, "5"));
    EXPECT_TRUE(log.record(c));
  }
  return log;
}

TEST(StateLog, TheReplyRuleOverTheLastSixtyFourRevisions) {
  const StateLog log = log_at(100);
  ASSERT_EQ(log.revision(), 100u);
  struct Case {
    std::uint64_t after;
    bool full;
    std::size_t changes;
  };
  // At revision 100 the log remembers revisions 37 to 100. A page at 36 needs 37 onwards and gets
  // a partial reply; a page at 35 also needs 36, which is gone, and gets a full one. "click" last
  // changed at revision 5, so partial replies here hold "music" alone and full ones hold both.
  const std::vector<Case> cases{
      {0, true, 2},     // a page's first poll
      {100, false, 0},  // nothing since
      {101, true, 2},   // a page that outlived an earlier run
      {36, false, 1},   // r - 64: every later revision remembered
      {35, true, 2},    // r - 65: one forgotten
      {99, false, 1},
  };
  for (const Case& c : cases) {
    const StateDelta d = log.reply(c.after);
    EXPECT_EQ(d.full, c.full) << c.after;
    EXPECT_EQ(d.changes.size(), c.changes) << c.after;
    EXPECT_EQ(d.revision, 100u);
    // The base is the revision the page asked with, even when it is 101 and so ahead of the log.
    EXPECT_EQ(d.base_revision, c.after);
    EXPECT_EQ(d.version, 47u);
  }
  EXPECT_EQ(text(log.reply(100)), R"({"version":47,"revision":100,"baseRevision":100,"full":false,"changes":[]})");
}

// Zero equals the log's own revision here, yet the reply is full, unlike the empty partial reply
// for 100 at revision 100. It lists no changes because nothing was recorded.
TEST(StateLog, AtRevisionZeroEveryPollIsFull) {
  StateLog log;
  EXPECT_EQ(text(log.reply(0)), R"({"version":47,"revision":0,"baseRevision":0,"full":true,"changes":[]})");
  EXPECT_TRUE(log.reply(3).full);
}

TEST(StateLog, AKindChangedTwiceIsListedOnceWithItsNewestRecord) {
  StateLog log = log_at(5);  // music "5", click "5"
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Click, "6")}));
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Click, "7")}));
  // After revision 4 come 5 with both kinds, then 6 and 7 with "click". The three "click" records
  // shrink to the newest, 7, and it stands before "music" by name although it changed later.
  EXPECT_EQ(text(log.reply(4)), R"({"version":47,"revision":7,"baseRevision":4,"full":false,"changes":[)"
                                R"({"type":"click","value":7},{"type":"music","value":5}]})");
}

TEST(StateLog, AnUnchangedRecordRaisesNothing) {
  StateLog log;
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Health, R"({"a":1})"), change(StateKind::Output, "null")}));
  // Both records equal the ones already held, so the call returns false and the revision stays at
  // 1.
  EXPECT_FALSE(log.record(std::vector{change(StateKind::Health, R"({"a":1})"), change(StateKind::Output, "null")}));
  EXPECT_EQ(log.revision(), 1u);
  // Two changed kinds in one poll raise the revision by one.
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Health, R"({"a":2})"), change(StateKind::Output, "{}")}));
  EXPECT_EQ(log.revision(), 2u);
  // An integer and a decimal of the same size are different records.
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Health, R"({"a":2.0})")}));
}

TEST(StateLog, TwoPagesEachGetTheReplyOfTheirOwnRevision) {
  StateLog log = log_at(3);
  // "racks" was never recorded before, so even a null counts as a change and raises the revision
  // to 4.
  EXPECT_TRUE(log.record(std::vector{change(StateKind::Racks, "null")}));
  const StateDelta behind = log.reply(2);
  const StateDelta current = log.reply(4);
  EXPECT_EQ(kinds(behind), (std::vector<std::string>{"music", "racks"}));
  EXPECT_TRUE(current.changes.empty());
  EXPECT_EQ(kinds(log.reply(2)), kinds(behind));  // polls move nobody
  EXPECT_EQ(text(log.reply(3)),
            R"({"version":47,"revision":4,"baseRevision":3,"full":false,"changes":[{"type":"racks","value":null}]})");
}

TEST(StateLog, AFullReplyListsEveryKindInTheByteOrderOfItsName) {
  StateLog log;
  std::vector<StateChange> all;
  // Walks the kinds by casting, which relies on their values running from 0 to state_kind_count -
  // 1 without gaps.
  for (std::size_t i = 0; i < state_kind_count; ++i) {
    const auto k = static_cast<StateKind>(i);
    // Neither value is null, so kinds that may not be empty take them too.
    all.push_back(change(k, k == StateKind::DrumKits ? "[]" : "{}"));
  }
  ASSERT_TRUE(log.record(all));
  // Byte order puts capitals before small letters, hence drumKits, drumSamples, drums.
  EXPECT_EQ(kinds(log.reply(0)),
            (std::vector<std::string>{"audioTracks", "click", "configuration", "drumKits", "drumSamples", "drums",
                                      "health", "instrumentCapture", "library", "loop", "midi", "music", "output",
                                      "racks", "songs", "soundFields", "storage", "transport"}));
  const std::string full = text(log.reply(0));
  EXPECT_NE(full.find(R"({"type":"drumKits","value":[]})"), std::string::npos);
  // The value writer gives the same document.
  EXPECT_EQ(json::dump(json::value_with(log.reply(0), [](auto& w, const StateDelta& d) { put(w, d); })), full);
}

TEST(StateLogDeath, AKindThatIsNeverEmptyGivenAsNullIsABrokenProducer) {
  StateLog log;
  // The statement runs in a child process, so its end does not stop the other tests. The text is
  // matched against what the child prints to its error output.
  EXPECT_DEATH(log.record(std::vector{change(StateKind::DrumKits, "null")}), "never empty");
}

TEST(StateKinds, WhichMayBeEmpty) {
  // The two lists hold nine names each and together cover all 18 kinds of the full reply; a new
  // kind belongs in one of them.
  for (const std::string_view k :
       {"output", "loop", "transport", "audioTracks", "soundFields", "library", "drums", "drumSamples", "racks"}) {
    EXPECT_TRUE(may_be_null(*kind_named(k))) << k;
  }
  for (const std::string_view k :
       {"health", "configuration", "music", "midi", "click", "storage", "instrumentCapture", "songs", "drumKits"}) {
    EXPECT_FALSE(may_be_null(*kind_named(k))) << k;
  }
}

}  // namespace
}  // namespace vorn_desktop_protocol
